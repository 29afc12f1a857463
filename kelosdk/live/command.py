"""`kelosdk live` and `kelosdk record --live`: the page beside an acquisition."""

from __future__ import annotations

import contextlib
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
         recorder: Any = None) -> Iterator[Any]:
    """The page for the command: one-line errors, the URL on a line of its
    own once the page serves, a loud warning off loopback. Leaving closes
    the `recorder` (the file is in place), then waits `linger` seconds
    (Ctrl-C ends the wait) so the page shows the end of the run."""
    _check_extra()
    from kelosdk.live import LivePage, is_loopback

    server = LivePage(device, channel, mode=mode, recorder=recorder, host=host, port=port)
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
        server.run.state = "ended"
        if linger > 0:
            with contextlib.suppress(KeyboardInterrupt):
                end = time.monotonic() + linger
                while time.monotonic() < end:
                    time.sleep(min(0.2, end - time.monotonic()))


def _acquire(device: Any, channel: str) -> None:
    """One acquisition on `channel`, to its end; Ctrl-C aborts it."""
    device.acq.begin(channel)
    try:
        while True:
            try:
                device.acq.end(channel, timeout=0.2)
                return
            except TimeoutError:
                continue
    except BaseException:
        with contextlib.suppress(Exception):
            device.acq.abort(channel)
            device.acq.end(channel, timeout=5)
        raise


def run_live(device: Any, mode: str, *, seconds: float | None, channel: str | None, binning: Any,
             host: str, port: int, linger: float) -> None:
    """Select `mode`, serve the page, acquire for `seconds` (None: until Ctrl-C)."""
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
    with page(device, channel, mode, host=host, port=port, linger=linger) as server:
        _acquire(device, str(server.channel))


@click.command("live")
@click.option("-m", "--mode", required=True, help='Acquisition mode, e.g. "0:tpx3-dd-toa-tot".')
@click.option("-s", "--seconds", type=click.FloatRange(min=0, min_open=True),
              help="Shutter duration (default: until Ctrl-C).")
@click.option("-c", "--channel", help="Acquisition channel (default: the first).")
@click.option("-d", "--device", "locator", help="Connection string or index (default: the first device).")
@click.option("--binning", nargs=3, type=int, help="Binned modes: width height dwell-time-ns.")
@live_options
def live(mode: str, seconds: float | None, channel: str | None, locator: str | None, binning: Any,
         host: str, port: int, linger: float) -> None:
    """Acquire and watch it live in the browser (hit map, ToT spectrum,
    rates, losses), until Ctrl-C or --seconds. Prints the page's URL."""
    from kelosdk.cli import _device

    _check_extra()
    with _device(locator) as dev:
        try:
            run_live(dev, mode, seconds=seconds, channel=channel, binning=binning, host=host, port=port,
                     linger=linger)
        except KeyboardInterrupt:
            sys.exit(130)
