"""The `kelosdk` command: list, info, record, view, monitor, config, stream.

Needs the `recorder` extra (click, rich, h5py, hdf5plugin, matplotlib).
"""

from __future__ import annotations

import contextlib
import json
import os
import sys
import time

import click


class UserError(click.ClickException):
    """A one-line error for a mistake of the user: no traceback."""

    def show(self, file=None):
        click.echo(f"kelosdk: error: {self.format_message()}", err=True)


@contextlib.contextmanager
def _device(locator=None):
    """An open Device: `locator` is a connection string or an index into
    the enumerated devices (default: the first)."""
    from kelosdk.errors import KeloSdkError
    from kelosdk.kelo import Device

    with Device() as dev:
        found = dev.enumerate()
        if not found:
            raise UserError("no device attached")
        if locator is None:
            conn = found[0].connectionString
        elif locator.isdigit():
            i = int(locator)
            if i >= len(found):
                raise UserError(f"no device {i}: {len(found)} attached")
            conn = found[i].connectionString
        else:
            conn = locator
        try:
            dev.open(conn)
        except KeloSdkError as e:
            raise UserError(f"cannot open {conn}: {e}") from None
        try:
            yield dev
        finally:
            with contextlib.suppress(Exception):
                dev.close()


def _console():
    from rich.console import Console
    return Console()


@click.group(invoke_without_command=True, context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="kelosdk", prog_name="kelosdk")
@click.pass_context
def main(ctx):
    """Record and inspect data of pixel-detector readout devices.

    Without a command: a short session on the first attached device (as
    `kelosdk demo`).
    """
    if ctx.invoked_subcommand is None:
        ctx.invoke(demo)


@main.command("list")
def list_():
    """List the attached devices."""
    from kelosdk.kelo import Device
    from rich.table import Table

    with Device() as dev:
        found = dev.enumerate()
    if not found:
        click.echo("no device attached")
        return
    t = Table("#", "connection string", "product", "manufacturer", "serial number", "USB")
    for i, d in enumerate(found):
        t.add_row(str(i), d.connectionString, d.product, d.manufacturer, d.serialNumber, f"{d.usbVid:04x}:{d.usbPid:04x}")
    _console().print(t)


@main.command()
@click.argument("locator", required=False)
@click.option("--json", "as_json", is_flag=True, help="Print JSON instead of a table.")
def info(locator, as_json):
    """Identity and settings of a device (LOCATOR: connection string or index)."""
    from kelosdk.recording import describe

    with _device(locator) as dev:
        d = describe(dev)
    if as_json:
        click.echo(json.dumps(d, indent=2, sort_keys=True))
        return
    from rich.table import Table

    t = Table("", "", show_header=False, box=None)
    for k, v in d.get("identity", {}).items():
        t.add_row(k, str(v))
    if "library" in d:
        t.add_row("library", d["library"])
    for k, v in d.get("revisions", {}).items():
        t.add_row(f"revision {k}", str(v))
    t.add_row("chips", ", ".join(d.get("chips", [])))
    t.add_row("modes", ", ".join(d.get("modes", [])))
    t.add_row("DACs", ", ".join(f"{k}={v}" for k, v in d.get("dacs", {}).items()))
    t.add_row("thresholds", ", ".join(f"{k}={v:g} keV" for k, v in d.get("thresholds", {}).items()))
    t.add_row("bias", ", ".join(f"{k}={v:g} V" for k, v in d.get("bias", {}).items()))
    t.add_row("cooling", ", ".join(f"{k}={v.get('actual')} ({v.get('desired')})" for k, v in d.get("cooling", {}).items()))
    t.add_row("masked pixels", str(len(d.get("mask", []))))
    for k, v in d.get("monitors", {}).items():
        t.add_row(k, str(v))
    _console().print(t)


@main.command()
@click.option("-m", "--mode", required=True, help='Acquisition mode, e.g. "0:tpx3-dd-toa-tot".')
@click.option("-s", "--seconds", type=click.FloatRange(min=0, min_open=True), default=2.0, show_default=True, help="Shutter duration.")
@click.option("-o", "--output", required=True, type=click.Path(dir_okay=False), help="NeXus file to write.")
@click.option("--overwrite", is_flag=True, help="Replace OUTPUT if it exists.")
@click.option("-c", "--channel", help="Acquisition channel (default: the first).")
@click.option("-d", "--device", "locator", help="Connection string or index (default: the first device).")
@click.option("--binning", nargs=3, type=int, help="Binned modes: width height dwell-time-ns.")
@click.option("--raw", is_flag=True, help="Record the raw data stream of the mode.")
@click.option("--compression", type=click.Choice(["blosc", "bitshuffle", "lz4", "gzip", "none"]), default="blosc", show_default=True)
@click.option("-q", "--quiet", is_flag=True, help="No progress bar.")
def record(mode, seconds, output, overwrite, channel, locator, binning, raw, compression, quiet):
    """Record an acquisition into a NeXus file."""
    from kelosdk import recording

    if os.path.lexists(output) and not overwrite:
        raise UserError(f"{output} exists (use --overwrite)")
    with _device(locator) as dev:
        rec = recording.Recorder(dev, output, mode, channel=channel, overwrite=overwrite, binning=binning or None,
                                 raw=raw, shutter=seconds, compression=None if compression == "none" else compression)
        try:
            rec.open()
        except (ValueError, OSError) as e:
            raise UserError(e.strerror if isinstance(e, OSError) and e.strerror else str(e)) from None
        progress = None if quiet else _Progress(seconds, rec.shape.item)
        try:
            with progress or contextlib.nullcontext(), rec:
                rec.acquire(seconds, progress=progress)
        except KeyboardInterrupt:
            r = rec.result
            click.echo(f"interrupted: {output} holds {r.items_written:,} {r.item} of {r.deliveries_written:,} deliveries", err=True)
            sys.exit(130)
        except recording.RecordingError as e:
            raise UserError(str(e)) from None
    r = rec.result
    click.echo(f"{output}: {r.items_written:,} {r.item} in {r.deliveries_written:,} deliveries, "
               f"{r.items_dropped:,} dropped, {r.seconds:.2f} s")
    if r.device_messages:
        click.echo(f"the device reported {len(r.device_messages)} warnings or errors (kept in the file):", err=True)
        for m in r.device_messages[:5]:
            click.echo(f"  {m}", err=True)


class _Progress:
    """A rich progress bar fed by the recorder's stats."""

    def __init__(self, seconds, item):
        from rich.progress import BarColumn, Progress, TextColumn, TimeElapsedColumn

        self.seconds = seconds
        self.item = item
        self.bar = Progress(TextColumn("recording"), BarColumn(), TimeElapsedColumn(),
                            TextColumn("{task.fields[info]}"), transient=False)
        self.task = self.bar.add_task("record", total=seconds, info="")

    def __enter__(self):
        self.bar.__enter__()
        return self

    def __exit__(self, *exc):
        return self.bar.__exit__(*exc)

    def __call__(self, s):
        info = f"{s.items_received:,} {self.item}  {s.rate:,.0f}/s  dropped {s.items_dropped:,}"
        self.bar.update(self.task, completed=min(s.seconds, self.seconds), info=info)


@main.command()
@click.argument("path", type=click.Path(exists=True, dir_okay=False))
@click.option("-o", "--output", required=True, type=click.Path(dir_okay=False), help="Image file (PNG, PDF, SVG).")
def view(path, output):
    """Plot a recording: hit map, ToT spectrum, ToA histogram."""
    from kelosdk import plotting

    try:
        plotting.plot(path, output)
    except (OSError, KeyError, ValueError) as e:
        raise UserError(f"cannot plot {path}: {e}") from None
    click.echo(f"{output}: written")


@main.command()
@click.option("-d", "--device", "locator", help="Connection string or index.")
@click.option("--seconds", type=click.FloatRange(min=0), help="Stop after this many seconds.")
@click.option("--count", type=click.IntRange(min=1), help="Stop after this many readings.")
@click.option("--interval", type=click.FloatRange(min=0.01), default=0.5, show_default=True)
@click.option("--id", "ids", multiple=True, help="Monitor to show (repeatable; default: all).")
def monitor(locator, seconds, count, interval, ids):
    """Show the device's monitor values live, until --seconds/--count or Ctrl-C."""
    from rich.live import Live
    from rich.table import Table

    with _device(locator) as dev:
        known = dev.monitor.getIds()
        for i in ids:
            if i not in known:
                raise UserError(f"unknown monitor {i!r}; the device has: {', '.join(known)}")
        ids = list(ids) or known
        end = time.monotonic() + seconds if seconds is not None else None
        n = 0
        console = _console()
        # a table redrawn in place on a terminal; one line a reading otherwise
        live = Live(auto_refresh=False, console=console) if console.is_terminal else None
        try:
            with live or contextlib.nullcontext():
                while True:
                    values = []
                    for i in ids:
                        try:
                            values.append((i, str(dev.monitor.fetchValue(i))))
                        except Exception as e:
                            values.append((i, f"unavailable ({e})"))
                    stamp = time.strftime("%H:%M:%S")
                    if live is not None:
                        t = Table("monitor", "value", title=stamp)
                        for row in values:
                            t.add_row(*row)
                        live.update(t, refresh=True)
                    else:
                        click.echo(stamp + "  " + "  ".join(f"{i}={v}" for i, v in values))
                    n += 1
                    if (count is not None and n >= count) or (end is not None and time.monotonic() >= end):
                        break
                    time.sleep(interval if end is None else max(0.0, min(interval, end - time.monotonic())))
        except KeyboardInterrupt:
            sys.exit(130)


@main.group()
def config():
    """Save and restore device settings."""


@config.command("dump")
@click.option("-d", "--device", "locator", help="Connection string or index.")
@click.option("-o", "--output", type=click.Path(dir_okay=False), help="JSON file (default: standard output).")
def config_dump(locator, output):
    """Write the device's settings as JSON."""
    from kelosdk.recording import describe

    with _device(locator) as dev:
        text = json.dumps(describe(dev), indent=2, sort_keys=True)
    if output:
        try:
            with open(output, "w") as f:
                f.write(text + "\n")
        except OSError as e:
            raise UserError(f"cannot write {output}: {e.strerror}") from None
    else:
        click.echo(text)


@config.command("load")
@click.argument("path", type=click.Path(exists=True, dir_okay=False))
@click.option("-d", "--device", "locator", help="Connection string or index.")
def config_load(path, locator):
    """Apply settings: a JSON dump, a recording (.nxs), or a device configuration document."""
    from kelosdk.errors import KeloSdkError
    from kelosdk.recording import apply

    settings = None
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"\x89HDF"):
        from kelosdk.recording import _h5
        h5py, _ = _h5()
        with h5py.File(path, "r") as f:
            try:
                settings = json.loads(f["entry/instrument/detector/configuration"][()])
            except KeyError:
                raise UserError(f"{path} is not a kelosdk recording") from None
    else:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        try:
            settings = json.loads(text)
        except ValueError:
            settings = None
    with _device(locator) as dev:
        try:
            if settings is None:
                dev.config.load(text)
                click.echo(f"{path}: configuration document loaded")
            else:
                done = apply(dev, settings)
                click.echo(f"{path}: applied {', '.join(done) or 'nothing'}")
        except (KeloSdkError, KeyError, ValueError, TypeError) as e:
            raise UserError(f"cannot apply {path}: {e}") from None


@main.command()
def demo():
    """A short session: open the first device, print it, acquire 0.5 s."""
    from kelosdk import _session

    sys.exit(_session.main())


from kelosdk.streaming.cli import stream as _stream  # noqa: E402 - its command, registered here

main.add_command(_stream)


def run():
    """Console-script entry: one-line errors, exit status 1 on library failure."""
    from kelosdk.errors import KeloSdkError

    try:
        main(prog_name="kelosdk")
    except KeloSdkError as e:
        click.echo(f"kelosdk: error: {type(e).__name__}: {e}", err=True)
        sys.exit(1)
