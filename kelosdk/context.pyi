from typing import Self

from typing_extensions import disjoint_base

@disjoint_base
class _Context:
    """Owner of a library context; made by Device."""

    def __new__(cls) -> Self: ...
