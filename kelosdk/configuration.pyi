from typing import NamedTuple, Self

from numpy.typing import NDArray
from typing_extensions import disjoint_base
import numpy as np

from kelosdk.context import _Context

class PixelMaskDimensions(NamedTuple):
    width: int
    height: int

@disjoint_base
class __Configuration:
    def __new__(cls, ctx: _Context | None) -> Self: ...
    def load(self, configType: str, content: str) -> None: ...
    def getMaskSize(self) -> PixelMaskDimensions: ...
    # Shape (width, height), indexed [x, y]; nonzero is masked.
    def getMask(self) -> NDArray[np.uint8]: ...
    def setMask(self, mask: NDArray[np.uint8]) -> None: ...

Configuration = __Configuration
