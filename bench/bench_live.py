"""The live page: frames a second, latency from a hit to its pixel, and
what the page costs a recording.

    python -P bench/bench_live.py [--seconds 5] [--rounds 3]

- frames/s: the page in Chromium (Debian's, driven by Playwright) while the
  simulated device delivers at its default rate (30 a second at most, the
  server's default); the server's CPU time a frame (the acquisition's own
  work measured alone and taken off) and the browser's (its processes'),
  and so frames a CPU-second.
- latency: for every delivery, from its arrival in the channel's callable
  to the first frame drawn on the page that holds its hits (the page notes
  when each frame is on the screen, on the same wall clock).
- the recorder's rate alone, with the accumulators the page reads, and with
  the page, at the device's full rate (rate 0: deliveries as fast as the
  recorder takes them), alternated in one run; hits a second and hits a
  CPU-second of the process (the browser's CPU is its own processes').
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import threading
import time

import numpy as np
from playwright.sync_api import sync_playwright

from kelosdk import processing
from kelosdk.kelo import Device
from kelosdk.live import LivePage
from kelosdk.live.server import RATE_BIN
from kelosdk.recording import Recorder
from kelosdk.standin import sim

DD = "0:tpx3-dd-toa-tot"


def cpu():
    return time.process_time()


def children_cpu():
    """CPU seconds of this process's descendants (the browser and its driver)."""
    parent, ticks = {}, {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parent[int(d)] = int(fields[1])
            ticks[int(d)] = int(fields[11]) + int(fields[12])
    mine, todo = set(), [os.getpid()]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parent.items() if pp == p]
        mine.update(kids)
        todo.extend(kids)
    return sum(ticks[c] for c in mine) / os.sysconf("SC_CLK_TCK")


def frames_and_latency(dev, browser, seconds):
    s = sim()
    s.reset()
    dev.chip.selectMode(DD)
    dev.trigger.setShutterDuration(0)
    arrivals = []
    total = 0
    lock = threading.Lock()

    def on_data(packets, metadata):
        nonlocal total
        with lock:
            total += len(packets)
            arrivals.append((time.time(), total))

    dev.acq.setDataCallback("ch0", on_data)
    # the acquisition alone: its CPU a second, to take off the page's share
    dev.acq.begin("ch0")
    time.sleep(0.5)
    c0, w0 = cpu(), time.perf_counter()
    time.sleep(seconds)
    alone = (cpu() - c0) / (time.perf_counter() - w0)
    dev.acq.abort("ch0")
    dev.acq.end("ch0")
    arrivals.clear()
    total = 0
    with LivePage(dev, mode=DD) as server:
        dev.acq.begin("ch0")
        page = browser.new_page(viewport={"width": 1280, "height": 900})
        page.goto(server.url)
        page.wait_for_function("() => live.frames > 10", timeout=60_000)
        page.evaluate("() => { live.latencies = []; }")
        f0, c0, b0, w0 = page.evaluate("live.frames"), cpu(), children_cpu(), time.perf_counter()
        time.sleep(seconds)
        f1, c1, b1, w1 = page.evaluate("live.frames"), cpu(), children_cpu(), time.perf_counter()
        drawn = page.evaluate("() => live.latencies")
        dev.acq.abort("ch0")
        dev.acq.end("ch0")
        page.close()
    fps = (f1 - f0) / (w1 - w0)
    server_ms = ((c1 - c0) - alone * (w1 - w0)) / max(f1 - f0, 1) * 1e3
    browser_ms = (b1 - b0) / max(f1 - f0, 1) * 1e3
    # latency of each delivery: to the first frame drawn that holds its hits
    hits = np.array([h for h, _ in drawn], np.float64)
    when = np.array([t for _, t in drawn]) / 1e3
    lat = []
    start = when[0] if len(when) else np.inf
    for t, cum in arrivals:
        if t < start:  # before the frames counted
            continue
        i = np.searchsorted(hits, cum)
        if i < len(hits):
            lat.append(when[i] - t)
    return fps, server_ms, browser_ms, np.array(lat) * 1e3


VARIANTS = ("the recorder alone", "and the accumulators", "and the page")


def recorder_rate(dev, browser, seconds, variant, folder):
    s = sim()
    s.reset()
    s.set_rate(0)  # as fast as the recorder takes them
    path = os.path.join(folder, "r.nxs")
    rec = Recorder(dev, path, DD, overwrite=True, shutter=seconds)
    rec.open()
    page = proc = None
    with rec:
        if variant == 1:
            proc = processing.attach(dev, rec.channel, rate_bin=RATE_BIN)
        if variant == 2:
            server = LivePage(dev, rec.channel, mode=DD, recorder=rec)
            server.start()
            page = browser.new_page(viewport={"width": 1280, "height": 900})
            page.goto(server.url)
            page.wait_for_function("() => live.frames > 2", timeout=60_000)
        c0, w0 = cpu(), time.perf_counter()
        rec.acquire(seconds)
        c1, w1 = cpu(), time.perf_counter()
        frames = page.evaluate("live.frames") if page else 0
        if proc is not None:
            proc.close()
        if page is not None:
            page.close()
            server.close()
    r = rec.result
    return r.items_received / (w1 - w0), r.items_received / (c1 - c0), r.items_dropped, frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    chromium = os.environ.get("KELOSDK_CHROMIUM") or shutil.which("chromium")
    folder = tempfile.mkdtemp()
    with sync_playwright() as pw, Device() as dev:
        browser = pw.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        dev.open(dev.enumerate()[0].connectionString)
        load = os.getloadavg()[0]
        print(f"live page benchmark ({os.cpu_count()} CPUs, load average {load:.1f} at the start)")
        fps, server_ms, browser_ms, lat = frames_and_latency(dev, browser, a.seconds)
        print(f"  frames drawn on the page: {fps:6.1f} /s at the device's default rate; CPU a frame: "
              f"server {server_ms:.1f} ms, browser {browser_ms:.1f} ms: "
              f"{1e3 / (server_ms + browser_ms):.0f} frames a CPU-second")
        if len(lat):
            print(f"  latency, a delivery's arrival to its pixels on the page: median {np.median(lat):6.1f} ms, "
                  f"95% {np.percentile(lat, 95):6.1f} ms, max {lat.max():6.1f} ms ({len(lat)} deliveries)")
        print(f"  recorder at full rate, A/B alternated ({a.rounds} rounds of {a.seconds:g} s):")
        out = {v: [] for v in range(len(VARIANTS))}
        for _ in range(a.rounds):
            for v in out:
                out[v].append(recorder_rate(dev, browser, a.seconds, v, folder))
        med = {}
        for v, name in enumerate(VARIANTS):
            rows = np.array(out[v], np.float64)
            med[v] = np.median(rows[:, :2], axis=0)
            print(f"    {name:22}: {med[v][0] / 1e6:7.2f} Mhits/s, {med[v][1] / 1e6:7.2f} Mhits a CPU-second, "
                  f"dropped {int(rows[:, 2].sum())}" + (f", page at {np.median(rows[:, 3]) / a.seconds:.1f} frames/s"
                                                         if v == 2 else ""))
        print(f"    with the page / alone: {med[2][0] / med[0][0]:.3f} (rate), {med[2][1] / med[0][1]:.3f} (a CPU-second); "
              f"with the page / with the accumulators: {med[2][0] / med[1][0]:.3f}, {med[2][1] / med[1][1]:.3f}")
        browser.close()
        dev.close()
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
