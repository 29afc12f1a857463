from typing import Self

from typing_extensions import disjoint_base

from kelosdk.context import _Context

@disjoint_base
class __Tandem:
    def __new__(cls, ctx: _Context | None) -> Self: ...
    def getOptionIds(self) -> list[str]: ...
    def selectOption(self, optionId: str) -> None: ...

Tandem = __Tandem
