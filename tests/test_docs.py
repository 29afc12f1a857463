"""The documentation's code runs, and what its data page claims is what a
callable really receives."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

DOCS = Path(__file__).resolve().parent.parent / "docs"


def code_blocks(page):
    text = (DOCS / page).read_text()
    return [m.group(1) for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M)]


def table_rows(page, header):
    """The rows of the Markdown table whose header row starts with `header`, as cell lists."""
    lines = (DOCS / page).read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header))
    rows = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        rows.append([c.strip() for c in line.strip().strip("|").split("|")])
    return rows


@pytest.mark.parametrize("page", ["tutorial.md", "data.md", "simulated-device.md", "processing.md", "live.md"])
def test_page_code_runs_on_the_simulated_device(page):
    # One session per page, in a process of its own: a crash or a hang fails
    # this test, not the run.
    code = "\n".join(code_blocks(page))
    assert "Device(" in code
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300, cwd=os.path.dirname(DOCS))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Traceback" not in r.stderr and "Exception ignored" not in r.stderr, r.stderr


@pytest.fixture
def page(opened):
    """The data page's definitions, with `dev` the open simulated device."""
    ns = {"dev": opened, "np": np}
    for block in code_blocks("data.md"):
        if "Device(" not in block and "dev.close" not in block:
            exec(block, ns)
    yield ns
    ns.clear()  # its functions hold it, and it holds the device


def documented_arguments():
    """Mode -> [(argument name, dtype name or None for metadata)], from the data page."""
    calls = {}
    for mode_cell, call_cell, *_ in table_rows("data.md", "| Mode | The callable is called as"):
        m = re.fullmatch(r'"(0:[^"]+)"', mode_cell)
        if m:
            calls[m.group(1)] = re.fullmatch(r"`f\((.*)\)`", call_cell).group(1).split(", ")
    types = {}
    for modes, names, dtypes in table_rows("data.md", "| Mode | Argument | dtype"):
        names = re.findall(r"`(\w+)`", names)
        dtypes = re.findall(r"`(\w+)`", dtypes)
        if len(dtypes) == 1:
            dtypes *= len(names)
        assert len(names) == len(dtypes)
        for mode in re.findall(r'"(0:[^"]+)"', modes):
            types.update({(mode, n): t for n, t in zip(names, dtypes)})
    return {mode: [(n, None if n == "metadata" else types[mode, n]) for n in args] for mode, args in calls.items()}


def test_record_table_matches_the_dtypes(page):
    record = None
    for name, field, ftype, offset, _ in table_rows("data.md", "| Record | Field |"):
        if name:
            record, size = re.fullmatch(r"`(\w+)` \((\d+) bytes\)", name).groups()
            assert page[record].itemsize == int(size)
        assert page[record].fields[field.strip("`")] == (np.dtype(ftype.strip("`")), int(offset))


def test_every_mode_of_the_device_is_documented(opened):
    assert sorted(documented_arguments()) == sorted(opened.chip.getModeIds())


@pytest.mark.parametrize("mode", sorted(documented_arguments()))
def test_callable_receives_the_documented_arguments(opened, sim, page, mode):
    expected = documented_arguments()[mode]
    got = []

    def f(*args):
        # Inside the call: what arrived, and whether the page's keep() copies it.
        kept = [page["keep"](a) for a in args if isinstance(a, np.ndarray)]
        same = all(k.dtype == a.dtype and k.tobytes() == a.tobytes() and not np.shares_memory(k, a) for k, a in zip(kept, args))
        got.append((args, same))

    sim.set_delivery_size(64)
    opened.chip.selectMode(mode)
    opened.acq.setDataCallback("ch0", f)
    assert sim.fire("ch0") >= 1  # other live devices count too
    ((args, same),) = got
    assert len(args) == len(expected) and same
    for (name, dtype), a in zip(expected, args):
        if dtype is None:
            assert list(a) == ["shutterStart", "tdcs"] and type(a["shutterStart"]) is int and len(a["tdcs"]) == 3
            assert all(t.dtype == np.uint64 or (t.dtype == np.float64 and len(t) == 0) for t in a["tdcs"])
            continue
        assert a.ndim == 1 and len(a) > 0, name
        assert a.dtype == (page[dtype] if dtype in page else np.dtype(dtype)), name
    if mode == "0:tpx-medipix":
        assert len(args[0]) == 4 * 65536


def fire_masked(opened, sim, page, mode, mask):
    """One delivery of `mode` with `mask` set; the masked-out data comes first."""
    opened.config.setMask(mask)
    opened.chip.selectMode(mode)  # the data of a fired delivery follows the mask at registration
    got = []
    if mode == "0:tpx-medipix":
        opened.acq.setDataCallback("ch0", lambda frames: got.append((frames[: 4 * 65536].copy(), page["frames_to_image"](frames)[0].T.copy())))
    else:
        opened.acq.setDataCallback("ch0", lambda a, toas, tots: got.append((a.copy(), page["hit_map"](a).copy())))
    assert sim.fire("ch0") >= 1  # other live devices count too
    return got[0]


def test_addresses_map_to_the_mask_as_documented(opened, sim, page):
    width, height = opened.config.getMaskSize()
    mask = np.zeros((width, height), dtype=np.uint8)
    mask[: width // 2, :] = 1  # the left half: x < width / 2
    addresses, hits = fire_masked(opened, sim, page, "0:tpx3-seq-toa-tot-vec", mask)
    x, y = page["pixel_xy"](addresses)
    assert len(addresses) and (x >= width // 2).all() and (y < height).all()
    assert hits.shape == mask.shape and hits.sum() == len(addresses) and not hits[mask != 0].any()


def test_frames_map_to_chips_and_pixels_as_documented(opened, sim, page):
    mask = np.ones((512, 512), dtype=np.uint8)
    mask[300:316, 20:36] = 0  # a patch of chip 1 (x >= 256, y < 256)
    sim.set_delivery_size(1 << 18)  # about 256 hits in the patch: never an empty frame by chance
    frames, image = fire_masked(opened, sim, page, "0:tpx-medipix", mask)
    per_chip = frames.reshape(4, 65536).sum(axis=1)
    assert per_chip[1] > 0 and per_chip[[0, 2, 3]].sum() == 0
    assert image.shape == (512, 512) and image.sum() == per_chip[1] and not image[mask != 0].any()
    assert frames[65536 + 20 * 256 + 300 - 256] == image[300, 20]


def test_toas_in_seconds_since_the_shutter(opened, sim, page):
    got = []
    opened.chip.selectMode("0:tpx3-dd-toa-tot")
    opened.acq.setDataCallback("ch0", lambda p, meta: got.append(page["seconds_since_shutter"](p["toa"], meta)))
    assert sim.fire("ch0") >= 1  # other live devices count too
    (seconds,) = got
    assert seconds.dtype == np.float64 and len(seconds) and (seconds >= 0).all()


@pytest.mark.parametrize("mode", ["0:tpx3-dd-toa-tot", "0:tpx3-sorted-dd-toa-tot", "0:tpx3-dd-toa-tot-vec"])
def test_a_run_spans_the_shutter_in_seconds(opened, sim, page, mode):
    shutter = 0.05
    spans = []

    def f(*args):
        toas = args[1] if mode.endswith("vec") else args[0]["toa"]
        if len(toas):
            seconds = page["seconds_since_shutter"](toas, args[-1])
            spans.append((seconds.min(), seconds.max()))

    opened.chip.selectMode(mode)
    opened.trigger.setShutterDuration(shutter)
    opened.acq.setDataCallback("ch0", f)
    opened.acq.begin("ch0")
    opened.acq.end("ch0", timeout=60)
    assert spans and min(lo for lo, _ in spans) >= 0 and max(hi for _, hi in spans) < shutter
