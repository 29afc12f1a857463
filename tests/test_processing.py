"""Native processing on the delivery path: accumulators, clusterer, attach."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kelosdk.processing as processing
from kelosdk.recording import frames_to_image

SHUTTER = 0.1


def run(dev, channel="ch0"):
    dev.acq.begin(channel)
    dev.acq.end(channel, timeout=30)


def check_consistent(s, rate_bin=1e-3):
    """Every array of a snapshot covers exactly its hits."""
    assert int(s.hitmap.sum()) == s.hits == int(s.chip_hits.sum())
    if s.mode_family == "events":
        assert int(s.tot_spectrum.sum()) == s.hits
        assert s.totmap.size == 0 or int(s.totmap.sum()) == int((s.tot_spectrum * np.arange(len(s.tot_spectrum), dtype=np.uint64)).sum())
        assert round(float(s.rate.sum()) * rate_bin) == s.hits


@pytest.fixture
def events(opened, sim):
    opened.chip.selectMode("0:tpx3-dd-toa-tot")
    opened.trigger.setShutterDuration(SHUTTER)
    return opened


def test_accumulators_beside_the_users_callable_and_consistent_while_acquiring(events, sim):
    seen = []
    events.acq.setDataCallback("ch0", lambda d, m: seen.append(d.copy()))
    snaps = []
    with processing.attach(events, "ch0") as proc:
        events.trigger.setShutterDuration(0.5)
        events.acq.begin("ch0")
        stop = threading.Event()

        def take():
            while not stop.is_set():  # every other one without the ToT map, as the live page takes them
                snaps.append(proc.snapshot(totmap=len(snaps) % 2 == 0))

        t = threading.Thread(target=take)
        t.start()
        events.acq.end("ch0", timeout=30)
        stop.set()
        t.join(10)
        final = proc.snapshot()
    hits = np.concatenate(seen)
    assert len(snaps) > 2 and final.hits == len(hits) > 0 and final.deliveries == len(seen)
    for s in [*snaps, final]:
        check_consistent(s)
    assert [s.hits for s in snaps] == sorted(s.hits for s in snaps)
    expected = np.bincount(hits["address"], minlength=512 * 512).reshape(512, 512)
    assert np.array_equal(final.hitmap, expected)
    assert np.array_equal(final.tot_spectrum, np.bincount(hits["tot"], minlength=1024))
    # the snapshots without the ToT map left it whole in the totals
    assert snaps[1].totmap.size == 0 and snaps[1].hitmap.shape == (512, 512)
    tots = np.bincount(hits["address"], weights=hits["tot"], minlength=512 * 512).reshape(512, 512)
    assert np.array_equal(final.totmap, tots.astype(np.uint64))
    # what the device lost (a slow machine) it reported, and processing dropped nothing
    assert final.mode_family == "events" and final.lost == sim.counts()[1] and final.dropped == 0
    assert final.rate_t[0] == 0 and final.rate_t[-1] < 0.5 + 2e-3
    # closed: the user's callable goes on alone
    seen.clear()
    run(events)
    assert seen and final.hits == proc.snapshot().hits


def test_a_channel_without_a_callable_gets_one_only_processing_sees(events, sim):
    with processing.attach(events, "ch0", spectrum=False, rate=False, clusters=True, on_clusters=len) as proc:
        run(events)
        first = proc.snapshot()
        assert first.hits > 0 and first.tot_spectrum.sum() == 0 and first.hitmap.sum() == first.hits
        got = []
        events.acq.setDataCallback("ch0", lambda d, m: got.append(len(d)))  # a later callable: both see the data
        proc.reset()
        cleared = proc.snapshot()
        assert cleared.hits == 0 and cleared.hitmap.sum() == 0 and cleared.chip_hits.sum() == 0
        run(events)
        again = proc.snapshot()
        assert again.hits == sum(got) > 0 and again.hitmap.sum() == again.hits
        assert [type(r).__name__ for r in gc.get_referrers(events.acq)].count("_Processor") == 1
    # closed, it holds neither the device's objects nor the callable
    assert [type(r).__name__ for r in gc.get_referrers(events.acq)].count("_Processor") == 0


@pytest.mark.parametrize("mode, family", [
    ("0:tpx-medipix", "frames"),
    ("0:tpx3-binned-packets", "binned"),
    ("0:tpx3-seq-itot-event", "itot"),
    ("0:tpx3-dd-toa-tot-vec", "events"),
])
def test_the_hit_map_of_every_mode_family(opened, sim, mode, family):
    opened.chip.selectMode(mode)
    opened.trigger.setShutterDuration(SHUTTER)
    seen = []
    opened.acq.setDataCallback("ch0", lambda *a: seen.append([x.copy() if isinstance(x, np.ndarray) else x for x in a]))
    with processing.attach(opened, "ch0") as proc:
        run(opened)
        s = proc.snapshot()
    assert s.mode_family == family and s.deliveries == len(seen) and s.hits > 0
    pix = 512 * 512
    if family == "frames":
        expected = sum(frames_to_image(a[0]).sum(axis=0, dtype=np.uint64) for a in seen)
    elif family == "binned":
        packets = np.concatenate([a[0] for a in seen if len(a[0])])
        expected = np.bincount(packets["address"], weights=packets["count"], minlength=pix).reshape(512, 512)
    elif family == "itot":
        packets = np.concatenate([a[0] for a in seen])
        expected = np.bincount(packets["address"], weights=packets["event"], minlength=pix).reshape(512, 512)
    else:
        expected = np.bincount(np.concatenate([a[0] for a in seen]), minlength=pix).reshape(512, 512)
    assert np.array_equal(s.hitmap, expected)
    assert int(s.hitmap.sum()) == s.hits == int(s.chip_hits.sum())


@pytest.mark.parametrize("rate", [True, False])
def test_a_pixels_tot_sum_past_32_bits_carries_and_later_snapshots_add(rate):
    # the maps count in 32 bits beside each other and carry into wide ones
    acc = processing._processing._Processor(None, None, 512, 512, True, True, rate, 1e-3, None, None, 0)
    recs = np.zeros(5, dtype=[("address", "<u4"), ("tot", "<u4"), ("toa", "<u8")])
    recs["address"] = [5, 5, 5, 6, 512 * 512]  # the last is off the matrix
    recs["tot"] = [2**32 - 1, 2, 7, 1, 9]
    acc.feed(recs)
    first = acc.snapshot()
    acc.feed(recs[:1])
    second = acc.snapshot()
    for s, extra in [(first, 0), (second, 2**32 - 1)]:
        hitmap, totmap = s["hitmap"].reshape(-1), s["totmap"].reshape(-1)
        assert hitmap[5] == 3 + (extra > 0) and hitmap[6] == 1 and hitmap.sum() == s["hits"] == 4 + (extra > 0)
        assert int(totmap[5]) == 2**32 + 8 + extra and totmap[6] == 1 and int(totmap.sum()) == 2**32 + 9 + extra
        assert s["tot_spectrum"][1023] == 1 + (extra > 0) and s["chip_hits"].sum() == s["hits"]


def test_the_hit_map_has_the_orientation_of_a_recordings(events, sim, tmp_path):
    pytest.importorskip("h5py")
    pytest.importorskip("hdf5plugin")
    from kelosdk.plotting import summarize
    from kelosdk.recording import Recorder

    with Recorder(events, tmp_path / "run.nxs", mode="0:tpx3-dd-toa-tot") as rec:
        with processing.attach(events, "ch0") as proc:  # beside the recorder's registration
            rec.acquire()
            s = proc.snapshot()
    assert s.hits == rec.result.items_written > 0
    assert np.array_equal(s.hitmap, summarize(str(tmp_path / "run.nxs"))["hitmap"])


@pytest.mark.parametrize("kwargs, error", [
    ({"channel": "nope"}, "unknown channel"),
    ({"clusters": "yes"}, "must be a Clusterer"),
    ({"on_clusters": print}, "needs clusters"),
    ({"rate_bin": 0}, "rate_bin"),
])
def test_bad_attach_arguments(events, kwargs, error):
    with pytest.raises((ValueError, TypeError), match=error):
        processing.attach(events, **kwargs)


# --- the clusterer, on hand-made hit lists ----------------------------------

W = 512
TICK = 1.5625  # ns


def hits(*rows):
    """(x, y, tot, toa in ticks) rows -> records, in the order given."""
    a = np.array(rows, dtype=np.int64).reshape(-1, 4)
    out = np.zeros(len(a), processing.HIT_DTYPE)
    out["address"], out["tot"], out["toa"] = a[:, 1] * W + a[:, 0], a[:, 2], a[:, 3]
    return out


def table(clusters):
    """Clusters as sorted (toa ns, x, y, size, ToT ns) rows."""
    rows = [(float(c["toa"]), round(float(c["x"]), 4), round(float(c["y"]), 4), int(c["size"]), int(c["tot"])) for c in clusters]
    return sorted(rows)


CASES = {
    "touching, diagonal, alone": (
        hits((10, 10, 1, 100), (11, 10, 3, 101), (12, 11, 4, 102), (40, 40, 2, 100)), {},
        [(100 * TICK, 40.0, 40.0, 1, 50), (100 * TICK, 11.375, 10.5, 3, 200)]),
    "4 neighbours split the diagonal": (
        hits((10, 10, 1, 100), (11, 11, 1, 100)), {"neighbours": 4},
        [(100 * TICK, 10.0, 10.0, 1, 25), (100 * TICK, 11.0, 11.0, 1, 25)]),
    "disorder: a later arrival with the earlier time joins": (
        hits((10, 10, 2, 500), (30, 30, 1, 520), (11, 10, 2, 400)), {},
        [(400 * TICK, 10.5, 10.0, 2, 100), (520 * TICK, 30.0, 30.0, 1, 25)]),
    "the window bounds the link (128 ticks = 200 ns)": (
        hits((10, 10, 1, 1000), (11, 10, 1, 1128), (12, 10, 1, 1257)), {},
        [(1000 * TICK, 10.5, 10.0, 2, 50), (1257 * TICK, 12.0, 10.0, 1, 25)]),
    "the same pixels later: another cluster": (
        hits((10, 10, 1, 0), (11, 10, 1, 5), (10, 10, 1, 5000), (11, 10, 1, 5001)), {},
        [(0.0, 10.5, 10.0, 2, 50), (5000 * TICK, 10.5, 10.0, 2, 50)]),
    "across the four chips' corner": (
        hits((255, 255, 1, 7), (256, 255, 1, 7), (255, 256, 1, 8), (256, 256, 1, 9)), {},
        [(7 * TICK, 255.5, 255.5, 4, 100)]),
    "a late hit bridges two clusters": (
        hits((10, 10, 1, 50), (12, 10, 1, 50), (11, 10, 2, 60)), {},
        [(50 * TICK, 11.0, 10.0, 3, 100)]),
    "matrix edges": (
        hits((0, 0, 1, 3), (511, 511, 1, 3), (0, 511, 1, 3), (511, 0, 1, 3)), {},
        [(3 * TICK, 0.0, 0.0, 1, 25), (3 * TICK, 0.0, 511.0, 1, 25), (3 * TICK, 511.0, 0.0, 1, 25), (3 * TICK, 511.0, 511.0, 1, 25)]),
}


@pytest.mark.parametrize("name", CASES)
def test_cluster_tables(name):
    data, settings, expected = CASES[name]
    assert table(processing.Clusterer(**settings).cluster(data)) == sorted(expected)


@pytest.mark.parametrize("name", CASES)
def test_clusters_join_across_deliveries(name):
    data, settings, expected = CASES[name]
    for cut in range(1, len(data)):
        fed = processing._Offline(processing.Clusterer(**settings))
        got = list(fed.feed(data[:cut])) + list(fed.feed(data[cut:], flush=True))
        assert table(got) == sorted(expected), cut



def crowd(seed, row=300, n=12000):
    """Hits on a 24 x 24 patch from `row` on, dense enough for clusters of
    many hits and runs of open ones: a burst of one ToA at the start, then
    arrivals out of time order by up to 300 ticks (within the default
    disorder allowance)."""
    rng = np.random.default_rng(seed)
    toa = np.concatenate([np.full(1500, 10_000), 10_000 + np.cumsum(rng.integers(0, 40, n - 1500))])
    order = np.argsort(toa + rng.integers(0, 300, n), kind="stable")
    x, y = rng.integers(100, 124, n), rng.integers(row, row + 24, n)
    return hits(*zip(x, y, rng.integers(0, 60, n), toa[order]))


def reference(data, neighbours):
    """Clusters as the rule says, pair by pair in order of arrival: a hit
    links with the latest hit of each pixel around it within the window."""
    window = int(200 / TICK)
    parent = list(range(len(data)))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    latest = {}
    around = [(dx, dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1) if neighbours == 8 or abs(dx) + abs(dy) < 2]
    for i, (a, t) in enumerate(zip(data["address"].tolist(), data["toa"].tolist())):
        x, y = a % W, a // W
        for dx, dy in around:
            j = latest.get((x + dx, y + dy))
            if j is not None and abs(int(data["toa"][j]) - t) <= window:
                parent[find(i)] = find(j)
        latest[(x, y)] = i
    roots = np.array([find(i) for i in range(len(data))])
    rows = []
    for r in np.unique(roots):
        m = data[roots == r]
        w = np.where(m["tot"] > 0, m["tot"], 1e-9)
        x, y = (float(np.float32((w * c).sum() / w.sum())) for c in (m["address"] % W, m["address"] // W))
        rows.append((float(m["toa"].min()) * TICK, round(x, 4), round(y, 4), len(m), int(m["tot"].sum()) * 25))
    return sorted(rows)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_new_acquisition_never_links_to_the_last_ones_hits(threads):
    def hits(addresses, toa):
        h = np.zeros(len(addresses), processing.HIT_DTYPE)
        h["address"], h["tot"], h["toa"] = addresses, 5, toa
        return h

    fed = processing._Offline(processing.Clusterer(threads=threads))
    first = fed.feed(hits([10 * 512 + 10], (1 << 30) + 1000), shutter=1 << 30, flush=True)
    # the same time since the shutter, beside the pixel of the last acquisition's hit
    second = fed.feed(hits([100 * 512 + 100, 10 * 512 + 11], (2 << 30) + 1000), shutter=2 << 30, flush=True)
    assert list(first["size"]) == [1] and sorted(second["size"]) == [1, 1]


@pytest.mark.parametrize("row", [10, 255])  # with two threads: in one band, and across the edge of two
@pytest.mark.parametrize("late", [False, True])
@pytest.mark.parametrize("threads", [1, 2])
def test_a_neighbour_whose_cluster_went_out_never_links_to_its_slots_next_cluster(threads, late, row):
    # The first pixel's cluster is handed out and its slot taken again by one
    # of 600 clusters open at once, far away. Then a hit beside the first
    # pixel: 2^32 ticks (6.7 ms) later, with the same low 32 bits of ToA, or
    # late, past the disorder allowance, near the first hit in time.
    t0 = 1000
    t1 = t0 + 10_000 * 1001 if late else t0 + (1 << 32)
    rows = [(10, row, 1, t0)]
    rows += [(200 + i % 100 * 2, 200 + i // 100 * 2, 1, t0 + 10_000 * (i + 1)) for i in range(1000)]
    rows += [(100 + i % 100 * 3, 300 + i // 100 * 3, 1, t1 - 10) for i in range(600)]
    rows += [(11, row + (row == 255), 1, t0 + 10 if late else t1)]
    fed = processing._Offline(processing.Clusterer(threads=threads))
    got = np.concatenate([fed.feed(hits(*rows)), fed.feed(hits(*rows)[:0], flush=True)])
    assert len(got) == len(rows) and set(got["size"].tolist()) == {1}
    assert fed._p.snapshot()["late"] == int(late)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_hit_after_a_pixels_newer_hit_never_links_to_its_older_one(threads):
    # (100, 100) fires at 1000, then at 1400 in the next delivery; then its
    # neighbour at 1050, out of time order: near the older hit in time, but
    # the pixel's latest hit is the newer one, too far.
    fed = processing._Offline(processing.Clusterer(threads=threads))
    first = hits((100, 100, 5, 1000))
    got = [fed.feed(first), fed.feed(hits((100, 100, 5, 1400), (101, 100, 5, 1050), (400, 400, 5, 3000))), fed.feed(first[:0], flush=True)]
    assert sorted(np.concatenate(got)["size"].tolist()) == [1, 1, 1, 1]


@pytest.mark.parametrize("row", [300, 244, 160])  # with threads, the matrix's bands: inside one, across the edges of 2 and 16, of 3
@pytest.mark.parametrize("neighbours", [8, 4])
def test_crowded_disordered_hits_cluster_by_the_rule_however_fed(neighbours, row):
    data = crowd(neighbours, row)
    # the same after a lone hit 2^30 ticks earlier: the cells' epoch changes in the burst
    later = np.concatenate([hits((500, 500, 1, 0)), data])
    later["toa"][1:] += (1 << 30) - 10_150
    for data in (data, later):
        expected = reference(data, neighbours)
        assert max(r[3] for r in expected) > 10  # clusters of many hits, and many of them open at once
        for threads, size in [(1, len(data)), (1, 997), (2, len(data)), (2, 5000), (3, 997), (16, 997)]:
            fed = processing._Offline(processing.Clusterer(neighbours=neighbours, threads=threads))
            got = [fed.feed(data[i:i + size]) for i in range(0, len(data), size)] + [fed.feed(data[:0], flush=True)]
            assert table(np.concatenate(got)) == expected, (threads, size)
            assert fed._p.snapshot()["late"] == 0


def test_energy_from_a_per_pixel_calibration_and_time_walk():
    a = np.ones((512, 512), np.float32)
    a[10, 11] = 2.0  # pixel (11, 10) gives 2 ToT a keV
    cal = (a, 0.0, 0.0, 0.0)
    got = processing.Clusterer(calibration=cal).cluster(hits((10, 10, 6, 100), (11, 10, 8, 100)))
    assert len(got) == 1 and got["energy"][0] == pytest.approx(6 + 4)
    # the surrogate of the simulated device, inverted
    a, b, c, t = 1.7, 25.0, 40.0, 1.5
    for e in (8.05, 17.5, 59.5):
        tot = a * e + b - c / (e - t)
        out = processing.Clusterer(calibration=(a, b, c, t)).cluster((np.array([5]), np.array([round(tot)]), np.array([0])))
        assert abs(out["energy"][0] - e) < 1.0 / a
    walk = processing.Clusterer(calibration=(1.0, 0.0, 0.0, 0.0), time_walk=(40.0, 2.0, 5.0))
    got = walk.cluster(hits((10, 10, 5, 100), (11, 10, 15, 90)))  # 5 keV: 40 ns late; 15 keV: 40/21 ns late
    assert got["toa"][0] == pytest.approx(min(100 * TICK - 40, 90 * TICK - 40 / 21))


@pytest.mark.parametrize("settings, error", [
    ({"window": 0}, "window must be > 0"),
    ({"window": -5}, "window must be > 0"),
    ({"neighbours": 6}, "neighbours"),
    ({"calibration": (np.ones(7), 1, 1, 1)}, "one per pixel"),
    ({"calibration": (np.ones((256, 256)), 1, 1, 1)}, "one per pixel"),
    ({"calibration": (1, 2, 3)}, r"\(a, b, c, t\)"),
    ({"time_walk": (40, 2, 5)}, "needs a calibration"),
])
def test_bad_clusterer_settings(settings, error):
    with pytest.raises(ValueError, match=error):
        processing.Clusterer(**settings).cluster(hits((1, 1, 1, 1)))


@pytest.mark.parametrize("mode", ["0:tpx-medipix", "0:tpx3-seq-itot-event", "0:tpx3-binned-count-sums"])
def test_clustering_a_mode_without_toa_and_tot_starts_nothing(opened, sim, mode):
    opened.chip.selectMode(mode)
    sim.clear_calls()
    with pytest.raises(ValueError, match="no ToA and ToT"):
        processing.attach(opened, "ch0", clusters=True)
    assert sim.calls("kelo_acq_set_data_callback") == []


@pytest.mark.parametrize("threads", [1, 2])
def test_live_clusters_reach_the_callable_and_its_exceptions_are_reported(events, sim, monkeypatch, threads):
    reported, batches = [], []

    def on_clusters(c):
        batches.append(c)
        if len(batches) == 1:
            raise RuntimeError("boom")

    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    seen = []
    events.acq.setDataCallback("ch0", lambda d, m: seen.append(len(d)))
    with processing.attach(events, "ch0", clusters=processing.Clusterer(threads=threads), on_clusters=on_clusters) as proc:
        run(events)
        proc.flush()
        s = proc.snapshot()
    assert len(batches) > 1 and [type(e) for e in reported] == [RuntimeError]
    got = np.concatenate(batches)
    assert batches[0].dtype == processing.CLUSTER_DTYPE and got["size"].sum() == sum(seen) == s.clustered == s.hits
    assert s.dropped == 0 and (got["toa"] >= 0).all() and (got["toa"] < SHUTTER * 1e9 + 100).all()


def test_a_full_queue_drops_and_counts_and_every_hit_is_accounted_for(events, sim):
    batches, seen = [], []

    def slow(c):
        batches.append(c)
        time.sleep(0.02)

    events.acq.setDataCallback("ch0", lambda d, m: seen.append(len(d)))
    with processing.attach(events, "ch0", clusters=processing.Clusterer(threads=2), on_clusters=slow, queue_bytes=1) as proc:
        run(events)
        proc.flush()
        s = proc.snapshot()
    got = np.concatenate(batches)["size"].sum()
    assert s.dropped > 0 and got + s.dropped == sum(seen) == s.hits
    assert proc.snapshot().dropped == s.dropped  # closed: the counts stay


def test_threads_stop_when_the_interpreter_exits_with_a_processor_attached(tmp_path):
    code = textwrap.dedent("""
        import kelosdk.kelo as kelo
        import kelosdk.processing as processing
        from kelosdk.standin import sim
        s = sim(); s.reset(); s.set_sources(xray=1)
        dev = kelo.Device()
        dev.open(dev.enumerate()[0].connectionString)
        dev.chip.selectMode("0:tpx3-dd-toa-tot")
        dev.trigger.setShutterDuration(0.05)
        proc = processing.attach(dev, "ch0", clusters=processing.Clusterer(threads=2), on_clusters=lambda c: None)
        dev.acq.begin("ch0")
        print("began", flush=True)
    """)  # exits while the device delivers and the threads work
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "began\n", out.stderr


# --- clusters in recordings ---------------------------------------------------

def read_clusters(path):
    import h5py

    with h5py.File(path) as f:
        g = f["entry/clusters"]
        out = np.zeros(len(g["toa"]), processing.CLUSTER_DTYPE)
        for name in processing.CLUSTER_DTYPE.names:
            out[name] = g[name][()]
        return out, dict(g.attrs), {k: g[k].attrs.get("units") for k in g}


def test_recording_with_live_clusters_and_clustering_the_file_agree(events, sim, tmp_path):
    pytest.importorskip("h5py")
    pytest.importorskip("hdf5plugin")
    from kelosdk.recording import record

    path = str(tmp_path / "run.nxs")
    r = record(events, path, "0:tpx3-dd-toa-tot", SHUTTER, clusters=True)
    live, attrs, units = read_clusters(path)
    assert r.clusters == len(live) == attrs["count"] > 0 and r.clusters_dropped == 0
    assert int(live["size"].sum()) == r.items_written
    assert units["toa"] == "ns" and units["energy"] == "keV" and units["x"] == "pixel"
    with pytest.raises(FileExistsError, match="has clusters already"):
        processing.cluster_file(path)
    assert processing.cluster_file(path, overwrite=True) == len(live)
    offline, _, _ = read_clusters(path)
    assert table(offline) == table(live)


def test_the_cluster_command_and_record_clusters(events, sim, tmp_path):
    pytest.importorskip("h5py")
    pytest.importorskip("hdf5plugin")
    from click.testing import CliRunner

    from kelosdk.cli import main
    from kelosdk.recording import record

    path = str(tmp_path / "run.nxs")
    r = record(events, path, "0:tpx3-dd-toa-tot", SHUTTER)
    link = tmp_path / "link.nxs"
    link.symlink_to(path)
    out = CliRunner().invoke(main, ["cluster", str(link)])
    assert out.exit_code == 0, out.output
    assert link.is_symlink() and sorted(p.name for p in tmp_path.iterdir()) == ["link.nxs", "run.nxs"]
    clusters, attrs, _ = read_clusters(path)
    assert f"{len(clusters):,} clusters" in out.output and int(clusters["size"].sum()) == r.items_written
    frames = str(tmp_path / "frames.nxs")
    record(events, frames, "0:tpx-medipix", SHUTTER)
    out = CliRunner().invoke(main, ["cluster", frames])
    assert out.exit_code != 0 and "no events" in out.output


# Clustering stops on its first batch: by an exception in the process, or
# killed outright (the system, the user, a power cut).
STOP_CLUSTERING = textwrap.dedent("""
    import os, signal, sys
    from kelosdk import processing
    from kelosdk.processing import offline

    def stop(self, batch):
        self.columns["toa"].append(batch["toa"])  # half a batch written
        if sys.argv[2] == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        raise KeyboardInterrupt

    offline.ClusterColumns.write = stop
    processing.cluster_file(sys.argv[1], overwrite=True)
""")


@pytest.mark.parametrize("how", ["exception", "kill"])
def test_clustering_a_file_that_stops_midway_leaves_the_recording_as_it_was(events, sim, tmp_path, how):
    pytest.importorskip("h5py")
    pytest.importorskip("hdf5plugin")
    from kelosdk.recording import record

    path = tmp_path / "run.nxs"
    record(events, str(path), "0:tpx3-dd-toa-tot", SHUTTER, clusters=True)
    before = path.read_bytes()
    out = subprocess.run([sys.executable, "-P", "-c", STOP_CLUSTERING, str(path), how], capture_output=True, text=True, timeout=120)
    assert out.returncode == -9 if how == "kill" else "KeyboardInterrupt" in out.stderr, out.stderr
    assert path.read_bytes() == before  # its events and its clusters as they were, and it opens
    assert [p.name for p in tmp_path.iterdir()] == ["run.nxs"] or how == "kill"  # killed: a .partial may stay
    clusters, attrs, _ = read_clusters(str(path))
    assert attrs["count"] == len(clusters) > 0


def test_recording_clusters_of_a_mode_without_toa_starts_nothing(events, sim, tmp_path):
    pytest.importorskip("h5py")
    from kelosdk.recording import record

    sim.clear_calls()
    with pytest.raises(ValueError, match="no ToA and ToT"):
        record(events, tmp_path / "f.nxs", "0:tpx-medipix", SHUTTER, clusters=True)
    assert sim.calls("kelo_acq_begin") == [] and not list(tmp_path.iterdir())


# --- against the simulated device's truth ------------------------------------

SIM_CALIBRATION = (1.7, 25.0, 40.0, 1.5)  # the simulated device's documented surrogate
LINES = (8.05, 17.5, 59.5)


def xrays(sim, dev, bias, shutter=0.05):
    """Hits and their truth of an X-ray run at `bias` volts."""
    from kelosdk.standin import KINDS

    sim.set_truth(True)
    sim.set_sources(xray=1)
    dev.chip.selectMode("0:tpx3-dd-toa-tot")
    dev.bias.setBias("bias-0", bias)
    dev.trigger.setShutterDuration(shutter)
    got = []
    dev.acq.setDataCallback("ch0", lambda d, m: got.append((d.copy(), sim.truth())))
    run(dev)
    hits, truth = np.concatenate([d for d, _ in got]), np.concatenate([t for _, t in got])
    assert len(hits) == len(truth) > 10000
    return hits, truth, truth["kind"] == KINDS.index("xray")


def shares(labels, ids):
    """Hits in the main partner of each cluster (purity) and of each deposit (efficiency)."""
    (cl, dep), n = np.unique(np.stack([labels, ids.astype(np.int64)]), axis=1, return_counts=True)
    best = []
    for key in (cl, dep):
        order = np.lexsort((-n, key))
        best.append(n[order][np.unique(key[order], return_index=True)[1]].sum() / len(labels))
    return best


def test_purity_efficiency_and_cluster_size_against_the_truth(opened, sim):
    sizes = []
    for bias in (2, 10, 50):
        hits, truth, photon = xrays(sim, opened, bias)
        clusters, labels = processing.Clusterer().label(hits)
        sizes.append(clusters["size"].mean())
        if bias == 50:
            purity, efficiency = shares(labels[photon], truth["id"][photon])
            assert purity >= 0.99 and efficiency >= 0.99
    assert sizes[0] > sizes[1] > sizes[2] >= 1  # more charge sharing at lower bias


def test_summed_energies_place_the_lines(opened, sim):
    hits, truth, photon = xrays(sim, opened, 50, shutter=0.1)
    clusters, labels = processing.Clusterer(calibration=SIM_CALIBRATION).label(hits)
    # the photons whose whole charge the pixels collected, by the truth
    collected = np.bincount(labels[photon], weights=truth["kev"][photon], minlength=len(clusters))
    for line in LINES:
        at_line = np.abs(collected - line) < 0.01 * line
        assert at_line.sum() > 500
        assert abs(clusters["energy"][at_line].mean() / line - 1) < 0.02


@pytest.mark.parametrize("threads", [2, 3])
def test_threads_split_the_matrix_and_give_the_same_clusters(opened, sim, threads):
    hits, _, _ = xrays(sim, opened, 10)  # larger clusters: more of them across the bands' edges
    tables = []
    for n in (1, threads):
        fed = processing._Offline(processing.Clusterer(threads=n))
        got = [fed.feed(hits[i:i + 20000]) for i in range(0, len(hits), 20000)] + [fed.feed(hits[:0], flush=True)]
        tables.append(table(np.concatenate(got)))
    assert tables[0] == tables[1] and sum(r[3] for r in tables[0]) == len(hits)


CLUSTER_SAVED = textwrap.dedent("""
    import sys
    import numpy as np
    import kelosdk.processing as p
    from kelosdk import _processing

    hits = np.load(sys.argv[1])
    out = []
    for c in (p.Clusterer(), p.Clusterer(calibration=(1.7, 25.0, 40.0, 1.5), time_walk=(40.0, 2.0, 5.0), neighbours=4)):
        fed = p._Offline(c)
        out += [fed.feed(hits[i:i + 20000]) for i in range(0, len(hits), 20000)] + [fed.feed(hits[:0], flush=True)]
    np.save(sys.argv[2], np.concatenate(out))
    print(_processing._kernel)
""")


def test_every_instruction_set_gives_the_same_clusters_to_the_bit(opened, sim, tmp_path):
    hits, _, _ = xrays(sim, opened, 10)
    np.save(tmp_path / "hits.npy", hits)
    kernels, tables = [], []
    for simd in ("plain", "best"):
        out = tmp_path / f"{simd}.npy"
        run = subprocess.run([sys.executable, "-P", "-c", CLUSTER_SAVED, str(tmp_path / "hits.npy"), str(out)],
                             env={**os.environ, "KELOSDK_SIMD": simd}, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        kernels.append(run.stdout.strip())
        tables.append(np.load(out))
    assert kernels[0] == "plain" and len(tables[0]) > 1000
    if kernels[1] == "plain":
        pytest.skip("this processor has no other instruction set")
    assert tables[0].tobytes() == tables[1].tobytes()
