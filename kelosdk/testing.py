"""pytest fixtures for testing your own programs on the simulated device.

pytest loads this module by itself once kelosdk is installed (entry point
"kelosdk" in the group "pytest11"); nothing changes for tests that use none
of its fixtures, and ``-p no:kelosdk`` leaves it out. The fixtures:

``kelo_sim``
    The control of the simulated device library (``kelosdk.standin.Sim``),
    reset to the default model before and after the test, its devices
    powered off at the start and their kept settings in a folder of the
    test's own (``$KELOSIM_STATE_DIR`` for the processes it starts): scripted answers
    and faults (``fail``, ``script``, ``block``), pacing and delivery size
    (``set_rate``, ``set_delivery_size``, ``set_replay``, ``set_seed``),
    the model's sources and noisy pixels (``set_sources``, ``set_noise``),
    data-path faults (``set_fault``), delivered and lost hits (``counts``),
    attached devices, log lines, monitors: every control that
    ``kelosdk.standin`` has.
``kelo_device``
    A ``kelosdk.kelo.Device`` on the simulated library, not opened; after
    the test the library is reset (scripts and blocked calls dropped), then
    the device closed and finalized.
``kelo_opened``
    ``kelo_device`` with the simulated device open.
``kelo_acquire``
    ``kelo_acquire(mode, seconds=0.1, *, channel=None, binning=None,
    timeout=30.0)`` runs one acquisition of ``seconds`` on ``kelo_opened``
    and returns a list with the arguments of every call of the data
    callable, NumPy arrays copied (the library's own buffers are valid only
    during the call).
``kelo_run_engine``
    A bluesky ``RunEngine`` (``call_returns_result=True``); a run it left
    open is aborted after the test. Needs the ``bluesky`` extra.
``kelo_detector``
    A ``kelosdk.bluesky.KeloDetector`` named "kelo" on the simulated device,
    connected on ``kelo_run_engine``'s loop, writing one NeXus file a run into
    the test's ``tmp_path``; its file and device are closed after the test.

Example::

    def test_my_pipeline_sees_hits(kelo_sim, kelo_acquire):
        kelo_sim.set_seed(7)
        deliveries = kelo_acquire("0:tpx3-dd-toa-tot", 0.05)
        assert sum(len(packets) for packets, metadata in deliveries) > 0
"""

import gc

import pytest

__all__ = ["kelo_acquire", "kelo_detector", "kelo_device", "kelo_opened", "kelo_run_engine", "kelo_sim"]


def _kept(value):
    """`value` with every NumPy array in it copied."""
    if hasattr(value, "__array_interface__") and hasattr(value, "copy"):
        return value.copy()
    if isinstance(value, dict):
        return {k: _kept(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_kept(v) for v in value)
    return value


@pytest.fixture
def kelo_sim(tmp_path_factory, monkeypatch):
    """The simulated device library's control, reset before and after the
    test; the devices start powered off (no settings kept from elsewhere)
    and keep their settings in a folder of the test's own, which the
    processes the test starts find through $KELOSIM_STATE_DIR."""
    from kelosdk.standin import sim

    try:
        s = sim()
    except (OSError, AttributeError) as e:
        pytest.fail(f"kelosdk does not run on its simulated device library here: {e}", pytrace=False)
    state = str(tmp_path_factory.mktemp("kelosim-state"))
    monkeypatch.setenv("KELOSIM_STATE_DIR", state)
    s.set_state_dir(state)
    s.reset()
    s.record(False)
    yield s
    s.record(False)
    s.reset()
    s.set_state_dir(None)


@pytest.fixture
def kelo_device(kelo_sim):
    """A Device on the simulated library, not opened."""
    from kelosdk.kelo import Device

    dev = Device()
    yield dev
    kelo_sim.reset()  # scripts and blocks the test left must not stop the closing
    if dev.isOpened():
        dev.close()
    dev.finalize()
    del dev
    gc.collect()


@pytest.fixture
def kelo_opened(kelo_device):
    """A Device with the simulated device open."""
    kelo_device.open(kelo_device.enumerate()[0].connectionString)
    return kelo_device


@pytest.fixture
def kelo_acquire(kelo_opened):
    """Runs one acquisition on the opened simulated device; returns the calls
    of the data callable, arrays copied."""

    def acquire(mode, seconds=0.1, *, channel=None, binning=None, timeout=30.0):
        if not seconds > 0:
            raise ValueError(f"seconds must be positive, not {seconds!r}")
        dev = kelo_opened
        channel = dev.acq.getChannelIds()[0] if channel is None else channel
        if binning is None:
            dev.chip.selectMode(mode)
        else:
            dev.chip.selectMode(mode, binning)
        calls = []
        dev.trigger.setShutterDuration(seconds)
        dev.acq.setDataCallback(channel, lambda *args: calls.append(_kept(args)))
        dev.acq.begin(channel)
        dev.acq.end(channel, timeout=timeout)
        return calls

    return acquire


@pytest.fixture
def kelo_run_engine():
    """A RunEngine; a run still open after the test is aborted."""
    from bluesky import RunEngine

    RE = RunEngine(call_returns_result=True)
    yield RE
    if RE.state != "idle":
        RE.abort("the test ended")


@pytest.fixture
def kelo_detector(kelo_sim, kelo_run_engine, tmp_path):
    """A KeloDetector on the simulated device, connected, files in tmp_path."""
    from ophyd_async.core import StaticPathProvider, UUIDFilenameProvider
    from ophyd_async.plan_stubs import ensure_connected

    from kelosdk.bluesky import KeloDetector

    det = KeloDetector(StaticPathProvider(UUIDFilenameProvider(), tmp_path), name="kelo")
    try:
        kelo_run_engine(ensure_connected(det))
        yield det
    finally:
        kelo_sim.reset()  # faults the test left must not stop the closing
        det.close()
        gc.collect()
