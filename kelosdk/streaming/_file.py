"""A consumed stream into a NeXus file, through the recorder's writers: the
same layout as `kelosdk record` makes on the machine with the device."""

from __future__ import annotations

import datetime
import json
import os
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from kelosdk.streaming._consumer import Stream


def _iso(ns: int) -> str:
    return datetime.datetime.fromtimestamp(ns / 1e9, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def write(stream: "Stream", path: str, *, overwrite: bool = False, compression: str | None = "blosc") -> None:
    from kelosdk.recording import HEIGHT, MODES, TOA_TOT, WIDTH
    from kelosdk.recording.nexus import SINKS, FileContext, _group, write_metadata
    from kelosdk.recording.files import TempFile, check_target
    from kelosdk.recording.recorder import _Delivery
    from kelosdk.recording.storage import _Codec, _h5

    path = os.fspath(path)
    folder = check_target(path, overwrite)
    desc: dict[str, Any] = {}
    det = _find(stream.structure or {}, "detector")
    if det is not None:
        conf = next((c for c in det.get("children", []) if c.get("config", {}).get("name") == "configuration"), None)
        if conf is not None:
            desc = json.loads(conf["config"]["values"])
    mode = desc.pop("mode", "0:tpx3-dd-toa-tot")
    shape = MODES.get(mode, MODES["0:tpx3-dd-toa-tot"])
    h5py, _ = _h5()
    codec = _Codec(compression)
    tmp = TempFile(folder, os.path.basename(path))  # made exclusively: nothing planted is written through
    try:
        with h5py.File(tmp.name_for_hdf5, "w", libver=("v110", "latest")) as f:
            start_ns = stream.segments[0][1] if stream.segments else 0
            if stream.run_start and stream.run_start.get("start_time"):
                start_ns = int(stream.run_start["start_time"]) * 1_000_000
            f.attrs["NX_class"] = "NXroot"
            f.attrs["creator"] = "kelosdk"
            f.attrs["file_name"] = os.path.basename(path)
            entry = _group(f, "entry", "NXentry")
            entry["title"] = f"kelosdk stream {stream.topic}, {mode}"
            entry["program_name"] = "kelosdk"
            entry["start_time"] = _iso(start_ns)
            width, height = desc.get("maskSize", [WIDTH, HEIGHT])
            ctx = FileContext(entry, mode, shape.family, codec, 1 << 18, width, height, desc.get("chips", []), None, "",
                              _iso(start_ns))
            write_metadata(ctx, desc, {"shutter_duration": None, "raw": False, "topic": stream.topic})
            sink: Any = SINKS["events"](ctx, shape)
            tot = stream.tot if stream.tot is not None else np.zeros(stream.hits, np.uint16)
            first, tdc_done = 0, False
            for shutter, rise_ns, n in stream.segments:
                rec = np.empty(n, TOA_TOT)
                rec["address"] = stream.address[first:first + n]
                rec["toa"] = stream.toa[first:first + n]
                rec["tot"] = tot[first:first + n]
                ctx.acquisition_ns.append(rise_ns - start_ns)
                tdcs = stream.tdcs if not tdc_done else [np.empty(0, np.uint64)] * 3
                tdc_done = True
                # the delivery as the mode hands it over: packed records, or its vectors
                arrays = [rec] if len(shape.arrays) == 1 else [
                    rec[name].astype(dt) for name, dt in zip(("address", "toa", "tot"), shape.arrays)]
                buf = np.concatenate([a.view(np.uint8).reshape(-1) for a in arrays])
                sink.write(_Delivery(buf=buf, lengths=[n] * len(arrays), meta=(shutter, tdcs),
                                     acquisition=len(ctx.acquisition_ns) - 1, host_ns=rise_ns))
                first += n
            sink.close()
            a = _group(entry, "accounting", "NXcollection")
            a.attrs["item"] = "hits"
            a["items_written"] = np.uint64(stream.hits)
            a["messages"] = np.uint64(stream.messages)
            a["lost_messages"] = np.uint64(stream.lost_messages)
            a["duplicates"] = np.uint64(stream.duplicates)
            a["complete"] = bool(stream.run_stopped and not stream.lost_messages)
        tmp.place(path, overwrite)  # without overwrite, a file that appeared meanwhile is not replaced
    except BaseException:
        tmp.remove()
        raise
    finally:
        codec.close()


def _find(node: dict[str, Any], name: str) -> dict[str, Any] | None:
    for c in node.get("children", []):
        if c.get("name") == name:
            return c  # type: ignore[no-any-return]
        found = _find(c, name)
        if found is not None:
            return found
    return None
