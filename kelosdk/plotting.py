"""Plots of recordings: hit map, ToT spectrum, ToA histogram (matplotlib, Agg).

Reads the file in slices, so a long recording plots in bounded memory.
"""

from __future__ import annotations

import numpy as np

from kelosdk.recording.reader import open_recording

SLICE = 1 << 22
# The largest image a file may ask for: far above any detector, far below
# what would exhaust the memory of the machine that plots it.
MAX_PIXELS = 1 << 26


def _image_shape(shape, what):
    """`shape` of an image the file asks for, refused when it is too large."""
    shape = tuple(int(v) for v in shape)
    if int(np.prod(shape, dtype=object)) > MAX_PIXELS:
        raise ValueError(f"its {what} is {' x '.join(map(str, shape))} pixels, more than {MAX_PIXELS:,}")
    return shape


def _slices(ds):
    for start in range(0, len(ds), SLICE):
        yield ds[start:start + SLICE]


def _per_pixel(ids, pixels, weights=None):
    """Hits per pixel address in the dataset `ids` (or the sums of
    `weights` beside them), read in slices."""
    total = np.zeros(pixels, np.int64 if weights is None else np.float64)
    for start in range(0, len(ids), SLICE):
        w = None if weights is None else weights[start:start + SLICE]
        total += np.bincount(ids[start:start + SLICE], weights=w, minlength=pixels)[:pixels]
    return total


def summarize(path):
    """What `plot` shows, as arrays: a dict with "title", "hitmap" (y, x),
    and per histogram (name -> (counts, edges, xlabel))."""
    out = {"histograms": {}}
    with open_recording(path) as rec:
        out["title"] = rec.title
        height, width = _image_shape(rec.shape, "pixel matrix")
        pixels = width * height
        ev, frames = rec.events, rec.frames
        if ev is not None:
            out["hitmap"] = _per_pixel(ev["event_id"], pixels).reshape(height, width)
            tot = np.zeros(1024, np.int64)
            for t in _slices(ev["tot"]):
                tot += np.bincount(t // 25, minlength=1024)[:1024]
            out["histograms"]["ToT"] = (tot, np.arange(1025) * 25.0, "ToT (ns)")
            eto = ev["event_time_offset"]
            if len(eto):
                hi = max(float(np.max(s)) for s in _slices(eto))
                lo = min(float(np.min(s)) for s in _slices(eto))
                edges = np.linspace(lo * 1e-9, max(hi * 1e-9, lo * 1e-9 + 1e-9), 201)
                counts = np.zeros(200, np.int64)
                for s in _slices(eto):
                    counts += np.histogram(s * 1e-9, bins=edges)[0]
                since = "the acquisition's first hit" if rec.sequential else "the shutter opened"
                out["histograms"]["ToA"] = (counts, edges, f"ToA since {since} (s)")
        elif frames is not None:
            image = np.zeros(_image_shape(frames.shape[1:], "frame"), np.int64)
            for i in range(len(frames)):
                image += frames[i]
            out["hitmap"] = image
            per = rec.chip_frames_per_image
            what = "detector frames" if per == 4 else "chip frames"
            out["hitmap_label"] = f"counts, sum of {len(frames)} {what}"
            out["histograms"]["counts a pixel"] = (*np.histogram(image, bins=100), "counts")
        scan = rec.scan
        if scan is not None:
            for name in ("counts", "itot"):
                if name in scan:
                    _image_shape(scan[name].shape, f"scan {name}")
                    out.setdefault("images", {})[f"scan {name}"] = scan[name][()]
        g = rec.itot
        if g is not None:
            out["hitmap"] = _per_pixel(g["pixel"], pixels, g["itot"]).reshape(height, width)
            out["hitmap_label"] = "iToT (ns)"
        raw = rec.raw
        if raw is not None:
            counts = np.zeros(256, np.int64)
            for s in _slices(raw["data"]):
                counts += np.bincount(s, minlength=256)
            out["histograms"]["raw bytes"] = (counts, np.arange(257.0), "byte value")
    return out


def plot(path, output):
    """Write the plots of recording `path` into image file `output`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s = summarize(path)
    panels = []
    if "hitmap" in s:
        panels.append(("image", "hit map" if "hitmap_label" not in s else s["hitmap_label"], s["hitmap"]))
    for name, img in s.get("images", {}).items():
        panels.append(("image", name, img))
    for name, h in s["histograms"].items():
        panels.append(("hist", name, h))
    if not panels:
        raise ValueError("nothing to plot in this file")
    fig, axes = plt.subplots(1, len(panels), figsize=(5 * len(panels), 4.5), squeeze=False)
    for ax, (kind, name, value) in zip(axes[0], panels):
        if kind == "image":
            # a few noisy pixels would otherwise squeeze everything else into the colour map's floor
            top = float(np.percentile(value, 99.9)) if np.size(value) else 0.0
            im = ax.imshow(value, origin="lower", interpolation="nearest", aspect="auto",
                           vmax=top if top > 0 else None)
            ax.set_xlabel("x" if not name.startswith("scan") else "bin")
            ax.set_ylabel("y" if not name.startswith("scan") else "line")
            fig.colorbar(im, ax=ax)
        else:
            counts, edges, xlabel = value
            ax.stairs(counts, edges)
            filled = np.nonzero(counts)[0]
            if len(filled):  # the occupied range, not the whole of a 10-bit counter
                ax.set_xlim(edges[filled[0]], edges[filled[-1] + 1])
            ax.set_xlabel(xlabel)
            ax.set_ylabel("count")
        ax.set_title(name)
    fig.suptitle(s["title"])
    fig.tight_layout()
    fig.savefig(output)
    plt.close(fig)
