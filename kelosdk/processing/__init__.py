"""Online processing on the delivery path: hit maps, spectra, rates and clusters.

    import kelosdk.processing as processing

    with processing.attach(dev, "ch0", clusters=processing.Clusterer(window=200)) as proc:
        dev.acq.begin("ch0")
        dev.acq.end("ch0")
        snap = proc.snapshot()
        print(snap.hits, "hits;", snap.hitmap.sum(), "in the hit map")

The work is native: it runs on the library's delivery thread, without the
interpreter lock, on the library's buffers, beside (never in place of) the
channel's data callable and the recorder. Clusters reach a Python callable
in batches (structured arrays of `CLUSTER_DTYPE`) on a thread of their own;
what finds the bounded queue full is dropped and counted.
"""

from __future__ import annotations

import atexit
import dataclasses
import logging
import re
import threading
import weakref
from collections.abc import Callable
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from kelosdk import _processing

__all__ = ["CLUSTER_DTYPE", "HIT_DTYPE", "Clusterer", "Processor", "Snapshot", "attach", "cluster_file"]

#: One cluster: earliest ToA (ns since the shutter's rising edge; time-walk
#: corrected when asked), ToT-weighted centroid x, y (pixels, sub-pixel),
#: energy (keV; NaN without a calibration), size (hits), ToT sum (ns).
CLUSTER_DTYPE: np.dtype[np.void] = _processing.CLUSTER_DTYPE

#: Hits as the offline entry takes them: pixel address (y * width + x), ToT
#: (counts of 25 ns), ToA (ticks of 1.5625 ns); the records of the ToA/ToT modes.
HIT_DTYPE = np.dtype({"names": ["address", "tot", "toa"], "formats": ["<u4", "<u4", "<u8"], "offsets": [0, 4, 8], "itemsize": 16})

#: Modes whose hits carry a ToA and a ToT: the modes the clusterer takes.
CLUSTER_MODES = ("0:tpx3-dd-toa-tot", "0:tpx3-sorted-dd-toa-tot", "0:tpx3-dd-toa-tot-vec", "0:tpx3-seq-toa-tot", "0:tpx3-seq-toa-tot-vec")

_FAMILY = {"0:tpx3-seq-itot-event": "itot", "0:tpx3-seq-itot-event-vec": "itot", "0:tpx-medipix": "frames", "0:raw-data": "raw",
           "0:tpx3-binned-packets": "binned", "0:tpx3-binned-count-sums": "binned", "0:tpx3-binned-itot-sums": "binned"}

Calibration = tuple[ArrayLike, ArrayLike, ArrayLike, ArrayLike]


@dataclasses.dataclass(frozen=True)
class Clusterer:
    """How hits become clusters.

    - window: hits that touch (as `neighbours` says: 8 or 4) and lie at most
      this many ns apart belong to one cluster (default 200).
    - calibration: (a, b, c, t) of the surrogate ToT(E) = a*E + b - c/(E - t)
      (ToT in counts of 25 ns, E in keV), each one number or one per pixel
      (an array of the matrix's height x width, indexed [y, x], or flat by
      address); inverted per hit, the energies are summed per cluster.
    - time_walk: (amplitude_ns, per_keV, threshold_keV): a hit of energy E is
      taken amplitude / (1 + per_keV * (E - threshold)) ns earlier; needs
      a calibration.
    - disorder: ns by which a hit may arrive after later ones (the device's
      data-driven order); a cluster is handed out once no hit that could
      still arrive can join it.
    - threads: native threads that cluster the hits, each a band of the
      matrix's rows (1 to 16); with more than one, the library's thread
      only queues the hits (dropping and counting what finds no room).
    """

    window: float = 200.0
    neighbours: int = 8
    calibration: Calibration | None = None
    time_walk: tuple[float, float, float] | None = None
    disorder: float = 1000.0
    threads: int = 1

    def __post_init__(self) -> None:
        if not 1 <= int(self.threads) <= 16:
            raise ValueError(f"threads must be 1 to 16, not {self.threads!r}")
        if not (float(self.window) > 0) or not np.isfinite(self.window):
            raise ValueError(f"the time window must be > 0 ns, not {self.window!r}")
        if self.neighbours not in (4, 8):
            raise ValueError(f"neighbours must be 4 or 8, not {self.neighbours!r}")
        if not (float(self.disorder) >= 0):
            raise ValueError(f"the disorder allowance must be >= 0 ns, not {self.disorder!r}")
        if self.time_walk is not None and self.calibration is None:
            raise ValueError("the time-walk correction needs a calibration (it depends on the energy)")

    def _settings(self) -> dict[str, Any]:
        return {"window": float(self.window), "neighbours": self.neighbours, "disorder": float(self.disorder),
                "calibration": self.calibration, "time_walk": self.time_walk, "threads": int(self.threads)}

    def cluster(self, hits: NDArray[Any] | tuple[ArrayLike, ArrayLike, ArrayLike], *, width: int = 512,
                height: int = 512) -> NDArray[np.void]:
        """Clusters of a list of hits, through the same native code as live:
        records with fields address, tot (counts of 25 ns), toa (ticks of
        1.5625 ns), or a tuple (addresses, tots, toas) of those."""
        return _Offline(self, width, height).feed(hits, flush=True)

    def label(self, hits: NDArray[Any] | tuple[ArrayLike, ArrayLike, ArrayLike], *, width: int = 512,
              height: int = 512) -> tuple[NDArray[np.void], NDArray[np.int64]]:
        """`cluster`, and the cluster of each hit: its index in the clusters
        (-1 for an address outside the matrix)."""
        off = _Offline(self, width, height, labels=True)
        clusters = off.feed(hits, flush=True)
        return clusters, off.labels()


class _Offline:
    """Hit lists fed as deliveries, one after the other (clusters join across them)."""

    def __init__(self, clusterer: Clusterer, width: int = 512, height: int = 512, labels: bool = False):
        self._p = _processing._Processor(None, None, width, height, False, False, False, 1.0,
                                         {**clusterer._settings(), "labels": labels}, None, 0)

    def labels(self) -> NDArray[np.int64]:
        out: NDArray[np.int64] = self._p._labels()
        return out

    def feed(self, hits: NDArray[Any] | tuple[ArrayLike, ArrayLike, ArrayLike], *, flush: bool = False,
             shutter: int = 0) -> NDArray[np.void]:
        if isinstance(hits, tuple):
            addresses, tots, toas = hits
            out = self._p.feed(addresses, tots, toas, shutter=shutter, flush=flush)
        elif hits.dtype == HIT_DTYPE:  # the records themselves
            out = self._p.feed(np.ascontiguousarray(hits), shutter=shutter, flush=flush)
        else:
            out = self._p.feed(hits["address"], hits["tot"], hits["toa"], shutter=shutter, flush=flush)
        assert out is not None  # no callable takes them
        return out


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """The accumulators at one moment; every array covers exactly `hits`.

    - hitmap, totmap: counts and ToT sums (counts of 25 ns) per pixel, [y, x]
    - tot_spectrum: hits per ToT value (bin = ToT in counts of 25 ns)
    - rate_t, rate: time bins (s since the acquisition began) and hits/s in each
    - chip_hits: hits per chip
    - lost: hits the device reported lost; dropped: hits processing dropped (in
      clusters that found the callable's queue full: clusters_dropped; with
      threads, in deliveries that found the threads' queue full)
    - clustered: hits the clusterer took
    - mode_family: "events", "itot", "frames", "binned" or "raw"
    """

    hits: int
    deliveries: int
    hitmap: NDArray[np.uint64]
    totmap: NDArray[np.uint64]
    tot_spectrum: NDArray[np.uint64]
    rate_t: NDArray[np.float64]
    rate: NDArray[np.float64]
    chip_hits: NDArray[np.uint64]
    lost: int
    dropped: int
    mode_family: str
    clustered: int = 0
    clusters_dropped: int = 0


_LOST = re.compile(r"acquisition on channel '(.*)': the data handler fell behind; (\d+) hits")


class _LostCounter(logging.Handler):
    """Hits the device reports lost on one channel (its log lines add up)."""

    def __init__(self, channel: str):
        super().__init__(logging.WARNING)
        self.channel = channel
        self.lost = 0
        self._lock_ = threading.Lock()

    def emit(self, record: logging.LogRecord) -> None:
        m = _LOST.search(record.getMessage())
        if m and m.group(1) == self.channel:
            with self._lock_:
                self.lost += int(m.group(2))


class Processor:
    """The native processing attached to one channel (see `attach`)."""

    def __init__(self, device: Any, channel: str, native: Any, family: str, on_clusters: Callable[[NDArray[np.void]], object] | None):
        self.device = device
        self.channel = channel
        self._p = native
        self._family = family
        self.on_clusters = on_clusters
        self._lost = _LostCounter(channel)
        logging.getLogger("kelosdk").addHandler(self._lost)
        self.closed = False
        _open.add(self)

    def snapshot(self, *, totmap: bool = True) -> Snapshot:
        """A consistent snapshot of the accumulators (copies). `totmap=False`
        leaves the ToT map out (an empty array; the totals keep it) and spares
        its copy."""
        d = self._p.snapshot(totmap)
        empty = np.zeros(0, np.uint64)
        return Snapshot(
            hits=d.get("hits", 0), deliveries=d.get("deliveries", 0), hitmap=d.get("hitmap", empty), totmap=d.get("totmap", empty),
            tot_spectrum=d.get("tot_spectrum", empty), rate_t=d.get("rate_t", np.zeros(0)), rate=d.get("rate", np.zeros(0)),
            chip_hits=d.get("chip_hits", empty), lost=self._lost.lost, dropped=d["dropped"],
            mode_family=d.get("family") or self._family, clustered=d["clustered"], clusters_dropped=d["clusters_dropped"])

    def reset(self) -> None:
        """Zeroes the accumulators."""
        self._p.reset()

    def flush(self) -> None:
        """Hands out the clusters still open (after an acquisition has ended)
        and returns once the callable has had them."""
        self._p.flush()

    @property
    def open_clusters(self) -> int:
        """Clusters that later hits may still join."""
        return int(self._p.open_clusters)

    def close(self) -> None:
        """Detaches from the channel (the channel's callable stays), hands out
        the open clusters and waits until the callable has had them."""
        if self.closed:
            return
        self.closed = True
        self._p.close()
        logging.getLogger("kelosdk").removeHandler(self._lost)

    def __enter__(self) -> Processor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


_open: weakref.WeakSet[Processor] = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    """At exit, before the interpreter finalizes: no processing thread may
    want the interpreter lock then."""
    for p in list(_open):
        p.close()


def _matrix(device: Any) -> tuple[int, int]:
    try:
        width, height = np.shape(device.config.getMask())
        return int(width), int(height)
    except Exception:
        return 512, 512


def attach(device: Any, channel: str | None = None, *, hitmap: bool = True, spectrum: bool = True, rate: bool = True,
           clusters: Union[Clusterer, bool, None] = None, on_clusters: Callable[[NDArray[np.void]], object] | None = None,
           rate_bin: float = 1e-3, queue_bytes: int = 64 << 20) -> Processor:
    """Attaches native processing to a channel of an open device.

    The channel's data callable (or the recorder's) stays as it is; a
    channel without one gets a registration that only the processing sees.
    hitmap, spectrum, rate: the accumulators to keep (`Processor.snapshot`);
    clusters: a `Clusterer` (or True for the defaults); on_clusters: called
    on a thread of the processing with each batch of clusters (an array of
    `CLUSTER_DTYPE`; keep it as long as you like); an exception it raises is
    reported through sys.unraisablehook and processing goes on.
    rate_bin: seconds a rate bin; queue_bytes: clusters that may wait for
    on_clusters before new ones are dropped (and counted), and with a
    clusterer of several threads, hits that may wait for them.
    """
    from kelosdk import acquisition

    acq = device.acq
    channels = acq.getChannelIds()
    if channel is None:
        if not channels:
            raise ValueError("the device has no acquisition channel")
        channel = channels[0]
    elif channel not in channels:
        raise ValueError(f"unknown channel {channel!r}; the device has: {', '.join(channels)}")
    if clusters is True:
        clusters = Clusterer()
    elif clusters is False:
        clusters = None
    if clusters is not None and not isinstance(clusters, Clusterer):
        raise TypeError(f"clusters must be a Clusterer, True or None, not {type(clusters).__name__}")
    if on_clusters is not None and clusters is None:
        raise ValueError("on_clusters needs clusters (a Clusterer)")
    if not (rate_bin > 0):
        raise ValueError(f"rate_bin must be > 0 s, not {rate_bin!r}")
    mode = _processing._selected_mode(acq)
    if clusters is not None and mode not in CLUSTER_MODES:
        raise ValueError(f"mode {mode or '(none)'!r} has no ToA and ToT to cluster; select one of: {', '.join(CLUSTER_MODES)}")
    if not mode and not _processing._registered(acq, channel):
        raise ValueError("no mode is selected on the chip: select one before attaching")
    width, height = _matrix(device)
    native = _processing._Processor(acq, channel, width, height, hitmap, spectrum, rate, float(rate_bin),
                                    None if clusters is None else clusters._settings(), on_clusters, int(queue_bytes))
    try:
        if not _processing._registered(acq, channel):
            acq.setDataCallback(channel, acquisition._NO_CALLABLE)  # only the taps see the data
    except BaseException:
        native.close()
        raise
    return Processor(device, channel, native, _FAMILY.get(mode, "events"), on_clusters)


def cluster_file(path: str, clusterer: Clusterer | None = None, *, overwrite: bool = False) -> int:
    """Adds /entry/clusters to a recording from its events; returns the
    number of clusters. See kelosdk.processing.offline."""
    from kelosdk.processing.offline import cluster_file as run

    return run(path, clusterer, overwrite=overwrite)


