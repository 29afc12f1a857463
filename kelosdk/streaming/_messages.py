"""What goes on the topic besides the events: names, the run's file
structure (the recorder's layout) and the small messages of the schema
library."""

from __future__ import annotations

import importlib
import json
from typing import Any

SHUTTER = "shutter_start_ticks"  # f144 log: value the shutter's ToA ticks, timestamp its host ns


def schemas() -> Any:
    """The schema library (ess-streaming-data-types), or a clear ImportError."""
    try:
        return importlib.import_module("streaming_data_types")
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(f"streaming needs the stream extra: pip install 'kelosdk[stream]' ({e})") from e


def kafka() -> Any:
    try:
        return importlib.import_module("confluent_kafka")
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(f"streaming needs the stream extra: pip install 'kelosdk[stream]' ({e})") from e


def log_name(source: str, name: str) -> str:
    return f"{source}:{name}"


def _attr(name: str, value: str) -> dict[str, str]:
    return {"name": name, "dtype": "string", "values": value}


def _group(name: str, nx_class: str, children: list[dict[str, Any]]) -> dict[str, Any]:
    return {"name": name, "type": "group", "attributes": [_attr("NX_class", nx_class)], "children": children}


def _dataset(name: str, value: Any, dtype: str = "string", units: str | None = None) -> dict[str, Any]:
    d: dict[str, Any] = {"module": "dataset", "config": {"name": name, "values": value, "dtype": dtype}}
    if units:
        d["attributes"] = [_attr("units", units)]
    return d


def _stream(module: str, topic: str, source: str) -> dict[str, Any]:
    return {"module": module, "config": {"topic": topic, "source": source}}


def nexus_structure(*, topic: str, source: str, mode: str, tot: bool, desc: dict[str, Any], logs: list[str],
                    shutter: float | None) -> str:
    """The file a facility file writer makes of the run: the groups and
    fields the recorder writes, with the events, TDC stamps and logs
    filled from the topic."""
    ident = desc.get("identity", {})
    chips = desc.get("chips", [])
    pol = desc.get("polarity", {})
    det: list[dict[str, Any]] = [
        _dataset("acquisition_mode", mode),
        _dataset("chip_ids", ", ".join(chips)),
        _dataset("polarity", ", ".join(pol.get(str(i), "unknown") for i in range(len(chips)))),
        _dataset("configuration", json.dumps({**desc, "mode": mode}, sort_keys=True)),
        _group("events", "NXevent_data", [_stream("an44" if tot else "ev44", topic, source)]),
    ]
    for key, name in (("product", "description"), ("serialNumber", "serial_number"),
                      ("manufacturer", "manufacturer"), ("connectionString", "local_name")):
        if key in ident:
            det.insert(0, _dataset(name, ident[key]))
    if shutter is not None:
        det.append(_dataset("count_time", float(shutter), "double", "s"))
    tdc = _group("tdc", "NXcollection", [_group(f"tdc{i}", "NXcollection", [_stream("tdct", topic, log_name(source, f"tdc{i}"))])
                                         for i in range(3)])
    settings = _group("settings", "NXcollection", [
        _group(name.replace("/", "_").replace(":", "_"), "NXlog", [_stream("f144", topic, log_name(source, name))])
        for name in logs])
    inst = _group("instrument", "NXinstrument", [_dataset("name", ident.get("product", "unknown")),
                                                  _group("detector", "NXdetector", det), tdc, settings])
    entry = _group("entry", "NXentry", [_dataset("title", f"kelosdk stream, {mode}"),
                                        _dataset("program_name", "kelosdk"), inst])
    return json.dumps({"children": [entry]})


def settings_logs(desc: dict[str, Any]) -> dict[str, Any]:
    """The device's settings as log names and values (f144 scalars)."""
    out: dict[str, Any] = {}
    for group in ("dacs", "thresholds", "rawThresholds", "bias", "monitors"):
        for k, v in desc.get(group, {}).items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                out[f"{group}/{k}"] = v
    for k, v in desc.get("cooling", {}).items():
        for part in ("actual", "desired"):
            if isinstance(v.get(part), (int, float)):
                out[f"cooling/{k}/{part}"] = v[part]
    return out
