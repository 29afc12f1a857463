from typing import Self

from typing_extensions import disjoint_base

from kelosdk.context import _Context

@disjoint_base
class __Revisions:
    def __new__(cls, ctx: _Context | None) -> Self: ...
    # Component identifier to version text, in the library's order.
    def get(self) -> dict[str, str]: ...

Revisions = __Revisions
