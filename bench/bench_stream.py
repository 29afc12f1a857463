"""Streaming to a Kafka-protocol broker on loopback, and the event encoder alone.

    python bench/bench_stream.py [seconds] [hits-a-delivery]

Prints figures, asserts nothing. Needs the test extra (the broker binary)
or KELOSDK_KAFKA_BROKER. In one run:
- encoder: hits of packed "0:tpx3-dd-toa-tot" records into ev44 (and an44
  with the ToT) messages of 1 MB, Mhits per CPU-second, the native
  kelosdk.eventcodec against the schema library's Python serialiser (with
  the same ToA conversion in NumPy), rounds alternated;
- end to end: the simulated device replaying deliveries as fast as they are
  taken, published (kelosdk.streaming.Publisher, ToT as weight) to a broker
  on 127.0.0.1 while a consumer process (kelosdk.streaming.consume) reads
  them back; Mhits/s from the begin of the acquisition to the last hit
  rebuilt, with the loss counted on both sides; the same with the Python
  serialiser in the publisher.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def python_encode(source, address, toa, tot=None, *, message_id=0, reference_ns=0, shutter_ticks=0, max_bytes=1000000):
    """What a publisher does with the schema library alone: the same
    messages (one reference time a message) through its serialisers."""
    from streaming_data_types import serialise_an44, serialise_ev44

    per = max(1, (max_bytes - 256) // (10 if tot is not None else 8))
    out = []
    for k, a in enumerate(range(0, max(len(address), 1), per)):
        b = a + per
        ns = ((toa[a:b].astype(np.int64) - np.int64(shutter_ticks)) * 25) >> 4
        base = int(ns.min()) if len(ns) else 0
        args = ("det", message_id + k, [reference_ns + base], [0], (ns - base).astype(np.int32),
                address[a:b].astype(np.int32))
        out.append(serialise_an44(*args, np.minimum(tot[a:b], 32767).astype(np.int16)) if tot is not None
                   else serialise_ev44(*args))
    return out


def encoder(rounds=5, n=100_000):
    from kelosdk import eventcodec

    rng = np.random.default_rng(1)
    rec = np.zeros(n, dtype=[("address", "<u4"), ("tot", "<u4"), ("toa", "<u8")])
    rec["address"] = rng.integers(0, 512 * 512, n)
    rec["tot"] = rng.integers(0, 1024, n)
    rec["toa"] = 10**9 + np.sort(rng.integers(0, 10**8, n))
    figures = {}
    for tot in (False, True):
        w = rec["tot"] if tot else None
        for name, enc in (("native", eventcodec.encode), ("python", python_encode)):
            figures[(tot, name)] = []
        for _ in range(rounds):  # A/B alternated
            for name, enc in (("native", eventcodec.encode), ("python", python_encode)):
                reps = 200 if name == "native" else 10
                t = time.process_time()
                for _ in range(reps):
                    enc("det", rec["address"], rec["toa"], w, reference_ns=1, shutter_ticks=10**9)
                figures[(tot, name)].append(n * reps / (time.process_time() - t) / 1e6)
        nat, py = np.median(figures[(tot, "native")]), np.median(figures[(tot, "python")])
        kind = "an44 (ToT as weight)" if tot else "ev44"
        print(f"encoder {kind:22s} native {nat:7.1f} Mhits/CPU-s   python serialiser {py:6.1f}   ratio {nat / py:5.1f}x")


CONSUMER = textwrap.dedent("""
    import json, sys, time
    from kelosdk.streaming import consume
    import confluent_kafka, streaming_data_types  # imports are not the stage's work
    broker, topic = sys.argv[1], sys.argv[2]
    cpu0 = time.process_time()
    s = consume(broker, topic, timeout=60)
    print(json.dumps({"end": time.time(), "hits": s.hits, "lost": s.lost_messages, "dup": s.duplicates,
                      "stopped": s.run_stopped, "cpu": time.process_time() - cpu0}))
""")

PUBLISHER = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from kelosdk.kelo import Device
    from kelosdk.standin import sim
    from kelosdk.streaming import Publisher
    import kelosdk.streaming._publisher as P
    broker, topic, seconds, size, how = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    if how.startswith("python"):
        sys.path.insert(0, sys.argv[6])
        import bench_stream
        class Shim:
            encode = staticmethod(bench_stream.python_encode)
        P.eventcodec = Shim
    s = sim(); s.reset(); s.set_rate(0); s.set_delivery_size(size); s.set_replay(True)
    with Device() as dev:
        dev.open(dev.enumerate()[0].connectionString)
        pub = Publisher(dev, broker, topic, "0:tpx3-dd-toa-tot", tot=how.endswith("tot"), shutter=seconds, wait=30)
        pub.open()
        t = time.time()
        cpu0 = time.process_time()
        with pub:
            pub.acquire(seconds)
        r = pub.result
    print(json.dumps({"begin": t, "done": time.time(), "hits": r.hits_delivered, "received": r.hits_received,
                      "dropped": r.hits_dropped + r.hits_failed + r.hits_pending, "cpu": time.process_time() - cpu0}))
""")


def cpu_of(pid):
    """CPU seconds of a process so far (user + system), or None."""
    if pid is None:
        return None
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def end_to_end(broker, seconds, size, broker_pid):
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        pub_py, con_py = os.path.join(tmp, "pub.py"), os.path.join(tmp, "con.py")
        open(pub_py, "w").write(PUBLISHER)
        open(con_py, "w").write(CONSUMER)
        for how in ("native", "native+tot", "python", "python+tot"):
            topic = f"bench-{uuid.uuid4().hex[:10]}"
            # the topic first, so that the consumer finds it
            subprocess.run([sys.executable, "-P", "-c", "import sys, confluent_kafka as c; p = c.Producer({'bootstrap.servers': sys.argv[1]}); "
                            "p.produce(sys.argv[2], b'warm-up'); p.flush(10)", broker, topic], check=True)
            b0 = cpu_of(broker_pid)
            con = subprocess.Popen([sys.executable, "-P", con_py, broker, topic], stdout=subprocess.PIPE, text=True)
            pub = subprocess.run([sys.executable, "-P", pub_py, broker, topic, str(seconds), str(size), how, here],
                                 capture_output=True, text=True, timeout=600)
            out, _ = con.communicate(timeout=600)
            b1 = cpu_of(broker_pid)
            if pub.returncode:
                print(pub.stderr)
                continue
            p, c = json.loads(pub.stdout), json.loads(out)
            span = c["end"] - p["begin"]
            hits = c["hits"]
            stages = {"publisher (with the simulated device)": p["cpu"], "consumer": c["cpu"]}
            if b0 is not None:
                stages["broker"] = b1 - b0
            print(f"end to end, {how.replace('+tot', '')} encoder, {'an44 (ToT as weight)' if how.endswith('tot') else 'ev44'}: {p['hits'] / 1e6:.1f} Mhits published, {hits / 1e6:.1f} Mhits rebuilt; "
                  f"loss: {p['dropped']} hits not delivered, {p['received'] - hits} missing at the consumer, "
                  f"{c['lost']} message gaps, {c['dup']} duplicates")
            print(f"  wall, all stages sharing this machine: {hits / span / 1e6:6.1f} Mhits/s in {span:.2f} s "
                  f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")
            for name, cpu in stages.items():
                print(f"  {name:38s} {hits / cpu / 1e6:6.1f} Mhits per CPU-second ({cpu:.1f} s)")
            print(f"  a core a stage: {min(hits / cpu for cpu in stages.values()) / 1e6:.1f} Mhits/s (its slowest stage)")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    encoder()
    broker = os.environ.get("KELOSDK_KAFKA_BROKER")
    own = None
    if not broker:
        from test_streaming import Broker

        own = Broker()
        broker = own.address
    try:
        end_to_end(broker, seconds, size, own.proc.pid if own else None)
    finally:
        if own is not None:
            own.stop()


if __name__ == "__main__":
    main()
