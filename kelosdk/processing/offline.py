"""Clusters in recordings: the /entry/clusters group and clustering a file.

/entry/clusters (NXcollection) holds one column a field of `CLUSTER_DTYPE`,
a row a cluster, in the order the clusterer handed them out:

| column | type | units | meaning |
|---|---|---|---|
| toa | float64 | ns | earliest ToA of the cluster's hits since the shutter's rising edge (time-walk corrected when asked) |
| x, y | float32 | pixel | ToT-weighted centroid (sub-pixel) |
| energy | float32 | keV | sum of the hits' energies from the calibration; NaN without one |
| size | uint32 | | hits |
| tot | uint32 | ns | sum of the hits' ToT |

Its attributes say how the clusters were made (window_ns, neighbours,
disorder_ns, calibrated, time_walk) and how many there are (count,
dropped).
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from kelosdk.processing import CLUSTER_DTYPE, Clusterer, _Offline

FIELDS = {
    "toa": ("ns", "earliest time of arrival of the hits since the shutter rising edge"),
    "x": ("pixel", "ToT-weighted centroid, x"),
    "y": ("pixel", "ToT-weighted centroid, y"),
    "energy": ("keV", "sum of the hits' energies from the calibration (NaN without one)"),
    "size": (None, "hits in the cluster"),
    "tot": ("ns", "sum of the hits' time over threshold"),
}

_SLICE = 1 << 22  # hits read at a time


class ClusterColumns:
    """Writes batches of clusters into /entry/clusters of an open file."""

    def __init__(self, entry: Any, clusterer: Clusterer, codec: Any = None, chunk: int = 1 << 16):
        from kelosdk.recording import storage

        st: Any = storage  # the recorder's HDF5 columns (untyped)

        g = self.group = entry.create_group("clusters")
        g.attrs["NX_class"] = "NXcollection"
        g.attrs["window_ns"] = float(clusterer.window)
        g.attrs["neighbours"] = int(clusterer.neighbours)
        g.attrs["disorder_ns"] = float(clusterer.disorder)
        g.attrs["calibrated"] = clusterer.calibration is not None
        g.attrs["time_walk"] = clusterer.time_walk is not None
        self._own_codec = codec is None
        self.codec = st._Codec("blosc") if codec is None else codec
        fields: Any = CLUSTER_DTYPE.fields
        self.columns = {name: st._Column(g, name, fields[name][0], chunk, self.codec, units, long_name=text)
                        for name, (units, text) in FIELDS.items()}
        self.count = 0
        self.dropped = 0

    def write(self, batch: NDArray[np.void]) -> int:
        for name, column in self.columns.items():
            column.append(batch[name])
        self.count += len(batch)
        return len(batch)

    def close(self, dropped: int = 0) -> None:
        for column in self.columns.values():
            column.close()
        self.dropped = dropped
        self.group.attrs["count"] = np.uint64(self.count)
        self.group.attrs["dropped"] = np.uint64(dropped)
        if self._own_codec:
            self.codec.close()


def cluster_file(path: str, clusterer: Clusterer | None = None, *, overwrite: bool = False) -> int:
    """Clusters the events of the recording `path` into /entry/clusters
    (replaced with overwrite=True); returns the number of clusters. Hits of
    separate acquisitions never share a cluster.

    The recording changes only once its clusters are complete: they are
    written into a copy of it beside it, which then takes its place. A run
    that fails, is interrupted or is killed leaves it as it was. The folder
    needs room for the copy."""
    from kelosdk.recording import files, storage

    st: Any = storage  # the recorder's modules (untyped)
    fl: Any = files
    clusterer = clusterer or Clusterer()
    h5py, _ = st._h5()
    with h5py.File(path, "r") as f:  # the checks, before anything is written
        events = f.get("entry/instrument/detector/events")
        if events is None or "event_id" not in events:
            raise ValueError(f"{path} holds no events to cluster (recorded in a mode with ToA and ToT?)")
        if "entry/clusters" in f and not overwrite:
            raise FileExistsError(f"{path} has clusters already (replace them with overwrite=True or --overwrite)")
        det = f["entry/instrument/detector"]
        height, width = det["detector_number"].shape if "detector_number" in det else (512, 512)
    offline = _Offline(clusterer, width, height)  # bad settings fail here, with nothing written
    with fl.amended(path) as f:
        count = _add_clusters(f["entry"], offline, clusterer)
    return count


def _add_clusters(entry: Any, offline: _Offline, clusterer: Clusterer) -> int:
    if "clusters" in entry:
        del entry["clusters"]
    ev = entry["instrument/detector/events"]
    out = ClusterColumns(entry, clusterer)
    try:
        ids, eto, tot = ev["event_id"], ev["event_time_offset"], ev["tot"]
        n = len(ids)
        # the acquisition of each hit: a delivery's event_time_zero is its acquisition's begin
        index = ev["event_index"][()] if "event_index" in ev else np.zeros(1, np.int64)
        etz = ev["event_time_zero"][()] if "event_time_zero" in ev else np.zeros(len(index), np.int64)
        starts = [int(index[k]) for k in range(len(index)) if k == 0 or etz[k] != etz[k - 1]] + [n]
        base = 1 << 40  # ToAs may lie a little before the shutter's edge
        for a, b in zip(starts[:-1], starts[1:]):
            for s in range(a, b, _SLICE):
                e = min(b, s + _SLICE)
                toas = base + np.rint(eto[s:e] / 1.5625).astype(np.int64)
                batch = offline.feed((ids[s:e], tot[s:e] // 25, toas.astype(np.uint64)), flush=e == b, shutter=base)
                if len(batch):
                    out.write(batch)
    finally:
        out.close()
    return out.count
