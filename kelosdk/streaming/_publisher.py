"""The publisher: an acquisition's hits onto a Kafka topic as event messages."""

from __future__ import annotations

import dataclasses
import functools
import logging
import queue
import threading
import time
import uuid
from typing import Any, Callable

import numpy as np

from kelosdk import eventcodec
from kelosdk._acquiring import check_mode, end_within, pick_channel, stop
from kelosdk.recording.data import MODES, TOA_TOT
from kelosdk.streaming import _messages as M

# the modes whose deliveries are hits with ToA and ToT
_EVENT_MODES = [m for m, shape in MODES.items() if shape.family == "events"]


class StreamingError(RuntimeError):
    """Streaming failed: the broker could not be reached or refused
    messages, or the data callable failed. The message has the counts of
    what was sent and what not; `result` holds them."""

    def __init__(self, text: str, result: "PublishResult | None" = None) -> None:
        super().__init__(text)
        self.result = result


@dataclasses.dataclass
class PublishResult:
    """Accounting of a publisher. Hits the device delivered are either
    dropped here (the queue to the sender was full), delivered (the broker
    acknowledged them), failed (the broker refused them or could not be
    reached) or pending (never acknowledged when the publisher closed)."""

    broker: str
    topic: str
    mode: str
    source: str
    deliveries_received: int = 0
    hits_received: int = 0
    deliveries_dropped: int = 0
    hits_dropped: int = 0
    messages_sent: int = 0
    hits_sent: int = 0
    messages_delivered: int = 0
    hits_delivered: int = 0
    messages_failed: int = 0
    hits_failed: int = 0
    messages_pending: int = 0
    hits_pending: int = 0
    seconds: float = 0.0
    complete: bool = False
    errors: list[str] = dataclasses.field(default_factory=list)

    def summary(self) -> str:
        return (f"{self.hits_delivered:,} hits in {self.messages_delivered:,} messages delivered; not delivered: "
                f"{self.hits_dropped:,} hits dropped before sending, {self.hits_failed:,} failed, "
                f"{self.hits_pending:,} unacknowledged")


@dataclasses.dataclass
class _Delivery:
    messages: list[bytes]  # encoded event messages, ids assigned
    hits: list[int]        # of each message
    shutter_log: bytes     # the f144 each event message follows
    tdcs: list[np.ndarray]
    nbytes: int


class Publisher:
    """Publishes the hits of one channel's acquisitions to `topic` on a
    Kafka broker, in the facilities' event schema::

        with Publisher(dev, "127.0.0.1:9092", "detector", mode="0:tpx3-dd-toa-tot") as pub:
            pub.acquire(seconds=2)
        print(pub.result.summary())

    The data callable encodes each delivery natively, straight out of the
    library's buffers, into ev44 messages (an44 with `tot`, the ToT counts
    as weight) of at most `max_message_bytes`, queued up to `queue_bytes`;
    a delivery that finds the queue full waits at most `wait` s, then is
    dropped and counted. A sender thread produces the messages (acks=all,
    one request in flight, so in order; `config` adds or overrides librdkafka
    settings). Opening sends a run start (pl72) with the file structure, and
    the settings as f144 logs; closing sends a run stop (6s4t) and waits
    up to `flush_timeout` s for the broker to acknowledge everything.
    A broker that cannot be reached for `broker_timeout` s ends the run:
    `acquire`/`close` raise StreamingError with the counts.
    """

    def __init__(self, device: Any, broker: str, topic: str, mode: str | None = None, *, channel: str | None = None,
                 source: str | None = None, tot: bool = False, shutter: float | None = None, queue_bytes: int = 256 << 20,
                 wait: float = 0.5, max_message_bytes: int = 1_000_000, job_id: str | None = None,
                 flush_timeout: float = 30.0, broker_timeout: float = 10.0, monitor_interval: float = 1.0,
                 config: dict[str, Any] | None = None) -> None:
        self.device = device
        self.broker = broker
        self.topic = topic
        self.mode = mode
        self.channel = channel
        self.source = source
        self.tot = bool(tot)
        self.shutter = shutter
        self.queue_bytes = int(queue_bytes)
        self.wait = float(wait)
        self.max_message_bytes = int(max_message_bytes)
        self.job_id = job_id or str(uuid.uuid4())
        self.flush_timeout = float(flush_timeout)
        self.broker_timeout = float(broker_timeout)
        self.monitor_interval = float(monitor_interval)
        self.config = dict(config or {})
        self.result: PublishResult | None = None
        self._producer: Any = None
        self._error: BaseException | None = None
        self._accepting = False
        self._lock = threading.Lock()
        self._space = threading.Condition(self._lock)
        self._encoding = threading.Lock()
        self._queued = 0
        self._queue: queue.SimpleQueue[_Delivery | None] = queue.SimpleQueue()
        self._sender: threading.Thread | None = None
        self._message_id = 0
        self._partial = 0  # hits of the delivery in hand already produced
        self._deliveries = 0
        self._rise_ns = 0
        self._rise_ticks: int | None = None
        self._shutter_log = b""
        self._monitors: list[str] = []
        self._t0 = 0

    # - setup -----------------------------------------------------------------------

    def _check(self) -> None:
        check_mode(self.device, self.mode)
        if self.mode not in _EVENT_MODES:
            raise ValueError(f"mode {self.mode!r} cannot be streamed as events; use one of: {', '.join(_EVENT_MODES)}")
        self.channel = pick_channel(self.device, self.channel)
        if self.max_message_bytes < 4096:
            raise ValueError("max_message_bytes must be at least 4096")

    def open(self) -> "Publisher":
        if self._producer is not None:
            raise RuntimeError("the publisher is open already")
        from kelosdk.recording import describe

        ck = M.kafka()
        sdt = M.schemas()
        self._check()
        dev = self.device
        desc = describe(dev)
        if self.source is None:
            self.source = desc.get("identity", {}).get("serialNumber") or "kelosdk"
        source = self.source
        self.result = PublishResult(self.broker, self.topic, str(self.mode), source)
        self._t0 = time.perf_counter_ns()
        self._producer = ck.Producer({
            "bootstrap.servers": self.broker,
            "message.max.bytes": self.max_message_bytes + (64 << 10),
            "queue.buffering.max.kbytes": max(1 << 16, (4 * self.max_message_bytes) >> 10),
            "linger.ms": 5,
            # an event message and the small ones around it (its shutter log, the TDC stamps) in
            # one batch, so one request: at librdkafka's default, as large as the event message,
            # the small ones took a request (a round trip) of their own
            "batch.size": self.max_message_bytes + 48_000,
            # acknowledged by all in-sync replicas; one request in flight, so a retried request
            # never overtakes the next: in order. Not idempotent: the idempotent client polls its
            # socket in a tight loop whenever a batch waits for the request in flight (ten times
            # its CPU with small or split deliveries). A request retried after its acknowledgement
            # was lost may store its messages twice; consumers skip them by message_id.
            "acks": "all",
            "enable.idempotence": False,
            "max.in.flight": 1,
            "message.timeout.ms": max(1000, int(self.flush_timeout * 1000)),
            "error_cb": self._broker_error,
            "logger": logging.getLogger("kelosdk.streaming"),  # librdkafka's lines, not on stderr
            **self.config,
        })
        try:
            self._await_broker(ck)
            dev.chip.selectMode(self.mode)
            if self.shutter is not None:
                dev.trigger.setShutterDuration(self.shutter)
            logs = M.settings_logs(desc)
            self._monitors = [k for k in desc.get("monitors", {}) if f"monitors/{k}" in logs]
            structure = M.nexus_structure(topic=self.topic, source=source, mode=str(self.mode), tot=self.tot, desc=desc,
                                          logs=[*logs, M.SHUTTER], shutter=self.shutter)
            now_ms = time.time_ns() // 1_000_000
            self._send(sdt.serialise_pl72(self.job_id, f"{self.job_id}.nxs", start_time=now_ms, run_name=self.job_id,
                                          nexus_structure=structure, service_id="kelosdk", broker=self.broker,
                                          instrument_name=desc.get("identity", {}).get("product", "")))
            stamp = time.time_ns()
            for name, value in logs.items():
                self._send(sdt.serialise_f144(M.log_name(source, name), value, stamp))
            self._accepting = True
            self._sender = threading.Thread(target=self._send_loop, name="kelosdk-stream", daemon=True)
            self._sender.start()
            dev.acq.setDataCallback(self.channel, self._receive)
        except BaseException:
            self._abandon()
            raise
        return self

    def _await_broker(self, ck: Any) -> None:
        """Fails at once, with a clear message, when the broker cannot be reached."""
        try:
            self._producer.list_topics(timeout=self.broker_timeout)
        except ck.KafkaException as e:
            raise StreamingError(f"cannot reach the broker {self.broker}: {e.args[0].str() if e.args else e}") from None

    # - the library's side -------------------------------------------------------------

    def _receive(self, *args: Any) -> None:
        """The data callable: runs on the library's thread; encodes the hits
        straight out of the library's buffers into event messages (no copy
        of the delivery first) and queues them."""
        if not self._accepting:
            return
        try:
            meta = args[-1] if isinstance(args[-1], dict) else None
            arrays = args[:-1] if meta is not None else args
            if len(arrays) == 1:
                rec = np.asarray(arrays[0])
                if rec.dtype != TOA_TOT:
                    rec = rec.view(np.uint8).reshape(-1).view(TOA_TOT)
                address, toa, tot = rec["address"], rec["toa"], rec["tot"]
            else:
                address, toa, tot = arrays
            n = len(address)
            shutter = int(meta["shutterStart"]) if meta is not None else 0
            r = self.result
            assert r is not None
            # room reserved before encoding: message ids go only to what is sent
            nbytes = n * (10 if self.tot else 8) + 512 * (1 + n * 10 // self.max_message_bytes)
            with self._lock:
                r.deliveries_received += 1
                r.hits_received += n
                deadline = time.monotonic() + self.wait
                while self._queued + nbytes > self.queue_bytes and self._queued and self._accepting:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self._space.wait(left)
                if self._queued + nbytes > self.queue_bytes and self._queued:
                    r.deliveries_dropped += 1
                    r.hits_dropped += n
                    return
                self._queued += nbytes
            try:
                tdcs = [np.array(t, dtype=np.uint64) for t in meta["tdcs"]] if meta is not None else []
                with self._encoding:  # ids in the order of the queue, whatever thread calls
                    if shutter != self._rise_ticks:  # a new acquisition: its host time, taken when it began
                        self._rise_ticks = shutter
                        if not self._rise_ns:
                            self._rise_ns = time.time_ns()
                        self._shutter_log = M.schemas().serialise_f144(M.log_name(str(self.source), M.SHUTTER),
                                                                       np.uint64(shutter), self._rise_ns)
                    msgs = eventcodec.encode(str(self.source), address, toa, tot if self.tot else None,
                                             message_id=self._message_id, reference_ns=self._rise_ns, shutter_ticks=shutter,
                                             max_bytes=self.max_message_bytes)
                    self._message_id += len(msgs)
                    self._queue.put(_Delivery(msgs, [_hits_of(m) for m in msgs], self._shutter_log, tdcs, nbytes))
            except BaseException:  # not queued: the room back, the hits dropped
                with self._lock:
                    self._queued -= nbytes
                    r.deliveries_dropped += 1
                    r.hits_dropped += n
                    self._space.notify_all()
                raise
        except BaseException as e:
            self._fail(e)

    def _fail(self, e: BaseException) -> None:
        with self._lock:
            if self._error is None:
                self._error = e
            self._accepting = False
            self._space.notify_all()

    # - the sender ----------------------------------------------------------------------

    def _broker_error(self, err: Any) -> None:
        """librdkafka's error callback (in poll): all brokers down ends the run."""
        ck = M.kafka()
        if err.code() == ck.KafkaError._ALL_BROKERS_DOWN or err.fatal():
            self._fail(StreamingError(f"lost the broker {self.broker}: {err.str()}"))

    def _delivered(self, hits: int, err: Any, msg: Any) -> None:
        r = self.result
        assert r is not None
        with self._lock:
            if err is None:
                r.messages_delivered += 1
                r.hits_delivered += hits
            else:
                r.messages_failed += 1
                r.hits_failed += hits
                if len(r.errors) < 20:
                    r.errors.append(err.str())
        if err is not None and self._error is None:
            self._fail(StreamingError(f"the broker {self.broker} did not take a message: {err.str()}"))

    def _send(self, value: bytes, hits: int = 0) -> None:
        """Produce one message; waits (polling) while librdkafka's queue is full."""
        p = self._producer
        cb = functools.partial(self._delivered, hits)
        while True:
            try:
                p.produce(self.topic, value, key=self.source, on_delivery=cb)
                break
            except BufferError:
                p.poll(0.05)
                if self._error is not None:
                    raise self._error from None
        r = self.result
        assert r is not None
        with self._lock:
            r.messages_sent += 1
            r.hits_sent += hits
        p.poll(0)

    def _send_loop(self) -> None:
        sdt = M.schemas()
        r = self.result
        assert r is not None
        source = str(self.source)
        broken = False
        while True:
            d = self._queue.get()
            if d is None:
                break
            self._partial = 0
            if not broken and self._error is None:
                try:
                    self._publish(sdt, source, d)
                    published = True
                except BaseException as e:
                    self._fail(e)
                    published = False
            else:
                published = False
            if not published:
                broken = True
                with self._lock:  # what of it was not handed to the producer
                    r.deliveries_dropped += 1
                    r.hits_dropped += sum(d.hits) - self._partial
            with self._lock:
                self._queued -= d.nbytes
                self._space.notify_all()

    def _publish(self, sdt: Any, source: str, d: _Delivery) -> None:
        # each event message follows the shutter log it needs: a consumer that
        # resumes anywhere finds the pair
        for m, hits in zip(d.messages, d.hits):
            self._send(d.shutter_log)
            self._send(m, hits)
            self._partial += hits
        for i, stamps in enumerate(d.tdcs):
            if len(stamps):
                self._send(sdt.serialise_tdct(M.log_name(source, f"tdc{i}"), stamps, self._deliveries))
        self._deliveries += 1

    # - running --------------------------------------------------------------------------

    def _raise_error(self) -> None:
        e = self._error
        if e is not None:
            self._finish(flush=False)
            r = self.result
            assert r is not None
            text = str(e) if isinstance(e, StreamingError) else f"streaming failed: {type(e).__name__}: {e}"
            raise StreamingError(f"{text}; {r.summary()}", r) from e

    def acquire(self, seconds: float | None = None, *, progress: Callable[[PublishResult], None] | None = None) -> None:
        """Run one acquisition (shutter of `seconds`, or as set) and wait for
        its end, publishing the monitors every `monitor_interval` s. Raises
        StreamingError when the broker is lost (the acquisition is aborted)."""
        if self._producer is None:
            raise RuntimeError("the publisher is not open")
        self._raise_error()
        dev = self.device
        if seconds is not None:
            dev.trigger.setShutterDuration(seconds)
            self.shutter = seconds
        self._rise_ns = time.time_ns()
        self._rise_ticks = None
        dev.acq.begin(self.channel)
        next_log = time.monotonic() + self.monitor_interval
        try:
            while not end_within(dev, str(self.channel), 0.2):
                if self._error is not None:
                    stop(dev, str(self.channel))
                    break
                if time.monotonic() >= next_log:
                    try:
                        self._log_monitors()
                    except Exception:
                        continue  # the lost broker: reported with the counts below
                    next_log = time.monotonic() + self.monitor_interval
                if progress is not None:
                    progress(self.stats())
        except BaseException:
            stop(dev, str(self.channel))
            raise
        self._raise_error()

    def _log_monitors(self) -> None:
        sdt = M.schemas()
        stamp = time.time_ns()
        for k in self._monitors:
            try:
                v = self.device.monitor.fetchValue(k)
            except Exception:
                continue
            self._send(sdt.serialise_f144(M.log_name(str(self.source), f"monitors/{k}"), v, stamp))

    def stats(self) -> PublishResult:
        """A snapshot of the accounting so far."""
        assert self.result is not None
        with self._lock:
            s = dataclasses.replace(self.result, errors=list(self.result.errors))
        s.seconds = (time.perf_counter_ns() - self._t0) / 1e9
        return s

    # - closing ---------------------------------------------------------------------------

    def _finish(self, flush: bool) -> None:
        """Stop taking deliveries, drain the sender, send the run stop and wait
        for the acknowledgements (at most flush_timeout s)."""
        if self._producer is None:
            return
        self._accepting = False
        try:
            self.device.acq.setDataCallback(self.channel, lambda *a: None)
        except Exception:
            pass
        if self._sender is not None:
            self._queue.put(None)
            self._sender.join()
            self._sender = None
        p = self._producer
        r = self.result
        assert r is not None
        if flush and self._error is None:
            sdt = M.schemas()
            try:
                self._log_monitors()
                self._send(sdt.serialise_6s4t(self.job_id, run_name=self.job_id, service_id="kelosdk",
                                              stop_time=time.time_ns() // 1_000_000))
            except BaseException as e:  # the broker went away at the end: reported with the counts
                self._fail(e)
        deadline = time.monotonic() + (self.flush_timeout if flush and self._error is None else 1.0)
        while len(p) and time.monotonic() < deadline and (self._error is None or not flush):
            p.flush(min(0.2, max(0.0, deadline - time.monotonic())))
        with self._lock:
            r.messages_pending = r.messages_sent - r.messages_delivered - r.messages_failed
            r.hits_pending = r.hits_sent - r.hits_delivered - r.hits_failed
            r.seconds = (time.perf_counter_ns() - self._t0) / 1e9
            r.complete = self._error is None and r.messages_pending == 0 and r.messages_failed == 0
        self._producer = None
        try:  # drops what librdkafka still holds: a lost broker must not keep the process
            p.purge()
        except Exception:
            pass

    def _abandon(self) -> None:
        self._accepting = False
        if self._sender is not None and self._sender.is_alive():
            self._queue.put(None)
            self._sender.join()
        self._sender = None
        self._producer = None

    def close(self) -> PublishResult:
        """Send the run stop and wait for the broker's acknowledgements;
        returns the PublishResult. Raises StreamingError when not all of
        what was sent was delivered."""
        if self._producer is None:
            assert self.result is not None
            return self.result
        self._finish(flush=True)
        r = self.result
        assert r is not None
        if self._error is not None:
            e = self._error
            text = str(e) if isinstance(e, StreamingError) else f"streaming failed: {type(e).__name__}: {e}"
            raise StreamingError(f"{text}; {r.summary()}", r) from e
        if not r.complete:
            raise StreamingError(f"the broker {self.broker} did not acknowledge everything; {r.summary()}", r)
        return r

    def __enter__(self) -> "Publisher":
        return self if self._producer is not None else self.open()

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.close()
        else:
            self._finish(flush=issubclass(exc_type, KeyboardInterrupt))


def _hits_of(message: bytes) -> int:
    """Events in an encoded message: the length word of its time_of_flight."""
    table = int.from_bytes(message[0:4], "little")
    at = table + 24
    return int.from_bytes(message[at + int.from_bytes(message[at:at + 4], "little"):][:4], "little")


def publish(device: Any, broker: str, topic: str, mode: str | None = None, seconds: float = 1.0, **kwargs: Any) -> PublishResult:
    """Publish one acquisition of `seconds` in `mode` to `topic`; returns
    the PublishResult (see Publisher for the keywords)."""
    pub = Publisher(device, broker, topic, mode, shutter=seconds, **kwargs)
    with pub:
        pub.acquire(seconds)
    assert pub.result is not None
    return pub.result
