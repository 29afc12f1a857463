"""The simulated detector answers its settings as a detector does: the
physics model, real-time pacing with loss reported, and scripted faults."""

import logging
import math
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from kelosdk import errors
from kelosdk.chip import BinningParams

DD = "0:tpx3-dd-toa-tot"
TICK = 1.5625e-9


def fired(dev, sim, mode=DD, size=20000, raw=False):
    """One fired delivery of the settings now: copies of its arrays."""
    sim.set_delivery_size(size)
    dev.chip.selectMode(mode)
    got = []
    keep = lambda *a: got.append([x.copy() if hasattr(x, "copy") else x for x in a])  # noqa: E731
    (dev.acq.setRawDataCallback if raw else dev.acq.setDataCallback)("ch0", keep)
    assert sim.fire("ch0") == 1
    return got[0]


def hit_rate(dev, sim, size=20000):
    """Hits a second that the device delivers with the settings now."""
    data, _ = fired(dev, sim, size=size)
    toa = data["toa"].astype(np.float64)
    return len(data) / ((toa.max() - toa.min()) * TICK)


def clusters(data, gap=200):
    """Hits grouped by time: at a low rate, one group is one cluster."""
    order = np.argsort(data["toa"], kind="stable")
    d = data[order]
    cut = np.flatnonzero(np.diff(d["toa"].astype(np.int64)) > gap) + 1
    return np.split(d, cut)


@pytest.fixture
def slow_rate(sim):
    sim.set_rate(1e3)
    return sim


# ------------------------------------------------------------------ physics


def test_threshold_scan_lowers_the_rate(opened, sim):
    rates = []
    for kev in (2, 5, 10, 20, 40):
        opened.chip.setThreshold("THL", kev)
        rates.append(hit_rate(opened, sim))
    assert all(a > b * 1.05 for a, b in zip(rates, rates[1:])), rates
    assert rates[1] == pytest.approx(2e6, rel=0.05)  # the default settings give the set rate


def test_masked_chip_cuts_the_rate_by_a_quarter(opened, sim):
    before = hit_rate(opened, sim)
    mask = np.zeros((512, 512), dtype=np.uint8)
    mask[:256, :256] = 1  # [x, y]: chip 0
    opened.config.setMask(mask)
    data, _ = fired(opened, sim)
    x, y = data["address"] % 512, data["address"] // 512
    assert not ((x < 256) & (y < 256)).any()
    assert hit_rate(opened, sim) / before == pytest.approx(0.75, abs=0.04)


@pytest.mark.parametrize(
    "change, expect",
    [
        (lambda d: d.bias.setBias("bias-0", 0), "noise"),
        (lambda d: d.chip.setPolarity(0, d.chip.getPolarity(0).__class__(1)), "chip 0 silent"),
        (lambda d: d.chip.setDacValue("Ibias_Ikrum", 30), "shorter ToT"),
    ],
    ids=["bias 0 V", "polarity", "Ikrum"],
)
def test_sensor_settings_change_the_signal(opened, sim, change, expect):
    before, _ = fired(opened, sim)
    change(opened)
    data, _ = fired(opened, sim)
    if expect == "noise":  # only the few noisy pixels fire
        assert len(np.unique(data["address"])) <= 8
    elif expect == "chip 0 silent":
        x, y = data["address"] % 512, data["address"] // 512
        chip0 = (x < 256) & (y < 256)
        assert len(np.unique(data["address"][chip0])) <= 8 < len(before) / 5 < chip0.size - chip0.sum()  # noise only
    else:
        assert data["tot"].mean() < 0.7 * before["tot"].mean()


def test_powered_off_board_refuses_to_acquire(opened, sim):
    opened.chip.selectMode(DD)
    opened.acq.setDataCallback("ch0", lambda d, m: None)
    opened.board.powerOff("board-1")
    with pytest.raises(errors.KeloSdkInvalidOperationError, match="board 'board-1' is powered off"):
        opened.acq.begin("ch0")
    opened.board.powerOn("board-1")
    opened.acq.begin("ch0")
    opened.acq.end("ch0")


def test_warm_noisy_pixels_fire_more(opened, sim):
    sim.set_sources(xray=1)
    sim.set_noise(8, 1e4)
    counts = []
    for celsius in (20, 40):
        opened.cooling.setDesiredTemperature("cooling-0", celsius)
        sim.advance_cooling(1000)
        data, _ = fired(opened, sim, size=50000)
        counts.append(np.bincount(data["address"], minlength=512 * 512).max())
    assert counts[1] > 4 * counts[0]


def test_time_walk_delays_low_charge_hits(opened, slow_rate):
    data, _ = fired(opened, slow_rate, size=20000)
    pairs = [(c["tot"], c["toa"].astype(np.int64) - c["toa"].min()) for c in clusters(data) if len(c) > 1]
    tot = np.concatenate([p[0] for p in pairs]).astype(float)
    delay = np.concatenate([p[1] for p in pairs]).astype(float)
    assert np.corrcoef(tot, delay)[0, 1] < -0.3


@pytest.mark.parametrize(
    "source, low, high",
    [("xray", 1, 2.5), ("flood", 1, 2.5), ("mip", 3, 24), ("alpha", 30, 80)],
)
def test_cluster_sizes_by_source(opened, slow_rate, source, low, high):
    slow_rate.set_sources(**{source: 1})
    slow_rate.set_noise(0)
    data, _ = fired(opened, slow_rate, size=20000)
    inside = [c for c in clusters(data)[1:-1] if not np.isin(c["address"] % 512, (0, 511)).any() and not np.isin(c["address"] // 512, (0, 511)).any()]
    sizes = np.array([len(c) for c in inside])  # the ends, and the matrix's edges, may cut a cluster
    assert low <= np.median(sizes) <= high and low <= sizes.mean() <= high
    if source == "mip":
        assert sizes.min() >= 3
    if source == "alpha":
        assert (data["tot"] == 1023).any()  # the cores saturate


def test_tot_spectrum_shows_the_lines(opened, sim):
    sim.set_sources(xray=1)
    data, _ = fired(opened, sim, size=200000)
    hist = np.bincount(data["tot"], minlength=1024)
    for kev in (8.05, 17.5, 59.5):
        tot = round(1.7 * kev + 25 - 40 / (kev - 1.5))
        peak, beside = hist[tot - 4 : tot + 5].max(), hist[tot + 8 : tot + 15].mean()
        assert peak > 1.5 * beside, (kev, peak, beside)


def test_binned_scan_shows_the_shadow_mask(opened, sim):
    opened.chip.selectMode("0:tpx3-binned-count-sums", BinningParams(64, 64, 500_000))
    lines = []
    opened.acq.setDataCallback("ch0", lambda h: lines.append(h.copy()))
    assert sim.fire("ch0") == 1
    (line,) = lines
    assert len(line) == 64 and line.max() == pytest.approx(2e6 * 500e-6, rel=0.2)  # rate x dwell in the open beam
    assert line[31:33].mean() < 0.5 * np.r_[line[:16], line[48:]].mean()  # the bar


def test_raw_words_follow_the_packet_layout(opened, sim):
    (raw,) = fired(opened, sim, DD, size=1000, raw=True)
    words = raw.view(np.uint64)
    kinds = words >> np.uint64(60)
    assert words[0] >> np.uint64(56) == 0x44 and (kinds == 0xB).sum() == 1000
    hits = words[kinds == 0xB]
    packet = hits >> np.uint64(16)
    dcol = (packet >> np.uint64(37)) & np.uint64(0x7F)
    spix = (packet >> np.uint64(31)) & np.uint64(0x3F)
    pix = (packet >> np.uint64(28)) & np.uint64(0x7)
    x = 2 * dcol + pix // np.uint64(4)
    y = 4 * spix + pix % np.uint64(4)
    chip = (hits >> np.uint64(12)) & np.uint64(0xF)
    tot = (packet >> np.uint64(4)) & np.uint64(0x3FF)
    assert x.max() < 256 and y.max() < 256 and chip.max() < 4 and tot.min() >= 1
    coarse = ((hits & np.uint64(0xFFF)) << np.uint64(14)) | ((packet >> np.uint64(14)) & np.uint64(0x3FFF))
    ticks = coarse * np.uint64(16) - (packet & np.uint64(0xF))
    start = int(words[0] & np.uint64(0xFFFFFFFFFFFF)) % (1 << 30)
    rel = (ticks.astype(np.int64) - start) % (1 << 30)
    assert rel.max() < 0.1 / TICK  # within the delivery's stretch of time
    tdc = words[kinds == 0x6]
    assert len(tdc) >= 1 and set((tdc >> np.uint64(56)) & np.uint64(0xF)) <= {0xE, 0xF}  # TDC 0 at 1 kHz: the first comes with the shutter


# ------------------------------------------------------------------- pacing


def run(dev, sim, f, shutter, rate, size=4096, mode=DD):
    sim.set_rate(rate)
    sim.set_delivery_size(size)
    dev.chip.selectMode(mode)
    dev.trigger.setShutterDuration(shutter)
    dev.acq.setDataCallback("ch0", f)
    dev.acq.begin("ch0")
    dev.acq.end("ch0")


@pytest.mark.parametrize("mode", [DD, "0:tpx3-dd-toa-tot-vec"])
@pytest.mark.parametrize("rate", [1e5, 2e6, 0])
def test_toas_span_the_shutter(opened, sim, rate, mode):
    seen = []

    def f(*a):
        toa, meta = (a[0]["toa"], a[1]) if len(a) == 2 else (a[1], a[3])
        assert all(len(t) == 0 or t.min() >= meta["shutterStart"] - 100 for t in meta["tdcs"])
        seen.append((meta["shutterStart"], int(toa.min()), int(toa.max())))

    run(opened, sim, f, 0.2, rate, mode=mode)
    start = {s for s, _, _ in seen}
    assert len(start) == 1
    (start,) = start
    first, last = min(lo for _, lo, _ in seen), max(hi for _, _, hi in seen)
    assert first >= start and first - start < 0.01 * 0.2 / TICK
    assert (last - start) * TICK / 0.2 == pytest.approx(1.0, abs=0.01)
    assert sim.counts()[1] == 0  # a fast callable loses nothing


def test_no_hit_comes_after_the_shutter_closed(opened, sim):
    # At 50 Mhits/s a deposit lies within a few ticks of each shutter's end,
    # and some of its hits cross the threshold later (time walk).
    sim.set_seed(1)
    past = []
    run(opened, sim, lambda d, m: past.append(int((d["toa"] - np.uint64(m["shutterStart"])).astype(np.int64).max())), 0.001, 5e7, size=1 << 16)
    for _ in range(7):
        opened.acq.begin("ch0")
        opened.acq.end("ch0")
    assert len(past) >= 8 and max(past) < round(0.001 / TICK)


def test_deliveries_of_a_run_are_fresh(opened, sim):
    got = []
    run(opened, sim, lambda data, meta: got.append(data.copy()), 0.1, 2e6)
    assert len(got) > 20

    def windows(values, k):
        """Hashes of every k consecutive values."""
        v = values.astype(np.uint64)
        h = np.zeros(len(v) - k + 1, dtype=np.uint64)
        for j in range(k):
            h = h * np.uint64(1000003) + v[j : len(v) - k + 1 + j]
        return set(h.tolist())

    for field, k in (("address", 16), ("tot", 16)):  # longer than clusters, which may meet by chance
        seen = set()
        for data in got:
            w = windows(data[field], k)
            assert not (w & seen), field  # no stretch of one delivery comes back in another
            seen |= w


SIMD_CHILD = """
import sys
import numpy as np
from kelosdk.kelo import Device
from kelosdk.standin import sim
s = sim()
s.reset()
s.set_seed(11)
s.set_rate(0)
s.set_delivery_size(1 << 15)
with Device() as dev:
    dev.open(dev.enumerate()[0].connectionString)
    dev.chip.setThreshold("THL", 6.0)  # hits under the threshold: each path must drop the same ones
    dev.chip.selectMode("0:tpx3-dd-toa-tot")
    got = []
    dev.acq.setDataCallback("ch0", lambda data, meta: got.append(data[["address", "tot", "toa"]].copy()))
    for _ in range(50):
        s.fire("ch0")
    np.save(sys.argv[1], np.concatenate(got))
    print(s.evaluation())
"""


def test_every_evaluation_path_gives_the_same_hits(tmp_path):
    """The vector paths and the plain one (what CPUs without AVX2 run) judge
    every deposit alike: the same seed gives the same hits, and ToTs that
    differ at most by the rounding of a fused multiply-add, one count in a
    handful of hits (and so may the walk in their ToAs)."""
    hits, used = {}, {}
    for level in ("auto", "avx2", "plain"):
        out = tmp_path / f"{level}.npy"
        env = dict(os.environ, KELOSIM_SIMD=level)
        r = subprocess.run([sys.executable, "-P", "-c", SIMD_CHILD, str(out)], env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        hits[level], used[level] = np.load(out), r.stdout.strip()
    assert used["plain"] == "plain" and used["avx2"] in ("avx2", "plain")
    if used["auto"] == "plain":
        pytest.skip("this CPU has no vector path to compare with")
    ref = hits["auto"]
    assert len(ref) == 50 << 15
    for level in ("avx2", "plain"):
        assert np.array_equal(hits[level]["address"], ref["address"]), level
        dt = np.abs(hits[level]["tot"].astype(np.int64) - ref["tot"].astype(np.int64))
        assert dt.max() <= 1 and np.count_nonzero(dt) <= len(ref) // 100_000, level
        # ToAs count from the moment of each fire: the same within a delivery
        toa = (hits[level]["toa"].astype(np.int64) - ref["toa"].astype(np.int64)).reshape(50, -1)
        dtoa = np.abs(toa - np.median(toa, axis=1, keepdims=True).astype(np.int64))
        assert dtoa.max() <= 1 and np.count_nonzero(dtoa) <= len(ref) // 100_000, level


def test_frames_come_at_the_frame_time(opened, sim):
    frame_time = 4096 / 2e6
    counts = {}
    for shutter, kev in ((0.05, 5), (0.1, 5), (0.1, 20)):
        opened.chip.setThreshold("THL", kev)
        frames = []
        run(opened, sim, lambda f: frames.append(int(f.sum())), shutter, 2e6, mode="0:tpx-medipix")
        assert abs(len(frames) - math.ceil(shutter / frame_time)) <= 1
        counts[shutter, kev] = frames
    assert sum(counts[0.1, 5]) == pytest.approx(2 * sum(counts[0.05, 5]), rel=0.1)  # the counts grow with the shutter
    assert np.median(counts[0.1, 5]) == pytest.approx(4096, rel=0.1)
    assert sum(counts[0.1, 20]) < 0.8 * sum(counts[0.1, 5])  # a higher threshold: the same frames, fewer counts
    assert sim.counts()[1] == 0


def test_loss_is_counted_and_logged_exactly(opened, sim, caplog):
    got = [0]

    def slow(data, meta):
        got[0] += len(data)
        time.sleep(0.02)

    with caplog.at_level(logging.WARNING, logger="kelosdk"):
        run(opened, sim, slow, 0.5, 2e6)
    delivered, lost, lost_deliveries = sim.counts()
    assert delivered == got[0] and lost > 0 and lost_deliveries > 0
    # every hit made is delivered or counted lost; the rate itself varies by
    # about 1% from run to run (each run draws its own deposits)
    assert delivered + lost == pytest.approx(2e6 * 0.5, rel=0.05)
    logged = [re.search(r"(\d+) hits in (\d+) deliveries were lost", r.getMessage()) for r in caplog.records if r.name == "kelosdk"]
    logged = [m for m in logged if m]
    assert sum(int(m[1]) for m in logged) == lost and sum(int(m[2]) for m in logged) == lost_deliveries
    assert {r.levelno for r in caplog.records if "lost" in r.getMessage()} == {logging.WARNING}


# ------------------------------------------------------------------- faults


def test_packet_loss_thins_the_data(opened, sim):
    sim.set_fault("packet_loss", 0.5)
    data, _ = fired(opened, sim, size=20000)
    assert len(data) == pytest.approx(10000, rel=0.05)


def test_failing_getter_ends_the_delivery(opened, sim, monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append((u.exc_type, str(u.exc_value))))
    sim.set_fault("getter", 2)
    seen = []
    run(opened, sim, lambda d, m: seen.append(len(d)), 0.1, 2e5)
    assert seen and reports
    assert abs(len(seen) - len(reports)) <= 1
    assert {r for r in reports} == {(errors.KeloSdkInternalException, "the delivery's data is corrupted: the readout lost its sync")}


def test_device_disappearing_fails_end(opened, sim, caplog):
    sim.set_fault("disappear", 3)
    seen = []
    with caplog.at_level(logging.ERROR, logger="kelosdk"), pytest.raises(errors.KeloSdkInternalException, match="disappeared"):
        run(opened, sim, lambda d, m: seen.append(1), 1.0, 2e6)
    assert len(seen) <= 3 and any("disappeared" in r.getMessage() for r in caplog.records)


def test_stalled_stream_waits_for_abort(opened, sim):
    sim.set_fault("stall", 2)
    seen = []
    sim.set_rate(2e6)
    opened.chip.selectMode(DD)
    opened.trigger.setShutterDuration(0.05)
    opened.acq.setDataCallback("ch0", lambda d, m: seen.append(1))
    opened.acq.begin("ch0")
    deadline = time.monotonic() + 10
    while len(seen) < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    ender = threading.Thread(target=opened.acq.end, args=("ch0",))
    ender.start()
    ender.join(0.3)
    assert ender.is_alive() and len(seen) == 2  # long past the shutter: still waiting
    opened.acq.abort("ch0")
    ender.join(10)
    assert not ender.is_alive()


# ---------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.set_rate(-1), "rate"),
        (lambda s: s.set_rate(math.nan), "rate"),
        (lambda s: s.set_rate(math.inf), "rate"),
        (lambda s: s.set_delivery_size(0), "1 to 4194304"),
        (lambda s: s.set_delivery_size(2**40), "1 to 4194304"),
        (lambda s: s.set_sources(), "empty"),
        (lambda s: s.set_sources(gamma=1), "unknown source 'gamma'"),
        (lambda s: s.set_sources(xray=-1), "finite"),
        (lambda s: s.set_sources(xray=0), "nothing"),
        (lambda s: s.set_noise(65), "64"),
        (lambda s: s.set_noise(1, -1), "rate"),
        (lambda s: s.set_fault("nope", 1), "unknown fault"),
        (lambda s: s.set_fault("packet_loss", 1.5), "0 to 1"),
        (lambda s: s.set_fault("stall", 0.5), "whole number"),
    ],
)
def test_controls_refuse_nonsense_and_change_nothing(opened, sim, call, text):
    sim.set_delivery_size(1000)
    with pytest.raises(ValueError, match=text):
        call(sim)
    data, _ = fired(opened, sim, size=1000)
    assert len(data) == 1000 and hit_rate(opened, sim, 1000) == pytest.approx(2e6, rel=0.2)


@pytest.mark.parametrize("size", [1, 3, 1 << 16])
@pytest.mark.parametrize("mode", ["0:tpx3-seq-itot-event-vec", "0:tpx-medipix", "0:tpx3-binned-packets", "0:tpx3-sorted-dd-toa-tot", "0:raw-data"])
def test_every_mode_at_every_size(opened, sim, mode, size):
    mask = np.ones((512, 512), dtype=np.uint8)
    mask[::7, ::3] = 0
    opened.config.setMask(mask)
    arrays = fired(opened, sim, mode, size=size)
    assert arrays and all(a.size >= 0 for a in arrays if hasattr(a, "size"))
