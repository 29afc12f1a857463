"""Native accumulators and clusterer of kelosdk.processing."""

from collections.abc import Callable
from typing import Any, final

import numpy as np
from numpy.typing import ArrayLike, NDArray

CLUSTER_DTYPE: np.dtype[np.void]
_kernel: str

@final
class _Processor:
    """Native accumulators and clusterer of one channel; see kelosdk.processing."""

    def __new__(
        cls,
        acq: object,
        channel: str | None,
        width: int,
        height: int,
        hitmap: bool,
        spectrum: bool,
        rate: bool,
        rate_bin: float,
        clusterer: dict[str, Any] | None,
        on_clusters: Callable[[NDArray[np.void]], object] | None,
        queue_bytes: int,
    ) -> _Processor: ...
    @property
    def open_clusters(self) -> int: ...
    def close(self) -> None: ...
    def flush(self) -> None: ...
    def _labels(self) -> NDArray[np.int64]: ...
    def reset(self) -> None: ...
    def snapshot(self, totmap: bool = True) -> dict[str, Any]: ...
    def feed(self, addresses: ArrayLike, tots: ArrayLike | None = None, toas: ArrayLike | None = None, shutter: int = 0, flush: bool = False) -> NDArray[np.void] | None: ...

def _registered(acq: object, channel: str, /) -> bool: ...
def _selected_mode(acq: object, /) -> str: ...
