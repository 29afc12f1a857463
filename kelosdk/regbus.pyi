from typing import Self

from typing_extensions import disjoint_base

from kelosdk.context import _Context

@disjoint_base
class __Regbus:
    def __new__(cls, ctx: _Context | None) -> Self: ...
    def read(self, address: int) -> int: ...
    def write(self, address: int, data: int) -> None: ...

Regbus = __Regbus
