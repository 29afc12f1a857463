"""Native processing: clustering and hit-map speed, and live processing beside the recorder.

    python bench/bench_processing.py [seconds-of-data] [rounds] [hits-a-delivery]

Prints figures side by side, asserts nothing. Fresh X-ray data at 50 V is
taken from the simulated device (as fast as the handler takes it), then,
alternated in rounds, the same deliveries go through:
- kelosdk.processing's clusterer, one thread and two (Mhits per CPU-second,
  and Mhits per wall second for the threads; the machine's load beside);
- a plain single-pass C++ clusterer written here (a grid of the pixels'
  latest hits and a union-find), compiled now with g++ and called through ctypes;
- scikit-learn's DBSCAN on (x, y, ToA / window), Chebyshev metric, eps 1
  (skipped when scikit-learn is not installed: `pip install '.[bench]'`), on a
  slice of the data;
- the hit-map accumulator (Mhits per CPU-second).
Live: `kelosdk record --clusters` at the device's full rate, and the hits
processing dropped (it clusters on the library's thread: it drops none).
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import textwrap
import time

# BLAS threads spin after DBSCAN's work and would count as CPU time of the others
for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_v, "1")

import numpy as np  # noqa: E402

import kelosdk.kelo as kelo  # noqa: E402
import kelosdk.processing as processing  # noqa: E402
from kelosdk.standin import sim  # noqa: E402

BASELINE = textwrap.dedent(r"""
    #include <cstdint>
    #include <vector>
    // One pass in arrival order: each hit looks at the latest hit of its 3x3
    // pixels and joins those within the window (union-find on hit numbers).
    static std::vector<uint32_t> parent;
    static uint32_t find(uint32_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    }
    extern "C" uint64_t baseline(const uint32_t* address, const int64_t* toa, uint64_t n, int64_t window) {
        std::vector<int64_t> last(514 * 514, INT64_MIN / 2);
        std::vector<uint32_t> who(514 * 514, 0);
        parent.resize(n);
        uint64_t clusters = 0;
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t x = address[i] % 512, y = address[i] / 512, at = (y + 1) * 514 + x + 1;
            parent[i] = (uint32_t)i;
            ++clusters;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    uint32_t c = at + dy * 514 + dx;
                    int64_t dt = toa[i] - last[c];
                    if (dt > window || dt < -window) continue;
                    uint32_t a = find((uint32_t)i), b = find(who[c]);
                    if (a != b) parent[a] = b, --clusters;
                }
            last[at] = toa[i], who[at] = (uint32_t)i;
        }
        return clusters;
    }
""")


def compile_baseline(folder):
    src, lib = os.path.join(folder, "baseline.cpp"), os.path.join(folder, "baseline.so")
    with open(src, "w") as f:
        f.write(BASELINE)
    subprocess.run(["g++", "-O3", "-shared", "-fPIC", "-o", lib, src], check=True)
    fn = ctypes.CDLL(lib).baseline
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int64]
    fn.restype = ctypes.c_uint64
    return fn


def take(seconds, size):
    """Deliveries of fresh X-ray data at 50 V, copied."""
    s = sim()
    s.reset()
    s.set_rate(0)
    s.set_delivery_size(size)
    s.set_sources(xray=1)
    with kelo.Device() as dev:
        dev.open(dev.enumerate()[0].connectionString)
        dev.chip.selectMode("0:tpx3-dd-toa-tot")
        dev.bias.setBias("bias-0", 50)
        dev.trigger.setShutterDuration(seconds)
        got = []
        dev.acq.setDataCallback("ch0", lambda d, m: got.append((d.copy(), m["shutterStart"])))
        dev.acq.begin("ch0")
        dev.acq.end("ch0")
    return got


def ours(deliveries, fed):
    n = 0
    for d, shutter in deliveries:
        n += len(fed.feed(d, shutter=shutter))
    return n + len(fed.feed(deliveries[0][0][:0], shutter=deliveries[-1][1], flush=True))


def timed(fn):
    w, c = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.process_time() - c, time.perf_counter() - w


def live(seconds):
    """kelosdk record --clusters at the simulated device's full rate."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "run.nxs")
        code = textwrap.dedent(f"""
            import sys
            from kelosdk.standin import sim
            s = sim(); s.reset(); s.set_sources(xray=1)
            from kelosdk.cli import main
            sys.argv = ["kelosdk", "record", "-m", "0:tpx3-dd-toa-tot", "-s", "{seconds}", "-o", {path!r}, "-q", "--clusters"]
            main()
        """)
        out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
        from kelosdk.recording import _h5

        h5py, _ = _h5()  # with the compression filters
        with h5py.File(path) as f:
            a = f["entry/accounting"]
            clusters = f["entry/clusters"]
            return {"hits": int(a["items_written"][()]), "dropped by the recorder": int(a["items_dropped"][()]),
                    "clusters": int(clusters.attrs["count"]), "hits in clusters": int(clusters["size"][()].sum()),
                    "clusters dropped by processing": int(clusters.attrs["dropped"]),
                    "device warnings (data it lost before the handler)": len(a["device_messages"][()]), "output": out.stdout.strip()}


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 0.05
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 15
    deliveries = take(seconds, size)
    hits = np.concatenate([d for d, _ in deliveries])
    n = len(hits)
    from kelosdk import _processing

    print(f"data: {n:,} hits of X-rays at 50 V in {len(deliveries)} deliveries; the clusterer's loop runs "
          f"{_processing._kernel} code (KELOSDK_SIMD=plain: the plain one)")
    address = np.ascontiguousarray(hits["address"])
    toa = hits["toa"].astype(np.int64)
    window = int(200 / 1.5625)
    try:
        from sklearn.cluster import DBSCAN
    except ImportError:
        DBSCAN = None
    k = min(n, 100_000)
    features = np.stack([address[:k] % 512, address[:k] // 512, (toa[:k] - toa[0]) / window], axis=1).astype(np.float64)
    # one clusterer each, kept from round to round: the figures are those of a
    # running acquisition, not of the first touch of each thread's memory
    feds = {t: processing._Offline(processing.Clusterer(threads=t)) for t in (1, 2)}
    with tempfile.TemporaryDirectory() as folder:
        baseline = compile_baseline(folder)
        figures = {}
        for _ in range(rounds):
            for name, fn, count in [
                ("kelosdk, 1 thread", lambda: ours(deliveries, feds[1]), n),
                ("kelosdk, 2 threads", lambda: ours(deliveries, feds[2]), n),
                ("plain C++ baseline", lambda: baseline(address.ctypes.data, toa.ctypes.data, n, window), n),
                *([("scikit-learn DBSCAN", lambda: DBSCAN(eps=1.0, min_samples=1, metric="chebyshev").fit(features), k)]
                  if DBSCAN else []),
            ]:
                _, cpu, wall = timed(fn)
                best = figures.setdefault(name, [0.0, 0.0])
                best[0] = max(best[0], count / cpu / 1e6)
                best[1] = max(best[1], count / wall / 1e6)
    ours1 = figures["kelosdk, 1 thread"][0]
    print(f"{'clustering':24s} {'Mhits/CPU-s':>12s} {'Mhits/s wall':>13s} {'kelosdk 1 thread / this':>24s}")
    for name, (cpu, wall) in figures.items():
        print(f"{name:24s} {cpu:12.2f} {wall:13.2f} {ours1 / cpu:24.1f}")
    for other in ("plain C++ baseline", "scikit-learn DBSCAN"):
        if other in figures:
            print(f"kelosdk / {other}, Mhits per CPU-second: 1 thread {ours1 / figures[other][0]:.2f}x, "
                  f"2 threads {figures['kelosdk, 2 threads'][0] / figures[other][0]:.2f}x")
    if DBSCAN is None:
        print("scikit-learn DBSCAN: skipped (scikit-learn is not installed: pip install '.[bench]')")
    two, one = figures["kelosdk, 2 threads"], figures["kelosdk, 1 thread"]
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"two threads / one, Mhits per CPU-second: {two[0] / one[0]:.2f}x (1.00x: a hit costs two threads no more CPU than one)")
    print(f"two threads / one, wall: {two[1] / one[1]:.2f}x (on {os.cpu_count()} cores at a load of {load}: the others' load counts here)")
    acc = processing._processing._Processor(None, None, 512, 512, True, False, False, 1e-3, None, None, 0)
    best = 0.0
    for _ in range(rounds):
        _, cpu, _ = timed(lambda: [acc.feed(hits) for _ in range(5)])
        best = max(best, 5 * n / cpu / 1e6)
    print(f"hit-map accumulator: {best:.0f} Mhits/CPU-s")
    try:
        r = live(1.0)
        print("live, kelosdk record --clusters at full rate (1 s):", r)
    except Exception as e:  # the recorder extra may be missing
        print(f"live: skipped ({type(e).__name__}: {e})")


if __name__ == "__main__":
    main()
