"""Every public method against hostile arguments: each call returns, or
raises one of the documented exception types; nothing crashes and no
exception escapes that the caller could not have expected."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kelosdk import errors


class Boom(Exception):
    """Raised by the lying objects below; must come out unchanged."""


class Int:
    """An object whose __int__ answers `value`, or raises."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    __index__ = __int__

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return float(self.value) if isinstance(self.value, int) else self.value

    def __repr__(self):
        return f"Int({self.value!r})"


class Text(str):
    """Text whose encode() answers `value`, or raises."""

    def __new__(cls, text, value):
        self = super().__new__(cls, text)
        self.value = value
        return self

    def encode(self, *args, **kwargs):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"Text({str(self)!r}, {self.value!r})"


# Ints at the edges of every C type the methods take, small ones, and huge
# ones; no count between 2**24 and 2**31 (a read of that many bytes would
# allocate it).
ints = st.one_of(
    st.integers(-1000, 1000),
    st.sampled_from([2**31, -(2**31), -(2**31) - 1, 2**32, 2**32 - 1, 2**63, -(2**63), 2**64, 2**64 - 1, -1, 2**100, -(2**100)]),
)
floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([math.nan, -math.inf, 3.4e38, 3.5e38, -0.0, 1e-45])
texts = st.text(st.characters(codec=None, exclude_categories=()), max_size=40) | st.sampled_from(
    ["", "\0", "ch0\0junk", "\ud800", "0:tpx3-dd-toa-tot", "chip0.temperature_degC", "x" * 5000]
)
lying = st.one_of(
    st.builds(Int, st.one_of(ints, st.sampled_from(["3", None, 2.5, Boom("int")]))),
    st.builds(
        Text,
        texts,
        st.one_of(st.binary(max_size=20), st.sampled_from([None, 3, "str", Boom("encode"), bytearray(b"ch0"), memoryview(b"ch0")])),
    ),
)
buffers = st.one_of(
    st.binary(max_size=64),
    st.binary(max_size=64).map(bytearray),
    st.binary(max_size=64).map(memoryview),
    st.sampled_from(
        [
            np.zeros((4, 4), np.uint8),
            np.zeros(16, np.uint16),
            np.zeros(0, np.uint8),
            np.zeros(8, np.uint8)[::2],
            np.frombuffer(b"abcd", np.uint8),
            memoryview(b"xy").cast("B", (1, 2)),
            np.zeros(3, np.float64),
        ]
    ),
)
hostile = st.one_of(ints, floats, texts, lying, buffers, st.none(), st.booleans(), st.sampled_from([object(), print, [], {}, (1, 2)]))

# Long waits, and what ends the device's use, are tested elsewhere.
SKIP = {"begin", "end", "abort", "finalize", "close"}
EXPECTED = (TypeError, ValueError, OverflowError, AttributeError, UnicodeError, BufferError, IndexError, errors.KeloSdkError, Boom)


def methods(dev):
    owners = [dev] + [getattr(dev, a) for a in ("acq", "chip", "config", "monitor", "persist", "bias", "board", "cooling",
                                                 "trigger", "tandem", "revisions", "props", "regbus")]
    memories = [dev.persist.selectMemory(i) for i in dev.persist.getIds()]
    found = []
    for owner in owners + memories:
        for name in dir(owner):
            if (name.startswith("__") and name.endswith("__")) or name in SKIP:
                continue
            attr = getattr(owner, name)
            if callable(attr):
                found.append((f"{type(owner).__name__}.{name}", attr))
    return sorted(found, key=lambda t: t[0])


def test_every_method_against_hostile_arguments(opened, sim):
    sim.record(False)
    targets = methods(opened)
    assert len(targets) > 60
    names = st.sampled_from(["channelId", "func", "raw", "monitorId", "id", "value", "index", "chipIdx", "nonsense"])

    @settings(max_examples=600, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(st.sampled_from(targets), st.lists(hostile, max_size=4), st.dictionaries(names, hostile, max_size=2))
    def check(target, args, kwargs):
        name, method = target
        try:
            method(*args, **kwargs)
        except EXPECTED:
            pass
        except Exception as e:
            pytest.fail(f"{name}(*{args!r}, **{kwargs!r}) raised {type(e).__name__}: {e}")

    check()
    opened.finalize()
