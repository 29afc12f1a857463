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
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import datetime
import errno
import importlib
import json
import logging
import os
import queue
import threading
import time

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
    "0:tpx-medipix": _Shape("frames", (U16,), False, "frames"),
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
    "hits" (event records) in event modes, "frames" (chip frames) in the
    frame mode, "bins" in binned modes, "bytes" of raw data."""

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
    #: the device's own warnings and errors during the recording (data it lost
    #: before the recorder saw it is reported there, not in items_dropped)
    device_messages: list = dataclasses.field(default_factory=list)

    @property
    def rate(self):
        """Items received a second."""
        return self.items_received / self.seconds if self.seconds > 0 else 0.0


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


# --- HDF5 writing --------------------------------------------------------------


def _h5():
    try:
        # by name: neither ships type information
        h5py = importlib.import_module("h5py")
        hdf5plugin = importlib.import_module("hdf5plugin")
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(f"recording needs the recorder extra: pip install 'kelosdk[recorder]' ({e})") from e
    return h5py, hdf5plugin


_BLOSC = {"cname": "lz4", "clevel": 5}


def _compression(kind):
    """(filter keywords for create_dataset, chunk encoder or None) of a
    compression kind. With an encoder, a column's chunks are compressed by a
    pool of threads outside h5py's lock and stored as they are with
    write_direct_chunk: the HDF5 filter pipeline runs under that lock, one
    chunk at a time, and would cap the recorder at a fraction of the rate."""
    if kind == "blosc":
        _, hdf5plugin = _h5()
        try:
            numcodecs = importlib.import_module("numcodecs")
        except ImportError as e:  # pragma: no cover - depends on the environment
            raise ImportError(f"compression 'blosc' needs numcodecs: pip install 'kelosdk[recorder]' ({e})") from e
        # blocks of 64 KiB stay in cache; the chunks are plain Blosc buffers, what the filter reads
        codec = numcodecs.Blosc(shuffle=numcodecs.Blosc.BITSHUFFLE, blocksize=1 << 16, **_BLOSC)
        return dict(hdf5plugin.Blosc(shuffle=hdf5plugin.Blosc.BITSHUFFLE, **_BLOSC)), codec.encode
    if kind in (None, "none"):
        return {}, _as_bytes
    _, hdf5plugin = _h5()
    if kind == "bitshuffle":
        return dict(hdf5plugin.Bitshuffle(cname="lz4")), None
    if kind == "lz4":
        return dict(hdf5plugin.LZ4()), None
    if kind == "gzip":
        return {"compression": "gzip", "compression_opts": 1, "shuffle": True}, None
    raise ValueError(f"unknown compression {kind!r}: use 'blosc', 'bitshuffle', 'lz4', 'gzip' or None")


def _as_bytes(a):
    return memoryview(a).cast("B")


class _Codec:
    """How a recording's chunks are compressed, and the threads that do it."""

    def __init__(self, kind):
        self.filters, self.encode = _compression(kind)
        self.pool = None
        if self.encode is not None and self.encode is not _as_bytes:
            workers = max(1, min(4, os.cpu_count() or 1))
            self.pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="kelosdk-compress")

    @property
    def direct(self):
        return self.encode is not None

    def submit(self, a):
        if self.pool is None:  # stored as it is: done at once
            done = concurrent.futures.Future()
            done.set_result(self.encode(a))
            return done
        return self.pool.submit(self.encode, a)

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)
            self.pool = None


def _group(parent, name, nx_class):
    g = parent.create_group(name)
    g.attrs["NX_class"] = nx_class
    return g


class _Column:
    """A growable 1-D dataset written in whole chunks through a staging block."""

    DEPTH = 4  # chunks of one column in compression at a time

    def __init__(self, group, name, dtype, chunk, codec, units=None, **attrs):
        self.ds = group.create_dataset(name, shape=(0,), maxshape=(None,), dtype=dtype, chunks=(chunk,),
                                       **codec.filters)
        if units:
            self.ds.attrs["units"] = units
        for k, v in attrs.items():
            self.ds.attrs[k] = v
        self.codec = codec
        self.stage = np.empty(chunk, dtype)
        self.spare = []
        self.pending = collections.deque()  # (future, first element, elements, staging block)
        self.fill = 0
        self.size = 0

    def append(self, values):
        values = np.asarray(values)
        n, done = len(values), 0
        while done < n:
            k = self.room(n - done)
            self.slot(k)[:] = values[done:done + k]
            self.commit(k)
            done += k

    def room(self, n):
        """How many of n values fit before the staging block is full."""
        return min(n, len(self.stage) - self.fill)

    def slot(self, k):
        """The next k staging places, to be filled in place, then commit(k)."""
        return self.stage[self.fill:self.fill + k]

    def commit(self, k):
        self.fill += k
        if self.fill == len(self.stage):
            self._flush()

    def _flush(self):
        n = self.fill
        if not n:
            return
        stage = self.stage
        if not self.codec.direct:
            self.ds.resize((self.size + n,))
            self.ds[self.size:self.size + n] = stage[:n]
        else:
            if n < len(stage):
                stage[n:] = 0  # the tail of the last chunk: beyond the extent, but deterministic bytes
            self.pending.append((self.codec.submit(stage), self.size, n, stage))
            self.stage = self.spare.pop() if self.spare else np.empty_like(stage)
        self.size += n
        self.fill = 0
        self._store(self.DEPTH)

    def _store(self, limit):
        """Store compressed chunks in order: the done ones, and the oldest
        until at most `limit` are left in compression."""
        pending, ds = self.pending, self.ds
        while pending and (len(pending) > limit or pending[0][0].done()):
            future, start, n, stage = pending[0]
            data = future.result()
            if ds.shape[0] < start + n:
                ds.resize((start + n,))
            ds.id.write_direct_chunk((start,), data)
            pending.popleft()
            self.spare.append(stage)

    @property
    def length(self):
        return self.size + self.fill

    def close(self):
        self._flush()
        self._store(0)
        self.stage = None
        self.spare.clear()


class _Syncer:
    """Writes the file's dirty pages out every `every` bytes it grows, and
    drops them from the page cache: a run would otherwise fill the cache,
    and many disks take writes several times slower through a full one."""

    def __init__(self, fd, every):
        self.fd = fd
        self.every = every
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="kelosdk-sync", daemon=True)
        self.thread.start()

    def _run(self):
        synced = 0
        while not self.stop.wait(0.02):
            try:
                size = os.fstat(self.fd).st_size
                if size - synced >= self.every:
                    getattr(os, "fdatasync", os.fsync)(self.fd)  # macOS has only fsync
                    if hasattr(os, "posix_fadvise"):
                        os.posix_fadvise(self.fd, 0, size, os.POSIX_FADV_DONTNEED)
                    synced = size
            except OSError:
                return  # the writer meets the same disk and reports it

    def close(self):
        self.stop.set()
        self.thread.join()


class _Sink:
    """Writes the deliveries of one mode family into the open file."""

    def __init__(self, writer, shape):
        self.w = writer
        self.shape = shape
        self.columns = []

    def column(self, group, name, dtype, units=None, chunk=None, **attrs):
        c = _Column(group, name, dtype, chunk or self.w.chunk, self.w.codec, units, **attrs)
        self.columns.append(c)
        return c

    def arrays(self, d):
        out, off = [], 0
        for dt, n in zip(self.shape.arrays, d.lengths):
            out.append(d.buf[off:off + n * dt.itemsize].view(dt))
            off += n * dt.itemsize
        return out

    # what the columns are called in the packed records, and the order of the vector modes' arrays
    RECORD: tuple = ()
    VECTORS: tuple = ()

    def named(self, d):
        """The delivery's columns by name, from packed records or from vectors."""
        arrays = self.arrays(d)
        if len(arrays) == 1:
            return {"records": arrays[0], **{k: arrays[0][k] for k in self.RECORD}}
        return dict(zip(self.VECTORS, arrays))

    def close(self):
        for c in self.columns:
            c.close()


# hits converted a pass: the records and their columns stay in cache across the passes
_BLOCK = 1 << 16


class _EventSink(_Sink):
    RECORD = ("address", "tot", "toa")
    VECTORS = ("address", "toa", "tot")

    def __init__(self, writer, shape):
        super().__init__(writer, shape)
        det = writer.detector
        g = self.group = _group(det, "events", "NXevent_data")
        dd = shape.metadata
        ref = "shutter rising edge" if dd else "device clock"
        self.id = self.column(g, "event_id", U32, long_name=writer.address_text)
        self.eto = self.column(g, "event_time_offset", np.float64, "ns",
                               long_name=f"time of arrival since the {ref} (exact: ticks of 1.5625 ns)")
        self.tot = self.column(g, "tot", U16, "ns", long_name="time over threshold (10-bit counts of 25 ns)")
        self.scratch = np.empty(_BLOCK, np.int64)
        small = 1 << 12
        self.etz = self.column(g, "event_time_zero", np.int64, "ns", chunk=small,
                               long_name="host time of the acquisition's begin, one entry a delivery")
        self.etz.ds.attrs["start"] = writer.start_iso
        self.index = self.column(g, "event_index", np.int64, chunk=small)
        if dd:
            self.shutter = self.column(g, "shutter_start", U64, chunk=small,
                                       long_name="shutterStart of each delivery, ToA ticks of 1.5625 ns")
            tdc = _group(det.parent, "tdc", "NXcollection")
            self.tdcs = [self.column(tdc, f"tdc{i}", np.float64, "ns", chunk=small,
                                     long_name=f"TDC {i} time stamps since the shutter rising edge") for i in range(3)]
            self.tdc_index = [self.column(tdc, f"tdc{i}_index", np.int64, chunk=small,
                                          long_name=f"first TDC {i} stamp of each delivery") for i in range(3)]

    def write(self, d):
        c = self.named(d)
        address, tot, toa = c["address"], c["tot"], c["toa"]
        if "records" in c:
            # ToT has 10 bits: the low half of its little-endian field is all of it, and a
            # multiplication of like types runs without NumPy's buffered casting
            tot = c["records"].view(U8)[4:].view("<u2")[::8]
        self.index.append([self.id.length])
        self.etz.append([self.w.acquisition_ns[d.acquisition]])
        start = 0
        if self.shape.metadata:
            start = d.meta[0]
            self.shutter.append([start])
            for i, stamps in enumerate(d.meta[1]):
                self.tdc_index[i].append([self.tdcs[i].length])
                if len(stamps):
                    self.tdcs[i].append(toa_to_ns(stamps, start))
        # converted straight into the staging blocks, which fill in step
        n, done = len(address), 0
        scratch = self.scratch
        while done < n:
            k = self.id.room(min(n - done, _BLOCK))
            a, b = done, done + k
            np.copyto(self.id.slot(k), address[a:b], casting="unsafe")
            t = scratch[:k]
            np.subtract(toa[a:b], np.uint64(start), out=t.view(U64))  # wraps to the signed difference
            np.multiply(t, TOA_TICK_NS, out=self.eto.slot(k))
            np.multiply(tot[a:b], np.uint16(TOT_TICK_NS), out=self.tot.slot(k), casting="unsafe")
            for c in (self.id, self.eto, self.tot):
                c.commit(k)
            done = b
        return len(address)


class _ItotSink(_Sink):
    RECORD = ("address", "itot", "event")
    VECTORS = ("address", "event", "itot")

    def __init__(self, writer, shape):
        super().__init__(writer, shape)
        g = self.group = _group(writer.entry, "itot", "NXdata")
        g.attrs["signal"] = "itot"
        g.attrs["axes"] = ["hit"]
        self.itot = self.column(g, "itot", U64, "ns", long_name="integrated time over threshold")
        self.pixel = self.column(g, "pixel", U32, long_name=writer.address_text)
        self.events = self.column(g, "event_count", U64, long_name="events integrated")
        self.index = self.column(writer.entry["accounting"], "itot_delivery_index", np.int64, chunk=1 << 12,
                                 long_name="first itot entry of each delivery")

    def write(self, d):
        c = self.named(d)
        address, itot, events = c["address"], c["itot"], c["event"]
        self.index.append([self.pixel.length])
        self.pixel.append(address)
        self.itot.append(itot.astype(U64) * TOT_TICK_NS)
        self.events.append(events)
        return len(address)


class _FrameSink(_Sink):
    def __init__(self, writer, shape):
        super().__init__(writer, shape)
        self.ds = None
        self.count = 0

    def _create(self, assemble):
        w = self.w
        # whole 512x512 images are the detector's data; single chips' frames an NXdata of their own
        g = self.group = w.detector if assemble else _group(w.entry, "frames", "NXdata")
        g.attrs["signal"] = "data"
        side = 2 * CHIP_SIZE if assemble else CHIP_SIZE
        g.attrs["axes"] = ["frame", "y", "x"]
        self.ds = g.create_dataset("data", shape=(0, side, side), maxshape=(None, side, side), dtype=U16,
                                   chunks=(1, side, side), **w.codec.filters)
        self.ds.attrs["units"] = "counts"
        self.ds.attrs["long_name"] = "counts of the 2x2 chips, [frame, y, x]" if assemble else "counts of one chip, [frame, y, x]"
        if not assemble:
            g["x"] = np.arange(side, dtype=np.int32)
            g["y"] = np.arange(side, dtype=np.int32)
        self.assemble = assemble
        if not assemble:
            self.chip = _Column(g, "chip", np.int32, 1 << 12, w.codec, long_name="chip of each frame")
            self.columns.append(self.chip)

    def write(self, d):
        (flat,) = self.arrays(d)
        if len(flat) % FRAME_PIXELS:
            raise RecordingError(f"a frame delivery of {len(flat)} values is not whole 256x256 frames")
        frames = len(flat) // FRAME_PIXELS
        if self.ds is None:
            self._create(frames % 4 == 0 and len(self.w.chip_ids) == 4)
        if not frames:
            return 0
        data = frames_to_image(flat) if self.assemble else flat.reshape(-1, CHIP_SIZE, CHIP_SIZE)
        n = len(self.ds)
        self.ds.resize((n + len(data),) + self.ds.shape[1:])
        self.ds[n:] = data
        if not self.assemble:
            self.chip.append(np.arange(self.count, self.count + frames) % max(len(self.w.chip_ids), 1))
        self.count += frames
        return frames

    def close(self):
        if self.ds is None:
            self._create(len(self.w.chip_ids) == 4)
        super().close()


class _BinnedSink(_Sink):
    def __init__(self, writer, shape):
        super().__init__(writer, shape)
        self.width = None
        self.mode = writer.mode

    def _create(self, width):
        w = self.w
        g = self.group = _group(w.entry, "scan", "NXdata")
        self.width = width
        self.images = {}
        names = {"0:tpx3-binned-count-sums": ["counts"], "0:tpx3-binned-itot-sums": ["itot"]}.get(self.mode, ["counts", "itot"])
        g.attrs["signal"] = names[0]
        g.attrs["axes"] = ["line", "bin"]
        for name in names:
            ds = g.create_dataset(name, shape=(0, width), maxshape=(None, width), dtype=U64,
                                  chunks=(max(1, min(1024, (1 << 17) // max(width, 1))), width), **w.codec.filters)
            ds.attrs["units"] = "counts" if name == "counts" else "ns"
            ds.attrs["long_name"] = "hits a bin" if name == "counts" else "integrated time over threshold a bin"
            self.images[name] = ds
        g["bin"] = np.arange(width, dtype=np.int64)
        if w.binning is not None:
            g.attrs["dwell_time_ns"] = int(w.binning[2])
        if self.mode == "0:tpx3-binned-packets":
            p = _group(w.entry, "binned_packets", "NXcollection")
            self.address = self.column(p, "address", U32, long_name=w.address_text)
            self.count = self.column(p, "count", U32, long_name="hits of the pixel in the bin")
            self.itot = self.column(p, "itot", U64, "ns", long_name="integrated time over threshold")
            self.offset = self.column(p, "bin_offset", U64, long_name="first packet of each bin in this file")
            self.packets = self.column(p, "bin_packet_count", U32, long_name="packets of each bin")

    def _line(self, name, values):
        ds = self.images[name]
        n = len(ds)
        ds.resize((n + 1, self.width))
        ds[n] = values

    def write(self, d):
        arrays = self.arrays(d)
        sums = arrays[-2:] if len(arrays) == 4 else arrays
        width = len(sums[0])
        if self.width is None:
            self._create(width)
        if any(len(s) != self.width for s in sums):
            raise RecordingError(f"a binned delivery of {width} bins in a scan of {self.width} bins a line")
        if len(arrays) == 4:
            packets, descr, counts, itots = arrays
            base = self.address.length
            self.address.append(packets["address"])
            self.count.append(packets["count"])
            self.itot.append(packets["itot"].astype(U64) * TOT_TICK_NS)
            self.offset.append(descr["offset"].astype(U64) + np.uint64(base))
            self.packets.append(descr["packet_count"])
            self._line("counts", counts)
            self._line("itot", itots * np.uint64(TOT_TICK_NS))
        elif "counts" in self.images:
            self._line("counts", sums[0])
        else:
            self._line("itot", sums[0] * np.uint64(TOT_TICK_NS))
        return width

    def close(self):
        if self.width is None:
            self._create(self.w.binning[0] if self.w.binning else 0)
        super().close()


class _RawSink(_Sink):
    def __init__(self, writer, shape):
        super().__init__(writer, shape)
        g = self.group = _group(writer.entry, "raw", "NXcollection")
        self.data = self.column(g, "data", U8, chunk=1 << 20, long_name="raw data stream, as delivered")
        self.index = self.column(g, "delivery_offset", U64, chunk=1 << 12, long_name="first byte of each delivery")

    def write(self, d):
        (data,) = self.arrays(d)
        self.index.append([self.data.length])
        self.data.append(data)
        return len(data)


_SINKS = {"events": _EventSink, "itot": _ItotSink, "frames": _FrameSink, "binned": _BinnedSink, "raw": _RawSink}


# --- what the device is ------------------------------------------------------------------


def _try(f, *args):
    try:
        return f(*args)
    except Exception:  # a getter the device refuses is left out
        return None


def describe(device):
    """The device's identity and settings as plain data (JSON-able). Getters
    that the device refuses are left out."""
    d = {}
    p = device.props
    d["identity"] = {k: v for k, v in {
        "connectionString": _try(p.getConnectionString),
        "manufacturer": _try(p.getManufacturer),
        "product": _try(p.getProduct),
        "serialNumber": _try(p.getSerialNumber),
        "usbVidPid": _try(lambda: list(p.getUsbVidPid())),
        "usbInstancePath": _try(p.getUsbInstancePath),
        "usbHighSpeed": _try(p.isUsbHighSpeed),
        "usbSuperSpeed": _try(p.isUsbSuperSpeed),
    }.items() if v is not None}
    try:
        from kelosdk.kelo import getRuntimeVersion
        d["library"] = ".".join(str(v) for v in getRuntimeVersion())
    except Exception:
        pass
    d["revisions"] = _try(device.revisions.get) or {}
    chip = device.chip
    ids = _try(chip.getChipIds) or []
    d["chips"] = ids
    d["polarity"] = {str(i): pol.name for i in range(len(ids)) if (pol := _try(chip.getPolarity, i)) is not None}
    d["modes"] = _try(chip.getModeIds) or []
    d["dacs"] = {k: v for k in (_try(chip.getDacIds) or []) if (v := _try(chip.getDacValue, k)) is not None}
    d["thresholds"] = {k: v for k in (_try(chip.getThresholdIds) or []) if (v := _try(chip.getThreshold, k)) is not None}
    d["rawThresholds"] = {k: v for k in d["thresholds"] if (v := _try(chip.getRawThreshold, k)) is not None}
    d["thresholdCalibrated"] = {k: v for k in d["thresholds"] if (v := _try(chip.isThresholdCalibrated, k)) is not None}
    d["bias"] = {k: v for k in (_try(device.bias.getBiasIds) or []) if (v := _try(device.bias.getBias, k)) is not None}
    cool = {}
    for k in _try(device.cooling.getIds) or []:
        cool[k] = {n: v for n, v in (("actual", _try(device.cooling.getActualTemperature, k)),
                                     ("desired", _try(device.cooling.getDesiredTemperature, k)),
                                     ("unit", _try(device.cooling.getValueUnit, k))) if v is not None}
    d["cooling"] = cool
    d["boards"] = {k: v for k in (_try(device.board.getBoardIds) or []) if (v := _try(device.board.isPowered, k)) is not None}
    d["monitors"] = {k: v for k in (_try(device.monitor.getIds) or []) if (v := _try(device.monitor.fetchValue, k)) is not None}
    d["triggerModes"] = _try(device.trigger.getModeIds) or []
    d["tandemOptions"] = _try(device.tandem.getOptionIds) or []
    mask = _try(device.config.getMask)
    if mask is not None:
        x, y = np.nonzero(mask)
        d["mask"] = [[int(a), int(b)] for a, b in zip(x, y)]
        d["maskSize"] = list(mask.shape)
    return d


def apply(device, settings):
    """Apply the settings of a `describe` dump (DACs, thresholds, polarity,
    bias, cooling set points, board power, mask, mode). Returns the names
    of the groups applied."""
    done = []
    chip = device.chip
    for i, name in settings.get("polarity", {}).items():
        from kelosdk.chip import ChipPolarity
        chip.setPolarity(int(i), ChipPolarity[name])
    for k, v in settings.get("dacs", {}).items():
        chip.setDacValue(k, int(v))
    if settings.get("rawThresholds"):
        for k, v in settings["rawThresholds"].items():
            chip.setRawThreshold(k, int(v))
    else:
        for k, v in settings.get("thresholds", {}).items():
            chip.setThreshold(k, float(v))
    for k, v in settings.get("bias", {}).items():
        device.bias.setBias(k, float(v))
    for k, v in settings.get("cooling", {}).items():
        if "desired" in v:
            device.cooling.setDesiredTemperature(k, float(v["desired"]))
    for k, on in settings.get("boards", {}).items():
        (device.board.powerOn if on else device.board.powerOff)(k)
    if "mask" in settings:
        shape = settings.get("maskSize") or list(device.config.getMask().shape)
        mask = np.zeros(shape, U8)
        if settings["mask"]:
            xy = np.asarray(settings["mask"], dtype=np.int64)
            mask[xy[:, 0], xy[:, 1]] = 1
        device.config.setMask(mask)
    if settings.get("mode"):
        b = settings.get("binning")
        if b:
            from kelosdk.chip import BinningParams
            chip.selectMode(settings["mode"], BinningParams(*b))
        else:
            chip.selectMode(settings["mode"])
    for key in ("polarity", "dacs", "thresholds", "bias", "cooling", "boards", "mask", "mode"):
        if settings.get(key) or (key == "mask" and "mask" in settings):
            done.append(key)
    return done


def _write_metadata(w, desc, extra):
    h5py, _ = _h5()
    e = w.entry
    inst = _group(e, "instrument", "NXinstrument")
    ident = desc.get("identity", {})
    inst["name"] = ident.get("product", "unknown")
    det = w.detector = _group(inst, "detector", "NXdetector")
    for key, name in (("product", "description"), ("serialNumber", "serial_number"),
                      ("manufacturer", "manufacturer"), ("connectionString", "local_name")):
        if key in ident:
            det[name] = ident[key]
    det["acquisition_mode"] = w.mode
    if w.binning is not None:
        for name, v in zip(("binning_width", "binning_height", "binning_dwell_time"), w.binning):
            det[name] = np.int64(v)
        det["binning_dwell_time"].attrs["units"] = "ns"
    chips = desc.get("chips", [])
    pol = desc.get("polarity", {})
    det["chip_ids"] = ", ".join(chips)
    det["polarity"] = ", ".join(pol.get(str(i), "unknown") for i in range(len(chips)))
    width, height = w.width, w.height
    det.create_dataset("detector_number", data=np.arange(width * height, dtype=np.uint32).reshape(height, width),
                       **w.codec.filters)
    det["detector_number"].attrs["long_name"] = f"{w.address_text}, [y, x]"
    pm = np.zeros((height, width), np.uint32)  # [y, x]
    if desc.get("mask"):
        xy = np.asarray(desc["mask"], dtype=np.int64)
        pm[xy[:, 1], xy[:, 0]] = MASKED_BIT
    det.create_dataset("pixel_mask", data=pm, **w.codec.filters)
    det["pixel_mask"].attrs["long_name"] = "bit 8 set: pixel masked on the device, [y, x]"
    if w.shape.family not in ("events", "frames"):
        # the data of these modes is not per pixel: the mask stands as the detector's image
        det.create_dataset("mask", data=(pm != 0).astype(U8), **w.codec.filters)
        det["mask"].attrs["long_name"] = "1: pixel masked on the device, [y, x]"
        det.attrs["signal"] = "mask"
        det.attrs["axes"] = ["y", "x"]
    th = desc.get("thresholds", {})
    if th:
        det["threshold_energy"] = np.float64(next(iter(th.values())))
        det["threshold_energy"].attrs["units"] = "keV"
    bias = desc.get("bias", {})
    if bias:
        det["bias_voltage"] = np.float64(next(iter(bias.values())))
        det["bias_voltage"].attrs["units"] = "V"
    temps = [v for k, v in desc.get("monitors", {}).items() if k.startswith("chip") and k.endswith("temperature_degC")]
    if temps:
        det["temperature"] = np.float64(np.mean(temps))
        det["temperature"].attrs["units"] = "degC"
        det["temperature"].attrs["long_name"] = "mean of the chips' temperature monitors"
    if extra.get("shutter_duration") is not None:
        det["count_time"] = np.float64(extra["shutter_duration"])
        det["count_time"].attrs["units"] = "s"
    det["configuration"] = json.dumps({**desc, "mode": w.mode, "binning": list(w.binning) if w.binning else None,
                                       "channel": w.channel, **extra}, sort_keys=True)
    det["configuration"].attrs["long_name"] = "the device's settings as JSON (kelosdk config load accepts this file)"
    # NeXus readers take an NXdetector's fields as its data's coordinates:
    # the rest of the settings goes beside it.
    settings = _group(det.parent, "settings", "NXcollection")
    chip_group = _group(settings, "chips", "NXcollection")
    chip_group["chip_ids"] = np.array(chips, dtype=h5py.string_dtype())
    chip_group["polarity"] = np.array([pol.get(str(i), "unknown") for i in range(len(chips))], dtype=h5py.string_dtype())
    for name, values, units in (("dacs", desc.get("dacs", {}), None), ("thresholds", th, "keV"),
                                ("raw_thresholds", desc.get("rawThresholds", {}), None),
                                ("bias", bias, "V"), ("monitors", desc.get("monitors", {}), None),
                                ("revisions", desc.get("revisions", {}), None),
                                ("boards", desc.get("boards", {}), None)):
        g = _group(settings, name, "NXcollection")
        for k, v in values.items():
            g[k.replace("/", "_")] = v
            if units:
                g[k.replace("/", "_")].attrs["units"] = units
    g = _group(settings, "cooling", "NXcollection")
    for k, v in desc.get("cooling", {}).items():
        for part in ("actual", "desired"):
            if part in v:
                ds = g.create_dataset(f"{k}_{part}", data=np.float64(v[part]))
                if v.get("unit") == "DegreeCelsius":
                    ds.attrs["units"] = "degC"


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
        modes = dev.chip.getModeIds()
        if self.mode is None:
            raise ValueError(f"no mode given; the device has: {', '.join(modes)}")
        if self.mode not in modes:
            raise ValueError(f"unknown mode {self.mode!r}; the device has: {', '.join(modes)}")
        if not self.raw and self.mode not in MODES:
            raise ValueError(f"mode {self.mode!r} cannot be recorded (use raw=True for its raw data)")
        if self.binning is not None and (len(self.binning) != 3 or MODES.get(self.mode, RAW).family != "binned"):
            raise ValueError("binning takes (width, height, dwell time in ns) and only a binned mode")
        channels = dev.acq.getChannelIds()
        if self.channel is None:
            if not channels:
                raise ValueError("the device has no acquisition channel")
            self.channel = channels[0]
        elif self.channel not in channels:
            raise ValueError(f"unknown channel {self.channel!r}; the device has: {', '.join(channels)}")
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
            self.start_iso = self.start_wall.isoformat().replace("+00:00", "Z")
            self._t0 = time.perf_counter_ns()
            self.acquisition_ns = [0]
            f = self._file
            f.attrs["NX_class"] = "NXroot"
            f.attrs["creator"] = "kelosdk"
            f.attrs["file_name"] = os.path.basename(self.path)
            entry = self.entry = _group(f, "entry", "NXentry")
            entry["title"] = f"kelosdk recording, {self.mode}{' (raw data)' if self.raw else ''}"
            entry["program_name"] = "kelosdk"
            entry["start_time"] = self.start_iso
            desc = describe(dev)
            self.chip_ids = desc.get("chips", [])
            # the mask is indexed [x, y]: its shape is the matrix's (width, height)
            self.width, self.height = desc.get("maskSize", [WIDTH, HEIGHT])
            self.address_text = f"pixel address y * {self.width} + x"
            _write_metadata(self, desc, {"shutter_duration": self.shutter, "raw": self.raw})
            _group(entry, "accounting", "NXcollection")
            self.sink = _SINKS[self.shape.family](self, self.shape)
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
        """acq.end on the channel for at most `timeout` s: True once ended.
        A signal handler's exception (Ctrl-C) aborts the acquisition there."""
        try:
            self.device.acq.end(self.channel, timeout=timeout)
            return True
        except TimeoutError:
            return False

    def _stop(self):
        """Abort the acquisition and wait (bounded) for its end."""
        try:
            self.device.acq.abort(self.channel)
        except Exception:
            pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if self._end(0.1):
                    return
            except Exception:
                return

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
        self.acquisition_ns.append(time.perf_counter_ns() - self._t0)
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
