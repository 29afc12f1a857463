"""The simulated detector's data holds up under a physicist's analysis:
arrival statistics, dead time, thresholds and noise, geometry, and the
truth channel that scores a clustering against what made each hit."""

import subprocess
import sys

import numpy as np
import pytest

from kelosdk.chip import BinningParams
from kelosdk.standin import KINDS

DD = "0:tpx3-dd-toa-tot"
TICK = 1.5625e-9


@pytest.fixture(autouse=True)
def seeded(sim):
    """Statistics from a seed: a failure comes back when run again."""
    sim.set_seed(20)


def fired_with_truth(dev, sim, mode=DD, size=20000):
    """One fired delivery and what made each of its hits."""
    sim.set_delivery_size(size)
    dev.chip.selectMode(mode)
    got = []

    def keep(*a):
        data = a[0] if len(a) == 2 else a
        got.append((data.copy() if hasattr(data, "copy") else [x.copy() for x in data], sim.truth()))

    dev.acq.setDataCallback("ch0", keep)
    assert sim.fire("ch0") == 1
    return got[0]


# ------------------------------------------------------------ truth channel


@pytest.mark.parametrize("mode", [DD, "0:tpx3-sorted-dd-toa-tot"])
def test_truth_channel_names_the_deposit_of_every_hit(opened, sim, mode):
    sim.set_truth(True)
    sim.set_rate(1e4)  # deposits far apart in time
    sim.set_sources(xray=1, mip=0.2, alpha=0.05)
    sim.set_noise(8, 2000)
    sim.set_seed(7)
    data, truth = fired_with_truth(opened, sim, mode)
    assert len(truth) == len(data) == 20000
    kinds = {KINDS[k] for k in np.unique(truth["kind"])}
    assert kinds == {"xray", "mip", "alpha", "noise"}
    order = np.argsort(truth["id"], kind="stable")
    ids, toa, x, y = truth["id"][order], data["toa"][order].astype(np.int64), data["address"][order] % 512, data["address"][order] // 512
    first = np.r_[0, np.flatnonzero(np.diff(ids)) + 1]
    # the hits of one deposit: at one time (within the walk)
    assert (np.maximum.reduceat(toa, first) - np.minimum.reduceat(toa, first)).max() * TICK < 60e-9
    for v in (x, y):  # and at one place: cut at the matrix's edges, never wrapped around them
        assert (np.maximum.reduceat(v, first) - np.minimum.reduceat(v, first)).max() < 40
    size = np.diff(np.r_[first, len(ids)])
    kind = truth["kind"][order][first]
    assert size[kind == KINDS.index("noise")].max() == 1 and np.median(size[kind == KINDS.index("mip")]) >= 3
    alpha = truth[truth["kind"] == KINDS.index("alpha")]
    assert np.allclose(alpha["deposit_kev"], 5500, rtol=0.05) and (alpha["kev"] > 0).all()
    photons = truth[truth["kind"] == KINDS.index("xray")]
    charge = np.bincount(np.unique(photons["id"], return_inverse=True)[1], weights=photons["kev"])
    energy = photons["deposit_kev"][np.unique(photons["id"], return_index=True)[1]]
    assert (charge <= energy + 1.5).all() and energy.max() <= 80  # a photon's hits hold at most its energy (plus noise)
    # reproducible with the seed
    sim.reset()
    sim.set_truth(True), sim.set_rate(1e4), sim.set_sources(xray=1, mip=0.2, alpha=0.05), sim.set_noise(8, 2000), sim.set_seed(7)
    again, truth2 = fired_with_truth(opened, sim, mode)
    assert np.array_equal(truth2, truth) and np.array_equal(again["address"], data["address"])


def test_truth_channel_off_and_outside_a_handler(opened, sim):
    _, truth = fired_with_truth(opened, sim, size=100)
    assert truth.size == 0  # off by default: nothing recorded
    with pytest.raises(ValueError, match="inside its data handler"):
        sim.truth()


# ----------------------------------------------------------------- arrivals


def deposit_times(data, truth):
    """Each deposit's time (its first hit), in order."""
    ids, first = np.unique(truth["id"], return_index=True)
    order = np.argsort(truth["id"], kind="stable")
    toa = data["toa"][order].astype(np.int64)
    starts = np.r_[0, np.flatnonzero(np.diff(truth["id"][order])) + 1]
    return np.sort(np.minimum.reduceat(toa, starts))


def test_arrivals_are_a_poisson_process(opened, sim):
    """Counts of deposits in fixed windows scatter as Poisson counts do,
    their gaps are exponential, the hit rate shows no period, and nothing
    recurs: the stream is drawn fresh, not replayed."""
    sim.set_truth(True)
    data, truth = fired_with_truth(opened, sim, size=400_000)  # 0.2 s at 2 M hits/s
    t = deposit_times(data, truth)
    span = t[-1] - t[0]
    windows = np.bincount(((t - t[0]) // int(1e-4 / TICK))[: -1])[:-1]  # 0.1 ms windows, the last one cut
    assert len(windows) > 1500
    assert windows.var() / windows.mean() == pytest.approx(1, abs=0.1)
    gaps = np.diff(t)
    assert np.mean(gaps < np.log(2) * span / len(t)) == pytest.approx(0.5, abs=0.02)  # the median of an exponential
    # hits in 1 ms bins: no comb of a replayed pool
    per_ms = np.bincount((data["toa"].astype(np.int64) - t[0]) // int(1e-3 / TICK))[1:-1]
    z = (per_ms - per_ms.mean()) / per_ms.std()
    assert np.abs(z).max() < 4.5
    spectrum = np.abs(np.fft.rfft(per_ms - per_ms.mean())) ** 2
    assert spectrum[1:].max() < 12 * spectrum[1:].mean()  # no line: no period
    # runs of consecutive deposits never recur (a replayed pool repeats them all)
    runs = set(zip(gaps[:-3].tolist(), gaps[1:-2].tolist(), gaps[2:-1].tolist(), gaps[3:].tolist()))
    assert len(runs) > 0.999 * (len(gaps) - 3)


UNSEEDED = """
import numpy as np
from kelosdk.kelo import Device
from kelosdk.standin import sim
s = sim()
s.reset()
s.set_delivery_size(5000)
with Device() as dev:
    dev.open(dev.enumerate()[0].connectionString)
    dev.chip.selectMode("0:tpx3-dd-toa-tot")
    got = []
    dev.acq.setDataCallback("ch0", lambda data, meta: got.append(data["address"].copy()))
    s.fire("ch0")
    print(",".join(map(str, got[0][:50])))
"""


def test_unseeded_runs_differ_and_seeded_runs_repeat(opened, sim):
    runs = [subprocess.run([sys.executable, "-P", "-c", UNSEEDED], capture_output=True, text=True, timeout=120) for _ in range(2)]
    assert all(r.returncode == 0 for r in runs), runs[0].stderr
    assert runs[0].stdout != runs[1].stdout
    sim.set_seed(3)
    first, _ = fired_with_truth(opened, sim, size=5000)
    sim.reset()
    sim.set_seed(3)
    again, _ = fired_with_truth(opened, sim, size=5000)
    assert np.array_equal(first[["address", "tot"]], again[["address", "tot"]])
    assert np.array_equal(first["toa"] - first["toa"][0], again["toa"] - again["toa"][0])


# ---------------------------------------------------------------- dead time


def test_a_pixel_is_dead_after_its_hit_and_the_loss_is_counted(opened, sim):
    sim.set_noise(8, 1e5)  # 100 kHz noisy pixels: their hits would meet often
    data, _ = fired_with_truth(opened, sim, size=400_000)
    order = np.lexsort((data["toa"], data["address"]))
    a, toa, tot = data["address"][order], data["toa"][order].astype(np.int64), data["tot"][order].astype(np.int64)
    same = a[1:] == a[:-1]
    gap = (toa[1:] - toa[:-1])[same] * TICK
    assert gap.min() >= 475e-9 + 25e-9 * tot[:-1][same].min() - 30e-9  # busy for its ToT and 475 ns
    dead, _ = sim.detector_losses()
    assert dead > 0
    # the noisy pixels count as a non-paralysable detector does: n = r / (1 + r tau)
    span = (toa.max() - toa.min()) * TICK
    counts = np.bincount(a, minlength=512 * 512)
    hot = np.argsort(counts)[-8:]
    tau = 475e-9 + 25e-9 * data["tot"][np.isin(data["address"], hot)].mean()
    assert counts[hot] / span == pytest.approx(np.full(8, 1e5 / (1 + 1e5 * tau)), rel=0.03)


# --------------------------------------------------------------------- bias


@pytest.mark.parametrize("source", ["xray", "mip"])
def test_bias_spreads_the_charge_but_keeps_the_flux(opened, sim, source):
    sim.set_truth(True)
    sim.set_sources(**{source: 1})
    sim.set_noise(0)
    flux, hits_per = {}, {}
    for volts in (5, 50, 200):
        opened.bias.setBias("bias-0", volts)
        data, truth = fired_with_truth(opened, sim, size=100_000)
        span = (data["toa"].max() - data["toa"].min()) * TICK
        deposits = len(np.unique(truth["id"]))
        flux[volts], hits_per[volts] = deposits / span, len(data) / deposits
    if source == "mip":  # tracks always fire: the same tracks at every bias, spread wider at low bias
        assert flux[5] == pytest.approx(flux[50], rel=0.05) and flux[200] == pytest.approx(flux[50], rel=0.05)
    else:  # the same photons; a narrower cloud leaves fewer of them below the threshold in every pixel
        assert 1 <= flux[200] / flux[50] < 1.1 and 0.5 < flux[5] / flux[50] <= 1
    assert hits_per[5] > hits_per[50] * 1.02 and hits_per[50] > hits_per[200] * 1.02


# ------------------------------------------------------------------- binned


def test_binned_bins_hold_poisson_counts_of_their_dwell(opened, sim):
    sim.set_sources(flood=1)
    sim.set_noise(0)
    opened.bias.setBias("bias-0", 200)  # photons in one pixel: counts of hits are counts of photons
    counts = {}
    for dwell_ns, fires in ((1000, 8), (100_000, 1)):
        width = 1024
        opened.chip.selectMode("0:tpx3-binned-count-sums", BinningParams(width, 64, dwell_ns))
        lines = []
        opened.acq.setDataCallback("ch0", lambda h: lines.append(h.copy()))
        for _ in range(fires):  # each the first line of a scan
            assert sim.fire("ch0") == 1
        line = np.concatenate(lines).astype(float)
        width = len(line)
        u = (np.arange(width) % 1024 + 0.5) / 1024 - 0.5
        v = 0.5 / 64 - 0.5  # the first line of the scan
        open_ = ~((u * u + v * v < 0.0625) | (np.abs(u) < 0.04))
        counts[dwell_ns] = line[open_]
        expected = 2e6 * dwell_ns * 1e-9  # rate x dwell
        assert line[open_].mean() == pytest.approx(expected, rel=0.08)
        assert line[open_].var() / line[open_].mean() == pytest.approx(1, abs=0.25)
        assert line[~open_].mean() == pytest.approx(0.15 * expected, rel=0.35)
    assert counts[100_000].mean() > 50 * counts[1000].mean()  # the dwell sets the counts


def test_binned_lines_of_a_scan_see_the_same_open_beam(opened, sim):
    opened.chip.selectMode("0:tpx3-binned-count-sums", BinningParams(64, 8, 20_000))
    opened.trigger.setShutterDuration(0.03)
    sim.set_rate(2e6)
    lines = []
    opened.acq.setDataCallback("ch0", lambda h: lines.append(h.astype(float)))
    opened.acq.begin("ch0")
    opened.acq.end("ch0")
    assert len(lines) >= 16
    open_ = lambda line: np.r_[line[:8], line[-8:]]  # noqa: E731  (outside the disc and the bar)
    means = np.array([open_(line).mean() for line in lines[:-1]])
    assert means.std() < 4 * np.sqrt(means.mean() / 16)  # lines differ by shot noise only


# -------------------------------------------------------- noise and thresholds


def test_noise_floor_rises_steeply_below_a_few_kev(opened, sim):
    opened.bias.setBias("bias-0", 0)  # no signal: what fires is noise
    sim.set_noise(0)
    rates = {}
    for kev in (1.2, 2.2, 2.6, 3.0):
        opened.chip.setThreshold("THL", kev)
        data, _ = fired_with_truth(opened, sim, size=20000)
        rates[kev] = len(data) / max((data["toa"].max() - data["toa"].min()) * TICK, 1e-9)
        assert data["tot"].max() <= 3  # charge just over the threshold
    assert rates[1.2] > 250e6  # deep in the noise: the chips' readout is full
    _, lost = sim.detector_losses()
    assert lost > 0
    assert rates[2.2] > 10 * rates[2.6] > 100 * rates[3.0] > 0
    opened.chip.setThreshold("THL", 4.0)
    data, _ = fired_with_truth(opened, sim, size=100)
    assert len(data) / ((data["toa"].max() - data["toa"].min()) * TICK) < 10  # far above the floor: the odd pixel, rarely


def test_the_same_charge_gives_a_spread_of_tots(opened, sim):
    """Electronic noise of 0.35 keV on each hit and the ToT clock's phase:
    hits of the same pixel and charge do not share one ToT."""
    sim.set_truth(True)
    sim.set_sources(flood=1)
    sim.set_noise(0)
    sim.set_rate(2e5)  # few enough that dead time spares the spot
    opened.bias.setBias("bias-0", 200)
    sim.set_illumination("spot", x=100, y=100, sigma=2)
    data, truth = fired_with_truth(opened, sim, size=100_000)
    whole = truth["kev"] > 11.8  # the photon's whole charge in one pixel
    tot, a = data["tot"][whole].astype(float), data["address"][whole]
    centre = np.bincount(a).argmax()
    spread = tot[a == centre].std()
    assert (a == centre).sum() > 1000 and 0.5 < spread < 1.2  # 1.7 counts a keV x 0.35 keV, and the clock
    modal = np.bincount(data["tot"][data["address"] == centre]).max() / (data["address"] == centre).sum()
    assert modal < 0.5


def test_noisy_pixels_are_found_under_xrays(opened, sim):
    opened.bias.setBias("bias-0", 0)
    sim.set_seed(4)
    sim.set_rate(2e5)
    noise, _ = fired_with_truth(opened, sim, size=2000)
    noisy = np.unique(noise["address"])
    assert len(noisy) == 8  # the default: 8 noisy pixels
    opened.bias.setBias("bias-0", 50)
    data, _ = fired_with_truth(opened, sim, size=200_000)  # 1 s of X-rays at 2e5 hits a second
    span = (data["toa"].max() - data["toa"].min()) * TICK
    counts = np.bincount(data["address"], minlength=512 * 512)
    assert set(np.argsort(counts)[-8:]) == set(noisy)
    assert counts[noisy] / span == pytest.approx(np.full(8, 20.0), abs=4 * np.sqrt(20 / span) + 2)  # each at 20 Hz, Poisson
    assert len(np.unique(data["tot"][np.isin(data["address"], noisy)])) > 4  # not one fixed ToT


# ------------------------------------------------------------------ readout


def test_each_chip_reads_out_at_most_80_mhits_and_counts_the_rest(opened, sim):
    sim.set_rate(1e9)
    sim.set_noise(0)
    data, _ = fired_with_truth(opened, sim, size=1_000_000)
    span = (data["toa"].max() - data["toa"].min()) * TICK
    x, y = data["address"] % 512, data["address"] // 512
    per_chip = np.bincount(y // 256 * 2 + x // 256, minlength=4) / span
    assert per_chip.max() < 81e6 and per_chip.min() > 75e6  # each chip saturated
    _, lost = sim.detector_losses()
    offered = 1e9 * span
    assert (len(data) + lost) == pytest.approx(offered, rel=0.08)  # what came in: read out or counted lost


# --------------------------------------------------------------------- TDCs


@pytest.mark.parametrize("size", [4096, 65536])
def test_tdc_stamps_come_at_their_period_whatever_the_deliveries(opened, sim, size):
    sim.set_tdc(0, 2000)
    sim.set_rate(2e6)
    sim.set_delivery_size(size)
    opened.chip.selectMode(DD)
    opened.trigger.setShutterDuration(0.05)
    got, starts = [], set()

    def f(data, meta):
        got.append(meta["tdcs"][0].copy())
        starts.add(meta["shutterStart"])

    opened.acq.setDataCallback("ch0", f)
    opened.acq.begin("ch0")
    opened.acq.end("ch0")
    stamps = np.concatenate(got).astype(np.int64)
    assert len(stamps) == 100  # 2 kHz for 50 ms
    assert (np.diff(stamps) == 320_000).all()  # 0.5 ms in ticks, across deliveries
    assert stamps[0] == starts.pop()  # from the shutter's opening


# --------------------------------------------------------------------- order


@pytest.mark.parametrize("mode", [DD, "0:tpx3-sorted-dd-toa-tot"])
def test_deliveries_follow_each_other_in_time(opened, sim, mode):
    sim.set_rate(2e7)
    sim.set_delivery_size(4096)
    opened.chip.selectMode(mode)
    opened.trigger.setShutterDuration(0.05)
    spans = []
    opened.acq.setDataCallback("ch0", lambda data, meta: spans.append((int(data["toa"].min()), int(data["toa"].max()))))
    opened.acq.begin("ch0")
    opened.acq.end("ch0")
    assert len(spans) > 100
    assert all(prev[1] <= nxt[0] for prev, nxt in zip(spans, spans[1:]))  # no delivery reaches back into the one before


# ----------------------------------------------------------------- geometry


def test_flat_field_shows_the_wide_pixels_at_the_chips_edges(opened, sim):
    sim.set_sources(flood=1)
    sim.set_noise(0)
    opened.bias.setBias("bias-0", 200)
    data, _ = fired_with_truth(opened, sim, size=1_000_000)
    cols = np.bincount(data["address"] % 512, minlength=512).astype(float)
    inner = np.r_[cols[10:250], cols[262:502]].mean()
    assert cols[[255, 256]] / inner == pytest.approx([3, 3], rel=0.1)
    assert cols[[254, 257]] / inner == pytest.approx([1, 1], rel=0.1)


@pytest.mark.parametrize("light", ["spot", "shadow", "image"])
def test_illumination_shapes_the_hit_map(opened, sim, light):
    sim.set_sources(flood=1)
    sim.set_noise(0)
    if light == "image":
        image = np.zeros((512, 512))
        image[100:200, 300:310] = 1  # [x, y]: a strip
        sim.set_illumination(image)
    elif light == "spot":
        sim.set_illumination("spot", x=300, y=120, sigma=20)
    else:
        sim.set_illumination("shadow")
    data, _ = fired_with_truth(opened, sim, size=300_000)
    x, y = data["address"] % 512, data["address"] // 512
    if light == "image":
        assert ((x >= 99) & (x <= 200) & (y >= 299) & (y <= 310)).mean() > 0.999  # all in the strip, but what sharing spills
    elif light == "spot":
        assert x.mean() == pytest.approx(300, abs=1) and y.mean() == pytest.approx(120, abs=1)
        assert x.std() == pytest.approx(20, rel=0.05)
    else:
        hits = np.bincount(data["address"], minlength=512 * 512).reshape(512, 512)  # [y, x]
        disc, open_ = hits[230:280, 150:200].mean(), hits[20:100, 20:100].mean()
        assert disc / open_ == pytest.approx(0.15, abs=0.05)
    sim.set_illumination(None)
    flat, _ = fired_with_truth(opened, sim, size=100_000)
    assert (flat["address"] % 512).std() == pytest.approx(512 / np.sqrt(12), rel=0.05)


def test_illumination_refuses_nonsense(sim):
    for bad, text in ((np.full((4, 4), -1.0), "finite"), (np.zeros((512, 512)), "no pixel"), ("moon", "unknown illumination")):
        with pytest.raises(ValueError, match=text):
            sim.set_illumination(bad)
