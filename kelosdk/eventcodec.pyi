from typing import Any, TypeAlias, final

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

@final
class Growable:
    """Writable bytes that grow without being cleared or copied."""

    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def reserve(self, nbytes: int) -> None: ...
    def trim(self, nbytes: int) -> None: ...
