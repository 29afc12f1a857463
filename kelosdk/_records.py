"""Field documentation of the package's record classes (NamedTuples).

Without it each field of a record reads "Alias for field number N" in
help() and in the API reference.
"""

from __future__ import annotations

import re
from typing import Any


def document(cls: Any, **docs: str) -> Any:
    """Gives each field of the NamedTuple `cls` its meaning: from `docs`,
    else from a line "field: meaning" of the class docstring."""
    found = dict(re.findall(r"^\s*(\w+): (.+)$", cls.__doc__ or "", re.M))
    for name in cls._fields:
        text = docs.get(name) or found.get(name)
        if text:
            getattr(cls, name).__doc__ = text
    return cls
