"""Streaming to a Kafka-protocol broker on loopback, and the event encoder alone.

    python bench/bench_stream.py [seconds] [hits-a-delivery]

Prints figures, asserts nothing. Needs the test extra (the broker binary)
or KELOSDK_KAFKA_BROKER. In one run:
- encoder: hits of packed "0:tpx3-dd-toa-tot" records into ev44 (and an44
  with the ToT) messages of 1 MB, Mhits per CPU-second, the native
  kelosdk.eventcodec against the schema library's Python serialiser (with
  the same ToA conversion in NumPy), rounds alternated;
- decoder: those messages back into preallocated arrays, Mhits per CPU-second;
- the publisher's stages in one process: the simulated device replaying
  deliveries into a callable that does nothing, one that copies each
  delivery (what the publisher did before encoding in the callable) and one
  that encodes it straight out of the library's buffer, rounds alternated;
- the broker alone: 1 MB ev44 messages produced by a bare Kafka client, then
  consumed, CPU per stage (client, broker) for producer settings alternated
  in one run: acks=all and one request in flight (the publisher's), the
  same idempotent, idempotent with 5 in flight, acks=1, and lz4 and zstd
  compression;
- end to end: the simulated device replaying deliveries as fast as they are
  taken, published (kelosdk.streaming.Publisher) to a broker on 127.0.0.1
  while a consumer process (kelosdk.streaming.consume) reads them back;
  Mhits/s from the begin of the acquisition to the last hit rebuilt, with
  the load average, the loss counted on both sides and the CPU of each
  stage; before (the consumer's arrays grown by NumPy's resize; the
  producer idempotent, at librdkafka's default batch.size) and now
  alternated, ev44 and an44; then once idempotent with 5 requests in
  flight, and with the Python serialiser in the publisher.
  Without KELOSDK_KAFKA_BROKER each run has a fresh broker of its own.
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
        msgs = eventcodec.encode("det", rec["address"], rec["toa"], w, reference_ns=1, shutter_ticks=10**9, max_bytes=200_000)
        out = np.empty(n, np.uint32), np.empty(n, np.uint64), np.empty(n, np.uint16) if tot else None
        rates = []
        for _ in range(rounds):
            t = time.process_time()
            for _ in range(100):
                at = 0
                for m in msgs:
                    k = eventcodec.decode(m)[2]
                    eventcodec.decode(m, out[0][at:at + k], out[1][at:at + k], None if out[2] is None else out[2][at:at + k],
                                      rise_ns=1, shutter_ticks=10**9)
                    at += k
            rates.append(n * 100 / (time.process_time() - t) / 1e6)
        print(f"decoder {kind:22s} native {np.median(rates):7.1f} Mhits/CPU-s (into preallocated arrays)")


STAGES = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from kelosdk import eventcodec
    from kelosdk._acquiring import end_within, pick_channel
    from kelosdk.kelo import Device
    from kelosdk.recording.data import TOA_TOT
    from kelosdk.standin import sim
    seconds, size, rounds = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

    def nothing(rec, meta):
        pass

    def copy(rec, meta):
        c = np.empty(len(rec), TOA_TOT)
        c.view(np.uint8)[:] = np.asarray(rec).view(np.uint8).reshape(-1)

    def encode(rec, meta):
        r = np.asarray(rec)
        eventcodec.encode("det", r["address"], r["toa"], r["tot"], reference_ns=1, shutter_ticks=int(meta["shutterStart"]))

    s = sim(); s.reset(); s.set_rate(0); s.set_delivery_size(size); s.set_replay(True)
    out = {"device": [], "copy": [], "encode": []}
    with Device() as dev:
        dev.open(dev.enumerate()[0].connectionString)
        dev.chip.selectMode("0:tpx3-dd-toa-tot")
        dev.trigger.setShutterDuration(seconds)
        ch = pick_channel(dev, None)
        for _ in range(rounds):  # A/B alternated
            for name, fn in (("device", nothing), ("copy", copy), ("encode", encode)):
                n = [0]
                def cb(rec, meta, fn=fn):
                    n[0] += len(rec)
                    fn(rec, meta)
                dev.acq.setDataCallback(ch, cb)
                t = time.process_time()
                dev.acq.begin(ch)
                while not end_within(dev, ch, 1.0):
                    pass
                out[name].append((n[0], time.process_time() - t))
    print(json.dumps(out))
""")


def stages(seconds=0.5, size=100_000, rounds=3):
    """CPU per hit of the publisher's work on the library's side: the device
    alone, and what the copy and the encoding add."""
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stages.py")
        open(path, "w").write(STAGES)
        r = subprocess.run([sys.executable, "-P", path, str(seconds), str(size), str(rounds)], capture_output=True, text=True,
                           timeout=600, cwd=here)
    if r.returncode:
        print(r.stderr)
        return
    out = json.loads(r.stdout)
    ns = {k: np.median([cpu / n * 1e9 for n, cpu in v]) for k, v in out.items()}
    hits = {k: sum(n for n, _ in v) / 1e6 for k, v in out.items()}
    print(f"publisher's stages, CPU ns a hit ({rounds} rounds alternated; Mhits: {', '.join(f'{k} {v:.0f}' for k, v in hits.items())}):\n"
          f"  device replaying deliveries {ns['device']:.2f}; the copy out of the library's buffer adds {ns['copy'] - ns['device']:.2f}; "
          f"encoding straight from it instead adds {ns['encode'] - ns['device']:.2f} "
          f"({1e3 / max(ns['encode'] - ns['device'], 1e-3):.0f} Mhits per CPU-second)")


BARE = textwrap.dedent("""
    import json, os, sys, time, uuid
    import numpy as np
    from confluent_kafka import Consumer, Producer, TopicPartition
    from kelosdk import eventcodec
    broker, pid, rounds, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    ours = {"acks": "all", "enable.idempotence": False, "max.in.flight": 1}
    settings = {"acks=all, 1 in flight": ours,
                "the same, idempotent": {**ours, "enable.idempotence": True},
                "idempotent, 5 in flight": {**ours, "enable.idempotence": True, "max.in.flight": 5},
                "acks=1": {"acks": 1},
                "the first, lz4": {**ours, "compression.type": "lz4"},
                "the first, zstd": {**ours, "compression.type": "zstd"}}

    def cpu_of(pid):
        if pid <= 0:
            return 0.0
        with open(f"/proc/{pid}/stat") as f:
            x = f.read().rsplit(")", 1)[1].split()
        return (int(x[11]) + int(x[12])) / os.sysconf("SC_CLK_TCK")

    rng = np.random.default_rng(1)
    n = 125_000  # a 1 MB ev44 message
    a = rng.integers(0, 512 * 512, n).astype(np.uint32)
    t = 10**9 + np.sort(rng.integers(0, 10**8, n)).astype(np.uint64)
    (msg,) = eventcodec.encode("det", a, t, reference_ns=1, shutter_ticks=10**9, max_bytes=1_100_000)
    out = {k: [] for k in settings}
    for _ in range(rounds):
        for name, conf in settings.items():
            topic = f"bare-{uuid.uuid4().hex[:10]}"
            p = Producer({"bootstrap.servers": broker, "message.max.bytes": 1_200_000, "linger.ms": 5, **conf})
            p.produce(topic, b"warm-up", key="det")
            p.flush(10)
            b0, c0 = cpu_of(pid), time.process_time()
            for _ in range(count):
                while True:
                    try:
                        p.produce(topic, msg, key="det")
                        break
                    except BufferError:
                        p.poll(0.01)
                p.poll(0)
            left = p.flush(60)
            b1, c1 = cpu_of(pid), time.process_time()
            c = Consumer({"bootstrap.servers": broker, "group.id": "bench", "auto.offset.reset": "earliest",
                          "fetch.max.bytes": 64 << 20, "max.partition.fetch.bytes": 32 << 20, "fetch.wait.max.ms": 100})
            parts = c.list_topics(topic, timeout=10).topics[topic].partitions
            c.assign([TopicPartition(topic, q, -2) for q in parts])
            got, deadline = 0, time.monotonic() + 60
            c2 = time.process_time()
            while got < count + 1 and time.monotonic() < deadline:
                got += sum(1 for m in c.consume(100, 0.05) if not m.error())
            b3, c3 = cpu_of(pid), time.process_time()
            c.close()
            out[name].append({"hits": n * count, "left": left, "got": got - 1, "produce": c1 - c0, "broker_in": b1 - b0,
                              "fetch": c3 - c2, "broker_out": b3 - b1})
    print(json.dumps(out))
""")


def bare(broker, broker_pid, rounds=3, count=40):
    """The broker with a bare Kafka client on either side: what it takes in
    and gives out per CPU-second, for the producer's settings."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bare.py")
        open(path, "w").write(BARE)
        r = subprocess.run([sys.executable, "-P", path, broker, str(broker_pid or 0), str(rounds), str(count)],
                           capture_output=True, text=True, timeout=900)
    if r.returncode:
        print(r.stderr)
        return
    out = json.loads(r.stdout)
    print(f"broker alone, bare clients, {count} messages of 1 MB (125 000 ev44 hits) a round, {rounds} rounds alternated, "
          f"Mhits per CPU-second (median):")
    base = None
    for name, runs in out.items():
        med = {k: np.median([x["hits"] / max(x[k], 1e-3) / 1e6 for x in runs]) for k in ("produce", "broker_in", "fetch", "broker_out")}
        lost = sum(x["left"] + (count - x["got"]) for x in runs)
        both = 1 / (1 / med["broker_in"] + 1 / med["broker_out"])
        base = base or med
        broker_text = f"broker in {med['broker_in']:6.1f} out {med['broker_out']:6.1f} (both {both:5.1f})" if broker_pid else "broker not ours"
        print(f"  {name:28s} producer {med['produce']:6.1f} ({med['produce'] / base['produce']:4.2f}x)  {broker_text}  "
              f"consumer {med['fetch']:6.1f}  messages not back: {lost}")


CONSUMER = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from kelosdk.streaming import consume
    import kelosdk.streaming._consumer as C
    import confluent_kafka, streaming_data_types  # imports are not the stage's work
    broker, topic, how = sys.argv[1], sys.argv[2], sys.argv[3]
    if how == "before":  # the arrays grown by NumPy's resize, which clears every new page
        def grow(self, need):
            cap = max(need, 2 * len(self.address), 1 << 20)
            self.address.resize(cap, refcheck=False)
            self.toa.resize(cap, refcheck=False)
            if self.weighted:
                if self.tot is None:
                    self.tot = np.empty(cap, np.uint16)
                else:
                    self.tot.resize(cap, refcheck=False)
        def result(self):
            n = self.filled
            for a in (self.address, self.toa, self.tot):
                if a is not None:
                    a.resize(n, refcheck=False)
            out = self.out
            out.address, out.toa = self.address, self.toa
            out.tot = self.tot if n and self.weighted else None
            return out
        C._Builder.grow, C._Builder.result = grow, result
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
        config = {"max.in.flight": 5, "enable.idempotence": True} if "inflight5" in how else {}
        if "before" in how:  # idempotent; librdkafka's batch.size: an event message's shutter log took a request of its own
            config.update({"enable.idempotence": True, "batch.size": 1_000_000})
        pub = Publisher(dev, broker, topic, "0:tpx3-dd-toa-tot", tot=how.endswith("tot"), shutter=seconds, wait=30,
                        config=config)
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


def end_to_end(broker, seconds, size, rounds=2):
    """The stream end to end: before (the consumer's arrays grown by NumPy's
    resize; the producer idempotent, at librdkafka's batch.size) and now,
    alternated, then the other producers once. Without a broker given, each run gets a fresh one of its
    own (a broker with memory storage keeps every run's messages)."""
    here = os.path.dirname(os.path.abspath(__file__))
    runs = [f"native+{when}{tot}" for _ in range(rounds) for tot in ("", "+tot") for when in ("before", "now")]
    runs += ["native+now+inflight5", "python+now", "python+now+tot"]
    figures = {}
    with tempfile.TemporaryDirectory() as tmp:
        pub_py, con_py = os.path.join(tmp, "pub.py"), os.path.join(tmp, "con.py")
        open(pub_py, "w").write(PUBLISHER)
        open(con_py, "w").write(CONSUMER)
        for how in runs:
            own = None
            if broker is None:
                from test_streaming import Broker

                own = Broker()
            address, broker_pid = (own.address, own.proc.pid) if own else (broker, None)
            topic = f"bench-{uuid.uuid4().hex[:10]}"
            # the topic first, so that the consumer finds it
            subprocess.run([sys.executable, "-P", "-c", "import sys, confluent_kafka as c; p = c.Producer({'bootstrap.servers': sys.argv[1]}); "
                            "p.produce(sys.argv[2], b'warm-up'); p.flush(10)", address, topic], check=True)
            b0 = cpu_of(broker_pid)
            con = subprocess.Popen([sys.executable, "-P", con_py, address, topic, "before" if "before" in how else "now"],
                                   stdout=subprocess.PIPE, text=True)
            pub = subprocess.run([sys.executable, "-P", pub_py, address, topic, str(seconds), str(size), how, here],
                                 capture_output=True, text=True, timeout=600)
            out, _ = con.communicate(timeout=600)
            b1 = cpu_of(broker_pid)
            if own is not None:
                own.stop()
            if pub.returncode:
                print(pub.stderr)
                continue
            p, c = json.loads(pub.stdout), json.loads(out)
            span = c["end"] - p["begin"]
            hits = c["hits"]
            stages = {"publisher (with the simulated device)": p["cpu"], "broker": None if b0 is None else b1 - b0, "consumer": c["cpu"]}
            stages = {k: v for k, v in stages.items() if v is not None}
            producer = ("acks=all, idempotent, 5 requests in flight" if "inflight5" in how else
                        "acks=all, idempotent, 1 in flight" if "before" in how else "acks=all, 1 in flight (the publisher's)")
            kind = "an44 (ToT as weight)" if how.endswith("tot") else "ev44"
            exact = p["dropped"] == 0 and p["received"] == hits and c["lost"] == 0 and c["dup"] == 0
            print(f"end to end, {how.split('+')[1]}, {how.split('+')[0]} encoder, {kind}, {producer}: "
                  f"{p['hits'] / 1e6:.1f} Mhits published, {hits / 1e6:.1f} Mhits rebuilt; "
                  f"loss: {p['dropped']} hits not delivered, {p['received'] - hits} missing at the consumer, "
                  f"{c['lost']} message gaps, {c['dup']} duplicates")
            load = os.getloadavg()[0]
            print(f"  wall, all stages sharing this machine: {hits / span / 1e6:6.1f} Mhits/s in {span:.2f} s "
                  f"(load average {load:.1f} on {os.cpu_count()} cores)")
            for name, cpu in stages.items():
                print(f"  {name:38s} {hits / cpu / 1e6:6.1f} Mhits per CPU-second ({cpu:.1f} s)")
            total = sum(stages.values())
            print(f"  all stages together {hits / total / 1e6:.1f} Mhits per CPU-second ({total / hits * 1e9:.0f} ns a hit); "
                  f"a core a stage: {min(hits / cpu for cpu in stages.values()) / 1e6:.1f} Mhits/s (its slowest stage)")
            row = {"wall": hits / span / 1e6, "load": load, "all": hits / total / 1e6, "exact": exact,
                   **{k.split()[0]: hits / v / 1e6 for k, v in stages.items()}}
            figures.setdefault((how.split("+")[1], kind), []).append(row)
    print(f"before / now, native encoder, medians of {rounds} alternated runs (Mhits/s of wall time, Mhits per CPU-second a stage):")
    for (when, kind), rows in sorted(figures.items(), key=lambda kv: (kv[0][1], kv[0][0] != "before")):
        if when not in ("before", "now") or len(rows) < rounds:
            continue
        med = {k: np.median([r[k] for r in rows]) for k in rows[0] if k != "exact"}
        print(f"  {kind:22s} {when:6s} wall {med['wall']:5.1f} at load {med['load']:4.1f}; "
              + "  ".join(f"{k} {v:5.1f}" for k, v in med.items() if k not in ("wall", "load"))
              + ("; every hit back exactly" if all(r["exact"] for r in rows) else "; LOSS"))


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    encoder()
    stages()
    broker = os.environ.get("KELOSDK_KAFKA_BROKER") or None
    if broker:
        bare(broker, None)
    else:
        from test_streaming import Broker

        own = Broker()
        try:
            bare(own.address, own.proc.pid)
        finally:
            own.stop()
    end_to_end(broker, seconds, size)


if __name__ == "__main__":
    main()
