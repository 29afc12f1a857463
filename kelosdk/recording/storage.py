"""HDF5 storage of a recording: the libraries, compression, chunked columns
and the page syncing. Knows nothing of NeXus or of the device."""

from __future__ import annotations

import collections
import concurrent.futures
import importlib
import os
import threading

import numpy as np

def _h5():
    try:
        # by name: neither ships type information
        h5py = importlib.import_module("h5py")
        hdf5plugin = importlib.import_module("hdf5plugin")
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(f"recording needs the recorder extra: pip install 'kelosdk[recorder]' ({e})") from e
    return h5py, hdf5plugin


def _h5py_only():
    """h5py for reading; the compression plugins too, when installed (only
    the bulk data needs them)."""
    try:
        h5py = importlib.import_module("h5py")
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(f"reading recordings needs h5py: pip install 'kelosdk[recorder]' ({e})") from e
    try:
        importlib.import_module("hdf5plugin")
    except ImportError:  # pragma: no cover - depends on the environment
        pass
    return h5py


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

    def submit(self, a, n=None, on_chunk=None):
        """The encoding of block `a` (its first `n` values filled, seen by
        `on_chunk` first), as a future."""
        if on_chunk is not None:
            encode = self.encode

            def job(a):
                on_chunk(a[:n])
                return encode(a)
        else:
            job = self.encode
        if self.pool is None:  # stored as it is: done at once
            done = concurrent.futures.Future()
            done.set_result(job(a))
            return done
        return self.pool.submit(job, a)

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)
            self.pool = None


class _Column:
    """A growable 1-D dataset written in whole chunks through a staging block."""

    DEPTH = 4  # chunks of one column in compression at a time

    def __init__(self, group, name, dtype, chunk, codec, units=None, on_chunk=None, **attrs):
        self.on_chunk = on_chunk  # sees each full block of values, on the compression threads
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
            if self.on_chunk is not None:
                self.on_chunk(stage[:n])
            self.ds.resize((self.size + n,))
            self.ds[self.size:self.size + n] = stage[:n]
        else:
            if n < len(stage):
                stage[n:] = 0  # the tail of the last chunk: beyond the extent, but deterministic bytes
            self.pending.append((self.codec.submit(stage, n, self.on_chunk), self.size, n, stage))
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

