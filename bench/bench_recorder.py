"""Throughput, memory and Ctrl-C latency of the recorder, on the simulated device.

    python bench/bench_recorder.py [seconds] [hits-a-delivery]

Prints figures, asserts nothing. The simulated engine replays one prepared
delivery of "0:tpx3-dd-toa-tot" as fast as the handler takes it; each
figure comes from a process of its own (so peak RSS is that phase's), in
the same run:
- tofile: the callable writes the delivered bytes with ndarray.tofile;
- recorder: kelosdk.recording.record, compressed (the default: Blosc, bit shuffle + LZ4) and not;
  written hits a second with zero loss, and the ratio to tofile; hits a CPU-second of the
  process (figures that a loaded machine disturbs less than the wall rates);
- Ctrl-C: SIGINT during a recording at full rate, to KeyboardInterrupt and
  to the closed, complete file.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys, time
    import numpy as np
    from kelosdk.kelo import Device
    from kelosdk.standin import sim
    what, seconds, size, path = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    s = sim(); s.reset(); s.set_rate(0); s.set_delivery_size(size); s.set_replay(True)
    out = {}
    with Device() as dev:
        dev.open(dev.enumerate()[0].connectionString)
        dev.chip.selectMode("0:tpx3-dd-toa-tot")
        if what == "tofile":
            f = open(path, "wb")
            n = [0]
            def cb(packets, meta):
                packets.tofile(f)
                n[0] += len(packets)
            dev.acq.setDataCallback("ch0", cb)
            dev.trigger.setShutterDuration(seconds)
            t = time.perf_counter(); dev.acq.begin("ch0"); dev.acq.end("ch0"); f.close()
            el = time.perf_counter() - t
            out = {"hits": n[0], "seconds": el, "dropped": 0}
        elif what in ("recorder", "plain"):
            from kelosdk.recording import record
            t = time.perf_counter()
            r = record(dev, path, mode="0:tpx3-dd-toa-tot", seconds=seconds, overwrite=True,
                       compression="blosc" if what == "recorder" else None)
            el = time.perf_counter() - t
            out = {"hits": r.items_written, "seconds": el, "dropped": r.items_dropped, "received": r.items_received}
        else:
            from kelosdk.recording import Recorder
            marks = {}
            def handler(sig, frame):
                marks["signal"] = time.perf_counter()
                raise KeyboardInterrupt
            signal.signal(signal.SIGINT, handler)
            rec = Recorder(dev, path, "0:tpx3-dd-toa-tot", overwrite=True)
            def progress(st):
                if st.items_received and "ready" not in marks:
                    marks["ready"] = 1
                    print("ready", flush=True)
            try:
                with rec:
                    try:
                        rec.acquire(60, progress=progress)
                    except KeyboardInterrupt:
                        marks["kbi"] = time.perf_counter()
                        raise
            except KeyboardInterrupt:
                marks["closed"] = time.perf_counter()
            out = {"to_interrupt": marks["kbi"] - marks["signal"], "to_file": marks["closed"] - marks["signal"],
                   "hits": rec.result.items_written, "complete": rec.result.complete}
        s.set_replay(False)
    use = resource.getrusage(resource.RUSAGE_SELF)
    out["peak_mb"] = use.ru_maxrss / 1024
    out["cpu"] = use.ru_utime + use.ru_stime  # the whole process: the run and its setup
    out["bytes"] = os.path.getsize(path) if os.path.exists(path) else 0
    print(json.dumps(out), flush=True)
""")


def child(what, seconds, size, path):
    argv = [sys.executable, "-P", "-c", CHILD, what, str(seconds), str(size), path]
    if what != "interrupt":
        p = subprocess.run(argv, capture_output=True, text=True, timeout=600)
        if p.returncode:
            sys.exit(f"{what} failed:\n{p.stderr}")
        return json.loads(p.stdout.splitlines()[-1])
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
        p.wait()
    if not out.strip():
        sys.exit(f"interrupt failed:\n{err}")
    return json.loads(out.splitlines()[-1])


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 18
    with tempfile.TemporaryDirectory(dir=os.environ.get("KELOSDK_BENCH_DIR")) as d:
        print(f'"0:tpx3-dd-toa-tot", replayed deliveries of {size} hits, {seconds:g} s shutter')
        base = child("tofile", seconds, size, os.path.join(d, "raw.bin"))
        rate0 = base["hits"] / base["seconds"] / 1e6
        cpu0 = base["hits"] / base["cpu"] / 1e6
        print(f"  {'ndarray.tofile':34s} {rate0:8.1f} Mhits/s   peak {base['peak_mb']:6.0f} MB   "
              f"{cpu0:5.1f} Mhits a CPU-second")
        for what, label in (("recorder", "recorder, blosc (bit shuffle+LZ4)"), ("plain", "recorder, uncompressed")):
            r = child(what, seconds, size, os.path.join(d, f"{what}.nxs"))
            rate = r["hits"] / r["seconds"] / 1e6
            print(f"  {label:34s} {rate:8.1f} Mhits/s   peak {r['peak_mb']:6.0f} MB   ratio {rate / rate0:4.2f}   "
                  f"dropped {r['dropped']}   {r['bytes'] / max(r['hits'], 1):5.2f} bytes/hit on disk   "
                  f"{r['hits'] / r['cpu'] / 1e6:5.1f} Mhits a CPU-second")
        i = child("interrupt", seconds, size, os.path.join(d, "int.nxs"))
        print(f"  Ctrl-C at full rate: KeyboardInterrupt after {i['to_interrupt'] * 1e3:6.1f} ms, "
              f"closed complete file ({i['hits']} hits, complete={i['complete']}) after {i['to_file'] * 1e3:6.1f} ms, "
              f"peak {i['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
