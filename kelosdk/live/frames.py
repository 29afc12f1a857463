"""The frames the page draws: a processor's snapshot as one binary message.

A frame is a little-endian uint32 header length N, the header (UTF-8 JSON,
padded with spaces so that 4 + N is a multiple of 8), then the arrays back
to back, each starting on 8 bytes. The header's "arrays" lists them with
dtype, shape and offset from the end of the header.
"""

from __future__ import annotations

import json
import struct
from collections.abc import Mapping
from typing import Any

import numpy as np

#: Families whose snapshots carry a hit map the page draws.
DRAWN = ("events", "itot", "frames", "binned")


def _pad8(n: int) -> int:
    return (n + 7) & ~7


def counts(a: np.ndarray) -> np.ndarray:
    """Counts in the narrowest of uint8, uint16, uint32 that holds them
    (fewer bytes to send and to read on the page), float64 beyond."""
    if a.dtype.kind in "ui":
        top = int(a.max()) if a.size else 0
        for dt, limit in (("u1", 0xFF), ("<u2", 0xFFFF), ("<u4", 0xFFFFFFFF)):
            if top <= limit:
                return np.ascontiguousarray(a, dtype=dt)
    return np.ascontiguousarray(a, dtype="<f8")


def encode(header: Mapping[str, Any], arrays: Mapping[str, np.ndarray]) -> bytes:
    """One message: `header` (JSON-able) and `arrays` (any C-contiguous
    little-endian arrays)."""
    layout: list[dict[str, Any]] = []
    offset = 0
    for name, a in arrays.items():
        layout.append({"name": name, "dtype": a.dtype.str.lstrip("<|="), "shape": list(a.shape), "offset": offset})
        offset += _pad8(a.nbytes)
    text = json.dumps(dict(header, arrays=layout), separators=(",", ":")).encode()
    text += b" " * (_pad8(4 + len(text)) - 4 - len(text))
    base = 4 + len(text)
    out = bytearray(base + offset)  # one copy of each array, into its place
    struct.pack_into("<I", out, 0, len(text))
    out[4:base] = text
    for entry, a in zip(layout, arrays.values()):
        start = base + int(entry["offset"])
        out[start:start + a.nbytes] = np.ascontiguousarray(a).view(np.uint8).reshape(-1).data
    return bytes(out)


def decode(message: bytes) -> tuple[dict[str, Any], dict[str, np.ndarray]]:
    """The inverse of `encode` (for scripts and tests that read the stream)."""
    (n,) = struct.unpack_from("<I", message)
    header = json.loads(message[4:4 + n])
    base = 4 + n
    arrays = {}
    for a in header["arrays"]:
        dt = np.dtype("<" + a["dtype"]) if a["dtype"][0] in "uif" else np.dtype(a["dtype"])
        count = int(np.prod(a["shape"], dtype=np.int64))
        arrays[a["name"]] = np.frombuffer(message, dt, count, base + a["offset"]).reshape(a["shape"])
    return header, arrays
