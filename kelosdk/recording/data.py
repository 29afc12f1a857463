"""What recorded data means: pixel addresses, times, frames, the modes'
delivery shapes, and the accounting of a recording. Needs only NumPy."""

from __future__ import annotations

import dataclasses

import numpy as np

# --- what the data means -------------------------------------------------

WIDTH = 512           # pixels of the 2x2 chip matrix, x
HEIGHT = 512          # and y
CHIP_SIZE = 256       # one chip is 256 x 256 pixels
TOA_TICK_NS = 1.5625  # one ToA tick of the device clock
TOA_TICK_S = 1.5625e-9
TOT_TICK_NS = 25      # one ToT count: the 40 MHz clock

#: Bit set in the NeXus pixel_mask for a pixel masked on the device.
MASKED_BIT = 1 << 8


def address_to_xy(address, width=WIDTH):
    """Pixel address -> (x, y); address = y * width + x. Arrays or ints."""
    a = np.asarray(address)
    x, y = a % width, a // width
    return (int(x), int(y)) if a.ndim == 0 else (x, y)


def xy_to_address(x, y, width=WIDTH):
    """(x, y) -> pixel address y * width + x. Arrays or ints."""
    a = np.asarray(y, dtype=np.int64) * width + np.asarray(x, dtype=np.int64)
    return int(a) if a.ndim == 0 else a


def toa_to_seconds(toa, shutter_start=0):
    """ToA ticks -> seconds since `shutter_start` (the data-driven metadata's
    "shutterStart", on the same clock). Exact in float64 for runs of days."""
    if np.ndim(toa) == 0 and isinstance(toa, (int, np.integer)):
        return (int(toa) - int(shutter_start)) * TOA_TICK_S
    t = np.asarray(toa).astype(np.int64) - np.int64(shutter_start)
    return t * TOA_TICK_S


def toa_to_ns(toa, shutter_start=0):
    """ToA ticks -> float64 nanoseconds since `shutter_start` (exact)."""
    t = np.asarray(toa).astype(np.int64) - np.int64(shutter_start)
    return t * TOA_TICK_NS


def chip_of(x, y):
    """Chip index of pixel (x, y): (y // 256) * 2 + x // 256."""
    return (np.asarray(y) // CHIP_SIZE) * 2 + np.asarray(x) // CHIP_SIZE


def frames_to_image(frames):
    """Frames of the four chips (flat as delivered, or (n, 256, 256)) ->
    images (n // 4, 512, 512) indexed [y, x]. Chip c holds the pixels with
    c = (y // 256) * 2 + x // 256, element (y % 256) * 256 + x % 256."""
    f = np.asarray(frames).reshape(-1, 2, 2, CHIP_SIZE, CHIP_SIZE)
    return f.transpose(0, 1, 3, 2, 4).reshape(-1, 2 * CHIP_SIZE, 2 * CHIP_SIZE)


def image_to_frames(image):
    """Inverse of `frames_to_image`: (n, 512, 512) [y, x] -> (4n, 256, 256)."""
    i = np.asarray(image).reshape(-1, 2, CHIP_SIZE, 2, CHIP_SIZE)
    return i.transpose(0, 1, 3, 2, 4).reshape(-1, CHIP_SIZE, CHIP_SIZE)


# --- modes ----------------------------------------------------------------

TOA_TOT = np.dtype({"names": ["address", "tot", "toa"], "formats": ["<u4", "<u4", "<u8"], "offsets": [0, 4, 8], "itemsize": 16})
ITOT_EVENT = np.dtype({"names": ["address", "itot", "event"], "formats": ["<u4", "<u4", "<u8"], "offsets": [0, 4, 8], "itemsize": 16})
BINNED = np.dtype({"names": ["address", "count", "itot"], "formats": ["<u4", "<u4", "<u4"], "offsets": [0, 4, 8], "itemsize": 12})
BIN_DESCRIPTOR = np.dtype({"names": ["offset", "packet_count"], "formats": ["<u4", "<u4"], "offsets": [0, 4], "itemsize": 8})
U8, U16, U32, U64 = (np.dtype(t) for t in ("u1", "<u2", "<u4", "<u8"))


@dataclasses.dataclass(frozen=True)
class _Shape:
    family: str        # events, itot, frames, binned, raw
    arrays: tuple      # dtype of each positional array
    metadata: bool     # a metadata dict follows the arrays
    item: str          # what the counts count


MODES = {
    "0:tpx3-seq-toa-tot": _Shape("events", (TOA_TOT,), False, "hits"),
    "0:tpx3-seq-toa-tot-vec": _Shape("events", (U32, U32, U16), False, "hits"),
    "0:tpx3-seq-itot-event": _Shape("itot", (ITOT_EVENT,), False, "hits"),
    "0:tpx3-seq-itot-event-vec": _Shape("itot", (U32, U16, U16), False, "hits"),
    "0:tpx3-dd-toa-tot-vec": _Shape("events", (U32, U64, U16), True, "hits"),
    "0:tpx3-dd-toa-tot": _Shape("events", (TOA_TOT,), True, "hits"),
    "0:tpx-medipix": _Shape("frames", (U16,), False, "chip frames"),
    "0:raw-data": _Shape("raw", (U8,), False, "bytes"),
    "0:tpx3-sorted-dd-toa-tot": _Shape("events", (TOA_TOT,), True, "hits"),
    "0:tpx3-binned-packets": _Shape("binned", (BINNED, BIN_DESCRIPTOR, U64, U64), False, "bins"),
    "0:tpx3-binned-count-sums": _Shape("binned", (U64,), False, "bins"),
    "0:tpx3-binned-itot-sums": _Shape("binned", (U64,), False, "bins"),
}
RAW = _Shape("raw", (U8,), False, "bytes")
FRAME_PIXELS = CHIP_SIZE * CHIP_SIZE


class RecordingError(RuntimeError):
    """A recording failed: its data callable or its writer raised (the
    cause is chained), or a delivery did not have the mode's shape."""


@dataclasses.dataclass
class RecordingResult:
    """Accounting of a recording. `item` says what the item counts count:
    "hits" (event records) in event modes, "chip frames" (256 x 256, four
    to a detector frame of a 2x2 device) in the frame mode, "bins" in binned modes, "bytes" of raw data."""

    path: str
    mode: str
    item: str
    deliveries_received: int = 0
    items_received: int = 0
    bytes_received: int = 0
    deliveries_written: int = 0
    items_written: int = 0
    deliveries_dropped: int = 0
    items_dropped: int = 0
    seconds: float = 0.0
    interrupted: bool = False
    complete: bool = False
    clusters: int = 0          # written to /entry/clusters (recorded with clusters)
    clusters_dropped: int = 0  # made but dropped: the writer fell behind
    #: the device's own warnings and errors during the recording (data it lost
    #: before the recorder saw it is reported there, not in items_dropped)
    device_messages: list = dataclasses.field(default_factory=list)

    @property
    def rate(self):
        """Items received a second."""
        return self.items_received / self.seconds if self.seconds > 0 else 0.0

