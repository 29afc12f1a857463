"""The consumer: event messages from a topic back into the hit stream."""

from __future__ import annotations

import dataclasses
import json
import logging
import time
from typing import Any

import numpy as np

from kelosdk import eventcodec
from kelosdk.streaming import _messages as M

log = logging.getLogger("kelosdk.streaming")

_ITEMSIZES = (4, 8, 2)  # of address, toa and tot


def _same(a: Any, b: Any) -> bool:
    """Whether two log values are one (NaN equal to NaN)."""
    try:
        return bool(np.array_equal(a, b, equal_nan=True))
    except TypeError:  # a kind of value without NaN
        return bool(np.array_equal(a, b))


@dataclasses.dataclass
class Stream:
    """The hits rebuilt from a topic: `address` (uint32), `toa` (uint64
    ticks of 1.5625 ns on the device clock, exactly as delivered), `tot`
    (uint16 counts; None when the messages carried no weight) and the TDC
    stamps (`tdcs`, three uint64 arrays of ticks). Loss is never silent:
    `gaps` lists each jump of a source's message_id as (expected, got),
    `lost_messages` adds them up, `duplicates` counts messages seen before."""

    topic: str
    address: np.ndarray
    toa: np.ndarray
    tot: np.ndarray | None
    tdcs: list[np.ndarray]
    messages: int = 0
    lost_messages: int = 0
    duplicates: int = 0
    gaps: list[tuple[int, int]] = dataclasses.field(default_factory=list)
    run_start: dict[str, Any] | None = None
    run_stopped: bool = False
    logs: dict[str, list[tuple[int, Any]]] = dataclasses.field(default_factory=dict)
    unreadable: int = 0
    #: runs of hits of one acquisition: (shutter ToA ticks, its host ns, hits)
    segments: list[tuple[int, int, int]] = dataclasses.field(default_factory=list)
    #: by partition, the offset after the last message read (what a consumer group commits)
    offsets: dict[int, int] = dataclasses.field(default_factory=dict)

    @property
    def hits(self) -> int:
        return len(self.address)

    @property
    def structure(self) -> dict[str, Any] | None:
        """The run's file structure from its run start, parsed."""
        if not self.run_start:
            return None
        return json.loads(self.run_start["nexus_structure"])  # type: ignore[no-any-return]

    def commit(self, broker: str, group: str, *, timeout: float = 10.0) -> None:
        """Commit the offsets read for consumer group `group`: for a
        consume(..., commit=False) whose hits are kept now (written)."""
        if not self.offsets:
            return
        ck = M.kafka()
        c = ck.Consumer({"bootstrap.servers": broker, "group.id": group, "enable.auto.commit": False, "logger": log})
        try:
            c.commit(offsets=[ck.TopicPartition(self.topic, p, o) for p, o in self.offsets.items()], asynchronous=False)
        except ck.KafkaException as e:
            raise ConnectionError(f"cannot commit the offsets of {self.topic} to {broker}: {e}") from None
        finally:
            c.close()

    def write(self, path: str, *, overwrite: bool = False, compression: str | None = "blosc") -> None:
        """Write the hits into a NeXus file with the recorder's writers: the
        layout `kelosdk record` makes, settings from the run start."""
        from kelosdk.streaming._file import write

        write(self, path, overwrite=overwrite, compression=compression)


class _Source:
    """What the consumer knows of one source: the next message id and the
    shutter's ToA ticks and host ns."""

    def __init__(self) -> None:
        self.next_id: int | None = None
        self.shutter_ticks = 0
        self.rise_ns = 0


class _Builder:
    def __init__(self, topic: str) -> None:
        self.sdt = M.schemas()
        self.topic = topic
        self.sources: dict[str, _Source] = {}
        # the hits, decoded as each message comes straight into the end of
        # arrays that grow in place: their pages are moved, never copied or
        # cleared (a cleared page costs its fault before the hits are
        # written); trimmed at the end
        self.memory = (eventcodec.Growable(), eventcodec.Growable(), eventcodec.Growable())
        self.address = np.empty(0, np.uint32)
        self.toa = np.empty(0, np.uint64)
        self.tot: np.ndarray | None = None
        self.weighted = True  # so far every message had weights
        self.filled = 0
        self.tdcs: list[list[np.ndarray]] = [[], [], []]
        self.tdct_seen: dict[str, int] = {}  # the last delivery count of each TDC's stamps
        self.out = Stream(topic, np.empty(0, np.uint32), np.empty(0, np.uint64), None, [])

    def source(self, name: str) -> _Source:
        s = self.sources.get(name)
        if s is None:
            s = self.sources[name] = _Source()
        return s

    def take(self, value: bytes, count: bool) -> None:
        """One message; with count False only the state (shutter, message id)
        is taken: a message seen before, read again on resuming."""
        sdt, out = self.sdt, self.out
        kind = bytes(value[4:8])
        try:
            if kind in (b"ev44", b"an44"):
                name, mid, n, weighted = eventcodec.decode(value)
                s = self.source(name)
                if count:
                    self.events(s, name, mid, n, weighted, value)
                else:
                    s.next_id = mid + 1
            elif kind == b"f144":
                d = sdt.deserialise_f144(value)
                if d.source_name.endswith(":" + M.SHUTTER):
                    s = self.source(d.source_name[: -len(M.SHUTTER) - 1])
                    s.shutter_ticks, s.rise_ns = int(d.value), int(d.timestamp_unix_ns)
                elif count:
                    entries = out.logs.setdefault(d.source_name, [])
                    stamp = int(d.timestamp_unix_ns)
                    if entries and entries[-1][0] == stamp and _same(entries[-1][1], d.value):  # stored twice (a retried request)
                        out.duplicates += 1
                    else:
                        entries.append((stamp, d.value))
            elif kind == b"tdct":
                d = sdt.deserialise_tdct(value)
                seq, last = int(d.sequence_counter), self.tdct_seen.get(d.name)
                self.tdct_seen[d.name] = seq if last is None else max(seq, last)
                i = d.name.rsplit("tdc", 1)[-1]
                if last is not None and seq <= last:  # stored twice (a retried request)
                    if count:
                        out.duplicates += 1
                elif count and i.isdigit() and int(i) < 3:
                    self.tdcs[int(i)].append(np.array(d.timestamps, dtype=np.uint64))
            elif kind == b"pl72" and count:
                d = sdt.deserialise_pl72(value)
                out.run_start = {k: getattr(d, k) for k in ("job_id", "filename", "start_time", "nexus_structure",
                                                            "run_name", "instrument_name", "broker")}
                self.sources.clear()  # a new run: message ids and delivery counts start again
                self.tdct_seen.clear()
            elif kind == b"6s4t" and count:
                out.run_stopped = True
        except Exception as e:  # a message of another writer, or damaged: counted, never fatal
            out.unreadable += 1
            log.warning("unreadable %s message on %s: %s", kind, self.topic, e)

    def events(self, s: _Source, name: str, mid: int, n: int, weighted: bool, value: bytes) -> None:
        out = self.out
        if s.next_id is not None and mid != s.next_id:
            if mid < s.next_id:
                out.duplicates += 1
                log.warning("message %d of %s on %s seen before (expected %d): skipped", mid, name, self.topic, s.next_id)
                return
            out.gaps.append((s.next_id, mid))
            out.lost_messages += mid - s.next_id
            log.warning("lost %d messages of %s on %s: message_id %d follows %d", mid - s.next_id, name, self.topic, mid,
                        s.next_id - 1)
        s.next_id = mid + 1
        out.messages += 1
        self.weighted = self.weighted and weighted
        if not self.weighted:
            self.tot = None
        at, end = self.filled, self.filled + n
        if end > len(self.address) or (self.weighted and self.tot is None):
            self.grow(end)
        eventcodec.decode(value, self.address[at:end], self.toa[at:end], None if self.tot is None else self.tot[at:end],
                          rise_ns=s.rise_ns, shutter_ticks=s.shutter_ticks)
        self.filled = end
        seg = out.segments
        if seg and seg[-1][:2] == (s.shutter_ticks, s.rise_ns):
            seg[-1] = (s.shutter_ticks, s.rise_ns, seg[-1][2] + n)
        else:
            seg.append((s.shutter_ticks, s.rise_ns, n))

    def grow(self, need: int) -> None:
        cap = max(need, 2 * len(self.address), 1 << 20)
        self.views(None)  # no other views of the memory exist outside a decode call
        for i, (g, size) in enumerate(zip(self.memory, _ITEMSIZES)):
            if i < 2 or self.weighted:
                g.reserve(cap * size)
        self.views(cap)

    def views(self, count: int | None) -> None:
        """The arrays over the memory, `count` hits each (None: none)."""
        if count is None:
            self.address, self.toa, self.tot = np.empty(0, np.uint32), np.empty(0, np.uint64), None
            return
        address, toa, tot = self.memory
        self.address = np.frombuffer(memoryview(address), np.uint32, count)
        self.toa = np.frombuffer(memoryview(toa), np.uint64, count)
        self.tot = np.frombuffer(memoryview(tot), np.uint16, count) if self.weighted else None

    def result(self) -> Stream:
        out = self.out
        n = self.filled
        weighted = bool(n) and self.weighted
        self.views(None)
        for i, (g, size) in enumerate(zip(self.memory, _ITEMSIZES)):
            g.trim(n * size if i < 2 or weighted else 0)
        self.weighted = weighted
        self.views(n)
        out.address, out.toa, out.tot = self.address, self.toa, self.tot
        out.tdcs = [np.concatenate(t) if t else np.empty(0, np.uint64) for t in self.tdcs]
        return out


def consume(broker: str, topic: str, *, group: str | None = None, timeout: float = 10.0, max_messages: int | None = None,
            until_stop: bool = True, config: dict[str, Any] | None = None, commit: bool = True) -> Stream:
    """Read `topic` and rebuild its hits (see Stream). Reads every partition
    from the start, or with `group` from where that consumer group left
    off, committing its offsets at the end, so a consumer started again
    resumes without loss or duplication (commit=False: once the hits are
    kept, with Stream.commit). Stops at the run stop
    (`until_stop`), after `max_messages` messages, or when nothing has come
    for `timeout` s."""
    ck = M.kafka()
    conf: dict[str, Any] = {"bootstrap.servers": broker, "group.id": group or "kelosdk-reader",
                            "enable.auto.commit": False, "auto.offset.reset": "earliest",
                            # short fetch waits: a broker may hold a fetch at the log's end for all of it
                            "fetch.wait.max.ms": 10, "fetch.max.bytes": 64 << 20, "max.partition.fetch.bytes": 32 << 20, "logger": log, **(config or {})}
    c = ck.Consumer(conf)
    b = _Builder(topic)
    try:
        try:
            md = c.list_topics(topic, timeout=timeout)
        except ck.KafkaException as e:
            raise ConnectionError(f"cannot reach the broker {broker}: {e}") from None
        t = md.topics.get(topic)
        if t is None or t.error is not None or not t.partitions:
            raise LookupError(f"no topic {topic!r} on {broker}")
        parts = [ck.TopicPartition(topic, p) for p in sorted(t.partitions)]
        start: dict[int, int] = {}
        if group:
            for tp in c.committed(parts, timeout=timeout):
                if tp.offset >= 0:
                    start[tp.partition] = tp.offset
        assign = []
        for tp in parts:
            if tp.partition in start:
                # two messages back: the shutter log and the last event message before the resume point
                low, _ = c.get_watermark_offsets(tp, timeout=timeout)
                assign.append(ck.TopicPartition(topic, tp.partition, max(low, start[tp.partition] - 2)))
            else:
                assign.append(ck.TopicPartition(topic, tp.partition, ck.OFFSET_BEGINNING))
        c.assign(assign)
        done: dict[int, int] = {}
        taken = 0
        idle_since = time.monotonic()
        while True:
            want = 500 if max_messages is None else min(500, max_messages - taken)
            if want <= 0:
                break
            batch = c.consume(want, timeout=0.2)
            if not batch:
                if time.monotonic() - idle_since > timeout:
                    break
                continue
            idle_since = time.monotonic()
            for m in batch:
                if m.error():
                    if m.error().code() != ck.KafkaError._PARTITION_EOF:
                        raise ConnectionError(f"reading {topic} from {broker}: {m.error().str()}")
                    continue
                fresh = m.offset() >= start.get(m.partition(), 0)
                b.take(m.value(), fresh)
                done[m.partition()] = m.offset() + 1
                if fresh:
                    taken += 1
            if until_stop and b.out.run_stopped:
                break
        b.out.offsets = dict(done)
        if group and done and commit:
            c.commit(offsets=[ck.TopicPartition(topic, p, o) for p, o in done.items()], asynchronous=False)
    finally:
        c.close()
    return b.result()
