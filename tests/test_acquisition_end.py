"""end(): interruptible by signal handlers, bounded by a timeout, joined by a later end."""

import gc
import json
import math
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kelosdk.acquisition as acquisition
import kelosdk.kelo as kelo
from kelosdk import errors

DD = "0:tpx3-dd-toa-tot"


@pytest.fixture
def acquiring(opened, sim):
    """Begins acquisitions in DD that run until aborted; a watchdog aborts
    them anyway after 30 s, so that a broken end() cannot hang the suite."""
    opened.trigger.setShutterDuration(0)
    opened.chip.selectMode(DD)
    got = []
    opened.acq.setDataCallback("ch0", lambda data, meta: got.append(len(data)))

    def begin(shutter=0.0):
        opened.trigger.setShutterDuration(shutter)
        opened.acq.begin("ch0")
        sim.clear_calls()
        return got

    watchdog = threading.Timer(30, lambda: opened.acq.abort("ch0"))
    watchdog.start()
    yield begin
    watchdog.cancel()


def wait_for_more(sim, timeout=10.0):
    """True once the library has made another delivery."""
    n = sim.deliveries()
    for _ in range(int(timeout / 0.005)):
        if sim.deliveries() > n:
            return True
        time.sleep(0.005)
    return False


def in_thread(fn):
    """fn's result or exception, run on another thread (which handles no signals)."""
    out = {}

    def run():
        try:
            out["result"] = fn()
        except BaseException as e:  # noqa: B036 - reported to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(60)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out["result"]


# ------------------------------------------------------------------ signals

SIGNAL_CHILD = textwrap.dedent(
    """
    import gc, json, os, signal, sys, threading, time
    import kelosdk.kelo as kelo
    from kelosdk.standin import sim

    case = json.loads(sys.argv[1])
    s = sim()
    s.record(True)
    live = s.live_contexts()
    tasks = len(os.listdir("/proc/self/task"))
    handled = []
    END_LINE = None

    def handler(signum, frame):
        handled.append(signum)
        if case["raises"]:
            raise RuntimeError("from the handler")

    sig = getattr(signal, case["signal"])
    if case["handler"]:
        signal.signal(sig, handler)

    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.chip.selectMode("0:tpx3-dd-toa-tot")
    dev.trigger.setShutterDuration(0)
    dev.trigger.selectMode(case["trigger"])  # never ends, or never starts
    dev.acq.setDataCallback("ch0", lambda data, meta: None)
    dev.acq.begin("ch0")
    if case["timed_out_first"]:
        try:
            dev.acq.end("ch0", timeout=0.05)
        except TimeoutError:
            pass

    def interrupt():
        main = threading.main_thread().ident
        while END_LINE is None or sys._current_frames()[main].f_lineno != END_LINE:  # until the main thread is in end()
            time.sleep(0.005)
        time.sleep(0.1)
        os.kill(os.getpid(), sig)
        if not case["raises"]:
            time.sleep(0.2)
            dev.acq.abort("ch0")

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        END_LINE = sys._getframe().f_lineno + 1
        result = repr(dev.acq.end("ch0"))
    except BaseException as e:
        result = type(e).__name__ + ": " + str(e)
    aborts = len(s.calls("kelo_acq_abort"))
    # The channel works again: a second acquisition from begin to end.
    dev.trigger.selectMode("internal")
    dev.trigger.setShutterDuration(0.05)
    dev.acq.begin("ch0")
    dev.acq.end("ch0")
    ends = len(s.calls("kelo_acq_end"))
    dev.close()
    dev.finalize()
    del dev
    gc.collect()
    for _ in range(1000):  # the threads of the library and of the package end
        if len(os.listdir("/proc/self/task")) <= tasks:
            break
        time.sleep(0.01)
    print(json.dumps({"result": result, "handled": len(handled), "aborts": aborts, "ends": ends,
                      "contexts_back": s.live_contexts() == live, "threads_back": len(os.listdir("/proc/self/task")) <= tasks}))
    """
)

SIGNAL_CASES = {
    "ctrl-c": ({"signal": "SIGINT", "handler": False, "raises": True, "trigger": "internal", "timed_out_first": False},
               "KeyboardInterrupt: "),
    "ctrl-c waiting for a trigger": ({"signal": "SIGINT", "handler": False, "raises": True, "trigger": "software", "timed_out_first": False},
                                     "KeyboardInterrupt: "),
    "ctrl-c joining a timed-out end": ({"signal": "SIGINT", "handler": False, "raises": True, "trigger": "internal", "timed_out_first": True},
                                       "KeyboardInterrupt: "),
    "handler raising another exception": ({"signal": "SIGUSR1", "handler": True, "raises": True, "trigger": "internal", "timed_out_first": False},
                                          "RuntimeError: from the handler"),
    "handler that does not raise": ({"signal": "SIGUSR1", "handler": True, "raises": False, "trigger": "internal", "timed_out_first": False},
                                    "None"),
}


@pytest.mark.parametrize("case, result", SIGNAL_CASES.values(), ids=SIGNAL_CASES.keys())
def test_a_signal_during_end(case, result, interruptible):
    r = subprocess.run([sys.executable, "-P", "-c", SIGNAL_CHILD, json.dumps(case)], capture_output=True, text=True, timeout=60,
                       **interruptible)
    assert (r.returncode, r.stderr) == (0, "")
    out = json.loads(r.stdout)
    assert out == {"result": result, "handled": int(case["handler"]), "aborts": 1, "ends": 2, "contexts_back": True, "threads_back": True}


# ------------------------------------------------------------------ timeout


@pytest.mark.parametrize("later", ["main thread", "other thread"])
def test_timeout_leaves_the_acquisition_running_and_a_later_end_joins_it(opened, sim, acquiring, later):
    got = acquiring()
    with pytest.raises(TimeoutError, match="'ch0' did not end within 0.05 s"):
        opened.acq.end("ch0", timeout=0.05)
    assert wait_for_more(sim)  # the acquisition goes on
    with pytest.raises(TimeoutError):
        opened.acq.end("ch0", timeout=0)
    n = len(got)
    opened.acq.abort("ch0")
    run = lambda: opened.acq.end("ch0")  # noqa: E731
    assert (run() if later == "main thread" else in_thread(run)) is None
    assert len(got) >= n and len(sim.calls("kelo_acq_end")) == 1
    # Reported once: the next end asks the library again.
    with pytest.raises(errors.KeloSdkInvalidOperationError, match="no acquisition was begun"):
        opened.acq.end("ch0", timeout=10)
    assert len(sim.calls("kelo_acq_end")) == 2


def test_a_finite_acquisition_ends_after_a_timeout(opened, sim, acquiring):
    got = acquiring(shutter=0.5)
    with pytest.raises(TimeoutError):
        opened.acq.end("ch0", timeout=0.01)
    assert opened.acq.end("ch0", timeout=30) is None
    assert got and len(sim.calls("kelo_acq_end")) == 1


def test_a_later_end_reports_the_failure_of_the_joined_call(opened, sim, monkeypatch):
    order = []

    class Time:
        def sleep(self, s):
            order.append(("sleep", s, len(sim.calls("kelo_ctx_get_last_error"))))

    monkeypatch.setattr(acquisition, "time", Time())
    sim.block("kelo_acq_end")
    sim.fail("kelo_acq_end", -2, "late failure")
    with pytest.raises(TimeoutError):
        opened.acq.end("ch0", timeout=0.05)
    assert sim.wait_blocked("kelo_acq_end")
    assert order == []
    sim.release("kelo_acq_end")
    with pytest.raises(errors.KeloSdkInvalidOperationError, match="late failure"):
        opened.acq.end("ch0", timeout=30)
    assert order == [("sleep", 0.1, 0)]
    assert len(sim.calls("kelo_acq_end")) == 1 and len(sim.calls("kelo_ctx_get_last_error")) == 1


def test_begin_after_an_unreported_end(opened, sim, acquiring):
    got = acquiring()
    with pytest.raises(TimeoutError):
        opened.acq.end("ch0", timeout=0.01)
    opened.acq.abort("ch0")
    acquiring(shutter=0.2)  # at once: the first end call may still be returning
    n = len(got)
    opened.acq.end("ch0", timeout=30)
    assert len(got) > n  # waited for the new acquisition, not the old call
    assert len(sim.calls("kelo_acq_end")) == 1


@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_without_timeout_the_library_sees_the_calls_of_a_plain_end(opened, sim, acquiring, where):
    acquiring(shutter=0.05)
    run = lambda: opened.acq.end("ch0")  # noqa: E731
    assert (run() if where == "main thread" else in_thread(run)) is None
    control = {"kelo_acq_begin", "kelo_acq_end", "kelo_acq_abort", "kelo_ctx_get_last_error"}
    assert [(c.name, c.gil, c.args) for c in sim.calls() if c.name in control] == [("kelo_acq_end", 0, ("ch0",))]


@pytest.mark.parametrize("then", ["finalize and close", "drop the device"])
def test_device_work_while_an_end_is_pending(sim, then):
    gc.collect()
    live = sim.live_contexts()
    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.trigger.setShutterDuration(0)
    dev.chip.selectMode(DD)
    got = []
    dev.acq.setDataCallback("ch0", lambda data, meta: got.append(1))
    dev.acq.begin("ch0")
    with pytest.raises(TimeoutError):
        dev.acq.end("ch0", timeout=0.02)
    if then == "finalize and close":
        dev.finalize()
        dev.close()
        dev.acq.abort("ch0")
        assert dev.acq.end("ch0", timeout=30) is None
    del dev  # the pending call is aborted before the context goes
    gc.collect()
    assert sim.live_contexts() == live


FORK_CHILD = textwrap.dedent(
    """
    import os, warnings
    import kelosdk.kelo as kelo
    from kelosdk.standin import sim

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    s = sim()
    s.record(True)
    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.chip.selectMode("0:tpx3-dd-toa-tot")
    dev.trigger.selectMode("software")  # waits, delivering nothing
    dev.acq.begin("ch0")
    try:
        dev.acq.end("ch0", timeout=0.05)
    except TimeoutError:
        pass
    pid = os.fork()
    if pid == 0:
        # The parent's pending call has no thread here, and its device is
        # not the child's to wait for: refused without a library call.
        s.clear_calls()
        try:
            dev.acq.end("ch0", timeout=0.05)
        except kelo.errors.KeloSdkInvalidOperationError:
            os._exit(0 if len(s.calls("kelo_acq_end")) == 0 else 3)
        os._exit(4)
    _, status = os.waitpid(pid, 0)
    dev.acq.abort("ch0")
    dev.acq.end("ch0")
    print(os.waitstatus_to_exitcode(status), len(s.calls("kelo_acq_end")))
    """
)


def test_a_forked_child_starts_without_the_pending_end():
    r = subprocess.run([sys.executable, "-P", "-c", FORK_CHILD], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "0 1\n"), r.stderr


def test_exit_with_an_end_pending():
    code = textwrap.dedent(
        """
        import kelosdk.kelo as kelo
        dev = kelo.Device()
        dev.open(dev.enumerate()[0].connectionString)
        dev.trigger.setShutterDuration(0)
        dev.chip.selectMode("0:tpx3-dd-toa-tot")
        dev.acq.setDataCallback("ch0", lambda d, m: None)
        dev.acq.begin("ch0")
        try:
            dev.acq.end("ch0", timeout=0.05)
        except TimeoutError:
            print("ok")
        """
    )
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "ok\n", "")


# ------------------------------------------------------------------ arguments


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("ch0", 1.0), {}, TypeError, "end() takes exactly 1 positional argument (2 given)"),
        ((), {}, TypeError, "end() takes exactly 1 positional argument (0 given)"),
        ((), {"timeout": 1}, TypeError, "end() takes exactly 1 positional argument (0 given)"),
        (("ch0",), {"timout": 1}, TypeError, "end() got an unexpected keyword argument 'timout'"),
        (("ch0",), {"channelId": "ch0", "timeout": 1}, TypeError, "end() got multiple values for keyword argument 'channelId'"),
        (("ch0",), {"timeout": "1"}, TypeError, "must be real number, not str"),
        (("ch0",), {"timeout": -0.5}, ValueError, "timeout must be a non-negative number"),
        (("ch0",), {"timeout": math.nan}, ValueError, "timeout must be a non-negative number"),
        ((b"ch0",), {"timeout": 1}, AttributeError, "encode"),
    ],
)
def test_argument_errors(opened, sim, args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        opened.acq.end(*args, **kwargs)
    assert message in str(e.value)
    assert sim.names("kelo_") == []


@pytest.mark.parametrize("timeout", [None, math.inf, 1e300, 3600])
def test_timeouts_that_do_not_bind(opened, sim, acquiring, timeout):
    acquiring(shutter=0.05)
    assert opened.acq.end(channelId="ch0", timeout=timeout) is None
