"""One run's NeXus file: the recorder streams the deliveries, a thread takes
the points, and closing adds a table of the points to the file."""

from __future__ import annotations

import dataclasses
import importlib
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from kelosdk.recording import MODES, Recorder, RecordingResult

#: Where the points go in the file.
POINTS = "/entry/points"
#: Event modes give hit counts and hit maps a point; the frame mode a summed frame.
FAMILIES = ("events", "frames")


def point_keys(mode: str) -> tuple[str, str]:
    """(scalar, image) names of a point's data in a mode."""
    return ("hits", "hitmap") if MODES[mode].family == "events" else ("counts", "frame")


@dataclasses.dataclass
class Point:
    """One collection: what the recorder wrote while it ran, and the settings."""

    first: int          # items written before it began
    last: int           # and once it ended
    dropped: int        # items the recorder dropped during it
    start: float        # epoch seconds
    duration: float
    settings: dict[str, float]


class Run:
    """The recorder of one file, and the acquisitions of its points.

    `take(n, shutter, ...)` starts a thread that runs n acquisitions one after
    the other; each one finished and written is a point. `abort()` stops the
    acquisition at once; `close()` closes the recorder (which renames the file
    into place) and writes the points' table.
    """

    def __init__(self, device: Any, channel: str, path: str, mode: str,
                 settings: Callable[[], dict[str, float]]) -> None:
        self.device = device
        self.channel = channel
        self.path = path
        self.mode = mode
        self.settings = settings
        self.points: list[Point] = []
        self.result: RecordingResult | None = None
        self.thread: threading.Thread | None = None
        self.stopping = threading.Event()
        self.acquiring = False
        self.interrupted = False
        self.lock = threading.Lock()
        self.rec = Recorder(device, path, mode, channel=channel)
        self.rec.open()

    # - taking points -----------------------------------------------------------------

    def _drained(self) -> tuple[int, int]:
        """(items written, items dropped) once the writer has taken every
        delivery received so far."""
        deadline = time.monotonic() + 30
        while True:
            s = self.rec.stats()
            if s.deliveries_written + s.deliveries_dropped >= s.deliveries_received or time.monotonic() > deadline:
                return s.items_written, s.items_dropped
            time.sleep(0.0005)

    def take(self, count: int, shutter: float | None, on_point: Callable[[int], None],
             on_end: Callable[[BaseException | None, bool], None],
             on_acquiring: Callable[[bool], None]) -> None:
        """Run `count` acquisitions on a thread of their own; `on_point(n)`
        after each, `on_end(error, aborted)` at the end."""
        if self.thread is not None and self.thread.is_alive():
            raise RuntimeError("the detector is acquiring already")
        self.stopping.clear()

        def run() -> None:
            error: BaseException | None = None
            try:
                for _ in range(count):
                    if self.stopping.is_set():
                        break
                    first, dropped = self._drained()
                    settings = self.settings()
                    start = time.time()
                    with self.lock:
                        self.acquiring = True
                    on_acquiring(True)
                    try:
                        self.rec.acquire(shutter)
                    finally:
                        with self.lock:
                            self.acquiring = False
                        on_acquiring(False)
                    last, dropped_after = self._drained()
                    if self.stopping.is_set():  # aborted: its events stay in the file, outside any point
                        break
                    self.points.append(Point(first, last, dropped_after - dropped, start, time.time() - start, settings))
                    on_point(len(self.points))
            except BaseException as e:  # reported to the plan through the status
                error = e
            on_end(error, self.stopping.is_set())

        self.thread = threading.Thread(target=run, name="kelosdk-bluesky", daemon=True)
        self.thread.start()

    def abort(self) -> None:
        """Stop taking points; abort the acquisition in progress."""
        self.stopping.set()
        self.interrupted = True
        with self.lock:
            if not self.acquiring:
                return
        try:
            self.device.acq.abort(self.channel)
        except Exception:  # ended meanwhile, or the device is gone: the thread reports it
            pass

    def join(self, timeout: float = 10.0) -> None:
        if self.thread is not None:
            self.thread.join(timeout)

    # - closing ------------------------------------------------------------------------------

    def close(self) -> RecordingResult | None:
        """Stop, close the recorder and write the points into the file."""
        if self.thread is not None and self.thread.is_alive():
            self.abort()
        self.join()
        self.result = self.rec.close(interrupted=self.interrupted)
        write_points(self.path, self.mode, self.points)
        return self.result


def write_points(path: str, mode: str, points: list[Point]) -> None:
    """Add /entry/points to a closed recording: per point the counts, the hit
    map (event modes) or the summed frame (frame mode), the rows of the
    recording it covers and the settings it was taken with."""
    importlib.import_module("hdf5plugin")  # the recorder's events are Blosc-compressed
    files: Any = importlib.import_module("kelosdk.recording.files")
    scalar, image = point_keys(mode)
    with files.amended(path) as f:  # the recording changes only once the points are complete
        det = f["/entry/instrument/detector"]
        height, width = det["detector_number"].shape
        g = f.require_group(POINTS)
        g.attrs["NX_class"] = "NXcollection"
        n = len(points)
        frames = MODES[mode].family == "frames"
        images = g.create_dataset(image, shape=(n, height, width), maxshape=(None, height, width),
                                  dtype="<u8" if frames else "<u4", chunks=(1, height, width),
                                  compression="gzip", compression_opts=1, shuffle=True)
        images.attrs["long_name"] = ("summed counts of the point's frames, [point, y, x]" if frames
                                     else "hits of each pixel in the point, [point, y, x]")
        sums = np.zeros(n, np.int64)
        if frames:
            data = det.get("data")
            per_image = 4 if data is not None and data.shape[1] == 2 * 256 else 1
            for i, p in enumerate(points):
                acc = np.zeros((height, width), np.uint64)
                if data is not None:
                    for k in range(p.first // per_image, p.last // per_image):
                        acc += data[k]
                images[i] = acc
                sums[i] = int(acc.sum())
        else:
            ids = det["events/event_id"]
            block = 1 << 22
            for i, p in enumerate(points):
                acc = np.zeros(height * width, np.uint32)
                for a in range(p.first, p.last, block):
                    acc += np.bincount(ids[a:min(a + block, p.last)], minlength=height * width).astype(np.uint32)
                images[i] = acc.reshape(height, width)
                sums[i] = p.last - p.first
        g.create_dataset(scalar, data=sums, maxshape=(None,), chunks=(1024,))
        g[scalar].attrs["long_name"] = "counts summed over the point's frames" if frames else "hits in the point"
        what = "frames" if frames else "events"
        for name, values, text in (
                ("first", [p.first for p in points], f"first of the point's {what} in the recording"),
                ("last", [p.last for p in points], f"end of the point's {what} in the recording (exclusive)"),
                ("dropped", [p.dropped for p in points], f"{what} the recorder dropped during the point")):
            g[name] = np.asarray(values, np.int64)
            g[name].attrs["long_name"] = text
        g["start_time"] = np.asarray([p.start for p in points], np.float64)
        g["start_time"].attrs["units"] = "s"
        g["start_time"].attrs["long_name"] = "when the point began, seconds since the epoch"
        g["duration"] = np.asarray([p.duration for p in points], np.float64)
        g["duration"].attrs["units"] = "s"
        for name in sorted({key for p in points for key in p.settings}):
            g[name] = np.asarray([p.settings.get(name, np.nan) for p in points], np.float64)
            unit = SETTING_UNITS.get(name.split("_", 1)[0]) or SETTING_UNITS.get(name)
            if unit:
                g[name].attrs["units"] = unit


SETTING_UNITS = {"threshold": "keV", "bias": "V", "temperature": "degC", "shutter_time": "s"}
