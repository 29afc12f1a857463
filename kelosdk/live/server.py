"""The live page's server: starlette on uvicorn, in a thread of its own.

The page pulls: it sends "next" over its websocket when it has drawn the
last frame, and the server then takes a snapshot of the accumulators and
sends it as one binary frame (`kelosdk.live.frames`). A page that is slow,
hidden or gone costs the acquisition nothing: no snapshot is taken for it.
"""

from __future__ import annotations

import asyncio
import errno
import ipaddress
import json
import socket
import threading
import time
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

import numpy as np

from kelosdk import processing
from kelosdk.live import frames

#: Seconds a bin of the rate over time, and the most points of it a frame
#: carries (a longer run's history is summed into wider bins).
RATE_BIN = 0.1
RATE_POINTS = 600
#: Seconds between frames while nothing changes.
IDLE = 0.25
#: The most of a core a page's frames take (snapshots and their encoding).
CPU_SHARE = 0.25


class PortInUse(OSError):
    """The port asked for is taken by another program."""


class Feed:
    """What the page shows: snapshots of `source` (a processor: anything
    with `snapshot()`), the acquisition's `mode`, and `status()`, a dict of
    extra facts merged into each frame's header (the recorder's counts, the
    state of the run)."""

    def __init__(self, source: Any, *, mode: str = "", title: str = "",
                 status: Callable[[], dict[str, Any]] | None = None,
                 control: Callable[[dict[str, Any]], None] | None = None) -> None:
        self.source = source
        self.mode = mode
        self.title = title
        self.status = status
        self.control = control  # takes the page's requests (JSON objects); None: the page only watches
        self.frames = 0  # sent, over all connections

    def frame(self, seq: int, last: Any = None) -> tuple[bytes, Any]:
        """A snapshot as one message, and what identifies its counts: when
        they are `last`'s, the message is a header saying so ("same") and
        the page keeps what it has (runs in a worker thread)."""
        # the page draws no ToT map: a processor spares its copy
        snap = self.source.snapshot(totmap=False) if isinstance(self.source, processing.Processor) else self.source.snapshot()
        status = self.status() if self.status is not None else None
        key = (int(snap.hits), int(getattr(snap, "deliveries", 0)), int(getattr(snap, "lost", 0)),
               int(getattr(snap, "dropped", 0)), repr(status))
        self.frames += 1
        if key == last:
            return frames.encode({"seq": seq, "time": time.time(), "same": True, "status": status}, {}), key
        family = str(getattr(snap, "mode_family", "") or "")
        hitmap = getattr(snap, "hitmap", None)
        header: dict[str, Any] = {
            "seq": seq,
            "time": time.time(),
            "mode": self.mode,
            "title": self.title,
            "family": family,
            "hits": int(snap.hits),
            "deliveries": int(getattr(snap, "deliveries", 0)),
            "lost": int(getattr(snap, "lost", 0)),
            "dropped": int(getattr(snap, "dropped", 0)),
        }
        arrays: dict[str, np.ndarray] = {}
        if hitmap is not None and family in frames.DRAWN and np.ndim(hitmap) == 2:
            arrays["hitmap"] = frames.counts(np.asarray(hitmap))
        else:
            header["note"] = (f"the page cannot draw the data of mode {self.mode or family!r}"
                              f" ({family or 'unknown'} data): it shows the rates and the counts only")
        tot = getattr(snap, "tot_spectrum", None)
        if tot is not None and np.size(tot):
            arrays["tot"] = np.ascontiguousarray(tot, dtype="<f8")
        rate_t = getattr(snap, "rate_t", None)
        rate = getattr(snap, "rate", None)
        if rate_t is not None and rate is not None and np.size(rate):
            arrays["rate_t"], arrays["rate"] = _rebin(np.asarray(rate_t, "<f8"), np.asarray(rate, "<f8"))
        chips = getattr(snap, "chip_hits", None)
        if chips is not None:
            header["chip_hits"] = [int(c) for c in np.asarray(chips).ravel()]
        if status is not None:
            header["status"] = status
        return frames.encode(header, arrays), key


def _rebin(t: np.ndarray, rate: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """At most RATE_POINTS bins: k neighbours averaged (the last bin may be
    short: it is averaged over what it has)."""
    k = -(-len(rate) // RATE_POINTS)
    if k <= 1:
        return np.ascontiguousarray(t), np.ascontiguousarray(rate)
    starts = np.arange(0, len(rate), k)
    sums = np.add.reduceat(rate, starts)
    return np.ascontiguousarray(t[starts]), sums / np.diff(np.append(starts, len(rate)))


def _bind(host: str, port: int) -> socket.socket:
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as e:
        raise OSError(errno.EINVAL, f"cannot serve on {host}: {e.strerror}") from None
    family, kind, proto, _, addr = infos[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # a port of a page closed a moment ago
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(addr)
        sock.listen(64)
        sock.setblocking(False)
    except OSError as e:
        sock.close()
        if e.errno == errno.EADDRINUSE:
            raise PortInUse(e.errno, f"port {port} on {host} is in use") from None
        raise OSError(e.errno, f"cannot serve on {host} port {port}: {e.strerror}") from None
    return sock


def _loopback_literal(name: str) -> bool:
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def is_loopback(host: str) -> bool:
    """Whether every address `host` names is a loopback address."""
    try:
        infos = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return False
    return all(ipaddress.ip_address(str(i[4][0]).split("%")[0]).is_loopback for i in infos)


class LiveServer:
    """Serves the page of `feed` on `host`:`port` (0: a free port) from a
    thread of its own; `start()` returns once it serves. Use as a context
    manager, or call `close()`: the thread must end before the interpreter
    does. `max_fps` caps the frames a second a page gets."""

    def __init__(self, feed: Feed, host: str = "127.0.0.1", port: int = 0, *, max_fps: float = 30.0) -> None:
        self.feed = feed
        self.host = host
        self.port = port
        self.max_fps = float(max_fps)
        self.connections = 0  # pages connected now
        self._exposed = False
        self._server: Any = None
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        host = self.host if ":" not in self.host else f"[{self.host}]"
        if self.host in ("0.0.0.0", "::"):
            host = socket.gethostname()
        return f"http://{host}:{self.port}/"

    def _frame(self, seq: int, key: Any) -> tuple[bytes, Any, float]:
        """A frame, its key, and the CPU seconds it took this thread."""
        t = time.thread_time()
        message, new = self.feed.frame(seq, key)
        return message, new, time.thread_time() - t

    @property
    def controls(self) -> bool:
        """Whether the page may start and stop runs: only served on loopback."""
        return self.feed.control is not None and not self._exposed

    def _request(self, text: str) -> None:
        status = self.feed.status
        control = self.feed.control
        try:
            if control is None or self._exposed:
                raise ValueError("this page only watches")
            request = json.loads(text)
            if not isinstance(request, dict):
                raise ValueError("a request is a JSON object")
            control(request)
        except (ValueError, TypeError) as e:
            if isinstance(status, Run):
                status.message = f"refused: {e}"

    def _host_ok(self, host: str) -> bool:
        """Served on loopback, the page is reached by an address of this
        machine, never by another site's name that resolves to it (DNS
        rebinding)."""
        if self._exposed:
            return True
        name = urlsplit("//" + host).hostname or ""
        return name in ("localhost", self.host.strip("[]").lower()) or _loopback_literal(name)

    def _app(self) -> Any:
        from starlette.applications import Starlette
        from starlette.responses import Response
        from starlette.routing import Mount, Route, WebSocketRoute
        from starlette.staticfiles import StaticFiles
        from starlette.websockets import WebSocketDisconnect

        from importlib import resources

        page = resources.files("kelosdk.live").joinpath("static", "index.html").read_bytes()

        async def index(request: Any) -> Response:
            return Response(page, media_type="text/html; charset=utf-8",
                            headers={"Cache-Control": "no-store"})

        async def stream(ws: Any) -> None:
            # Browsers let any site open a websocket to this machine: only the
            # page's own origin may read the stream (scripts send no Origin).
            origin = ws.headers.get("origin")
            host = ws.headers.get("host", "")
            if (origin is not None and urlsplit(origin).netloc != host) or not self._host_ok(host):
                await ws.close(code=1008)
                return
            await ws.accept()
            self.connections += 1
            loop = asyncio.get_running_loop()
            seq = 0
            sent = 0.0
            key = None
            interval = 1.0 / self.max_fps if self.max_fps > 0 else 0.0
            try:
                while True:
                    text = await ws.receive_text()
                    if text.startswith("{"):  # a request (start, stop), not for a frame
                        self._request(text)
                        continue
                    # the page has drawn the last frame
                    wait = sent + interval - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    sent = loop.time()
                    seq += 1
                    message, new, cost = await loop.run_in_executor(None, self._frame, seq, key)
                    # nothing new (a run ended, or none began): look again less often; and
                    # frames never take more than CPU_SHARE of a core from the acquisition
                    interval = IDLE if new == key else max(1.0 / self.max_fps if self.max_fps > 0 else 0.0,
                                                           cost / CPU_SHARE)
                    key = new
                    await ws.send_bytes(message)
            except WebSocketDisconnect:
                pass
            finally:
                self.connections -= 1

        return Starlette(routes=[
            Route("/", index),
            WebSocketRoute("/stream", stream),
            Mount("/static", StaticFiles(packages=[("kelosdk.live", "static")])),
        ])

    def start(self) -> str:
        """Bind, serve, and return the page's URL. Raises PortInUse or
        OSError when the address cannot be had."""
        import uvicorn
        from uvicorn.config import WS_PROTOCOLS

        self._exposed = not is_loopback(self.host)
        sock = _bind(self.host, self.port)
        self.port = sock.getsockname()[1]
        config = uvicorn.Config(self._app(), log_config=None, log_level="warning", access_log=False,
                                lifespan="off", ws_per_message_deflate=False,
                                ws="websockets-sansio" if "websockets-sansio" in WS_PROTOCOLS else "websockets", timeout_graceful_shutdown=1)
        server = self._server = uvicorn.Server(config)
        self._thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]},
                                        name="kelosdk-live", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 30
        while not server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                self.close()
                sock.close()
                raise OSError(errno.EIO, f"the live page's server did not start on {self.host} port {self.port}")
            time.sleep(0.01)
        return self.url

    def close(self) -> None:
        """Stop serving and wait (bounded) for the server's thread."""
        if self._server is not None:
            self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> LiveServer:
        if self._thread is None:
            self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Run:
    """The state of the run the page shows beside the accumulators: "acquiring",
    "ended" or "interrupted", and the recorder's counts when there is one."""

    def __init__(self, recorder: Any = None) -> None:
        self.recorder = recorder
        self.state = "acquiring"
        self.message = ""  # for the page: a request refused or failed
        self.controls = False

    def __call__(self) -> dict[str, Any]:
        out: dict[str, Any] = {"state": self.state, "message": self.message, "controls": self.controls}
        rec = self.recorder
        if rec is not None and rec.result is not None:
            s = rec.stats()
            out.update(file=rec.path, written=s.items_written, dropped=s.items_dropped, received=s.items_received)
        return out


class LivePage(LiveServer):
    """The page of an acquisition on `device`'s `channel` (default: the
    first): native accumulators attached to the channel, beside its data
    callable (the `recorder`'s, if given), and the server of their snapshots.

        with LivePage(dev, mode="0:tpx3-dd-toa-tot") as page:
            print(page.url)
            dev.acq.begin(ch); dev.acq.end(ch)

    `start()` raises PortInUse or OSError, with nothing left attached."""

    def __init__(self, device: Any, channel: str | None = None, *, mode: str = "", recorder: Any = None,
                 host: str = "127.0.0.1", port: int = 0, max_fps: float = 30.0,
                 controls: Callable[[dict[str, Any]], None] | None = None) -> None:
        self.device = device
        self.channel = channel
        self.run = Run(recorder)
        self.processor: Any = None
        super().__init__(Feed(None, mode=mode, status=self.run, control=controls), host, port, max_fps=max_fps)

    def start(self) -> str:
        self.processor = self.feed.source = processing.attach(self.device, self.channel, rate_bin=RATE_BIN)
        self.channel = self.processor.channel
        try:
            url = super().start()
            self.run.controls = self.controls
            return url
        except BaseException:
            self.processor.close()
            self.processor = None
            raise

    def close(self) -> None:
        super().close()
        if self.processor is not None:
            self.processor.close()
            self.processor = None

    def __exit__(self, *exc: object) -> None:
        if self.run.state == "acquiring":
            self.run.state = "interrupted" if exc[0] is not None else "ended"
        self.close()
