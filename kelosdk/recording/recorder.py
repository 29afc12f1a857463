"""The `Recorder`: registers its callable for the mode, copies every
delivery into a bounded pool, and a writer thread hands them to the
mode's NeXus writer."""

from __future__ import annotations

import collections
import dataclasses
import datetime
import errno
import logging
import os
import queue
import threading
import time

import numpy as np

from kelosdk.recording.data import (FRAME_PIXELS, HEIGHT, MODES, RAW, U8, U64, WIDTH, RecordingError,
                                    RecordingResult)
from kelosdk._acquiring import check_mode, end_within, pick_channel, stop
from kelosdk.recording.nexus import SINKS, FileContext, _group, write_metadata
from kelosdk.recording.settings import describe
from kelosdk.recording.storage import _Codec, _h5, _Syncer

# --- byte pool --------------------------------------------------------------


class _Pool:
    """Byte buffers for copied deliveries, at most `budget` bytes in all.
    A delivery that does not fit waits at most `wait` seconds for the
    writer to give a buffer back, then is refused (and counted as dropped
    by the caller): the library's thread never waits for long."""

    def __init__(self, budget, wait):
        self.budget = budget
        self.wait = wait
        self.allocated = 0
        self.free = []
        self.closed = False
        self.cond = threading.Condition(threading.Lock())

    def _take(self, n):
        while self.free:
            b = self.free.pop()
            if b.nbytes >= n:
                return b
            self.allocated -= b.nbytes
        size = max(n, 1 << 16)
        size = 1 << (size - 1).bit_length()  # powers of two get reused
        if self.allocated + size > self.budget:
            size = n
            if self.allocated + size > self.budget:
                return None
        self.allocated += size
        return np.empty(size, U8)

    def take(self, n):
        """A buffer of at least n bytes; waits up to `wait` s for the writer
        to return one, then gives None."""
        with self.cond:
            b = self._take(n)
            if b is None and self.wait > 0 and n <= self.budget:
                deadline = time.monotonic() + self.wait
                while b is None and not self.closed:
                    left = deadline - time.monotonic()
                    if left <= 0 or not self.cond.wait(left):
                        b = self._take(n)
                        break
                    b = self._take(n)
        return b

    def give(self, b):
        with self.cond:
            self.free.append(b)
            self.cond.notify()

    def clear(self):
        with self.cond:
            self.closed = True
            self.free.clear()
            self.allocated = 0
            self.cond.notify_all()


_Delivery = collections.namedtuple("_Delivery", "buf lengths meta acquisition")


# --- the recorder ---------------------------------------------------------------------


class _DeviceMessages(logging.Handler):
    """Keeps the warnings and errors the device logs during a recording."""

    LIMIT = 1000  # a device that complains all the time should not fill the memory

    def __init__(self, result, lock):
        super().__init__(logging.WARNING)
        self.result = result
        self.counts_lock = lock  # the recorder's (Handler.lock is the handler's own)
        self.more = 0

    def emit(self, record):
        try:
            text = f"{record.levelname}: {record.getMessage()}"
        except Exception:  # a message that cannot be formatted is still a message
            text = f"{record.levelname}: {record.msg!r}"
        with self.counts_lock:
            if len(self.result.device_messages) < self.LIMIT:
                self.result.device_messages.append(text)
            else:
                self.more += 1


class Recorder:
    """Streams the deliveries of one channel into a NeXus file::

        with Recorder(dev, "run.nxs", mode="0:tpx3-dd-toa-tot") as rec:
            for position in scan:
                move(position)
                rec.acquire(seconds=0.5)
        print(rec.result)

    Entering selects the mode, registers the recorder's callable and opens
    the file under a temporary name in the same folder; `acquire` runs one
    acquisition (or call `dev.acq.begin`/`end` yourself); leaving writes
    the accounting and renames the file into place. A KeyboardInterrupt
    still leaves a complete file of what was received (marked interrupted);
    any other exception leaves no file. Memory stays within `queue_bytes`
    (copied deliveries waiting for the writer) plus the writer's chunks: a
    delivery that finds the queue full waits at most `wait` seconds on the
    library's thread for room, and is then dropped and counted.
    """

    def __init__(self, device, path, mode=None, *, channel=None, overwrite=False, binning=None, raw=False,
                 shutter=None, compression="blosc", queue_bytes=32 << 20, wait=0.5, chunk=1 << 18,
                 sync_bytes=64 << 20):
        self.device = device
        self.path = os.fspath(path)
        self.mode = mode
        self.channel = channel
        self.overwrite = overwrite
        self.binning = tuple(binning) if binning is not None else None
        self.raw = raw
        self.compression_kind = compression
        self.queue_bytes = int(queue_bytes)
        self.wait = float(wait)
        self.chunk = int(chunk)
        self.shutter = shutter
        self.sync_bytes = int(sync_bytes)
        self.codec = None
        self._syncer = None
        self.result = None
        self._file = None
        self._tmp = None
        self._error = None
        self._accepting = False
        self.acquisitions = 0

    # - setup ------------------------------------------------------------------

    def _check(self):
        dev = self.device
        check_mode(dev, self.mode)
        if not self.raw and self.mode not in MODES:
            raise ValueError(f"mode {self.mode!r} cannot be recorded (use raw=True for its raw data)")
        if self.binning is not None and (len(self.binning) != 3 or MODES.get(self.mode, RAW).family != "binned"):
            raise ValueError("binning takes (width, height, dwell time in ns) and only a binned mode")
        self.channel = pick_channel(dev, self.channel)
        if os.path.isdir(self.path):
            raise IsADirectoryError(f"{self.path} is a folder")
        if os.path.lexists(self.path) and not self.overwrite:
            raise FileExistsError(f"{self.path} exists (overwrite it with overwrite=True or --overwrite)")
        self.codec = _Codec(self.compression_kind)

    def open(self):
        if self._file is not None:
            raise RuntimeError("the recorder is open already")
        h5py, _ = _h5()
        self._check()
        folder, base = os.path.split(os.path.abspath(self.path))
        self._tmp = os.path.join(folder, f".{base}.{os.getpid()}.partial")
        # fails here, before the device is touched, when the folder cannot be written
        if not os.path.isdir(folder):
            raise FileNotFoundError(errno.ENOENT, f"cannot write {self.path}: no folder {folder}")
        try:
            self._file = h5py.File(self._tmp, "w", libver=("v110", "latest"))
        except OSError as err:
            raise OSError(err.errno, f"cannot write {self.path}: {os.strerror(err.errno) if err.errno else err}") from None
        try:
            if self.sync_bytes > 0 and self._file.driver == "sec2":
                self._syncer = _Syncer(self._file.id.get_vfd_handle(), self.sync_bytes)
            dev = self.device
            if self.binning is not None:
                from kelosdk.chip import BinningParams
                dev.chip.selectMode(self.mode, BinningParams(*self.binning))
            else:
                dev.chip.selectMode(self.mode)
            if self.shutter is not None:
                dev.trigger.setShutterDuration(self.shutter)
            self.shape = RAW if self.raw else MODES[self.mode]
            self.start_wall = datetime.datetime.now(datetime.timezone.utc)
            start_iso = self.start_wall.isoformat().replace("+00:00", "Z")
            self._t0 = time.perf_counter_ns()
            f = self._file
            f.attrs["NX_class"] = "NXroot"
            f.attrs["creator"] = "kelosdk"
            f.attrs["file_name"] = os.path.basename(self.path)
            entry = self.entry = _group(f, "entry", "NXentry")
            entry["title"] = f"kelosdk recording, {self.mode}{' (raw data)' if self.raw else ''}"
            entry["program_name"] = "kelosdk"
            entry["start_time"] = start_iso
            desc = describe(dev)
            # the mask is indexed [x, y]: its shape is the matrix's (width, height)
            width, height = desc.get("maskSize", [WIDTH, HEIGHT])
            ctx = self.context = FileContext(entry, self.mode, self.shape.family, self.codec, self.chunk, width, height,
                                             desc.get("chips", []), self.binning, self.channel, start_iso)
            write_metadata(ctx, desc, {"shutter_duration": self.shutter, "raw": self.raw})
            _group(entry, "accounting", "NXcollection")
            self.sink = SINKS[self.shape.family](ctx, self.shape)
            r = self.result = RecordingResult(self.path, self.mode, self.shape.item)
            self._pool = _Pool(self.queue_bytes, self.wait)
            self._queue = queue.SimpleQueue()
            self._lock = threading.Lock()
            self._messages = _DeviceMessages(r, self._lock)
            logging.getLogger("kelosdk").addHandler(self._messages)
            self._error = None
            self._writer = threading.Thread(target=self._write_loop, name="kelosdk-recorder", daemon=True)
            self._writer.start()
            self._accepting = True
            cb = self._receive
            if self.raw:
                dev.acq.setRawDataCallback(self.channel, cb)
            else:
                dev.acq.setDataCallback(self.channel, cb)
        except BaseException:
            self._discard()
            raise
        return self

    # - the library's side ---------------------------------------------------------------

    def _receive(self, *args):
        """The data callable: runs on the library's thread; copies and queues."""
        if not self._accepting:
            return
        try:
            shape = self.shape
            narr = len(shape.arrays)
            if len(args) != narr + shape.metadata:
                raise RecordingError(f"mode {self.mode} delivered {len(args)} arguments, not {narr + shape.metadata}")
            lengths, total = [], 0
            for a, dt in zip(args, shape.arrays):
                n = len(a)
                if n and a.dtype.itemsize != dt.itemsize:
                    raise RecordingError(f"mode {self.mode} delivered {a.dtype} where {dt} was expected")
                lengths.append(n)
                total += n * dt.itemsize
            items = self._items(args, lengths)
            r = self.result
            buf = self._pool.take(total)  # may wait a little for the writer, never for long
            with self._lock:
                r.deliveries_received += 1
                r.items_received += items
                r.bytes_received += total
                if buf is None:
                    r.deliveries_dropped += 1
                    r.items_dropped += items
                    return
            off = 0
            for a, n, dt in zip(args, lengths, shape.arrays):
                if n:
                    k = n * dt.itemsize
                    buf[off:off + k] = a.view(U8)  # a byte copy: field-wise copies of packed records are slow
                    off += k
            meta = None
            if shape.metadata:
                m = args[-1]
                meta = (int(m["shutterStart"]), [np.array(t, dtype=U64) for t in m["tdcs"]])
            self._queue.put(_Delivery(buf, lengths, meta, self.acquisitions))
        except BaseException as e:
            self._fail(e)

    def _items(self, args, lengths):
        fam = self.shape.family
        if fam == "frames":
            return lengths[0] // FRAME_PIXELS
        if fam == "binned":
            return lengths[-1]
        return lengths[0]

    def _fail(self, e):
        with self._lock:
            if self._error is None:
                self._error = e
            self._accepting = False

    # - the writer ---------------------------------------------------------------------------

    def _write_loop(self):
        q, pool, r = self._queue, self._pool, self.result
        broken = False
        while True:
            d = q.get()
            if d is None:
                break
            if not broken:
                try:
                    items = self.sink.write(d)
                    with self._lock:
                        r.deliveries_written += 1
                        r.items_written += items
                except BaseException as e:
                    broken = True
                    self._fail(e)
            if broken:
                with self._lock:
                    r.deliveries_dropped += 1
                    r.items_dropped += self._items(None, d.lengths)
            pool.give(d.buf)
        if not broken:
            try:
                self.sink.close()
            except BaseException as e:
                self._fail(e)

    # - running -------------------------------------------------------------------------------

    def stats(self):
        """A snapshot of the accounting so far."""
        with self._lock:
            s = dataclasses.replace(self.result)
        s.seconds = (time.perf_counter_ns() - self._t0) / 1e9
        return s

    def _raise_error(self):
        e = self._error
        if e is not None:
            raise RecordingError(f"recording failed: {type(e).__name__}: {e}") from e

    def _end(self, timeout):
        return end_within(self.device, self.channel, timeout)

    def _stop(self):
        stop(self.device, self.channel)

    def acquire(self, seconds=None, *, progress=None):
        """Run one acquisition on the channel (shutter of `seconds`, or as
        set before) and wait for its end. `progress(stats)` is called about
        every 0.2 s. Raises RecordingError when the callable or the writer
        failed (the acquisition is aborted); KeyboardInterrupt aborts it."""
        if self._file is None:
            raise RuntimeError("the recorder is not open")
        self._raise_error()
        dev = self.device
        if seconds is not None:
            dev.trigger.setShutterDuration(seconds)
            self.shutter = seconds
        self.acquisitions += 1
        self.context.acquisition_ns.append(time.perf_counter_ns() - self._t0)
        dev.acq.begin(self.channel)
        try:
            while not self._end(0.2):
                if self._error is not None:
                    self._stop()
                    break
                if progress is not None:
                    progress(self.stats())
        except BaseException:
            self._stop()
            raise
        if progress is not None:
            progress(self.stats())
        self._raise_error()

    # - closing -------------------------------------------------------------------------------

    def _finish_writer(self):
        self._accepting = False
        self._queue.put(None)
        self._writer.join()
        self._release()

    def _release(self):
        """Stop the compression pool and the page syncing (before the file closes)."""
        messages = getattr(self, "_messages", None)
        if messages is not None:
            logging.getLogger("kelosdk").removeHandler(messages)
            if messages.more:
                self.result.device_messages.append(f"... and {messages.more} more")
            self._messages = None
        if self.codec is not None:
            self.codec.close()
        if self._syncer is not None:
            self._syncer.close()
            self._syncer = None

    def _discard(self):
        self._accepting = False
        if getattr(self, "_writer", None) is not None and self._writer.is_alive():
            self._queue.put(None)
            self._writer.join()
        self._release()
        if self._file is not None:
            try:
                self._file.close()
            except Exception:
                pass
            self._file = None
        if self._tmp and os.path.exists(self._tmp):
            os.unlink(self._tmp)
        if getattr(self, "_pool", None) is not None:
            self._pool.clear()

    def close(self, interrupted=False):
        """Write the accounting, close the file and move it into place.
        Returns the RecordingResult."""
        if self._file is None:
            return self.result
        try:
            self._finish_writer()
            self._raise_error()
            r = self.result
            r.seconds = (time.perf_counter_ns() - self._t0) / 1e9
            r.interrupted = bool(interrupted)
            r.complete = True
            a = self.entry["accounting"]
            a.attrs["item"] = r.item
            for k in ("deliveries_received", "items_received", "bytes_received", "deliveries_written",
                      "items_written", "deliveries_dropped", "items_dropped"):
                a[k] = np.uint64(getattr(r, k))
            a["acquisitions"] = np.uint64(self.acquisitions)
            a["interrupted"] = r.interrupted
            h5py, _ = _h5()
            a["device_messages"] = np.array(r.device_messages, dtype=h5py.string_dtype())
            a["device_messages"].attrs["long_name"] = "the device's warnings and errors during the recording"
            a["complete"] = True
            self.entry["end_time"] = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
            self.entry["duration"] = np.float64(r.seconds)
            self.entry["duration"].attrs["units"] = "s"
            self._file.close()
            self._file = None
            os.replace(self._tmp, self.path)
            self._pool.clear()
            return r
        except BaseException:
            self._discard()
            raise

    def __enter__(self):
        return self if self._file is not None else self.open()

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
        elif issubclass(exc_type, KeyboardInterrupt):
            self.close(interrupted=True)
        else:
            self._discard()
        return False


def record(device, path, mode=None, seconds=1.0, *, channel=None, progress=None, overwrite=False, binning=None,
           raw=False, compression="blosc", queue_bytes=32 << 20, wait=0.5):
    """Record one acquisition of `seconds` in `mode` from `device` (opened)
    into the NeXus file `path`; returns the RecordingResult. Ctrl-C ends
    the run with a complete file of what was received, then re-raises
    KeyboardInterrupt. See `Recorder` for the rest."""
    rec = Recorder(device, path, mode, channel=channel, overwrite=overwrite, binning=binning, raw=raw,
                   shutter=seconds, compression=compression, queue_bytes=queue_bytes, wait=wait)
    with rec:
        rec.acquire(seconds, progress=progress)
    return rec.result
