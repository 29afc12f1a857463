from collections.abc import Callable
from typing import NamedTuple, Self

from typing_extensions import disjoint_base

from kelosdk.context import _Context

class MonitorDataOnValueChanged(NamedTuple):
    id: str
    value: int | float
    # The library's flags, kept as the ints it reports.
    isWarningConditionMet: int
    isErrorConditionMet: int

class MonitorDataOnAvailabilityChanged(NamedTuple):
    id: str
    value: int | float | None

@disjoint_base
class __Monitor:
    def __new__(cls, ctx: _Context | None) -> Self: ...
    def getIds(self) -> list[str]: ...
    def fetchValue(self, monId: str) -> int | float | None: ...
    def setOnValueChangedCallback(self, monitorId: str, func: Callable[[MonitorDataOnValueChanged], object]) -> None: ...
    def setOnAvailabilityChangedCallback(
        self, monitorId: str, func: Callable[[MonitorDataOnAvailabilityChanged], object]
    ) -> None: ...

Monitor = __Monitor
