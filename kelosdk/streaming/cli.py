"""`kelosdk stream`: publish an acquisition to a Kafka topic, or read one back."""

from __future__ import annotations

import sys
import click


@click.command()
@click.option("--broker", required=True, help="Kafka bootstrap address, HOST:PORT.")
@click.option("--topic", required=True, help="Topic of the run's messages.")
@click.option("-m", "--mode", help='Acquisition mode, e.g. "0:tpx3-dd-toa-tot" (publishing).')
@click.option("-s", "--seconds", type=click.FloatRange(min=0, min_open=True), default=2.0, show_default=True, help="Shutter duration.")
@click.option("--tot", is_flag=True, help="Send the ToT as the events' weight (an44).")
@click.option("--source", help="Source name of the messages (default: the device's serial number).")
@click.option("-d", "--device", "locator", help="Connection string or index (default: the first device).")
@click.option("--consume", "consuming", is_flag=True, help="Read the topic back instead: hits, loss, run.")
@click.option("--group", help="Consumer group: resume where it left off (with --consume).")
@click.option("--timeout", type=click.FloatRange(min=0), default=10.0, show_default=True, help="Idle seconds before --consume stops.")
@click.option("-o", "--output", type=click.Path(dir_okay=False), help="With --consume: write the hits as a NeXus file (the recorder's layout).")
@click.option("--overwrite", is_flag=True, help="Replace OUTPUT if it exists.")
def stream(broker: str, topic: str, mode: str | None, seconds: float, tot: bool, source: str | None, locator: str | None,
           consuming: bool, group: str | None, timeout: float, output: str | None, overwrite: bool) -> None:
    """Stream an acquisition's hits to a Kafka broker (ev44/an44, f144,
    pl72/6s4t, tdct), or with --consume rebuild them from the topic."""
    from kelosdk.cli import UserError

    if consuming:
        _consume(broker, topic, group, timeout, output, overwrite)
        return
    if not mode:
        raise UserError("give the acquisition mode (-m) or --consume")
    from kelosdk.cli import _device
    from kelosdk.streaming import Publisher, StreamingError

    with _device(locator) as dev:
        pub = Publisher(dev, broker, topic, mode, source=source, tot=tot, shutter=seconds)
        try:
            pub.open()
        except (ValueError, StreamingError) as e:
            raise UserError(str(e)) from None
        try:
            with pub:
                pub.acquire(seconds)
        except KeyboardInterrupt:
            click.echo(f"interrupted: {pub.result.summary() if pub.result else ''}", err=True)
            sys.exit(130)
        except StreamingError as e:
            raise UserError(str(e)) from None
    r = pub.result
    assert r is not None
    click.echo(f"{broker} {topic}: {r.summary()}, {r.seconds:.2f} s")


def _consume(broker: str, topic: str, group: str | None, timeout: float, output: str | None, overwrite: bool) -> None:
    from kelosdk.cli import UserError
    from kelosdk.streaming import consume

    if output:  # before anything is consumed: a consumer group's offsets move on
        from kelosdk.recording.files import check_target
        try:
            check_target(output, overwrite)
        except OSError as e:
            raise UserError(f"cannot write {output}: {e}") from None
    try:
        s = consume(broker, topic, group=group, timeout=timeout, commit=not output)  # with a file: once written
    except (ConnectionError, LookupError) as e:
        raise UserError(str(e)) from None
    run = s.run_start["job_id"] if s.run_start else "no run start seen"
    click.echo(f"{topic}: {s.hits:,} hits in {s.messages:,} messages (run {run}{', stopped' if s.run_stopped else ''}); "
               f"TDC stamps {[len(t) for t in s.tdcs]}; {len(s.logs)} logs")
    if s.lost_messages or s.duplicates or s.unreadable:
        click.echo(f"loss: {s.lost_messages} messages lost in {len(s.gaps)} gaps {s.gaps[:5]}, "
                   f"{s.duplicates} duplicates, {s.unreadable} unreadable", err=True)
    if output:
        try:
            s.write(output, overwrite=overwrite)
        except (OSError, ValueError) as e:
            raise UserError(f"cannot write {output}: {e}") from None
        if group:
            try:
                s.commit(broker, group, timeout=timeout)
            except ConnectionError as e:
                raise UserError(f"{output} is written, but {e}") from None
        click.echo(f"{output}: written")
    if s.lost_messages:
        sys.exit(2)
