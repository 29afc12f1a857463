"""The `kelosdk` command: list, info, record, cluster, live, view, monitor, config, stream.

Needs the `recorder` extra (click, rich, h5py, hdf5plugin, matplotlib).
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import signal
import sys
import time
import warnings

import click

from kelosdk._choices import unknown
from kelosdk.live.command import live as live_command, live_options, page as live_page


class UserError(click.ClickException):
    """A one-line error for a mistake of the user: no traceback."""

    def show(self, file=None):
        click.echo(f"kelosdk: error: {self.format_message()}", err=True)


class _Finite(click.FloatRange):
    """A float within bounds, never nan or infinite."""

    def convert(self, value, param, ctx):
        v = super().convert(value, param, ctx)
        if not math.isfinite(v):
            self.fail(f"{value!r} is not a finite number", param, ctx)
        return v


class _Output(click.Path):
    """A file to write: not empty, not a folder."""

    def __init__(self):
        super().__init__(dir_okay=False)

    def convert(self, value, param, ctx):
        if not str(value):
            self.fail("an empty file name", param, ctx)
        return super().convert(value, param, ctx)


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
    """Identity and settings of a device (LOCATOR: connection string or
    index), or what a recording holds (LOCATOR: a file)."""
    from kelosdk.recording import describe

    if locator is not None and os.path.isfile(locator):
        _recording_info(locator, as_json)
        return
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


def _recording_info(path, as_json):
    from kelosdk.recording.reader import NotARecording, summary

    try:
        lines = list(summary(path))
    except NotARecording as e:
        raise UserError(str(e)) from None
    if as_json:
        click.echo(json.dumps(dict(lines), indent=2))
        return
    from rich.table import Table

    t = Table("", "", show_header=False, box=None)
    for k, v in lines:
        t.add_row(k, v)
    _console().print(t)


@main.command()
@click.option("-m", "--mode", required=True, help='Acquisition mode, e.g. "0:tpx3-dd-toa-tot".')
@click.option("-s", "--seconds", type=_Finite(min=0, min_open=True), default=2.0, show_default=True, help="Shutter duration, in seconds.")
@click.option("-o", "--output", required=True, type=_Output(), help="NeXus file to write.")
@click.option("--overwrite", is_flag=True, help="Replace OUTPUT if it exists.")
@click.option("-c", "--channel", help="Acquisition channel (default: the first).")
@click.option("-d", "--device", "locator", help="Connection string or index (default: the first device).")
@click.option("--binning", nargs=3, type=click.IntRange(1, 2**32 - 1), help="Binned modes: width and height in bins, dwell time in ns.")
@click.option("--raw", is_flag=True, help="Record the raw data stream of the mode.")
@click.option("--compression", type=click.Choice(["blosc", "bitshuffle", "lz4", "gzip", "none"]), default="blosc", show_default=True)
@click.option("--config", "config_file", type=click.Path(exists=True, dir_okay=False),
              help="Settings to apply first: a `config dump`, a recording's stored settings, or an .xml/.yml document.")
@click.option("--set", "assignments", multiple=True, metavar="NAME=VALUE", callback=lambda c, p, v: [_assignment(a) for a in v],
              help="A DAC (integer), threshold (keV) or bias supply (V) to set, after --config (repeatable).")
@click.option("-q", "--quiet", is_flag=True, help="No progress bar.")
@click.option("--clusters", is_flag=True, help="Cluster the hits live into /entry/clusters too.")
@click.option("--live", is_flag=True, help="Watch the acquisition in the browser (see `kelosdk live`).")
@live_options
def record(mode, seconds, output, overwrite, channel, locator, binning, raw, compression, config_file, assignments, quiet,
           clusters, live, host, port, linger):
    """Record an acquisition into a NeXus file."""
    from kelosdk import recording
    from kelosdk.errors import KeloSdkError

    if os.path.lexists(output) and not overwrite:
        raise UserError(f"{output} exists (use --overwrite)")
    with _device(locator) as dev, _stop_signals() as stopped:
        if config_file:
            _apply_settings(dev, config_file)
        for name, value in assignments:
            _assign(dev, name, value)
        rec = recording.Recorder(dev, output, mode, channel=channel, overwrite=overwrite, binning=binning or None,
                                 raw=raw, shutter=seconds, compression=None if compression == "none" else compression,
                                 clusters=clusters or None)
        try:
            rec.open()
        except KeyboardInterrupt:
            click.echo("interrupted before the recording began: nothing written", err=True)
            sys.exit(128 + (stopped[0] if stopped else signal.SIGINT))
        except (ValueError, OSError) as e:
            raise UserError(e.strerror if isinstance(e, OSError) and e.strerror else str(e)) from None
        except KeloSdkError as e:
            raise UserError(f"cannot record: {e}") from None
        progress = None if quiet else _Progress(seconds, rec.shape.item)
        try:
            with warnings.catch_warnings(record=True) as said, progress or contextlib.nullcontext(), rec, (live_page(
                    dev, rec.channel, mode, host=host, port=port, linger=linger, recorder=rec) if live else contextlib.nullcontext()):
                warnings.simplefilter("always", recording.RecordingWarning)
                rec.acquire(seconds, progress=progress)
        except KeyboardInterrupt:
            r = rec.result
            if r is not None and r.complete:
                click.echo(f"interrupted: {r.path} holds {r.items_written:,} {r.item} of {r.deliveries_written:,} "
                           f"deliveries ({r.items_dropped:,} dropped)", err=True)
            else:
                click.echo(f"interrupted: {output} was not written", err=True)
            sys.exit(128 + (stopped[0] if stopped else signal.SIGINT))
        except FileExistsError as e:
            raise UserError(e.strerror or str(e)) from None
        except recording.RecordingError as e:
            raise UserError(str(e)) from None
    r = rec.result
    click.echo(f"{r.path}: {r.items_written:,} {r.item} in {r.deliveries_written:,} deliveries, "
               f"{r.items_dropped:,} dropped, {r.seconds:.2f} s"
               + (f"; {r.clusters:,} clusters, {r.clusters_dropped:,} dropped" if clusters else ""))
    for w in said:
        if issubclass(w.category, recording.RecordingWarning):
            click.echo(f"kelosdk: warning: {w.message}", err=True)
        else:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
    if r.device_messages:
        click.echo(f"the device reported {len(r.device_messages)} warnings or errors (kept in the file):", err=True)
        for m in r.device_messages[:5]:
            click.echo(f"  {m}", err=True)


class _Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP: ends a recording as Ctrl-C does."""


@contextlib.contextmanager
def _stop_signals():
    """SIGTERM and SIGHUP stop the command as Ctrl-C does (a complete file,
    marked interrupted); yields the list of those that came."""
    came = []

    def stop(signum, frame):
        came.append(signum)
        raise _Stopped(signum)

    from kelosdk.recording.recorder import handling

    with handling(("SIGTERM", "SIGHUP"), stop, lambda sig, current: current is not signal.SIG_IGN):
        yield came


def _assignment(text):
    name, eq, value = text.partition("=")
    if not eq or not name.strip() or not value.strip():
        raise click.BadParameter(f"{text!r} is not NAME=VALUE (e.g. THL=5.5, Ibias_Ikrum=20, bias-0=100)", param_hint="'--set'")
    return name.strip(), value.strip()


def _assign(dev, name, value):
    """Sets one DAC, threshold or bias supply of `dev` by name."""
    from kelosdk.errors import KeloSdkError

    chip = dev.chip
    kinds = [("DACs", chip.getDacIds(), chip.setDacValue, int, "an integer"),
             ("thresholds", chip.getThresholdIds(), chip.setThreshold, float, "a finite number of keV"),
             ("bias supplies", dev.bias.getBiasIds(), dev.bias.setBias, float, "a finite number of volts")]
    for what, ids, setter, kind, takes in kinds:
        if name not in ids:
            continue
        try:
            v = kind(value)
        except ValueError:
            v = None
        if v is None or (kind is float and not math.isfinite(v)):
            raise UserError(f"--set {name}: {name} takes {takes}, not {value!r}")
        try:
            setter(name, v)
        except (KeloSdkError, OverflowError) as e:
            raise UserError(f"--set {name}={value}: {e}") from None
        return
    everything = [i for _, ids, *_ in kinds for i in ids]
    listed = "; ".join(f"{what}: {', '.join(ids)}" for what, ids, *_ in kinds)
    near = unknown("setting", name, everything, listing=listed)
    raise UserError(f"--set: {near}")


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
@click.option("--window", type=_Finite(min=0, min_open=True), default=200.0, show_default=True, help="Time window, ns.")
@click.option("--overwrite", is_flag=True, help="Replace the clusters the file has.")
def cluster(path, window, overwrite):
    """Add the clusters of a recording's events to it (/entry/clusters)."""
    from kelosdk import processing

    try:
        n = processing.cluster_file(path, processing.Clusterer(window=window), overwrite=overwrite)
    except (OSError, ValueError) as e:
        raise UserError(f"cannot cluster {path}: {e}") from None
    click.echo(f"{path}: {n:,} clusters")


@main.command()
@click.argument("path", type=click.Path(exists=True, dir_okay=False))
@click.option("-o", "--output", required=True, type=_Output(), help="Image file (PNG, PDF, SVG).")
def view(path, output):
    """Plot a recording: hit map, ToT spectrum, ToA histogram."""
    from kelosdk import plotting

    try:
        plotting.plot(path, output)
    except (OSError, KeyError, ValueError, TypeError, AttributeError) as e:
        raise UserError(f"cannot plot {path}: {e}") from None
    click.echo(f"{output}: written")


@main.command()
@click.option("-d", "--device", "locator", help="Connection string or index.")
@click.option("--seconds", type=_Finite(min=0), help="Stop after this many seconds.")
@click.option("--count", type=click.IntRange(min=1), help="Stop after this many readings.")
@click.option("--interval", type=_Finite(min=0.01, max=86400), default=0.5, show_default=True, help="Seconds between readings.")
@click.option("--id", "ids", multiple=True, help="Monitor to show (repeatable; default: all).")
def monitor(locator, seconds, count, interval, ids):
    """Show the device's monitor values live, until --seconds/--count or Ctrl-C."""
    from rich.live import Live
    from rich.table import Table

    with _device(locator) as dev:
        known = dev.monitor.getIds()
        for i in ids:
            if i not in known:
                raise UserError(unknown("monitor", i, known))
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
@click.option("-o", "--output", type=_Output(), help="JSON file (default: standard output).")
def config_dump(locator, output):
    """Write the device's settings as JSON."""
    from kelosdk.recording import describe

    with _device(locator) as dev:
        text = json.dumps(describe(dev), indent=2, sort_keys=True)
    if output:
        from kelosdk.recording.files import write_whole

        try:
            write_whole(output, (text + "\n").encode())  # a failed write leaves the file as it was
        except OSError as e:
            raise UserError(f"cannot write {output}: {e.strerror}") from None
    else:
        click.echo(text)


# A settings file larger than this is no dump of this package's.
_MAX_SETTINGS_BYTES = 64 << 20
_DOCUMENT_KINDS = {".xml": "xml", ".yml": "yml", ".yaml": "yml"}


def _settings_of(path, text, where):
    """The settings dict of the JSON `text`, or a UserError."""
    try:
        settings = json.loads(text)
    except ValueError as e:
        raise UserError(f"{where} is not valid JSON: {e}") from None
    if not isinstance(settings, dict):
        raise UserError(f"{where} holds a JSON {type(settings).__name__}, not settings (an object such as `kelosdk config dump` writes)")
    return settings


def _read_settings(path, kind=None):
    """What a settings file holds: ("settings", dict) for a JSON dump or a
    recording's stored settings, (kind, text) for a device configuration
    document ("xml" or "yml", from `kind` or the file name)."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            size = os.fstat(f.fileno()).st_size
    except OSError as e:
        raise UserError(f"cannot read {path}: {e.strerror or e}") from None
    if head.startswith(b"\x89HDF"):
        from kelosdk.recording.reader import NotARecording, read_settings

        try:
            return "settings", read_settings(path)
        except NotARecording as e:
            raise UserError(str(e)) from None
    if size > _MAX_SETTINGS_BYTES:
        raise UserError(f"{path} is {size:,} bytes: no settings file is that large")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read(_MAX_SETTINGS_BYTES + 1)
    except UnicodeDecodeError as e:
        raise UserError(f"{path} is not UTF-8 text: {e.reason} at byte {e.start}") from None
    except OSError as e:
        raise UserError(f"cannot read {path}: {e.strerror or e}") from None
    suffix = os.path.splitext(path)[1].lower()
    kind = kind or _DOCUMENT_KINDS.get(suffix)
    if kind is None:
        if suffix != ".json" and not text.lstrip()[:1] in ("{", "["):
            raise UserError(f"cannot tell what {path} is: a settings dump ends in .json, a configuration document "
                            f"in {', '.join(_DOCUMENT_KINDS)} (or give --type xml|yml)")
        return "settings", _settings_of(path, text, path)
    return kind, text


def _apply_settings(dev, path, kind=None):
    """Applies a settings file to an open device; returns what it says."""
    from kelosdk.errors import KeloSdkError
    from kelosdk.recording import apply

    what, content = _read_settings(path, kind)
    try:
        if what == "settings":
            done = apply(dev, content)
            return f"{path}: applied {', '.join(done) or 'nothing'}"
        dev.config.load(what, content)
        return f"{path}: {what} configuration document loaded"
    except (KeloSdkError, KeyError, ValueError, TypeError, OverflowError, IndexError, AttributeError) as e:
        applied = getattr(e, "applied", None)
        kept = f"; the device keeps {', '.join(applied)}, applied before it" if applied else ""
        raise UserError(f"cannot apply {path}: {e}{kept}") from None


@config.command("load")
@click.argument("path", type=click.Path(exists=True, dir_okay=False))
@click.option("-d", "--device", "locator", help="Connection string or index.")
@click.option("--type", "kind", type=click.Choice(["xml", "yml"]),
              help="The kind of configuration document (default: from the file name).")
def config_load(path, locator, kind):
    """Apply settings: a JSON dump, a recording (.nxs), or a device configuration document (.xml, .yml)."""
    with _device(locator) as dev:
        click.echo(_apply_settings(dev, path, kind))


@main.command()
def demo():
    """A short session: open the first device, print it, acquire 0.5 s."""
    from kelosdk import _session

    sys.exit(_session.main())


def _fail(text, code=1):
    click.echo(f"kelosdk: error: {text}", err=True)
    sys.exit(code)


# `live` takes record's settings options as they are
live_command.params[-3:-3] = [p for p in record.params if p.name in ("binning", "config_file", "assignments")]
main.add_command(live_command)

from kelosdk.streaming.cli import stream as _stream  # noqa: E402 - its command, registered here

main.add_command(_stream)


def run():
    """Console-script entry: every failure is one line `kelosdk: error: ...`
    on standard error, exit status 2 for a usage mistake, 1 otherwise, 130
    after Ctrl-C; KELOSDK_DEBUG=1 shows the traceback of unexpected ones."""
    from kelosdk.errors import KeloSdkError

    try:
        main(prog_name="kelosdk", standalone_mode=False)
    except click.UsageError as e:
        where = f" (see `{e.ctx.command_path} --help`)" if e.ctx is not None else ""
        _fail(f"{e.format_message()}{where}".replace("\n", " "), 2)
    except UserError as e:
        e.show()
        sys.exit(e.exit_code)
    except click.ClickException as e:
        _fail(e.format_message().replace("\n", " "), e.exit_code)
    except (click.Abort, KeyboardInterrupt):
        _fail("interrupted", 130)
    except KeloSdkError as e:
        _fail(f"{type(e).__name__}: {e}")
    except MemoryError:
        _fail("out of memory")
    except OSError as e:
        _fail(f"{e.filename + ': ' if e.filename else ''}{e.strerror or e}")
    except Exception as e:
        if os.environ.get("KELOSDK_DEBUG"):
            raise
        _fail(f"unexpected {type(e).__name__}: {e} (KELOSDK_DEBUG=1 shows where)")
