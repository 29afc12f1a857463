from typing import NamedTuple, Self

from typing_extensions import disjoint_base

from kelosdk.context import _Context

class BiasRange(NamedTuple):
    min: float
    max: float

@disjoint_base
class __Bias:
    def __new__(cls, ctx: _Context | None) -> Self: ...
    def getBiasIds(self) -> list[str]: ...
    def getBias(self, biasId: str) -> float: ...
    def setBias(self, biasId: str, volts: float) -> None: ...
    def getBiasRange(self, biasId: str) -> BiasRange: ...

Bias = __Bias
