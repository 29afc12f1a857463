"""Callbacks under hostile use: modes changed behind a registration,
registrations that race, text that changes under a call, Ctrl-C and exit
inside callbacks, exit and fork during deliveries, reference cycles,
subinterpreters."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kelosdk.context as context
import kelosdk.kelo as kelo
from kelosdk import errors

DD = "0:tpx3-dd-toa-tot"
BINNED = "0:tpx3-binned-packets"
FLOAT_ID = "chip0.temperature_degC"


def run_python(code, timeout=60, **kw):
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, **kw)


class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


@pytest.fixture
def forever(opened):
    """Acquisitions run until aborted."""
    opened.trigger.setShutterDuration(0)
    return opened


def wait_for(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)


# ------------------------------------------------------------------ modes


@pytest.mark.parametrize("registered, selected", [(DD, BINNED), (BINNED, DD), (DD, "0:tpx3-sorted-dd-toa-tot")])
def test_begin_refuses_a_callable_registered_for_another_mode(opened, sim, registered, selected):
    opened.chip.selectMode(registered)
    opened.acq.setDataCallback("ch0", print)
    opened.chip.selectMode(selected)
    sim.clear_calls()
    with pytest.raises(errors.KeloSdkInvalidOperationError) as e:
        opened.acq.begin("ch0")
    assert registered in str(e.value) and selected in str(e.value) and "register it again" in str(e.value)
    assert sim.calls("kelo_acq_begin") == []
    got = []
    opened.acq.setDataCallback("ch0", lambda *a: got.append(a))  # in the selected mode now
    opened.acq.begin("ch0")
    opened.acq.end("ch0")
    assert got


def test_raw_registration_begins_in_any_mode(opened, sim):
    got = []
    opened.chip.selectMode(DD)
    opened.acq.setRawDataCallback("ch0", lambda data: got.append(len(data)))
    opened.chip.selectMode(BINNED)
    opened.acq.begin("ch0")
    opened.acq.end("ch0")
    assert got


# ---------------------------------------------------------- registrations


def test_registrations_of_a_channel_reach_the_library_one_at_a_time(opened, sim):
    first, second = Counter(), Counter()
    base = sys.getrefcount(first)
    opened.chip.selectMode(DD)
    sim.block("kelo_acq_set_data_callback")
    a = threading.Thread(target=opened.acq.setDataCallback, args=("ch0", first))
    a.start()
    try:
        assert sim.wait_blocked("kelo_acq_set_data_callback")
        b = threading.Thread(target=opened.acq.setDataCallback, args=("ch0", second))
        b.start()
        b.join(0.2)
        assert b.is_alive() and len(sim.calls("kelo_acq_set_data_callback")) == 1  # waits for the first
    finally:
        sim.release("kelo_acq_set_data_callback")
    a.join(10)
    b.join(10)
    assert not a.is_alive() and not b.is_alive()
    assert sim.fire("ch0") == 1 and (first.calls, second.calls) == (0, 1)
    assert sys.getrefcount(first) == base


def test_reregistration_during_an_acquisition_loses_no_delivery(forever, sim):
    sim.set_rate(0)
    sim.set_delivery_size(16)
    forever.chip.selectMode(DD)
    counters = [Counter()]
    forever.acq.setDataCallback("ch0", counters[0])
    before = sim.deliveries()
    forever.acq.begin("ch0")
    deadline = time.monotonic() + 30
    while len(counters) < 300 or sim.deliveries() - before < 300:
        assert time.monotonic() < deadline, "no deliveries"
        counters.append(Counter())
        forever.acq.setDataCallback("ch0", counters[-1])
    forever.acq.abort("ch0")
    forever.acq.end("ch0")
    delivered = sim.deliveries() - before
    assert delivered > 0 and sum(c.calls for c in counters) == delivered


def test_records_do_not_pile_up(forever, sim):
    forever.chip.selectMode(DD)
    forever.acq.setDataCallback("ch0", print)
    forever.monitor.setOnValueChangedCallback(FLOAT_ID, print)
    base = context._liveRecords()
    replaced = [Counter() for _ in range(50)]
    refs = [sys.getrefcount(c) for c in replaced]

    def churn():
        for f in replaced:
            forever.acq.setDataCallback("ch0", f)
            forever.monitor.setOnValueChangedCallback(FLOAT_ID, f)
            with pytest.raises(errors.KeloSdkInvalidArgumentError):
                forever.acq.setDataCallback("no-such-channel", f)
            with pytest.raises(errors.KeloSdkInvalidArgumentError):
                forever.monitor.setOnValueChangedCallback("no-such-monitor", f)

    churn()  # no acquisition: a replaced record goes at once
    assert context._liveRecords() == base + 1  # the last failed attempt, until the next one
    forever.acq.begin("ch0")
    churn()  # kept while the acquisition could deliver to them
    assert context._liveRecords() > base + 1
    forever.acq.abort("ch0")
    forever.acq.end("ch0")
    assert context._liveRecords() == base + 1
    forever.acq.setDataCallback("ch0", print)
    forever.monitor.setOnValueChangedCallback(FLOAT_ID, print)
    assert context._liveRecords() == base
    gc.collect()
    assert [sys.getrefcount(c) for c in replaced] == refs


def test_finalize_and_context_deletion_free_every_record(sim):
    base = context._liveRecords()
    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.trigger.setShutterDuration(0)
    dev.chip.selectMode(DD)
    dev.acq.setDataCallback("ch0", print)
    dev.acq.begin("ch0")
    for _ in range(20):
        dev.acq.setDataCallback("ch0", print)
    dev.monitor.setOnAvailabilityChangedCallback(FLOAT_ID, print)
    dev.finalize()
    dev.acq.abort("ch0")
    dev.close()
    assert context._liveRecords() > base  # what the library may still deliver to
    del dev
    gc.collect()
    assert context._liveRecords() == base


# ------------------------------------------------------------------ text


class Utf8Bytearray(str):
    """Text whose UTF-8 form is one shared bytearray."""

    def __new__(cls, text, buffer):
        self = super().__new__(cls, text)
        self.buffer = buffer
        return self

    def encode(self, *args):
        return self.buffer


TEXT_CALLS = [
    ("kelo_acq_begin", lambda d, t: d.acq.begin(t), "ch0"),
    ("kelo_acq_set_data_callback", lambda d, t: d.acq.setDataCallback(t, print), "ch0"),
    ("kelo_mon_event_set_onvaluechanged", lambda d, t: d.monitor.setOnValueChangedCallback(t, print), FLOAT_ID),
    ("kelo_load_configuration", lambda d, t: d.config.load("yml", t), "mask:\n  - [7, 7]\n"),
]


@pytest.mark.parametrize("func, call, text", TEXT_CALLS, ids=[c[0] for c in TEXT_CALLS])
def test_a_bytearray_resized_during_the_call(opened, sim, func, call, text):
    opened.chip.selectMode(DD)
    buffer = bytearray(text.encode())
    sim.block(func)
    errors_ = []

    def target():
        try:
            call(opened, Utf8Bytearray(text, buffer))
        except Exception as e:
            errors_.append(e)

    t = threading.Thread(target=target)
    t.start()
    try:
        assert sim.wait_blocked(func)
        buffer[:] = b"x" * 100000  # moves and frees the bytes the call was given
        buffer[:] = b"gone"
    finally:
        sim.release(func)
    t.join(10)
    assert not t.is_alive() and errors_ == []
    if func == "kelo_acq_begin":
        opened.acq.abort("ch0")
        opened.acq.end("ch0")


# ---------------------------------------------------------- interrupts


@pytest.mark.parametrize("native", [False, True], ids=["main thread", "library thread"])
@pytest.mark.parametrize("raise_, outcome", [("raise KeyboardInterrupt", "interrupted"), ("sys.exit(3)", "exit 3")])
def test_interrupt_and_exit_inside_a_callback_reach_the_main_thread(native, raise_, outcome, interruptible):
    r = run_python(
        f"""
        import logging, sys
        import kelosdk.kelo as kelo
        from kelosdk.standin import sim

        class Stop(logging.Handler):
            def emit(self, record):
                if record.getMessage() == "stop":
                    {raise_}

        logging.getLogger("kelosdk").addHandler(Stop())
        dev = kelo.Device()
        try:
            sim().fire_log("stop", severity=-2, native={native})
            for _ in range(1000):
                pass
            print("missed")
        except KeyboardInterrupt:
            print("interrupted")
        except SystemExit as e:
            print("exit", e.code)
        """,
        **interruptible,
    )
    assert (r.returncode, r.stdout.strip(), r.stderr) == (0, outcome, "")


def test_interrupt_while_opening_and_closing(interruptible):
    r = run_python(
        """
        import os, signal, threading, time
        import kelosdk.kelo as kelo

        dev = kelo.Device()
        where = dev.enumerate()[0].connectionString
        ready = threading.Event()

        def interrupt():
            for _ in range(10):
                ready.wait(10)
                ready.clear()
                time.sleep(0.005)
                os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        caught = 0
        for _ in range(10):
            try:
                ready.set()
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    dev.open(where)
                    dev.close()
            except KeyboardInterrupt:
                caught += 1
            if dev.isOpened():
                dev.close()
        print(caught)
        """,
        **interruptible,
    )
    assert (r.returncode, r.stdout.strip(), r.stderr) == (0, "10", "")


# ------------------------------------------------------------- exit, fork

STUCK = """
    import queue
    import kelosdk.kelo as kelo
    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.trigger.setShutterDuration(0)
    dev.chip.selectMode("0:tpx3-dd-toa-tot")
    import threading
    q = queue.Queue(maxsize=1)
    inside = threading.Event()
    calls = []
    def cb(d, m):
        calls.append(1)
        if len(calls) > 1:
            inside.set()  # this call blocks in put(): nobody empties the queue
        q.put(len(d))
    dev.acq.setDataCallback("ch0", cb)
    dev.acq.begin("ch0")
    assert inside.wait(10)
    print("stuck", flush=True)
"""


def test_exit_with_a_callable_that_never_returns():
    r = run_python(STUCK, timeout=60)
    assert (r.returncode, r.stdout) == (0, "stuck\n")


def test_ctrl_c_ends_the_exit_wait(interruptible):
    # atexit runs the script's own handler first, then the package's wait
    # a wait far longer than any scheduling delay, so the signal lands inside it
    code = (
        textwrap.dedent(STUCK)
        + "import kelosdk.context\nkelosdk.context._setExitWait(120)\n"
        + "import atexit\natexit.register(print, 'exiting', flush=True)\n"
    )
    p = subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **interruptible)
    try:
        assert p.stdout.readline() == "stuck\n" and p.stdout.readline() == "exiting\n"
        time.sleep(0.3)
        p.send_signal(2)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 0 and "KeyboardInterrupt" in err


# This toolchain's AddressSanitizer takes no allocator locks around fork(): a
# child forked while another thread allocates can deadlock in its first malloc.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not fork-safe with threads allocating")
def test_fork_during_deliveries_and_log_lines():
    # Each child leaves its parent's device alone (every call on it raises,
    # dropping it touches nothing) and works with a device of its own.
    r = run_python(
        """
        import gc, os, time, warnings
        import kelosdk.kelo as kelo
        from kelosdk.errors import KeloSdkInvalidOperationError
        from kelosdk.standin import sim
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        dev = kelo.Device()
        dev.open(dev.enumerate()[0].connectionString)
        dev.trigger.setShutterDuration(0)
        dev.chip.selectMode("0:tpx3-dd-toa-tot")
        seen = []

        def slow(d, m):  # keeps a delivery in flight nearly all the time
            seen.append(len(d))
            time.sleep(0.002)

        dev.acq.setDataCallback("ch0", slow)
        dev.acq.begin("ch0")
        sim().log_storm(True)
        codes = []
        for i in range(10):
            while len(seen) < 3:
                pass
            pid = os.fork()
            if pid == 0:
                try:
                    dev.chip.selectMode("0:tpx3-dd-toa-tot")
                    raise SystemExit(3)
                except KeloSdkInvalidOperationError as e:
                    if "open a new Device in the child" not in str(e) or "unusable after fork()" not in repr(dev.acq):
                        raise SystemExit(4)
                with kelo.Device() as own:
                    own.open(own.enumerate()[0].connectionString)
                    if len(own.chip.getChipIds()) != 4:
                        raise SystemExit(5)
                    own.chip.selectMode("0:tpx3-dd-toa-tot")
                    own.trigger.setShutterDuration(0.01)
                    got = []
                    own.acq.setDataCallback("ch0", lambda d, m: got.append(len(d)))
                    own.acq.begin("ch0")
                    own.acq.end("ch0", timeout=10)
                    if not got:
                        raise SystemExit(6)
                if i % 2:
                    del dev
                    gc.collect()
                raise SystemExit(7)
            deadline = time.monotonic() + 20
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes.append(os.waitstatus_to_exitcode(status))
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    codes.append("hung")
                    break
                time.sleep(0.01)
            seen.clear()
        sim().log_storm(False)
        dev.acq.abort("ch0")
        dev.acq.end("ch0")
        print(codes)
        """,
        timeout=300,
    )
    assert (r.returncode, r.stdout) == (0, "[7, 7, 7, 7, 7, 7, 7, 7, 7, 7]\n"), r.stderr


# ------------------------------------------------------------------ cycles


def drop_a_device_its_callables_refer_to():
    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.chip.selectMode(DD)
    dev.acq.setDataCallback("ch0", lambda d, m: dev.isOpened())
    dev.monitor.setOnValueChangedCallback(FLOAT_ID, lambda r: dev.isOpened())


def test_a_device_its_callables_refer_to_is_collected(sim):
    live = sim.live_contexts()
    drop_a_device_its_callables_refer_to()
    sim.clear_calls()
    gc.collect()
    assert sim.live_contexts() == live
    assert [c.name for c in sim.calls() if c.name in ("kelo_dev_close", "kelo_ctx_delete")] == ["kelo_dev_close", "kelo_ctx_delete"]


# --------------------------------------------------------- interpreters


def test_subinterpreters_are_refused():
    r = run_python(
        """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import kelosdk.kelo")
        except Exception as e:
            failure = e
        print("refused" if failure else "imported")
        print(failure)
        interpreters.destroy(interp)
        import kelosdk.kelo
        print("main", kelosdk.kelo.Device().isOpened())
        """
    )
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and lines[0] == "refused" and lines[-1] == "main False", r.stdout + r.stderr
    assert "main interpreter" in lines[1] or "subinterpreters" in lines[1]


# ------------------------------------------------------------ concurrency


def test_threads_reregister_while_library_threads_deliver(forever, sim):
    """Python threads call methods and re-register while native threads
    deliver and fire events: every delivery and every event reaches exactly
    one of the callables."""
    sim.set_rate(200000)
    sim.set_delivery_size(64)
    forever.chip.selectMode(DD)
    lock = threading.Lock()
    data, events = [Counter()], [Counter()]
    forever.acq.setDataCallback("ch0", data[0])
    forever.monitor.setOnValueChangedCallback(FLOAT_ID, events[0])
    before = sim.deliveries()
    fired_events = []
    failures = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # reported below, with the thread's name
                failures.append(e)
        return run

    def reregister():
        for _ in range(150):
            f, g = Counter(), Counter()
            with lock:
                data.append(f)
                events.append(g)
            forever.acq.setDataCallback("ch0", f)
            forever.monitor.setOnValueChangedCallback(FLOAT_ID, g)
            forever.chip.getModeIds(), forever.acq.getChannelIds(), forever.monitor.fetchValue(FLOAT_ID)

    def fire_data():
        for _ in range(20):
            sim.fire("ch0", 10, threads=2)

    def fire_events():
        for i in range(300):
            fired_events.append(sim.set_monitor(FLOAT_ID, 20.0 + i % 7, native=i % 2 == 0))

    forever.acq.begin("ch0")
    threads = [threading.Thread(target=guarded(f)) for f in (reregister, reregister, reregister, fire_data, fire_events)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    forever.acq.abort("ch0")
    forever.acq.end("ch0")
    assert not any(t.is_alive() for t in threads) and failures == []
    assert sum(c.calls for c in data) == sim.deliveries() - before
    assert sum(fired_events) == 300 and sum(c.calls for c in events) == 300
