"""KeloDetector under a real RunEngine, on the simulated device."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np
import pytest

bluesky = pytest.importorskip("bluesky", reason="needs the bluesky extra")  # the test extra installs it
import bluesky.plan_stubs as bps  # noqa: E402
import bluesky.plans as bp  # noqa: E402
import event_model  # noqa: E402
import h5py  # noqa: E402
import hdf5plugin  # noqa: E402, F401 - the recorder's Blosc filter
from bluesky.utils import FailedStatus, RunEngineInterrupted  # noqa: E402
from ophyd_async.core import DetectorTrigger, TriggerInfo  # noqa: E402
from bluesky.run_engine import call_in_bluesky_event_loop  # noqa: E402

DD = "0:tpx3-dd-toa-tot"


def run(RE, plan):
    """Runs a plan; returns (result, documents)."""
    docs = []
    token = RE.subscribe(lambda name, doc: docs.append((name, doc)))
    try:
        return RE(plan), docs
    finally:
        RE.unsubscribe(token)


def the_file(docs):
    (uri,) = {d["uri"] for n, d in docs if n == "stream_resource"}
    assert uri.startswith("file://localhost/")
    return uri[len("file://localhost"):]


def points(path):
    with h5py.File(path, "r") as f:
        g = f["/entry/points"]
        out = {k: g[k][()] for k in g}
        if "events" in f["/entry/instrument/detector"]:
            out["events"] = f["/entry/instrument/detector/events/event_id"][()]
        out["complete"] = bool(f["/entry/accounting/complete"][()])
        out["interrupted"] = bool(f["/entry/accounting/interrupted"][()])
        return out


def validate(docs):
    for name, doc in docs:
        event_model.schema_validators[event_model.DocumentNames[name]].validate(doc)


def test_count_points_match_the_file(kelo_run_engine, kelo_detector):
    RE, det = kelo_run_engine, kelo_detector
    RE(bps.mv(det.shutter_time, 0.02))
    result, docs = run(RE, bp.count([det], num=3))
    assert result.exit_status == "success"
    validate(docs)
    assert [n for n, _ in docs].count("event") == 3
    (desc,) = [d for n, d in docs if n == "descriptor"]
    keys = desc["data_keys"]
    assert keys["kelo-hits"]["dtype_numpy"] == "<i8" and keys["kelo-hitmap"]["shape"] == [1, 512, 512]
    config = desc["configuration"]["kelo"]["data"]
    assert config["kelo-mode"] == DD and config["kelo-thresholds-THL"] > 0
    assert {"kelo-bias", "kelo-temperature", "kelo-shutter_time"} <= set(config)
    p = points(the_file(docs))
    assert p["complete"] and not p["interrupted"]
    assert len(p["hits"]) == 3 and (p["hits"] > 0).all()
    np.testing.assert_array_equal(p["hits"], p["hitmap"].sum(axis=(1, 2)))
    # the points cover the recording's events, one after the other
    np.testing.assert_array_equal(p["first"][1:], p["last"][:-1])
    assert p["last"][-1] == len(p["events"])
    hitmap = np.bincount(p["events"][p["first"][1]:p["last"][1]], minlength=512 * 512).reshape(512, 512)
    np.testing.assert_array_equal(p["hitmap"][1], hitmap)
    with h5py.File(the_file(docs)) as f:  # the settings, as the recorder writes them
        assert f["/entry/instrument/detector/acquisition_mode"][()].decode() == DD
        assert f["/entry/instrument/detector/threshold_energy"][()] == pytest.approx(config["kelo-thresholds-THL"])
        assert f["/entry/accounting/acquisitions"][()] == 3


def test_threshold_scan(kelo_sim, kelo_run_engine, kelo_detector):
    RE, det = kelo_run_engine, kelo_detector
    kelo_sim.set_seed(3)
    RE(bps.mv(det.shutter_time, 0.05))
    result, docs = run(RE, bp.scan([det], det.thresholds.THL, 3, 24, 4))
    assert result.exit_status == "success"
    assert [n for n, _ in docs].count("event") == 4
    p = points(the_file(docs))
    np.testing.assert_allclose(p["threshold_THL"], [3, 10, 17, 24])
    assert all(a > b for a, b in zip(p["hits"], p["hits"][1:])), p["hits"]


def test_fly_scan_stream_datum_covers_every_point(kelo_run_engine, kelo_detector):
    RE, det = kelo_run_engine, kelo_detector
    n = 20

    def fly():
        yield from bps.stage(det, wait=True)
        yield from bps.open_run()
        yield from bps.prepare(det, TriggerInfo(number_of_events=n, livetime=0.1), wait=True)
        yield from bps.declare_stream(det, name="primary", collect=True)
        yield from bps.kickoff(det, wait=True)
        status = yield from bps.complete(det, wait=False)
        while not status.done:
            yield from bps.collect(det)
            yield from bps.sleep(0.2)
        yield from bps.wait_for([lambda: status])
        yield from bps.collect(det)
        yield from bps.close_run()
        yield from bps.unstage(det, wait=True)

    t0 = time.monotonic()
    result, docs = run(RE, fly())
    assert result.exit_status == "success"
    assert time.monotonic() - t0 >= 2.0
    validate(docs)
    resources = {d["uid"]: d["data_key"] for n, d in docs if n == "stream_resource"}
    assert set(resources.values()) == {"kelo-hits", "kelo-hitmap"}
    for uid in resources:
        ranges = [(d["indices"]["start"], d["indices"]["stop"]) for n, d in docs
                  if n == "stream_datum" and d["stream_resource"] == uid]
        assert ranges[0][0] == 0 and ranges[-1][1] == n
        assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:])), ranges
    p = points(the_file(docs))
    assert len(p["hits"]) == n
    np.testing.assert_array_equal(p["shutter_time"], 0.1)
    np.testing.assert_array_equal(p["hits"], p["hitmap"].sum(axis=(1, 2)))


def test_edge_triggered_points_wait_for_their_triggers(kelo_opened, kelo_run_engine, kelo_detector):
    RE, det = kelo_run_engine, kelo_detector
    dev = det.device
    fired = threading.Event()

    def triggers():  # the software trigger stands in for the external edge
        for _ in range(3):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    dev.trigger.trigger()
                    break
                except Exception:
                    time.sleep(0.01)
        fired.set()

    def plan():
        yield from bps.stage(det, wait=True)
        yield from bps.open_run()
        yield from bps.prepare(det, TriggerInfo(number_of_events=3, livetime=0.02,
                                                trigger=DetectorTrigger.EXTERNAL_EDGE), wait=True)
        yield from bps.declare_stream(det, name="primary", collect=True)
        yield from bps.kickoff(det, wait=True)
        threading.Thread(target=triggers, daemon=True).start()
        yield from bps.complete(det, wait=True)
        yield from bps.collect(det)
        yield from bps.close_run()
        yield from bps.unstage(det, wait=True)

    result, docs = run(RE, plan())
    assert result.exit_status == "success" and fired.wait(10)
    assert len(points(the_file(docs))["hits"]) == 3


@pytest.mark.parametrize("how", ["abort", "ctrl-c"])
def test_interrupt_stops_within_half_a_second(kelo_run_engine, kelo_detector, tmp_path, how):
    RE, det = kelo_run_engine, kelo_detector
    RE(bps.mv(det.shutter_time, 30))
    ended = []

    async def watch():  # subscriptions live on the RunEngine's loop
        det.acquiring.subscribe_reading(
            lambda r: None if next(iter(r.values()))["value"] else ended.append(time.monotonic()))

    call_in_bluesky_event_loop(watch())
    asked = []

    def interrupt():
        deadline = time.monotonic() + 10
        while not det._run or not det._run.acquiring:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.3)
        asked.append(time.monotonic())
        if how == "abort":
            RE.abort("test")
        else:  # the second Ctrl-C pauses at once
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)

    ended.clear()
    t = threading.Thread(target=interrupt)
    t.start()
    docs = []
    token = RE.subscribe(lambda name, doc: docs.append((name, doc)))
    try:
        with pytest.raises(RunEngineInterrupted):  # a RunEngine interrupted from outside says so
            RE(bp.count([det], num=2))
        if how == "ctrl-c":
            assert RE.state == "paused"
            RE.abort("Ctrl-C")
    finally:
        RE.unsubscribe(token)
        t.join(15)
    last = asked[-1]
    assert ended and ended[-1] - last < 0.5, (ended, last)
    validate(docs)
    assert [d["exit_status"] for n, d in docs if n == "stop"] == ["abort"]
    (path,) = tmp_path.glob("*.nxs")  # no point was taken: no StreamResource names it
    p = points(path)
    assert p["complete"] and p["interrupted"] and len(p["hits"]) == 0
    assert len(p["events"]) > 0  # what was acquired is kept, outside any point


@pytest.mark.parametrize("signal_name, value, error", [
    ("THL", 1000.0, "outside"),
    ("THL", float("nan"), "finite"),
    ("bias", 1e6, "outside"),
    ("cooling_setpoint", 500.0, "outside"),
    ("shutter_time", -1.0, "positive"),
    ("mode", "0:raw-data", "cannot be used"),
    ("Ibias_Ikrum", 99999, "outside"),
    ("Ibias_Ikrum", 3.5, "whole numbers"),
])
def test_invalid_values_fail_the_move(kelo_run_engine, kelo_detector, signal_name, value, error):
    RE, det = kelo_run_engine, kelo_detector
    sig = {"THL": det.thresholds.THL, "Ibias_Ikrum": getattr(det.dacs, "Ibias_Ikrum", None)}.get(signal_name) \
        or getattr(det, signal_name)
    with pytest.raises(FailedStatus) as info:
        RE(bps.mv(sig, value))
    assert error in str(info.value.__cause__ or info.value.args)
    assert RE.state == "idle"
    result = RE(bp.count([det], num=1))  # the detector is still usable
    assert result.exit_status == "success"


def test_level_trigger_needs_a_level_mode(kelo_run_engine, kelo_detector):
    RE, det = kelo_run_engine, kelo_detector

    def plan():
        yield from bps.stage(det, wait=True)
        yield from bps.prepare(det, TriggerInfo(trigger=DetectorTrigger.EXTERNAL_LEVEL), wait=True)

    with pytest.raises(FailedStatus) as info:
        RE(plan())
    assert "external-rising" in str(info.value.__cause__)  # the modes the device has
    assert RE.state == "idle"


def test_device_that_disappears_fails_the_run_and_keeps_the_file(kelo_sim, kelo_run_engine, kelo_detector):
    RE, det = kelo_run_engine, kelo_detector
    RE(bps.mv(det.shutter_time, 0.05))
    docs = []

    def on_doc(name, doc):
        docs.append((name, doc))
        if name == "event":  # unplugged after the first point
            kelo_sim.set_fault("disappear", 1)

    RE.subscribe(on_doc)
    with pytest.raises(Exception, match="disappeared"):
        RE(bp.count([det], num=4))
    assert [d["exit_status"] for n, d in docs if n == "stop"] == ["fail"]
    p = points(the_file(docs))
    assert p["complete"] and len(p["hits"]) == 1
    np.testing.assert_array_equal(p["hits"], p["hitmap"].sum(axis=(1, 2)))


def test_points_that_fail_midway_leave_the_recording_as_it_was(kelo_opened, tmp_path):
    from kelosdk.bluesky._run import Point, write_points
    from kelosdk.recording import record

    path = tmp_path / "run.nxs"
    record(kelo_opened, str(path), DD, 0.02)
    before = path.read_bytes()
    with pytest.raises(TypeError):  # the second point is broken
        write_points(str(path), DD, [Point(0, 10, 0, 0.0, 0.01, {}), Point(10, None, 0, 0.0, 0.01, {})])
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["run.nxs"]


def test_frame_mode_sums_the_frames(kelo_run_engine, kelo_detector):
    RE, det = kelo_run_engine, kelo_detector
    RE(bps.mv(det.mode, "0:tpx-medipix", det.shutter_time, 0.05))
    result, docs = run(RE, bp.count([det], num=2))
    assert result.exit_status == "success"
    (desc,) = [d for n, d in docs if n == "descriptor"]
    assert desc["data_keys"]["kelo-frame"]["shape"] == [1, 512, 512]
    path = the_file(docs)
    p = points(path)
    with h5py.File(path) as f:
        images = f["/entry/instrument/detector/data"][()]
    first, last = p["first"] // 4, p["last"] // 4
    for i in range(2):
        np.testing.assert_array_equal(p["frame"][i], images[first[i]:last[i]].sum(axis=0))
    np.testing.assert_array_equal(p["counts"], p["frame"].sum(axis=(1, 2)))
    assert (p["counts"] > 0).all()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def tiled_server(tmp_path):
    """A tiled server on 127.0.0.1 with a new catalog that reads tmp_path."""
    if hasattr(sys, "gettotalrefcount"):
        # its stack (pyarrow with awkward's extension types) fails to import there:
        # LookupError "unknown error handler name 'surrogatescape'"
        pytest.skip("tiled's server does not start under CPython's debug build")
    port, key = _free_port(), "kelosdktestkey"
    # by module: a venv over the system's site may have its script elsewhere
    proc = subprocess.Popen([sys.executable, "-m", "tiled", "serve", "catalog", "--temp", "--api-key", key, "--host", "127.0.0.1",
                             "--port", str(port), "-r", str(tmp_path), "-w", str(tmp_path / "tiled-data"),
                             "-w", f"sqlite:///{tmp_path / 'tables.db'}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    url = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while True:
        try:
            urllib.request.urlopen(f"{url}/api/v1/", timeout=1)
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                pytest.fail(f"tiled did not start: {proc.communicate(timeout=10)[1].decode()[-2000:]}")
            time.sleep(0.2)
    yield url, key
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def test_tiled_ingests_the_run(tiled_server, kelo_run_engine, kelo_detector):
    from bluesky_tiled_plugins import TiledWriter
    from tiled.client import from_uri

    url, key = tiled_server
    RE, det = kelo_run_engine, kelo_detector
    client = from_uri(url, api_key=key)
    RE(bps.mv(det.shutter_time, 0.02))
    RE.subscribe(TiledWriter(client))
    result, docs = run(RE, bp.count([det], num=3))
    (start,) = [d for n, d in docs if n == "start"]
    p = points(the_file(docs))
    primary = from_uri(url, api_key=key)[start["uid"]]["primary"]
    hitmaps = np.asarray(primary["kelo-hitmap"].read())
    assert hitmaps.shape == (3, 1, 512, 512)  # [event, collection of the event, y, x]
    np.testing.assert_array_equal(hitmaps[:, 0], p["hitmap"])
    np.testing.assert_array_equal(np.asarray(primary["kelo-hits"].read()).ravel(), p["hits"])


DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "bluesky.md")


def doc_blocks():
    import re

    with open(DOCS) as f:
        return [m.group(1) for m in re.finditer(r"^```python\n(.*?)^```", f.read(), re.S | re.M)]


def test_the_page_runs(tmp_path):
    scripts = [b for b in doc_blocks() if "def test_" not in b]
    assert len(scripts) == 2
    for code in scripts:  # a process each: a hang or a crash fails this test, not the run
        r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300,
                           cwd=tmp_path)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "Traceback" not in r.stderr and "Exception ignored" not in r.stderr, r.stderr


def test_users_tests_with_the_detector_fixtures(pytester):
    (page_test,) = [b for b in doc_blocks() if "def test_" in b]
    pytester.makepyfile(test_page=page_test, test_more='''
import bluesky.plan_stubs as bps
import bluesky.plans as bp
import pytest
from bluesky.utils import FailedStatus


def test_refused_threshold(kelo_run_engine, kelo_detector):
    with pytest.raises(FailedStatus):
        kelo_run_engine(bps.mv(kelo_detector.thresholds.THL, -5))


def test_files_go_to_tmp_path(kelo_run_engine, kelo_detector, tmp_path):
    kelo_run_engine(bp.count([kelo_detector]))
    assert len(list(tmp_path.glob("*.nxs"))) == 1
''')
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", timeout=600)
    result.assert_outcomes(passed=3)
