"""The recorder: every mode family to NeXus, read back; accounting; errors; Ctrl-C."""

import errno
import importlib.util
import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")  # the sanitizer and 3.14 lanes may lack the recorder extra
pytest.importorskip("hdf5plugin")

from kelosdk import recording  # noqa: E402
from kelosdk.recording import nexus, recorder, storage  # noqa: E402
from kelosdk.recording import Recorder, RecordingError, record  # noqa: E402

DD = "0:tpx3-dd-toa-tot"
SEQ_ITOT = "0:tpx3-seq-itot-event"


def files_in(folder):
    return sorted(os.listdir(folder))


# --- what the data means ----------------------------------------------------


def test_address_and_chip_layout():
    x, y = np.array([0, 511, 3, 300]), np.array([0, 0, 7, 400])
    a = recording.xy_to_address(x, y)
    assert a.tolist() == [0, 511, 7 * 512 + 3, 400 * 512 + 300]
    assert [v.tolist() for v in recording.address_to_xy(a)] == [x.tolist(), y.tolist()]
    assert recording.address_to_xy(513) == (1, 1)
    assert recording.chip_of(x, y).tolist() == [0, 1, 0, 3]
    # chip c's frame holds the pixels of chip c, element (y % 256) * 256 + x % 256
    frames = np.zeros((4, 256 * 256), np.uint16)
    for c in range(4):
        frames[c] = c * 1000 + np.arange(256 * 256) % 1000
    img = recording.frames_to_image(frames.ravel())
    assert img.shape == (1, 512, 512)
    for xi, yi in [(0, 0), (300, 5), (7, 260), (511, 511)]:
        c = recording.chip_of(xi, yi)
        assert img[0, yi, xi] == frames[c, ((yi % 256) * 256 + xi % 256)]
    assert np.array_equal(recording.image_to_frames(img).reshape(4, -1), frames)


def test_toa_conversions_are_exact():
    start = 2**40 + 3
    toa = np.array([start, start + 1, start + 640_000_000], np.uint64)
    assert recording.toa_to_ns(toa, start).tolist() == [0.0, 1.5625, 1e9]
    assert recording.toa_to_seconds(start + 64, start) == pytest.approx(1e-7, rel=0, abs=1e-18)
    assert recording.toa_to_seconds(toa, start)[2] == 1.0


# --- the data path, fed by hand ------------------------------------------------------


@pytest.fixture
def rec_open(opened, tmp_path):
    made = []

    def make(mode, **kw):
        r = Recorder(opened, tmp_path / "hand.nxs", mode, **kw).open()
        made.append(r)
        return r
    yield make
    for r in made:
        r._discard()


def dd_packets(n, start, seed=1):
    rng = np.random.default_rng(seed)
    p = np.zeros(n, recording.TOA_TOT)
    p["address"] = rng.integers(0, 512 * 512, n)
    p["tot"] = rng.integers(0, 1024, n)
    p["toa"] = start + rng.integers(0, 10**9, n).astype(np.uint64)
    return p


# blosc and none store chunks compressed outside HDF5, the others through its filters
@pytest.mark.parametrize("compression", ["blosc", "bitshuffle", None])
@pytest.mark.parametrize("vector", [False, True], ids=["packets", "vectors"])
def test_event_conversion(rec_open, vector, compression):
    mode = "0:tpx3-dd-toa-tot-vec" if vector else DD
    rec = rec_open(mode, chunk=1000, compression=compression)  # chunks smaller than a delivery
    start = 5 * 2**50
    deliveries = [dd_packets(1500, start, 1), dd_packets(0, start), dd_packets(700, start, 2)]
    tdcs = [np.array([start + 64, start + 128], np.uint64), np.empty(0), np.array([start], np.uint64)]
    for p in deliveries:
        meta = {"shutterStart": start, "tdcs": tdcs}
        if vector:
            rec._receive(p["address"].copy(), p["toa"].copy(), p["tot"].astype(np.uint16), meta)
        else:
            rec._receive(p if len(p) else np.empty(0), meta)
    r = rec.close()
    assert (r.deliveries_received, r.deliveries_written, r.items_written, r.deliveries_dropped) == (3, 3, 2200, 0)
    allp = np.concatenate(deliveries)
    with h5py.File(r.path) as f:
        ev = f["entry/instrument/detector/events"]
        assert np.array_equal(ev["event_id"][()], allp["address"])
        assert np.array_equal(ev["event_time_offset"][()], (allp["toa"] - start).astype(np.float64) * 1.5625)
        assert np.array_equal(ev["tot"][()], allp["tot"] * 25)
        assert ev["event_index"][()].tolist() == [0, 1500, 1500]
        assert ev["shutter_start"][()].tolist() == [start] * 3
        assert {ev[k].attrs["units"] for k in ("event_time_offset", "event_time_zero", "tot")} == {"ns"}
        tdc = f["entry/instrument/tdc"]
        assert tdc["tdc0"][()].tolist() == [100.0, 200.0] * 3
        assert len(tdc["tdc1"]) == 0 and tdc["tdc2_index"][()].tolist() == [0, 1, 2]


def test_frames_binned_and_itot_conversion(rec_open, tmp_path):
    rec = rec_open("0:tpx-medipix")
    frames = np.arange(8 * 65536, dtype=np.uint64).astype(np.uint16)
    rec._receive(frames)
    r = rec.close()
    with h5py.File(r.path) as f:
        data = f["entry/instrument/detector/data"]
        assert data.shape == (2, 512, 512) and data.attrs["units"] == "counts"
        assert np.array_equal(data[()], recording.frames_to_image(frames))
    assert (r.items_written, r.item) == (8, "chip frames")

    rec = Recorder(rec.device, tmp_path / "b.nxs", "0:tpx3-binned-packets").open()
    packets = np.zeros(3, recording.BINNED)
    packets["address"], packets["count"], packets["itot"] = [1, 2, 3], [1, 1, 2], [10, 20, 30]
    descr = np.zeros(2, recording.BIN_DESCRIPTOR)
    descr["offset"], descr["packet_count"] = [0, 1], [1, 2]
    for _ in range(2):
        rec._receive(packets, descr, np.array([1, 3], np.uint64), np.array([10, 50], np.uint64))
    r = rec.close()
    with h5py.File(r.path) as f:
        assert f["entry/scan/counts"][()].tolist() == [[1, 3], [1, 3]]
        assert f["entry/scan/itot"][()].tolist() == [[250, 1250]] * 2
        assert f["entry/binned_packets/bin_offset"][()].tolist() == [0, 1, 3, 4]
        assert f["entry/binned_packets/itot"][()].tolist() == [250, 500, 750] * 2


@pytest.mark.parametrize("mode, args", [
    (DD, (np.zeros(3, recording.TOA_TOT),)),                      # metadata missing
    (DD, (np.zeros(3, np.uint64), {"shutterStart": 0, "tdcs": []})),  # not records
    ("0:tpx-medipix", (np.zeros(100, np.uint16),)),                # not whole frames (writer)
])
def test_a_delivery_of_the_wrong_shape_fails_the_recording(rec_open, tmp_path, mode, args):
    rec = rec_open(mode)
    rec._receive(*args)
    with pytest.raises(RecordingError):
        rec.close()
    assert files_in(tmp_path) == []


# --- real acquisitions in every mode family -------------------------------------------------

FAMILIES = [
    (DD, False), ("0:tpx3-sorted-dd-toa-tot", False), ("0:tpx3-dd-toa-tot-vec", False),
    ("0:tpx3-seq-toa-tot", False), ("0:tpx3-seq-toa-tot-vec", False),
    (SEQ_ITOT, False), ("0:tpx3-seq-itot-event-vec", False), ("0:tpx-medipix", False),
    ("0:tpx3-binned-packets", False), ("0:tpx3-binned-count-sums", False), ("0:tpx3-binned-itot-sums", False),
    ("0:raw-data", False), (DD, True),
]


def scipp_count(path, mode, raw):
    """Items of the recording as scippnexus reads them, with warnings as errors."""
    snx = pytest.importorskip("scippnexus")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with snx.File(path) as f:
            e = f["entry"][()]
    det = e["instrument"]["detector"]
    fam = recording.RAW.family if raw else recording.MODES[mode].family
    if fam in ("events", "frames"):
        # the pixels: named axes, positions from the offsets, and the default plot
        signal = det["events"] if fam == "events" else det["data"]
        assert signal.dims[-2:] == ("y", "x") and signal.sizes["x"] == 512
        x = signal.coords["x_pixel_offset"]
        assert x.dims == ("x",) and x.unit == "um" and float((x[1] - x[0]).value) == 55.0
        assert det["x_pixel_size"].value == 55.0 and det["y_pixel_size"].unit == "um"
        assert e["data"].dims == ("y", "x")
    if fam == "events":
        events = det["events"]
        assert events.bins.coords["event_time_offset"].bins.unit == "ns"
        assert int(e["data"].sum().value) == int(events.bins.size().sum().value)
        return int(events.bins.size().sum().value)
    if fam == "frames":
        assert det["data"].unit == "counts" and det["data"].dims == ("frame", "y", "x")
        return det["data"].sizes["frame"] * 4
    if fam == "itot":
        assert e["itot"].unit == "ns"
        return e["itot"].sizes["hit"]
    if fam == "binned":
        return e["scan"].sizes["line"] * e["scan"].sizes["bin"]
    return e["raw"]["data"].sizes["dim_0"]


def h5_count(f, mode, raw):
    fam = recording.RAW.family if raw else recording.MODES[mode].family
    if fam == "events":
        ev = f["entry/instrument/detector/events"]
        n = len(ev["event_id"])
        assert len(ev["event_time_offset"]) == len(ev["tot"]) == n
        assert ev["event_time_offset"].attrs["units"] == "ns"
        if n:
            assert ev["event_id"][()].max() < 512 * 512
            assert ev["tot"][()].max() <= 1023 * 25
        return n
    if fam == "frames":
        return len(f["entry/instrument/detector/data"]) * 4
    if fam == "itot":
        return len(f["entry/itot/itot"])
    if fam == "binned":
        s = f["entry/scan"]
        return s[s.attrs["signal"]].size
    return len(f["entry/raw/data"])


@pytest.mark.parametrize("mode, raw", FAMILIES, ids=[m[2:] + ("-raw" if r else "") for m, r in FAMILIES])
def test_recording_every_mode_reads_back(opened, sim, tmp_path, mode, raw):
    path = tmp_path / "run.nxs"
    mask = opened.config.getMask()
    mask[10, 20] = 1
    opened.config.setMask(mask)
    opened.chip.setDacValue("Ibias_Ikrum", 17)
    r = record(opened, path, mode=mode, seconds=0.1, raw=raw)
    assert files_in(tmp_path) == ["run.nxs"]
    assert r.complete and not r.interrupted and r.mode == mode
    assert r.deliveries_received > 0 and r.items_received > 0
    assert (r.deliveries_written, r.items_written) == (r.deliveries_received, r.items_received)
    assert r.deliveries_dropped == r.items_dropped == 0
    with h5py.File(path) as f:
        assert h5_count(f, mode, raw) == r.items_written
        acc = f["entry/accounting"]
        assert acc["items_written"][()] == r.items_written and acc["complete"][()]
        det = f["entry/instrument/detector"]
        assert det["acquisition_mode"][()].decode() == mode
        assert det["pixel_mask"][20, 10] == recording.MASKED_BIT and det["pixel_mask"][()].sum() == recording.MASKED_BIT
        assert f["entry/instrument/settings/dacs/Ibias_Ikrum"][()] == 17
        assert det["threshold_energy"].attrs["units"] == "keV"
        assert det["count_time"][()] == pytest.approx(0.1) and det["count_time"].attrs["units"] == "s"
        conf = json.loads(det["configuration"][()])
        assert conf["mode"] == mode and conf["dacs"]["Ibias_Ikrum"] == 17 and [10, 20] in conf["mask"]
    assert scipp_count(path, mode, raw) == r.items_written


def test_event_times_lie_in_the_shutter(opened, tmp_path):
    r = record(opened, tmp_path / "run.nxs", mode=DD, seconds=0.2)
    with h5py.File(r.path) as f:
        eto = f["entry/instrument/detector/events/event_time_offset"][()]
    assert r.items_written == len(eto) > 0
    assert eto.min() >= 0 and eto.max() < 0.2e9 * 1.01


def test_own_loop_of_acquisitions(opened, tmp_path):
    with Recorder(opened, tmp_path / "scan.nxs", DD) as rec:
        rec.acquire(0.05)
        first = rec.stats().items_received
        rec.acquire(0.05)
    r = rec.result
    assert 0 < first < r.items_written == r.items_received
    with h5py.File(r.path) as f:
        etz = f["entry/instrument/detector/events/event_time_zero"][()]
        assert f["entry/accounting/acquisitions"][()] == 2
    assert len(set(etz.tolist())) == 2 and np.all(np.diff(etz) >= 0)


# --- accounting, errors, bad input ---------------------------------------------------------------


@pytest.fixture
def hold_writer(monkeypatch):
    """hold_writer(seconds): the recorder's writer takes nothing for that
    long from the first delivery on."""
    gate = threading.Event()
    write = nexus._EventSink.write
    timers = []
    held = []

    def slow(self, d):
        if held and not timers:
            timers.append(threading.Timer(held[0], gate.set))
            timers[-1].start()
        gate.wait(30)
        return write(self, d)
    monkeypatch.setattr(nexus._EventSink, "write", slow)

    def hold(seconds):
        held.append(seconds)
    yield hold
    gate.set()
    for t in timers:
        t.cancel()


@pytest.mark.parametrize("wait", [0, 20])
def test_a_full_queue_waits_a_bounded_time_then_drops_and_counts(opened, sim, tmp_path, hold_writer, wait):
    """The writer is held up for 0.3 s: deliveries beyond the queue's bytes
    wait up to `wait` s for room; without waiting they are dropped, and counted."""
    sim.set_rate(0)  # deliveries as fast as the callable takes them: the queue fills at once
    hold_writer(0.3)
    r = record(opened, tmp_path / "run.nxs", mode=DD, seconds=0.2, queue_bytes=200_000, wait=wait)
    assert r.deliveries_written > 0
    assert r.deliveries_received == r.deliveries_written + r.deliveries_dropped
    assert r.items_received == r.items_written + r.items_dropped
    if wait:
        assert r.deliveries_dropped == 0
    else:
        assert r.deliveries_dropped > 0 and r.items_dropped > 0
    with h5py.File(r.path) as f:
        acc = f["entry/accounting"]
        assert acc["items_dropped"][()] == r.items_dropped
        assert len(f["entry/instrument/detector/events/event_id"]) == r.items_written


def test_data_the_device_lost_is_in_the_recording(opened, sim, tmp_path, hold_writer):
    """A held-up writer holds the library's thread (a long `wait`): the paced
    device falls behind, and what it says about its loss lands in the result
    and the file, while the recorder itself dropped nothing."""
    sim.set_rate(4e6)  # the device keeps its pace on a busy machine
    sim.set_delivery_size(1 << 16)
    hold_writer(0.5)
    r = record(opened, tmp_path / "run.nxs", mode=DD, seconds=1.0, queue_bytes=1 << 20, wait=20)
    assert r.items_dropped == 0 and r.items_received == r.items_written
    assert any("were lost" in m and m.startswith("WARNING") for m in r.device_messages)
    with h5py.File(r.path) as f:
        assert [m.decode() for m in f["entry/accounting/device_messages"][()]] == r.device_messages
    assert not [h for h in logging.getLogger("kelosdk").handlers if isinstance(h, recorder._DeviceMessages)]


@pytest.mark.parametrize("where", ["callable", "writer", "compressor"])
def test_a_failure_aborts_the_run_and_is_raised(opened, sim, tmp_path, monkeypatch, where):
    if where == "compressor":
        def broken(kind, real=storage._compression):
            filters, _ = real(kind)

            def encode(a):
                raise MemoryError("no room to compress")
            return filters, encode
        monkeypatch.setattr(storage, "_compression", broken)
        cause = MemoryError
    elif where == "writer":
        def fail(self, d):
            raise OSError(errno.ENOSPC, "No space left on device")
        monkeypatch.setattr(nexus._EventSink, "write", fail)
        cause = OSError
    else:
        def fail(self, args, lengths):
            raise ZeroDivisionError("in the callable")
        monkeypatch.setattr(recording.Recorder, "_items", fail)
        cause = ZeroDivisionError
    with pytest.raises(RecordingError) as e:
        record(opened, tmp_path / "run.nxs", mode=DD, seconds=20)  # aborted long before
    assert isinstance(e.value.__cause__, cause)
    assert files_in(tmp_path) == []
    monkeypatch.undo()
    r = record(opened, tmp_path / "again.nxs", mode=DD, seconds=0.05)  # the device is usable
    assert r.items_written > 0


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"mode": "0:no-such-mode"}, ValueError, "unknown mode"),
    ({"mode": None}, ValueError, "no mode given"),
    ({"mode": DD, "channel": "ch9"}, ValueError, "unknown channel 'ch9'"),
    ({"mode": DD, "binning": (4, 4, 100)}, ValueError, "binning"),
    ({"mode": DD, "compression": "zip"}, ValueError, "unknown compression"),
    ({"mode": DD, "path": "exists.nxs"}, FileExistsError, "exists"),
    ({"mode": DD, "path": "no/such/folder/run.nxs"}, OSError, "cannot write"),
    ({"mode": DD, "path": "exists.nxs/run.nxs"}, OSError, "cannot write"),
])
def test_bad_input_is_refused_before_anything_is_written(opened, tmp_path, kwargs, exc, text):
    (tmp_path / "exists.nxs").write_bytes(b"keep")
    path = tmp_path / kwargs.pop("path", "run.nxs")
    with pytest.raises(exc, match=text):
        record(opened, path, seconds=0.05, **kwargs)
    assert files_in(tmp_path) == ["exists.nxs"] and (tmp_path / "exists.nxs").read_bytes() == b"keep"


def test_overwrite_replaces(opened, tmp_path):
    path = tmp_path / "run.nxs"
    path.write_bytes(b"old")
    r = record(opened, path, mode=DD, seconds=0.05, overwrite=True)
    assert h5py.is_hdf5(path) and r.items_written > 0 and files_in(tmp_path) == ["run.nxs"]


# --- Ctrl-C ---------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import json, sys
    from kelosdk.kelo import Device
    from kelosdk.recording import Recorder
    with Device() as dev:
        dev.open(dev.enumerate()[0].connectionString)
        rec = Recorder(dev, sys.argv[1], "0:tpx3-dd-toa-tot")
        said = []
        def progress(s):
            if s.items_received and not said:
                said.append(print("recording", flush=True))
        try:
            with rec:
                rec.acquire(30, progress=progress)
        except KeyboardInterrupt:
            r = rec.result
            print(json.dumps([r.items_written, r.items_received, r.items_dropped, r.interrupted]), flush=True)
            sys.exit(42)
""")


@pytest.mark.parametrize("how", ["api", "command"])
def test_ctrl_c_leaves_a_complete_file(tmp_path, how, interruptible):
    path = tmp_path / "run.nxs"
    if how == "api":
        argv = [sys.executable, "-P", "-c", CHILD, str(path)]
    else:
        argv = [sys.executable, "-P", "-m", "kelosdk", "record", "-m", "0:tpx3-dd-toa-tot", "-s", "30", "-o", str(path), "-q"]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, **interruptible)
    try:
        if how == "api":
            assert p.stdout.readline().strip() == "recording"
        else:
            # the command prints nothing before the end: wait until data reaches the temporary file
            for _ in range(1200):
                partial = [n for n in os.listdir(tmp_path) if n.endswith(".partial")]
                if partial and (tmp_path / partial[0]).stat().st_size > 1_500_000:
                    break
                threading.Event().wait(0.05)
            else:
                pytest.fail("no data reached the file in 60 s")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
        p.wait(timeout=10)
    assert p.returncode == (42 if how == "api" else 130), err
    assert "Traceback" not in err
    assert files_in(tmp_path) == ["run.nxs"]
    with h5py.File(path) as f:
        acc = f["entry/accounting"]
        assert acc["interrupted"][()] and acc["complete"][()]
        n = len(f["entry/instrument/detector/events/event_id"])
        # the command says nothing while it records, so it may be stopped before data came
        assert n == acc["items_written"][()] and (n > 0 or how == "command")
        assert acc["items_received"][()] == n + acc["items_dropped"][()]
    if how == "api":
        written, received, dropped, interrupted = json.loads(out.splitlines()[-1])
        assert (written, interrupted) == (n, True) and received == written + dropped


def test_the_recording_page_runs(tmp_path):
    from pathlib import Path
    import re
    page = (Path(__file__).resolve().parent.parent / "docs" / "recording.md").read_text()
    blocks = [m.group(1) for m in re.finditer(r"^```python\n(.*?)^```", page, re.S | re.M)]
    # the scippnexus recipe needs scippnexus (not in every distribution): its own test covers it
    if importlib.util.find_spec("scippnexus") is None:
        blocks = [b for b in blocks if "scippnexus" not in b]
    code = "\n".join(blocks)
    assert code.count("record(") >= 2
    p = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "hits in" in p.stdout and "Traceback" not in p.stderr


# --- what the file says ------------------------------------------------------------------------


def test_a_scan_stores_every_acquisitions_settings(opened, tmp_path):
    """The documented scan: THL 5, 10, 20 keV into one file."""
    path = tmp_path / "scan.nxs"
    with Recorder(opened, path, DD, monitor_interval=0.05) as rec:
        for thl in (5.0, 10.0, 20.0):
            opened.chip.setThreshold("THL", thl)
            rec.acquire(0.15)
    r = rec.result
    with h5py.File(path) as f:
        a = f["entry/acquisitions"]
        assert a["acquisition"][()].tolist() == [1, 2, 3]
        assert a["threshold_THL"][()].tolist() == [5.0, 10.0, 20.0] and a["threshold_THL"].attrs["units"] == "keV"
        assert [json.loads(t)["thresholds"]["THL"] for t in a["settings"][()]] == [5.0, 10.0, 20.0]
        assert a["count_time"][()].tolist() == pytest.approx([0.15] * 3) and not a["interrupted"][()].any()
        assert f["entry/instrument/detector/count_time"][()] == pytest.approx(0.45)
        # each acquisition's deliveries: their event_time_zero is its time_zero
        ev = f["entry/instrument/detector/events"]
        etz, first, n = ev["event_time_zero"][()], a["first_delivery"][()], a["deliveries"][()]
        assert n.sum() == len(etz) == r.deliveries_written and a["items"][()].sum() == r.items_written
        for k in range(3):
            assert set(etz[int(first[k]):int(first[k] + n[k])].tolist()) == {a["time_zero"][k]}
        # monitors as time series, read during the run
        log = f["entry/instrument/monitors/bias.current_uA"]
        assert log.attrs["NX_class"] == "NXlog" and log["value"].attrs["units"] == "uA"
        t = log["time"][()]
        assert len(t) >= 7 and np.all(np.diff(t) >= 0) and t[-1] <= r.seconds
    from kelosdk.recording.reader import open_recording
    with open_recording(path) as back:
        assert [s["thresholds"]["THL"] for s in back.acquisition_settings] == [5.0, 10.0, 20.0]


def test_a_long_sequential_run_has_unwrapped_times(opened, sim, tmp_path):
    """The 32-bit ToAs of the sequential vector mode wrap every 6.7 s; an 8 s
    run holds at least one wrap and must span 8 s, onward only."""
    sim.set_rate(2e4)
    r = record(opened, tmp_path / "long.nxs", mode="0:tpx3-seq-toa-tot-vec", seconds=8)
    assert r.complete and r.items_written > 0
    with h5py.File(r.path) as f:
        ev = f["entry/instrument/detector/events"]
        eto, index = ev["event_time_offset"][()], ev["event_index"][()]
        assert len(set(ev["toa_origin"][()].tolist())) == 1
    assert eto.min() >= 0 and 7.5e9 < eto.max() < 8.1e9
    firsts = [eto[a:b].min() for a, b in zip(index, list(index[1:]) + [len(eto)]) if b > a]
    assert np.all(np.diff(firsts) > -1e6)  # deliveries in time order, no jump back by a wrap


def test_metadata_reads_without_a_compression_plugin(opened, tmp_path):
    path = tmp_path / "run.nxs"
    record(opened, path, mode=DD, seconds=0.1)
    code = textwrap.dedent("""
        import json, sys, h5py
        assert "hdf5plugin" not in sys.modules
        out = {}
        with h5py.File(sys.argv[1]) as f:
            e = f["entry"]
            det = e["instrument/detector"]
            for name in ("pixel_mask", "detector_number", "x_pixel_offset"):
                out[name] = int(det[name][()].size)
            out["tdc"] = len(e["instrument/tdc/tdc0"][()]) + len(e["instrument/tdc/tdc0_index"][()])
            out["index"] = len(det["events/event_index"][()]) + len(det["events/event_time_zero"][()])
            out["settings"] = len(json.loads(det["configuration"][()]))
            out["acquisitions"] = len(e["acquisitions/settings"][()])
            out["accounting"] = int(e["accounting/items_written"][()])
            out["logs"] = len(e["instrument/monitors/bias.current_uA/value"][()])
            out["plot"] = int(e[e.attrs["default"]][e[e.attrs["default"]].attrs["signal"]][()].sum())
            try:
                det["events/event_id"][:10]
                out["bulk"] = "read"
            except OSError:
                out["bulk"] = "needs the plugin"
        print(json.dumps(out))
    """)
    env = {**os.environ, "HDF5_PLUGIN_PATH": str(tmp_path)}  # no plugins there
    p = subprocess.run([sys.executable, "-P", "-c", code, str(path)], capture_output=True, text=True, timeout=60, env=env)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    assert out["pixel_mask"] == out["detector_number"] == 512 * 512 and out["accounting"] == out["plot"] > 0
    assert out["settings"] > 5 and out["acquisitions"] == 1 and out["logs"] >= 2 and out["index"] > 0
    assert out["bulk"] == "needs the plugin"
    from kelosdk.recording.reader import summary
    said = dict(summary(path))
    assert "import hdf5plugin" in said["compression"] and said["complete"] == "yes"


@pytest.mark.parametrize("mode, label", [
    ("0:tpx3-seq-toa-tot", "ToA since the acquisition's first hit (s)"),
    (DD, "ToA since the shutter opened (s)"),
    ("0:tpx-medipix", "sum of"),
])
def test_view_says_what_it_shows(opened, tmp_path, mode, label):
    from kelosdk import plotting
    r = record(opened, tmp_path / "run.nxs", mode=mode, seconds=0.1)
    s = plotting.summarize(r.path)
    if mode == "0:tpx-medipix":
        with h5py.File(r.path) as f:
            images = len(f["entry/instrument/detector/data"])
        assert s["hitmap_label"] == f"counts, sum of {images} detector frames" and r.items_written == 4 * images
        assert r.item == "chip frames"
    else:
        assert s["histograms"]["ToA"][2] == label


def test_extra_writers_and_taps(opened, tmp_path):
    """What features built on the recorder use: a writer of a group of its
    own, fed on the writer thread, and a tap on the library's thread."""
    class Sizes:
        def open(self, ctx):
            g = ctx.entry.create_group("sizes")
            g.attrs["NX_class"] = "NXcollection"
            self.col = nexus.Column(g, "hits", np.int64, 1024, ctx.plain)

        def write(self, ctx, arrays, delivery):
            self.col.append([len(arrays[0])])

        def close(self, ctx):
            self.col.close()

    tapped = []
    rec = Recorder(opened, tmp_path / "run.nxs", DD)
    rec.add_writer(Sizes())
    rec.add_tap(lambda packets, meta: tapped.append(len(packets)))
    with rec:
        rec.acquire(0.1)
    r = rec.result
    with h5py.File(r.path) as f:
        sizes = f["entry/sizes/hits"][()]
    assert sizes.sum() == sum(tapped) == r.items_written > 0 and len(sizes) == r.deliveries_written


def test_info_view_and_config_load_read_a_recording_through_one_reader(opened, sim, tmp_path, monkeypatch):
    pytest.importorskip("click")
    from click.testing import CliRunner
    from kelosdk.cli import main
    path = tmp_path / "run.nxs"
    opened.chip.setThreshold("THL", 7.5)
    record(opened, path, mode="0:tpx-medipix", seconds=0.1)
    opened.close()
    monkeypatch.chdir(tmp_path)
    r = CliRunner().invoke(main, ["info", "run.nxs", "--json"])
    assert r.exit_code == 0, r.output
    said = json.loads(r.output)
    assert said["mode"] == "0:tpx-medipix" and said["complete"] == "yes" and said["acquisition 1"] == "THL=7.5 keV"
    assert "chip frames" in said["written"] and "import hdf5plugin" in said["compression"]
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f["x"] = 1
    for args in (["info", "other.h5"], ["view", "other.h5", "-o", "x.png"], ["config", "load", "other.h5"]):
        r = CliRunner().invoke(main, args)
        lines = r.output.strip().splitlines()
        assert r.exit_code == 1 and len(lines) == 1 and "is not a kelosdk recording" in lines[0], r.output
