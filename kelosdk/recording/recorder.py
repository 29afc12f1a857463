"""The `Recorder`: registers its callable for the mode, copies every
delivery into a bounded pool, and a writer thread hands them to the
mode's NeXus writer (and to extra writers added with `add_writer`).

Extending it, for features built on the recorder:

- `Recorder.add_writer(w)` before `open()`: `w.open(ctx)` after the
  metadata is written (the `FileContext` `ctx`: make groups under
  `ctx.entry`, columns with `nexus.Column`), `w.write(ctx, arrays,
  delivery)` on the writer thread for every delivery (the mode's arrays,
  copied: valid during the call), `w.close(ctx)` before the accounting.
  An exception fails the recording as the mode's writer's would.
- `Recorder.add_tap(f)`: `f(*args)` on the library's thread with the
  delivery's own arguments (the library's buffers, before the copy); it
  must be quick, and raises fail the recording. A native consumer wraps
  its entry point in such a callable.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import datetime
import logging
import os
import queue
import signal
import threading
import time
import warnings
import weakref

import numpy as np

from kelosdk._acquiring import check_mode, end_within, pick_channel, stop
from kelosdk.recording.data import (FRAME_PIXELS, HEIGHT, MODES, RAW, U8, U64, WIDTH, RecordingError,
                                    RecordingResult)
from kelosdk.recording.files import TempFile, check_target
from kelosdk.recording.nexus import (SINKS, FileContext, _group, write_acquisitions, write_default_plot,
                                     write_metadata, write_monitor_logs)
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


#: One copied delivery: its bytes, the length of each array, the metadata
#: (shutterStart, TDC stamps) of the data-driven modes, the acquisition it
#: belongs to and the host's perf_counter_ns when it arrived (None: not known).
_Delivery = collections.namedtuple("_Delivery", "buf lengths meta acquisition host_ns", defaults=(None,))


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


class RecordingWarning(UserWarning):
    """Something made a recording incomplete; the file says so too."""


# Recorders open in this process: a forked child must not write to their files.
_OPEN: weakref.WeakSet[Recorder] = weakref.WeakSet()


def _forget_in_child():
    """After fork, in the child: the recordings belong to the parent. Their
    HDF5 descriptors are pointed at an anonymous file, so nothing the child
    does (h5py closing files at exit included) reaches the parent's file."""
    for rec in list(_OPEN):
        fd = getattr(rec, "_vfd", None)
        if fd is None:
            continue
        try:
            spare = os.memfd_create("kelosdk-forked") if hasattr(os, "memfd_create") else os.open(os.devnull, os.O_RDWR)
            os.dup2(spare, fd)
            os.close(spare)
        except OSError:
            pass


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_in_child)


@contextlib.contextmanager
def handling(names, handler, when=lambda sig, current: True):
    """`handler` for the signals `names` (those the system has, and for
    which `when(signal, current handler)` holds) while the block runs; the
    former handlers after it. In the main thread only."""
    old = {}
    for name in names:
        sig = getattr(signal, name, None)
        if sig is not None and when(sig, signal.getsignal(sig)):
            old[sig] = signal.signal(sig, handler)
    try:
        yield
    finally:
        for sig, h in old.items():
            signal.signal(sig, h)


def _say(text):
    """A line on stderr that is safe to write from a signal handler."""
    try:
        os.write(2, (text + "\n").encode())
    except OSError:
        pass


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
    the accounting and puts the file in place. A KeyboardInterrupt
    still leaves a complete file of what was received (marked interrupted);
    any other exception leaves no file. Memory stays within `queue_bytes`
    (copied deliveries waiting for the writer) plus the writer's chunks: a
    delivery that finds the queue full waits at most `wait` seconds on the
    library's thread for room, and is then dropped and counted.

    Every `acquire` stores the device's settings of that acquisition and
    the time its shutter was open (entry/acquisitions); the monitors are
    read every `monitor_interval` seconds while `acquire` waits, and at
    each acquisition's begin and end (entry/instrument/monitors, NXlog).
    """

    def __init__(self, device, path, mode=None, *, channel=None, overwrite=False, binning=None, raw=False,
                 shutter=None, compression="blosc", queue_bytes=32 << 20, wait=0.5, chunk=1 << 18,
                 sync_bytes=64 << 20, monitor_interval=1.0, clusters=None):
        self.device = device
        # True or a kelosdk.processing.Clusterer: clusters made live go to /entry/clusters
        self.clusters = clusters
        self._proc = None
        self._cluster_out = None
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
        self.monitor_interval = float(monitor_interval)
        self.codec = None
        self._syncer = None
        self.result = None
        self._file = None
        self._tmp = None
        self._vfd = None
        self._pid = None
        self._error = None
        self._accepting = False
        self._hurry = False
        self._writers = []
        self._taps = ()
        self.acquisitions = 0

    # - extending ---------------------------------------------------------------

    def add_writer(self, writer):
        """An extra writer (see the module's docstring); before `open`."""
        if self._file is not None:
            raise RuntimeError("add writers before the recorder is opened")
        self._writers.append(writer)

    def add_tap(self, tap):
        """A callable that sees every delivery first, on the library's thread."""
        self._taps = (*self._taps, tap)

    # - setup ------------------------------------------------------------------

    def _check(self):
        dev = self.device
        check_mode(dev, self.mode)
        if not self.raw and self.mode not in MODES:
            raise ValueError(f"mode {self.mode!r} cannot be recorded (use raw=True for its raw data)")
        if self.binning is not None and (len(self.binning) != 3 or MODES.get(self.mode, RAW).family != "binned"):
            raise ValueError("binning takes (width, height, dwell time in ns) and only a binned mode")
        self.channel = pick_channel(dev, self.channel)
        if self.clusters:
            from kelosdk.processing import CLUSTER_MODES, Clusterer
            if self.clusters is True:
                self.clusters = Clusterer()
            elif not isinstance(self.clusters, Clusterer):
                raise TypeError(f"clusters must be True or a Clusterer, not {type(self.clusters).__name__}")
            if self.raw or self.mode not in CLUSTER_MODES:
                raise ValueError(f"mode {self.mode!r} has no ToA and ToT to cluster; record one of: {', '.join(CLUSTER_MODES)}")
        folder = check_target(self.path, self.overwrite)
        self.codec = _Codec(self.compression_kind)
        return folder

    def open(self):
        if self._file is not None:
            raise RuntimeError("the recorder is open already")
        h5py, _ = _h5()
        folder = self._check()
        # fails here, before the device is touched, when the folder cannot be written
        self._tmp = TempFile(folder, os.path.basename(self.path))
        self._pid = os.getpid()
        try:
            self._file = h5py.File(self._tmp.name_for_hdf5, "w", libver=("v110", "latest"))
        except OSError as err:
            self._tmp.remove()
            self._tmp = None
            raise OSError(err.errno, f"cannot write {self.path}: {os.strerror(err.errno) if err.errno else err}") from None
        try:
            if self._file.driver == "sec2":
                self._vfd = self._file.id.get_vfd_handle()
                _OPEN.add(self)
                if self.sync_bytes > 0:
                    self._syncer = _Syncer(self._vfd, self.sync_bytes)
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
            for w in self._writers:
                w.open(ctx)
            r = self.result = RecordingResult(self.path, self.mode, self.shape.item)
            # acquisition 0: the settings at open, for deliveries of acquisitions begun by hand
            self._acq_rows = {0: {"acquisition": 0, "time_zero": 0, "settings": desc, "shutter": self.shutter,
                                  "count_time": None, "interrupted": False}}
            self._acq_counts = collections.defaultdict(lambda: [0, 0])  # acquisition -> [deliveries, items] written
            self._monitor_ids = [k for k in desc.get("monitors", {})]
            self._logs = {k: [] for k in self._monitor_ids}
            self._log_monitors(desc.get("monitors", {}))
            self._pool = _Pool(self.queue_bytes, self.wait)
            self._queue = queue.SimpleQueue()
            self._lock = threading.Lock()
            self._messages = _DeviceMessages(r, self._lock)
            logging.getLogger("kelosdk").addHandler(self._messages)
            self._error = None
            self._incomplete = None
            self._writer = threading.Thread(target=self._write_loop, name="kelosdk-recorder", daemon=True)
            self._writer.start()
            self._accepting = True
            self._callable = self._receive  # one bound method: what the channel must hold
            if self.raw:
                dev.acq.setRawDataCallback(self.channel, self._callable)
            else:
                dev.acq.setDataCallback(self.channel, self._callable)
            if self.clusters:
                from kelosdk import processing
                from kelosdk.processing.offline import ClusterColumns
                self._cluster_out = ClusterColumns(entry, self.clusters, self.codec, self.chunk)
                self._backlog = threading.Condition()
                self._backlog_bytes = 0
                self._proc = processing.attach(dev, self.channel, hitmap=False, spectrum=False, rate=False,
                                               clusters=self.clusters, on_clusters=self._cluster_batch,
                                               queue_bytes=self.queue_bytes)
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
            host_ns = time.perf_counter_ns()
            for tap in self._taps:
                tap(*args)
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
            self._queue.put(_Delivery(buf, lengths, meta, self.acquisitions, host_ns))
        except BaseException as e:
            self._fail(e)

    def _cluster_batch(self, batch):
        """Clusters for the writer (on the processing's thread, which waits
        while queue_bytes of them wait: its own queue then drops and counts)."""
        with self._backlog:
            while self._backlog_bytes > self.queue_bytes and self._accepting:
                self._backlog.wait(0.1)
            self._backlog_bytes += batch.nbytes
        self._queue.put(batch)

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
        counts = self._acq_counts
        writers, ctx = self._writers, self.context
        broken = False
        while True:
            d = q.get()
            if d is None:
                break
            if not isinstance(d, _Delivery):  # a batch of clusters
                if not (broken or self._hurry):
                    try:
                        self._cluster_out.write(d)
                    except BaseException as e:
                        broken = True
                        self._fail(e)
                with self._backlog:
                    self._backlog_bytes -= d.nbytes
                    self._backlog.notify_all()
                continue
            skip = broken or self._hurry
            if not skip:
                try:
                    items = self.sink.write(d)
                    if writers:
                        arrays = self.sink.arrays(d)
                        for w in writers:
                            w.write(ctx, arrays, d)
                    with self._lock:
                        r.deliveries_written += 1
                        r.items_written += items
                    c = counts[d.acquisition]
                    c[0] += 1
                    c[1] += items
                except BaseException as e:
                    broken = skip = True
                    self._fail(e)
            if skip:
                with self._lock:
                    r.deliveries_dropped += 1
                    r.items_dropped += self._items(None, d.lengths)
            pool.give(d.buf)
        if not broken:
            try:
                self.sink.close()
                for w in writers:
                    w.close(ctx)
                if self._cluster_out is not None:
                    self._cluster_out.close(self._proc.snapshot().clusters_dropped if self._proc else 0)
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

    def _registered(self):
        """Whether the channel's deliveries still come to the recorder; says
        so (a warning, and `complete` false in the file and the result)
        the first time they do not."""
        try:
            held = self.device.acq.getDataCallback(self.channel)
        except Exception:  # a device without the getter: nothing to check
            return True
        if held is self._callable:
            return True
        if self._incomplete is None:
            self._incomplete = (f"the registration for channel {self.channel} was replaced by "
                                f"{getattr(held, '__qualname__', type(held).__name__)}: deliveries went elsewhere")
            warnings.warn(f"{self.path}: {self._incomplete}", RecordingWarning, stacklevel=3)
        return False

    def _end(self, timeout):
        return end_within(self.device, self.channel, timeout)

    def _stop(self):
        stop(self.device, self.channel)

    def _log_monitors(self, values=None):
        """One reading of every monitor into the logs."""
        t = time.perf_counter_ns() - self._t0
        mon = self.device.monitor
        for k in self._monitor_ids:
            if values is not None:
                v = values.get(k)
            else:
                try:
                    v = mon.fetchValue(k)
                except Exception:
                    v = None
            if v is not None:
                self._logs[k].append((t, float(v)))
        self._last_log = time.monotonic()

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
        self._registered()
        settings = describe(dev)
        self._log_monitors(settings.get("monitors", {}))
        self.acquisitions += 1
        row = self._acq_rows[self.acquisitions] = {"acquisition": self.acquisitions, "settings": settings,
                                                   "shutter": self.shutter, "count_time": None, "interrupted": True}
        begun = time.perf_counter_ns()
        row["time_zero"] = begun - self._t0
        self.context.acquisition_ns.append(row["time_zero"])
        dev.acq.begin(self.channel)
        aborted = False
        try:
            while not self._end(0.2):
                if self._error is not None:
                    aborted = True
                    self._stop()
                    break
                if time.monotonic() - self._last_log >= self.monitor_interval:
                    self._log_monitors()
                if progress is not None:
                    progress(self.stats())
        except BaseException:
            aborted = True
            stopped = time.perf_counter_ns()
            self._stop()
            self._close_row(row, begun, stopped, aborted)
            raise
        if self._proc is not None:
            self._proc.flush()  # the acquisition is over: its last clusters
        self._close_row(row, begun, time.perf_counter_ns(), aborted)
        self._log_monitors()
        self._registered()
        if progress is not None:
            progress(self.stats())
        self._raise_error()

    def _close_row(self, row, begun, stopped, aborted):
        """The time the shutter was open: the shutter's duration when the
        acquisition ran to its end, else the host's time from begin to abort."""
        shutter = row["shutter"]
        host = (stopped - begun) / 1e9
        if not aborted and shutter:
            row["count_time"] = float(np.float32(shutter))  # what the device was given
        else:
            row["count_time"] = min(host, float(shutter)) if shutter else host
        row["interrupted"] = aborted

    # - closing -------------------------------------------------------------------------------

    def _foreign(self):
        """A process forked from the one that opened the recording: it
        leaves the recording alone."""
        return self._pid is not None and os.getpid() != self._pid

    def _close_processing(self):
        """Hands the open clusters to the writer and detaches."""
        if self._proc is not None:
            self._proc.close()

    def _finish_writer(self):
        self._close_processing()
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
        if self._foreign():
            return
        self._close_processing()
        self._accepting = False
        if getattr(self, "_writer", None) is not None and self._writer.is_alive():
            self._queue.put(None)
            self._writer.join()
        self._release()
        _OPEN.discard(self)
        if self._file is not None:
            try:
                self._file.close()
            except Exception:
                pass
            self._file = None
        if self._tmp is not None:
            self._tmp.remove()
            self._tmp = None
        if getattr(self, "_pool", None) is not None:
            self._pool.clear()

    @contextlib.contextmanager
    def _finishing(self):
        """While the file is finished, an interrupt (SIGINT, and SIGTERM or
        SIGHUP where Python handles them) waits for it: the first says so,
        the next drops what the writer has not written yet. Yields the
        signals that came."""
        caught = []
        if threading.current_thread() is not threading.main_thread():
            yield caught
            return

        def handler(signum, frame):
            caught.append(signum)
            if len(caught) == 1:
                _say(f"kelosdk: finishing {self.path}; interrupt again to drop the data not yet written")
            elif len(caught) == 2:
                self._hurry = True
                _say(f"kelosdk: dropping the data not yet written; {self.path} keeps what was written")

        with handling(("SIGINT", "SIGTERM", "SIGHUP"), handler,
                      lambda sig, current: sig == signal.SIGINT or callable(current)):
            yield caught

    def close(self, interrupted=False):
        """Write the accounting, close the file and put it in place.
        Returns the RecordingResult. Without `overwrite`, a file that
        appeared under the name meanwhile is kept: the recording goes to a
        free name beside it (`result.path`) and FileExistsError is raised
        (the result in its `result`)."""
        if self._file is None or self._foreign():
            return self.result
        with self._finishing() as caught:
            placed = self._close(interrupted)
        if caught and not interrupted:
            # a normal end interrupted while the file was finished: the interrupt goes on now
            h = signal.getsignal(caught[0])
            if callable(h):
                h(caught[0], None)
        return placed

    def _close(self, interrupted):
        try:
            self._finish_writer()
            self._raise_error()
            self._registered()
            r = self.result
            self._log_monitors()
            r.seconds = (time.perf_counter_ns() - self._t0) / 1e9
            r.interrupted = bool(interrupted)
            r.complete = self._incomplete is None
            self._write_closing(r)
            self._file.close()
            self._file = None
            _OPEN.discard(self)
        except BaseException:
            self._discard()
            raise
        try:
            self._tmp.place(self.path, self.overwrite)
        except FileExistsError as e:
            kept = self._tmp.keep(self.path)
            r.path = kept
            err = FileExistsError(e.errno, f"{e.strerror}; the recording is kept as {kept}")
            err.result = r
            raise err from None
        except BaseException:
            self._tmp.remove()
            raise
        finally:
            self._tmp = None
            self._pool.clear()
        return r

    def _write_closing(self, r):
        h5py, _ = _h5()
        ctx, entry = self.context, self.entry
        rows = [row for k, row in sorted(self._acq_rows.items()) if k > 0 or self._acq_counts.get(0)]
        for row in rows:
            row["deliveries"], row["items"] = self._acq_counts.get(row["acquisition"], (0, 0))
        write_acquisitions(ctx, rows)
        write_monitor_logs(ctx, self._logs)
        write_default_plot(ctx, self.sink)
        opened = [row["count_time"] for row in rows if row["count_time"] is not None]
        det = ctx.detector
        if "count_time" in det:
            del det["count_time"]
        if opened:
            det["count_time"] = np.float64(sum(opened))
            det["count_time"].attrs["units"] = "s"
            det["count_time"].attrs["long_name"] = "time the shutter was open, all acquisitions"
        a = entry["accounting"]
        a.attrs["item"] = r.item
        for k in ("deliveries_received", "items_received", "bytes_received", "deliveries_written",
                  "items_written", "deliveries_dropped", "items_dropped"):
            a[k] = np.uint64(getattr(r, k))
        a["acquisitions"] = np.uint64(self.acquisitions)
        if self._cluster_out is not None:
            r.clusters = self._cluster_out.count
            r.clusters_dropped = self._cluster_out.dropped  # as the writer closed the clusters
            a["clusters"] = np.uint64(r.clusters)
            a["clusters_dropped"] = np.uint64(r.clusters_dropped)
        a["interrupted"] = r.interrupted
        a["device_messages"] = np.array(r.device_messages, dtype=h5py.string_dtype())
        a["device_messages"].attrs["long_name"] = "the device's warnings and errors during the recording"
        a["complete"] = r.complete
        if self._incomplete:
            a["incomplete_reason"] = self._incomplete
        entry["end_time"] = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
        entry["duration"] = np.float64(r.seconds)
        entry["duration"].attrs["units"] = "s"

    def __enter__(self):
        return self if self._file is not None else self.open()

    def __exit__(self, exc_type, exc, tb):
        if self._foreign():
            return False
        if exc_type is None:
            self.close()
        elif issubclass(exc_type, KeyboardInterrupt):
            self.close(interrupted=True)
        else:
            self._discard()
        return False


def record(device, path, mode=None, seconds=1.0, *, channel=None, progress=None, overwrite=False, binning=None,
           raw=False, compression="blosc", queue_bytes=32 << 20, wait=0.5, monitor_interval=1.0, clusters=None):
    """Record one acquisition of `seconds` in `mode` from `device` (opened)
    into the NeXus file `path`; returns the RecordingResult. Ctrl-C ends
    the run with a complete file of what was received, then re-raises
    KeyboardInterrupt. See `Recorder` for the rest."""
    rec = Recorder(device, path, mode, channel=channel, overwrite=overwrite, binning=binning, raw=raw,
                   shutter=seconds, compression=compression, queue_bytes=queue_bytes, wait=wait,
                   monitor_interval=monitor_interval, clusters=clusters)
    with rec:
        rec.acquire(seconds, progress=progress)
    return rec.result
