"""Reading a recording back: where its parts are, in one place.

    from kelosdk.recording.reader import open_recording

    with open_recording("run.nxs") as rec:
        print(rec.mode, rec.accounting["items_written"], rec.item)
        ids = rec.events["event_id"][:1000]

The plots (`kelosdk view`), `kelosdk config load` of a recording and
`kelosdk info FILE` read files through this module only. It needs h5py;
the bulk data's compression filters need `hdf5plugin` (imported here when
installed), the metadata none.
"""

from __future__ import annotations

import contextlib
import json
import os
from typing import Any, Iterator

from kelosdk.recording.data import HEIGHT, WIDTH

_MAX_SETTINGS = 64 << 20  # bytes of a settings text at the most

# HDF5 filters the recorder may use on bulk data, and what registers them
PLUGIN_FILTERS = {32001: "Blosc", 32008: "bitshuffle", 32004: "LZ4"}


class NotARecording(ValueError):
    """The file is not a readable kelosdk recording (not HDF5, truncated,
    or without the recording's layout)."""


def _h5py() -> Any:
    from kelosdk.recording.storage import _h5py_only
    return _h5py_only()


def _decode(v: Any) -> Any:
    return v.decode("utf-8", "replace") if isinstance(v, bytes) else v




class Recording:
    """An open recording, read only. Groups and datasets are h5py objects
    (read in slices for long runs); missing parts are None."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        h5py = _h5py()
        try:
            with open(self.path, "rb") as f:
                head = f.read(8)
        except IsADirectoryError:
            raise NotARecording(f"{self.path} is a folder") from None
        if head != b"\x89HDF\r\n\x1a\n":
            raise NotARecording(f"{self.path} is not a kelosdk recording (not an HDF5 file)")
        try:
            self.file = h5py.File(self.path, "r")
        except OSError as e:
            raise NotARecording(f"{self.path} cannot be read as HDF5 (truncated?): {e}") from None
        try:
            self.entry = self.file["entry"]
            self.detector = self.entry["instrument/detector"]
        except (KeyError, OSError):
            self.file.close()
            raise NotARecording(f"{self.path} is not a kelosdk recording (no /entry/instrument/detector)") from None

    # -- what the run was ---------------------------------------------------

    def _scalar(self, group: Any, name: str, default: Any = None) -> Any:
        try:
            node = group.get(name)
            # only scalars: a crafted file's array is never read whole
            return _decode(node[()]) if getattr(node, "shape", None) == () else default
        except (OSError, ValueError, TypeError):
            return default

    @property
    def title(self) -> str:
        return str(self._scalar(self.entry, "title", self.path))

    @property
    def mode(self) -> str | None:
        return self._scalar(self.detector, "acquisition_mode")

    @property
    def shape(self) -> tuple[int, int]:
        """(height, width) of the pixel matrix."""
        dn = self.detector.get("detector_number")
        if dn is not None and len(dn.shape) == 2:
            return int(dn.shape[0]), int(dn.shape[1])
        return HEIGHT, WIDTH

    @property
    def sequential(self) -> bool:
        """Event times count from the acquisition's first hit, not from the
        shutter's rising edge (the sequential modes have no shutter time)."""
        ev = self.events
        return ev is not None and "shutter_start" not in ev

    def settings_text(self) -> str:
        """The stored settings as JSON text; the dataset's shape and type are
        checked first, so a crafted file cannot ask for a huge read."""
        node = self.detector.get("configuration")
        if (getattr(node, "shape", None) != () or getattr(node, "dtype", None) is None or node.dtype.kind not in "SOU"
                or node.dtype.itemsize > _MAX_SETTINGS):
            raise NotARecording(f"{self.path} holds no settings (no detector/configuration of text)")
        text = _decode(node[()])
        if not isinstance(text, str) or len(text) > _MAX_SETTINGS:
            raise NotARecording(f"{self.path} holds no settings (its detector/configuration is no text of settings)")
        return text

    @property
    def settings(self) -> dict[str, Any]:
        """The device's settings when the recording began, as `describe`
        gives them, with the mode: what `apply` takes."""
        text = self.settings_text()
        try:
            settings = json.loads(text)
        except ValueError as e:
            raise NotARecording(f"{self.path}: its stored settings are not JSON ({e})") from None
        if not isinstance(settings, dict):
            raise NotARecording(f"{self.path}: its stored settings are not a JSON object")
        return settings

    @property
    def acquisition_settings(self) -> list[dict[str, Any]]:
        """The settings of every acquisition, in order (empty for files of
        an earlier layout)."""
        g = self.entry.get("acquisitions")
        if g is None or "settings" not in g:
            return []
        out = []
        for text in g["settings"][()]:
            with contextlib.suppress(ValueError):
                out.append(json.loads(_decode(text)))
        return out

    @property
    def accounting(self) -> dict[str, Any]:
        g = self.entry.get("accounting")
        out: dict[str, Any] = {}
        if g is None:
            return out
        for k in g:
            ds = g[k]
            if getattr(ds, "shape", None) == ():
                v = _decode(ds[()])
                out[k] = v.item() if hasattr(v, "item") else v
        out["item"] = _decode(g.attrs.get("item", "items"))
        return out

    @property
    def item(self) -> str:
        return str(self.accounting.get("item", "items"))

    # -- where the data is ---------------------------------------------------

    @property
    def events(self) -> Any:
        return self.detector.get("events")

    @property
    def frames(self) -> Any:
        """Detector images [frame, y, x] (four chip frames each), or single
        chips' frames [frame, y, x] with their `chip` (entry/frames)."""
        if "data" in self.detector and self.detector["data"].ndim == 3:
            return self.detector["data"]
        g = self.entry.get("frames")
        return g["data"] if g is not None and "data" in g else None

    @property
    def chip_frames_per_image(self) -> int:
        return 4 if "data" in self.detector and self.detector["data"].ndim == 3 else 1

    @property
    def scan(self) -> Any:
        return self.entry.get("scan")

    @property
    def itot(self) -> Any:
        return self.entry.get("itot")

    @property
    def raw(self) -> Any:
        return self.entry.get("raw")

    def filters(self) -> dict[str, str]:
        """Datasets that need a compression plugin: path -> filter name."""
        out: dict[str, str] = {}

        def visit(name: str, obj: Any) -> None:
            plist = getattr(getattr(obj, "id", None), "get_create_plist", None)
            if plist is None:
                return
            try:
                dcpl = plist()
                for i in range(dcpl.get_nfilters()):
                    code = dcpl.get_filter(i)[0]
                    if code in PLUGIN_FILTERS:
                        out["/" + name] = PLUGIN_FILTERS[code]
            except (AttributeError, ValueError, OSError):
                pass
        self.file.visititems(visit)
        return out

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open_recording(path: str | os.PathLike[str]) -> Recording:
    """Open a recording for reading; NotARecording if it is not one."""
    return Recording(path)


def read_settings(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The settings stored in a recording (what `apply` takes)."""
    with open_recording(path) as rec:
        return rec.settings


def summary(path: str | os.PathLike[str]) -> Iterator[tuple[str, str]]:
    """(name, value) lines that describe a recording, for `kelosdk info FILE`."""
    with open_recording(path) as rec:
        e = rec.entry
        yield "title", rec.title
        for k in ("start_time", "end_time"):
            v = rec._scalar(e, k)
            if v is not None:
                yield k.replace("_", " "), str(v)
        d = rec._scalar(e, "duration")
        if d is not None:
            yield "duration", f"{float(d):.3f} s"
        ct = rec._scalar(rec.detector, "count_time")
        if ct is not None:
            yield "shutter open", f"{float(ct):.6g} s"
        yield "mode", str(rec.mode)
        h, w = rec.shape
        yield "pixels", f"{w} x {h}"
        acc = rec.accounting
        item = acc.get("item", "items")
        if "items_written" in acc:
            yield "written", f"{acc['items_written']:,} {item} in {acc.get('deliveries_written', 0):,} deliveries"
            yield "dropped", f"{acc.get('items_dropped', 0):,} {item}"
        if "acquisitions" in acc:
            yield "acquisitions", str(acc["acquisitions"])
        for k in ("complete", "interrupted"):
            if k in acc:
                yield k, "yes" if acc[k] else "no"
        if acc.get("incomplete_reason"):
            yield "why incomplete", str(acc["incomplete_reason"])
        for n, s in enumerate(rec.acquisition_settings):
            th = ", ".join(f"{k}={v:g} keV" for k, v in s.get("thresholds", {}).items())
            yield f"acquisition {n + 1}", th or "-"
        logs = e.get("instrument/monitors")
        if logs is not None:
            yield "monitors logged", ", ".join(sorted(logs))
        f = rec.filters()
        names = sorted(set(f.values()))
        sets = f"{len(f)} dataset{'s' if len(f) != 1 else ''}"
        yield "compression", (f"{', '.join(names)} on {sets}: import hdf5plugin before reading them with h5py"
                               if names else "none that needs a plugin")
