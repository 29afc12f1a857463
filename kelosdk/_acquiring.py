"""What the recorder and the publisher do alike around one channel's
acquisitions: check the mode and the channel, wait for the end, abort."""

from __future__ import annotations

import time
from typing import Any

from kelosdk._choices import unknown


def check_mode(device: Any, mode: str | None) -> None:
    """ValueError unless the device offers `mode`."""
    modes = device.chip.getModeIds()
    if mode is None:
        raise ValueError(f"no mode given; the device has: {', '.join(modes)}")
    if mode not in modes:
        raise ValueError(unknown("mode", mode, modes))


def pick_channel(device: Any, channel: str | None) -> str:
    """`channel`, checked, or the device's first."""
    channels = device.acq.getChannelIds()
    if channel is None:
        if not channels:
            raise ValueError("the device has no acquisition channel")
        return str(channels[0])
    if channel not in channels:
        raise ValueError(unknown("channel", channel, channels))
    return channel


def end_within(device: Any, channel: str, timeout: float) -> bool:
    """acq.end on the channel for at most `timeout` s: True once ended.
    A signal handler's exception (Ctrl-C) aborts the acquisition there."""
    try:
        device.acq.end(channel, timeout=timeout)
        return True
    except TimeoutError:
        return False


def stop(device: Any, channel: str) -> None:
    """Abort the acquisition and wait (bounded) for its end."""
    try:
        device.acq.abort(channel)
    except Exception:
        pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            if end_within(device, channel, 0.1):
                return
        except Exception:
            return
