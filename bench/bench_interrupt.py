"""How fast end() gives way, on the simulated device.

    python bench/bench_interrupt.py

Prints figures, asserts nothing.
- Ctrl-C latency: from os.kill(SIGINT) on another thread to the
  KeyboardInterrupt caught around end() in the main thread, for an
  acquisition that delivers data and for one waiting for a trigger.
- Timeout overshoot: how much later than asked end(timeout=...) raises.
- Cost of end() on an acquisition that is already over: the main thread's
  end (on a thread of the package) against another thread's (a direct call).
"""

import os
import random
import signal
import statistics
import threading
import time

import kelosdk.kelo as kelo
from kelosdk.standin import sim

DD = "0:tpx3-dd-toa-tot"
ROUNDS = 20


def figures(values):
    ms = sorted(v * 1000 for v in values)
    return f"median {statistics.median(ms):6.1f} ms   max {ms[-1]:6.1f} ms   (n={len(ms)})"


def ctrl_c_latency(dev, trigger):
    dev.trigger.selectMode(trigger)
    out = []
    for _ in range(ROUNDS):
        dev.acq.begin("ch0")
        sent = []

        def interrupt():
            time.sleep(random.uniform(0.05, 0.15))
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        t = threading.Thread(target=interrupt)
        t.start()
        try:
            dev.acq.end("ch0")
        except KeyboardInterrupt:
            out.append(time.perf_counter() - sent[0])
        t.join()
    dev.trigger.selectMode("internal")
    return out


def timeout_overshoot(dev, timeout=0.1):
    out = []
    dev.acq.begin("ch0")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        try:
            dev.acq.end("ch0", timeout=timeout)
        except TimeoutError:
            out.append(time.perf_counter() - t0 - timeout)
    dev.acq.abort("ch0")
    dev.acq.end("ch0")
    return out


def end_after_the_end(dev, count=200):
    """Median seconds of end() on an aborted acquisition."""

    def one():
        dev.acq.begin("ch0")
        dev.acq.abort("ch0")
        t0 = time.perf_counter()
        dev.acq.end("ch0")
        return time.perf_counter() - t0

    main = statistics.median(one() for _ in range(count))
    other = []
    t = threading.Thread(target=lambda: other.extend(one() for _ in range(count)))
    t.start()
    t.join()
    return main, statistics.median(other)


def main():
    s = sim()
    s.reset()
    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.chip.selectMode(DD)
    dev.trigger.setShutterDuration(0)  # runs until aborted
    dev.acq.setDataCallback("ch0", lambda data, meta: None)
    print("Ctrl-C to KeyboardInterrupt in end()")
    print("  acquiring:            ", figures(ctrl_c_latency(dev, "internal")))
    print("  waiting for a trigger:", figures(ctrl_c_latency(dev, "software")))
    print("end(timeout=0.1) raising later than asked")
    print("  overshoot:            ", figures(timeout_overshoot(dev)))
    main_thread, other = end_after_the_end(dev)
    print("end() of an aborted acquisition (median)")
    print(f"  main thread (package thread): {main_thread * 1e6:8.1f} us")
    print(f"  other thread (direct call):   {other * 1e6:8.1f} us   ratio {main_thread / other:.2f}")
    dev.close()
    dev.finalize()


if __name__ == "__main__":
    main()
