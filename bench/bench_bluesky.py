"""What the bluesky detector costs, on the simulated device.

    python bench/bench_bluesky.py [points] [rounds]

Prints figures, asserts nothing. In one run, A and B alternated `rounds` times:

- step overhead: `count([det], num=points)` with a 10 ms exposure against the same
  points taken by `Recorder.acquire(0.01)` in a plain loop (one file each); per
  point the wall time beyond the exposure and the CPU time of the process.
- fly-scan throughput: a fly scan of 20 points of 0.1 s (2 s of acquisition)
  against `kelosdk.recording.record` of 2 s alone, the simulated device
  delivering as fast as the handler takes (rate 0, replayed deliveries): hits
  written a wall second and a CPU-second, and the ratios.
"""

import os
import resource
import sys
import tempfile
import time

import bluesky.plan_stubs as bps
import bluesky.plans as bp
from bluesky import RunEngine
from ophyd_async.core import StaticPathProvider, TriggerInfo, UUIDFilenameProvider
from ophyd_async.plan_stubs import ensure_connected

from kelosdk.bluesky import KeloDetector
from kelosdk.recording import Recorder, record
from kelosdk.standin import sim

EXPOSURE = 0.01
MODE = "0:tpx3-dd-toa-tot"


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class Clock:
    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), cpu()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, cpu() - self.cpu


def step_scan(RE, det, points):
    RE(bps.mv(det.shutter_time, EXPOSURE))
    with Clock() as c:
        RE(bp.count([det], num=points))
    return c


def plain_loop(dev, folder, points):
    with Clock() as c:
        with Recorder(dev, os.path.join(folder, f"loop-{time.monotonic_ns()}.nxs"), MODE) as rec:
            for _ in range(points):
                rec.acquire(EXPOSURE)
    return c


def fly(det, n, livetime):
    yield from bps.stage(det, wait=True)
    yield from bps.open_run()
    yield from bps.prepare(det, TriggerInfo(number_of_events=n, livetime=livetime), wait=True)
    yield from bps.declare_stream(det, name="primary", collect=True)
    yield from bps.kickoff(det, wait=True)
    yield from bps.complete(det, wait=True)
    yield from bps.collect(det)
    yield from bps.close_run()
    yield from bps.unstage(det, wait=True)


def fly_scan(RE, det):
    hits = []
    with Clock() as c:
        RE(fly(det, 20, 0.1), lambda name, doc: hits.append(doc["uri"]) if name == "stream_resource" else None)
    import h5py
    import hdf5plugin  # noqa: F401

    with h5py.File(hits[0].removeprefix("file://localhost"), "r") as f:
        c.items = int(f["/entry/points/hits"][()].sum())
        c.dropped = int(f["/entry/accounting/items_dropped"][()])
    return c


def record_alone(dev, folder):
    with Clock() as c:
        r = record(dev, os.path.join(folder, f"rec-{time.monotonic_ns()}.nxs"), MODE, seconds=2.0)
    c.items, c.dropped = r.items_written, r.items_dropped
    return c


def main():
    points = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    folder = tempfile.mkdtemp(prefix="bench-bluesky-")
    s = sim()
    s.reset()
    RE = RunEngine(call_returns_result=True)
    det = KeloDetector(StaticPathProvider(UUIDFilenameProvider(), folder))
    RE(ensure_connected(det))
    dev = det.device

    print(f"step overhead: {points} points of {EXPOSURE * 1e3:.0f} ms, {rounds} rounds alternated")
    a, b = [], []
    for _ in range(rounds):
        a.append(step_scan(RE, det, points))
        b.append(plain_loop(dev, folder, points))
    for name, runs in (("count([det])", a), ("Recorder.acquire loop", b)):
        wall = min(r.wall for r in runs) / points
        cpus = min(r.cpu for r in runs) / points
        print(f"  {name:24s} {wall * 1e3:7.2f} ms a point, {(wall - EXPOSURE) * 1e3:6.2f} ms beyond the exposure,"
              f" {cpus * 1e3:6.2f} ms CPU a point")
    extra = (min(r.wall for r in a) - min(r.wall for r in b)) / points
    print(f"  bluesky's own share: {extra * 1e3:.2f} ms a point")

    s.set_rate(0)
    s.set_replay(True)
    print(f"fly scan (20 x 0.1 s) against record (2 s), deliveries as fast as taken, {rounds} rounds alternated")
    f, r = [], []
    for _ in range(rounds):
        f.append(fly_scan(RE, det))
        r.append(record_alone(dev, folder))
    for name, runs in (("fly scan", f), ("record alone", r)):
        best = max(runs, key=lambda c: c.items / c.wall)
        print(f"  {name:14s} {best.items / best.wall / 1e6:7.1f} Mhits a wall second,"
              f" {best.items / best.cpu / 1e6:7.1f} Mhits a CPU-second, {best.dropped} dropped")
    fb = max(c.items / c.wall for c in f) / max(c.items / c.wall for c in r)
    fc = max(c.items / c.cpu for c in f) / max(c.items / c.cpu for c in r)
    print(f"  fly scan / record: {fb:.2f} a wall second, {fc:.2f} a CPU-second")
    det.close()


if __name__ == "__main__":
    main()
