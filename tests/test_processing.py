"""Native processing on the delivery path: accumulators, clusterer, attach."""

import threading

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
        assert int(s.totmap.sum()) == int((s.tot_spectrum * np.arange(len(s.tot_spectrum), dtype=np.uint64)).sum())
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
            while not stop.is_set():
                snaps.append(proc.snapshot())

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
    assert final.mode_family == "events" and final.lost == 0 and final.dropped == 0
    assert final.rate_t[0] == 0 and final.rate_t[-1] < 0.5 + 2e-3
    # closed: the user's callable goes on alone
    seen.clear()
    run(events)
    assert seen and final.hits == proc.snapshot().hits


def test_a_channel_without_a_callable_gets_one_only_processing_sees(events, sim):
    with processing.attach(events, "ch0", spectrum=False, rate=False) as proc:
        run(events)
        first = proc.snapshot()
        assert first.hits > 0 and first.tot_spectrum.sum() == 0 and first.hitmap.sum() == first.hits
        got = []
        events.acq.setDataCallback("ch0", lambda d, m: got.append(len(d)))  # a later callable: both see the data
        proc.reset()
        assert proc.snapshot().hits == 0
        run(events)
        assert proc.snapshot().hits == sum(got) > 0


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
