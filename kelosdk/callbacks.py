"""Types of the callables that receive acquisition data, one per mode.

``Device.acq.setDataCallback(channelId, func)`` calls ``func`` with the
positional arguments of the mode selected on the chip when ``func`` was
registered; ``setRawDataCallback`` always calls it as a `RawDataCallback`.
Annotate a callable with the type of its mode, or accept any of them with
`AcqDataCallback`::

    from kelosdk.callbacks import DataDrivenMetadata, PacketArray

    def on_data(packets: PacketArray, metadata: DataDrivenMetadata) -> None: ...

Every array is a view of the library's buffer, valid only while the callable
runs: copy what you keep (``packets.copy()``). A delivery with nothing in
one of its buffers passes ``numpy.empty(0)`` (zero length, float64) in that
argument's place.
"""

from typing import Protocol, TypeAlias, TypedDict

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "AcqDataCallback",
    "BinnedPacketsCallback",
    "DataDrivenMetadata",
    "DataDrivenPacketsCallback",
    "DataDrivenVectorsCallback",
    "EventVectorsCallback",
    "FramesCallback",
    "PacketArray",
    "PacketsCallback",
    "RawDataCallback",
    "SumsCallback",
    "ToaTotVectorsCallback",
]

PacketArray: TypeAlias = NDArray[np.void]
"""An array of packed records (a structured dtype), for example the fields
``address`` (uint32), ``tot`` (uint32) and ``toa`` (uint64) of the ToA/ToT
modes."""


class DataDrivenMetadata(TypedDict):
    """Metadata of a data-driven delivery.

    shutterStart: the shutter's rising edge, in ToA ticks of 1.5625 ns
    tdcs: the ToAs (uint64 ticks) recorded by TDC inputs 0, 1 and 2
    """

    shutterStart: int
    tdcs: list[NDArray[np.uint64]]


class PacketsCallback(Protocol):
    """Modes "0:tpx3-seq-toa-tot" (records ``address``, ``tot``, ``toa``) and
    "0:tpx3-seq-itot-event" (records ``address``, ``itot``, ``event``)."""

    def __call__(self, packets: PacketArray, /) -> object: ...


class DataDrivenPacketsCallback(Protocol):
    """Modes "0:tpx3-dd-toa-tot" and "0:tpx3-sorted-dd-toa-tot": records
    ``address`` (uint32), ``tot`` (uint32), ``toa`` (uint64), and the
    delivery's metadata."""

    def __call__(self, packets: PacketArray, metadata: DataDrivenMetadata, /) -> object: ...


class ToaTotVectorsCallback(Protocol):
    """Mode "0:tpx3-seq-toa-tot-vec": addresses, ToAs and ToTs of equal length."""

    def __call__(self, addresses: NDArray[np.uint32], toas: NDArray[np.uint32], tots: NDArray[np.uint16], /) -> object: ...


class EventVectorsCallback(Protocol):
    """Mode "0:tpx3-seq-itot-event-vec": addresses, events and iToTs of equal length."""

    def __call__(self, addresses: NDArray[np.uint32], events: NDArray[np.uint16], itots: NDArray[np.uint16], /) -> object: ...


class DataDrivenVectorsCallback(Protocol):
    """Mode "0:tpx3-dd-toa-tot-vec": addresses, ToAs and ToTs of equal length,
    and the delivery's metadata."""

    def __call__(
        self,
        addresses: NDArray[np.uint32],
        toas: NDArray[np.uint64],
        tots: NDArray[np.uint16],
        metadata: DataDrivenMetadata,
        /,
    ) -> object: ...


class BinnedPacketsCallback(Protocol):
    """Mode "0:tpx3-binned-packets": records ``address``, ``count``, ``itot``
    (uint32 each), bin descriptors ``offset``, ``packet_count`` (uint32 each),
    hit counters and iToT sums (uint64), each of its own length."""

    def __call__(
        self,
        packets: PacketArray,
        binDescriptors: PacketArray,
        hitCounters: NDArray[np.uint64],
        itotSums: NDArray[np.uint64],
        /,
    ) -> object: ...


class SumsCallback(Protocol):
    """Modes "0:tpx3-binned-count-sums" (hit counters) and
    "0:tpx3-binned-itot-sums" (iToT sums)."""

    def __call__(self, sums: NDArray[np.uint64], /) -> object: ...


class FramesCallback(Protocol):
    """Mode "0:tpx-medipix": whole frames of 65536 uint16 values each, one
    after the other in one flat array."""

    def __call__(self, frames: NDArray[np.uint16], /) -> object: ...


class RawDataCallback(Protocol):
    """Raw registrations (``setRawDataCallback``) in any mode: the bytes of
    the data stream."""

    def __call__(self, data: NDArray[np.uint8], /) -> object: ...


AcqDataCallback: TypeAlias = (
    PacketsCallback
    | DataDrivenPacketsCallback
    | ToaTotVectorsCallback
    | EventVectorsCallback
    | DataDrivenVectorsCallback
    | BinnedPacketsCallback
    | SumsCallback
    | FramesCallback
    | RawDataCallback
)
"""A data callable of any mode."""
