"""`kelosdk live` and `kelosdk record --live`: the page beside an acquisition."""

from __future__ import annotations

import contextlib
import math
import queue
import sys
import time
from collections.abc import Callable, Iterator
from typing import Any

import click

LIVE_EXTRA = "the live page needs the live extra: pip install 'kelosdk[live]'"


def _user_error(text: str) -> click.ClickException:
    from kelosdk.cli import UserError

    return UserError(text)


def live_options(f: Callable[..., Any]) -> Callable[..., Any]:
    """The page's options, for `live` and `record --live`."""
    f = click.option("--linger", type=click.FloatRange(min=0), default=0.0, show_default=True,
                     help="Keep serving the page this many seconds after the acquisition (inf: until Ctrl-C).")(f)
    f = click.option("--port", type=click.IntRange(0, 65535), default=0,
                     help="Port of the page (default: a free one).")(f)
    f = click.option("--host", default="127.0.0.1", show_default=True,
                     help="Address to serve the page on; anything but loopback opens it to the network.")(f)
    return f


def _check_extra() -> None:
    try:
        import starlette  # noqa: F401
        import uvicorn  # noqa: F401
        import websockets  # noqa: F401
    except ImportError as e:
        raise _user_error(f"{LIVE_EXTRA} ({e})") from None


@contextlib.contextmanager
def page(device: Any, channel: str | None, mode: str, *, host: str, port: int, linger: float = 0.0,
         recorder: Any = None, controls: Callable[[dict[str, Any]], None] | None = None) -> Iterator[Any]:
    """The page for the command: one-line errors, the URL on a line of its
    own once the page serves, a loud warning off loopback. Leaving closes
    the `recorder` (the file is in place), then waits `linger` seconds
    (Ctrl-C ends the wait) so the page shows the end of the run."""
    _check_extra()
    from kelosdk.live import LivePage, is_loopback

    server = LivePage(device, channel, mode=mode, recorder=recorder, host=host, port=port, controls=controls)
    try:
        server.start()
    except OSError as e:  # PortInUse among them
        raise _user_error(e.strerror or str(e)) from None
    except ValueError as e:  # no such channel
        raise _user_error(str(e)) from None
    with server:
        if not is_loopback(host):
            click.secho(f"kelosdk: warning: the live page is open to the network on {host} port {server.port}: "
                        "anyone who can reach this machine can watch the data", err=True, fg="red", bold=True)
        click.echo(server.url)
        yield server
        if recorder is not None:
            recorder.close()
        if server.run.state == "acquiring":
            server.run.state = "ended"
        if linger > 0:
            with contextlib.suppress(KeyboardInterrupt):
                end = time.monotonic() + linger
                while time.monotonic() < end:
                    time.sleep(min(0.2, end - time.monotonic()))


def _abort(device: Any, channel: str) -> None:
    with contextlib.suppress(Exception):
        device.acq.abort(channel)
        device.acq.end(channel, timeout=5)


class Controls:
    """Requests of the page ("stop" the run, "start" one with a shutter in
    seconds and a THL in keV), checked on the server's thread and carried
    out on the command's."""

    def __init__(self) -> None:
        self.requests: queue.SimpleQueue[dict[str, Any]] = queue.SimpleQueue()

    def __call__(self, request: dict[str, Any]) -> None:
        what = request.get("do")
        if what == "stop":
            self.requests.put({"do": "stop"})
        elif what == "start":
            seconds, threshold = float(request.get("seconds", 0)), request.get("threshold")
            if not (0 <= seconds <= 1e6):
                raise ValueError(f"a shutter of 0 (until stopped) to 1e6 s, not {seconds:g}")
            if threshold is not None and not math.isfinite(float(threshold)):
                raise ValueError(f"the threshold must be a number of keV, not {threshold!r}")
            self.requests.put({"do": "start", "seconds": seconds,
                               "threshold": None if threshold is None else float(threshold)})
        else:
            raise ValueError(f"the page asks for nothing known: {what!r}")

    def take(self, timeout: float) -> dict[str, Any] | None:
        try:
            return self.requests.get(timeout=timeout)
        except queue.Empty:
            return None


def _control_loop(device: Any, server: Any, controls: Controls) -> None:
    """The first run, then what the page asks for. Without a request the
    command ends with the run; once the page has stopped or started one,
    it waits for the next request or Ctrl-C."""
    channel, run = str(server.channel), server.run
    used = False
    device.acq.begin(channel)
    acquiring = True
    try:
        while True:
            if acquiring:
                try:
                    device.acq.end(channel, timeout=0.2)
                    acquiring = False
                    run.state = "ended"
                except TimeoutError:
                    pass
            elif not used:
                return
            request = controls.take(0.0 if acquiring else 0.2)
            if request is None:
                continue
            used = True
            if request["do"] == "stop" and acquiring:
                _abort(device, channel)
                acquiring = False
                run.state = "stopped"
            elif request["do"] == "start" and not acquiring:
                try:
                    if request["threshold"] is not None:
                        device.chip.setThreshold("THL", request["threshold"])
                    device.trigger.setShutterDuration(request["seconds"])
                    server.processor.reset()
                    device.acq.begin(channel)
                except Exception as e:  # a threshold out of range: the page says it
                    run.message = f"cannot start: {e}"
                    continue
                run.message = ""
                acquiring = True
                run.state = "acquiring"
    except KeyboardInterrupt:
        if acquiring:
            _abort(device, channel)
            raise
        # nothing was running: Ctrl-C only ends the wait


def run_live(device: Any, mode: str, *, seconds: float | None, channel: str | None, binning: Any,
             host: str, port: int, linger: float) -> None:
    """Select `mode`, serve the page, acquire for `seconds` (None: until
    Ctrl-C), then what the page asks for (on loopback)."""
    chip = device.chip
    modes = chip.getModeIds()
    if mode not in modes:
        raise _user_error(f"unknown mode {mode!r}; the device has: {', '.join(modes)}")
    if binning:
        from kelosdk.chip import BinningParams

        chip.selectMode(mode, BinningParams(*binning))
    else:
        chip.selectMode(mode)
    device.trigger.setShutterDuration(seconds or 0.0)  # 0: open until aborted
    controls = Controls()
    with page(device, channel, mode, host=host, port=port, linger=linger, controls=controls) as server:
        _control_loop(device, server, controls)


# --binning, --config and --set: record's own options, added where the command is registered
@click.command("live")
@click.option("-m", "--mode", required=True, help='Acquisition mode, e.g. "0:tpx3-dd-toa-tot".')
@click.option("-s", "--seconds", type=click.FloatRange(min=0, min_open=True, max=1e9),
              help="Shutter duration (default: until Ctrl-C).")
@click.option("-c", "--channel", help="Acquisition channel (default: the first).")
@click.option("-d", "--device", "locator", help="Connection string or index (default: the first device).")
@live_options
def live(mode: str, seconds: float | None, channel: str | None, locator: str | None, host: str, port: int,
         linger: float, binning: Any = None, config_file: str | None = None,
         assignments: list[tuple[str, Any]] | None = None) -> None:
    """Acquire and watch it live in the browser (hit map, ToT spectrum,
    rates, losses), until Ctrl-C or --seconds. Prints the page's URL."""
    from kelosdk.cli import _apply_settings, _assign, _device

    _check_extra()
    with _device(locator) as dev:
        if config_file:
            _apply_settings(dev, config_file)  # type: ignore[no-untyped-call]
        for name, value in assignments or ():
            _assign(dev, name, value)  # type: ignore[no-untyped-call]
        try:
            run_live(dev, mode, seconds=seconds, channel=channel, binning=binning, host=host, port=port,
                     linger=linger)
        except KeyboardInterrupt:
            sys.exit(130)
