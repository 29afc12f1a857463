"""Speed and pacing of the simulated device's acquisition engine.

    python bench/bench_standin.py [seconds]

Prints figures, asserts nothing. Fresh data (never replayed) goes to a
native null handler that calls the getters of its mode and drops the data,
through the library's own interface (ctypes), so no interpreter is in the
delivery path: Mhits/s of wall time and the process's CPU seconds per wall
second (producer and delivering thread together). Then a Python callable
that accumulates a hit map with np.bincount (of ~1M hits at a time, as a
user who minds the speed writes it), the ToA span of paced runs
against their shutter, and the loss reported when a callable keeps up with
only a third of the rate.
"""

import ctypes
import sys
import time

import numpy as np

import kelosdk.kelo as kelo
from kelosdk.standin import library_path, sim

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
DD = "0:tpx3-dd-toa-tot"


def native(lib):
    c = ctypes
    lib.kelo_ctx_new.restype = c.c_void_p
    for name, args in {
        "kelo_ctx_delete": [c.c_void_p],
        "kelo_dev_open": [c.c_void_p, c.c_char_p],
        "kelo_chip_mode_select": [c.c_void_p, c.c_char_p],
        "kelo_trigger_set_shutter_duration": [c.c_void_p, c.c_float],
        "kelo_acq_set_data_callback": [c.c_void_p, c.c_char_p, c.c_void_p, c.c_void_p],
        "kelo_acq_begin": [c.c_void_p, c.c_char_p],
        "kelo_acq_end": [c.c_void_p, c.c_char_p],
        "kelo_acq_abort": [c.c_void_p, c.c_char_p],
    }.items():
        getattr(lib, name).argtypes = args
        getattr(lib, name).restype = c.c_int
    lib.kelosim_acq_null_handler.restype = c.c_void_p
    return lib


def null_run(lib, ctx, s, mode, size):
    """(Mhits/s of wall time, CPU seconds per wall second) of one run,
    from its first delivery on (the pool is drawn before)."""
    s.set_delivery_size(size)
    s.set_rate(0)
    assert lib.kelo_chip_mode_select(ctx, mode.encode()) == 0
    assert lib.kelo_acq_set_data_callback(ctx, b"ch0", lib.kelosim_acq_null_handler(), None) == 0
    start = s.deliveries()
    assert lib.kelo_acq_begin(ctx, b"ch0") == 0
    deadline = time.monotonic() + 60
    while s.deliveries() == start and time.monotonic() < deadline:
        time.sleep(0.0005)
    before = s.counts()[0]
    t0, c0 = time.perf_counter(), time.process_time()
    time.sleep(SECONDS)
    hits = s.counts()[0] - before
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    assert lib.kelo_acq_abort(ctx, b"ch0") == 0
    assert lib.kelo_acq_end(ctx, b"ch0") == 0
    return hits / wall / 1e6, cpu / wall


def main():
    s = sim()
    s.reset()
    s.record(False)
    lib = native(ctypes.CDLL(library_path()))
    ctx = lib.kelo_ctx_new()
    assert lib.kelo_dev_open(ctx, b"sim://kelo-0") == 0
    lib.kelo_trigger_set_shutter_duration(ctx, 0)
    print(f"fresh data to a native null handler, {SECONDS:g} s at rate 0; Mhits per CPU second is the figure")
    print("that does not depend on what else runs on the machine")
    print(f"  {'mode':28s} {'size':>8s} {'Mhits/s':>8s} {'CPU s/s':>8s} {'Mhits/CPU s':>12s}")
    modes = [DD, "0:tpx3-dd-toa-tot-vec", "0:tpx3-sorted-dd-toa-tot", "0:tpx3-seq-toa-tot", "0:tpx3-seq-toa-tot-vec",
             "0:tpx3-seq-itot-event", "0:tpx3-seq-itot-event-vec", "0:tpx-medipix", "0:raw-data",
             "0:tpx3-binned-packets", "0:tpx3-binned-count-sums", "0:tpx3-binned-itot-sums"]
    for mode in modes:
        for size in (65536, 1 << 20):
            mhits, cores = null_run(lib, ctx, s, mode, size)
            print(f"  {mode:28s} {size:8d} {mhits:8.1f} {cores:8.2f} {mhits / max(cores, 1e-9):12.1f}")
    lib.kelo_ctx_delete(ctx)

    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    dev.chip.selectMode(DD)
    dev.trigger.setShutterDuration(SECONDS)
    s.set_delivery_size(65536)
    s.set_rate(0)
    hitmap = np.zeros(512 * 512, dtype=np.int64)
    # As a user who minds the speed writes it: a bincount of a 64k delivery
    # into the 2 MB map would move ~6 MB for 64k hits, so the addresses of
    # ~16 deliveries gather in a buffer made once (of the index type that
    # bincount counts with, so it converts nothing), and the map takes one
    # bincount of ~1M hits at a time.
    pending = np.empty(1 << 20, dtype=np.intp)
    filled = [0]

    def flush():
        hitmap[:] += np.bincount(pending[: filled[0]], minlength=512 * 512)
        filled[0] = 0

    def accumulate(data, meta):
        n = len(data)
        if filled[0] + n > len(pending):
            flush()
        pending[filled[0] : filled[0] + n] = data["address"]
        filled[0] += n

    dev.acq.setDataCallback("ch0", accumulate)
    before = s.counts()[0]
    t0, c0 = time.perf_counter(), time.process_time()
    dev.acq.begin("ch0")
    dev.acq.end("ch0")
    flush()
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    assert hitmap.sum() == s.counts()[0] - before
    mhits = (s.counts()[0] - before) / wall / 1e6
    print(f"\nnp.bincount hit map, 64k-hit fresh deliveries: {mhits:.1f} Mhits/s, {cpu / wall:.2f} CPU s/s "
          f"({mhits / max(cpu / wall, 1e-9):.1f} Mhits per CPU s; the generator and the callable share the cores)")

    print("\npacing: ToA span of a run over its shutter (4096-hit deliveries, empty callable)")
    s.set_delivery_size(4096)
    for rate in (1e5, 2e6, 2e7, 0):
        s.set_rate(rate)
        span = [None, 0]

        def f(data, meta):
            if len(data):
                span[0] = meta["shutterStart"]
                span[1] = max(span[1], int(data["toa"].max()))

        dev.acq.setDataCallback("ch0", f)
        dev.trigger.setShutterDuration(0.5)
        lost = s.counts()[1]
        dev.acq.begin("ch0")
        dev.acq.end("ch0")
        ratio = (span[1] - span[0]) * 1.5625e-9 / 0.5
        print(f"  rate {rate:8.0e}: span/shutter {ratio:.4f}, hits lost {s.counts()[1] - lost}")

    print("\nloss: rate 2e7 for 2 s, a callable that handles 7 Mhits/s")
    s.set_rate(2e7)
    s.set_delivery_size(65536)
    dev.trigger.setShutterDuration(2.0)
    got = [0]

    def slow(data, meta):
        until = time.perf_counter() + len(data) / 7e6
        got[0] += len(data)
        while time.perf_counter() < until:
            pass

    dev.acq.setDataCallback("ch0", slow)
    lost = s.counts()[1]
    dev.acq.begin("ch0")
    dev.acq.end("ch0")
    lost = s.counts()[1] - lost
    print(f"  delivered {got[0] / 1e6:.2f} M + lost {lost / 1e6:.2f} M = {(got[0] + lost) / 1e6:.2f} M (40 M expected)")
    dev.close()
    dev.finalize()


if __name__ == "__main__":
    main()
