from typing import Any, TypeAlias

import numpy as np
from typing_extensions import Buffer

# one-dimensional unsigned integers: NumPy arrays or any buffer of them
_Ints: TypeAlias = np.ndarray[Any, Any] | Buffer

def encode(
    source: str,
    address: _Ints,
    toa: _Ints,
    tot: _Ints | None = None,
    *,
    message_id: int = 0,
    reference_ns: int = 0,
    shutter_ticks: int = 0,
    max_bytes: int = 1000000,
) -> list[bytes]: ...
def decode(
    message: _Ints,
    address: _Ints | None = None,
    toa: _Ints | None = None,
    tot: _Ints | None = None,
    *,
    rise_ns: int = 0,
    shutter_ticks: int = 0,
) -> tuple[str, int, int, bool]: ...
