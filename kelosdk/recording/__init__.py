"""Record acquisitions to NeXus files, and say what the data means.

    from kelosdk.kelo import Device
    from kelosdk.recording import record

    with Device() as dev:
        dev.open(dev.enumerate()[0].connectionString)
        result = record(dev, "run.nxs", mode="0:tpx3-dd-toa-tot", seconds=2)
        print(result.items_written, "hits,", result.items_dropped, "dropped")

The recorder registers its own callable for the mode, copies every delivery
out of the library's buffers as bytes into a bounded pool, and a writer
thread streams it into an HDF5 file (h5py; chunks compressed with Blosc,
bit shuffle + LZ4, on a pool of threads). Needs the `recorder` extra; the
helpers that say what the data means (`address_to_xy`, `toa_to_seconds`,
`frames_to_image`) need only NumPy.

The parts: `data` (what the data means, the modes' shapes, the accounting),
`settings` (`describe`/`apply`), `storage` (HDF5 columns and compression),
`nexus` (the file's layout, one writer a mode family), `files` (the file on
disk: made exclusively, placed without replacing), `recorder` (the
`Recorder`), `reader` (the layout read back, for the plots, `config load`
and `kelosdk info FILE`).
"""

from __future__ import annotations

from kelosdk.recording.data import (BIN_DESCRIPTOR, BINNED, CHIP_SIZE, FRAME_PIXELS, HEIGHT, ITOT_EVENT, MASKED_BIT,
                                    MODES, RAW, TOA_TICK_NS, TOA_TICK_S, TOA_TOT, TOT_TICK_NS, U8, U16, U32, U64, WIDTH,
                                    RecordingError, RecordingResult, address_to_xy, chip_of, frames_to_image,
                                    image_to_frames, toa_to_ns, toa_to_seconds, xy_to_address)
from kelosdk.recording.nexus import FileContext
from kelosdk.recording.reader import NotARecording, Recording, open_recording
from kelosdk.recording.recorder import Recorder, RecordingWarning, record
from kelosdk.recording.settings import apply, describe
from kelosdk.recording.storage import _h5  # noqa: F401 - the HDF5 libraries, for the other commands

__all__ = [
    "BIN_DESCRIPTOR", "BINNED", "CHIP_SIZE", "FRAME_PIXELS", "HEIGHT", "ITOT_EVENT", "MASKED_BIT", "MODES", "RAW",
    "TOA_TICK_NS", "TOA_TICK_S", "TOA_TOT", "TOT_TICK_NS", "U8", "U16", "U32", "U64", "WIDTH",
    "FileContext", "NotARecording", "Recorder", "Recording", "RecordingError", "RecordingResult", "RecordingWarning",
    "address_to_xy", "apply", "chip_of", "describe", "frames_to_image", "image_to_frames", "open_recording", "record",
    "toa_to_ns", "toa_to_seconds", "xy_to_address",
]
