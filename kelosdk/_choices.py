"""Messages for a name that is not among the valid ones."""

from __future__ import annotations

import difflib
from collections.abc import Iterable


def closest(name: str, known: Iterable[str]) -> str | None:
    """The known name nearest to `name`, if one is near."""
    known = list(known)
    folded = {k.casefold(): k for k in known}
    if name.casefold() in folded:
        return folded[name.casefold()]
    found = difflib.get_close_matches(name, known, n=1, cutoff=0.6)
    return found[0] if found else None


def unknown(what: str, name: str, known: Iterable[str], *, listing: str | None = None) -> str:
    """"unknown <what> '<name>'; did you mean '<closest>'? (the device has:
    a, b, ...)", or `listing` in the parentheses."""
    known = list(known)
    text = f"unknown {what} {name!r}"
    near = closest(name, known)
    if near is not None:
        text += f"; did you mean {near!r}?"
    return f"{text} ({listing or 'the device has: ' + (', '.join(known) or 'none')})"
