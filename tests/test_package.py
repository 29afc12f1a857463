"""The package as installed: version, typing marker and stubs, public names
of the functional classes, and the per-mode callable types against what the
deliveries really pass."""

import importlib
import importlib.metadata
import pathlib
import tomllib
import typing

import numpy as np
import pytest

import kelosdk
from kelosdk import callbacks

MODULES = "kelo context acquisition chip configuration monitor persist cooling bias board trigger tandem identity revisions regbus _processing".split()
CODECS = ["eventcodec"]  # compiled, but no binding of the library
CLASSES = "Acquisition Bias Board Chip Configuration Cooling Identity Monitor Persist Regbus Revisions Tandem Trigger".split()


def test_version_is_the_projects():
    assert kelosdk.__version__ == importlib.metadata.version("kelosdk")
    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    if pyproject.exists():  # the suite of a source tree
        assert kelosdk.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]


def test_typing_marker_and_a_stub_beside_every_compiled_module():
    top = pathlib.Path(kelosdk.__file__).parent
    assert (top / "py.typed").is_file()
    compiled = sorted(p.name.split(".")[0] for p in top.glob("*.so"))
    assert compiled == sorted(MODULES + CODECS)
    assert [m for m in compiled if not (top / f"{m}.pyi").is_file()] == []


@pytest.mark.parametrize("name", CLASSES)
def test_public_name_of_each_functional_class(name):
    module = importlib.import_module(f"kelosdk.{name.lower()}")
    cls = getattr(module, name)
    assert cls is getattr(module, f"__{name}") and cls.__name__ == f"__{name}"
    assert cls.__qualname__ == f"__{name}" and cls.__module__ == module.__name__


MODES = {
    "0:tpx3-seq-toa-tot": callbacks.PacketsCallback,
    "0:tpx3-seq-itot-event": callbacks.PacketsCallback,
    "0:tpx3-dd-toa-tot": callbacks.DataDrivenPacketsCallback,
    "0:tpx3-sorted-dd-toa-tot": callbacks.DataDrivenPacketsCallback,
    "0:tpx3-seq-toa-tot-vec": callbacks.ToaTotVectorsCallback,
    "0:tpx3-seq-itot-event-vec": callbacks.EventVectorsCallback,
    "0:tpx3-dd-toa-tot-vec": callbacks.DataDrivenVectorsCallback,
    "0:tpx3-binned-packets": callbacks.BinnedPacketsCallback,
    "0:tpx3-binned-count-sums": callbacks.SumsCallback,
    "0:tpx3-binned-itot-sums": callbacks.SumsCallback,
    "0:tpx-medipix": callbacks.FramesCallback,
    "0:raw-data": callbacks.RawDataCallback,
}


def scalar_of(hint):
    """np.uint32 of NDArray[np.uint32], whichever way NumPy spells the alias."""
    arg = typing.get_args(hint)[-1]
    return typing.get_args(arg)[0] if typing.get_origin(arg) is np.dtype else arg


def conforms(value, hint):
    if typing.is_typeddict(hint):
        keys = typing.get_type_hints(hint)
        return list(value) == list(keys) and type(value["shutterStart"]) is int and all(
            conforms(t, typing.get_args(keys["tdcs"])[0]) for t in value["tdcs"]
        )
    # An empty buffer comes as numpy.empty(0), whatever the type.
    empty = value.dtype == np.float64 and value.shape == (0,)
    return isinstance(value, np.ndarray) and (empty or value.dtype.type is scalar_of(hint))


@pytest.mark.parametrize("raw", [False, True], ids=["data", "raw"])
@pytest.mark.parametrize("mode", sorted(MODES))
def test_deliveries_match_the_callable_type_of_their_mode(opened, sim, mode, raw):
    assert mode in opened.chip.getModeIds()
    expected = callbacks.RawDataCallback if raw else MODES[mode]
    assert typing.get_args(callbacks.AcqDataCallback).count(expected) == 1
    hints = typing.get_type_hints(expected.__call__)
    hints.pop("return")
    opened.chip.selectMode(mode)
    got = []
    register = opened.acq.setRawDataCallback if raw else opened.acq.setDataCallback
    register("ch0", lambda *a: got.append([a, [conforms(v, h) for v, h in zip(a, hints.values())]]))
    sim.fire("ch0")
    ((args, ok),) = got
    assert len(args) == len(hints) and all(ok), (args, list(hints.values()))
