"""The method frame: signatures, argument errors, and the direct paths that must
give way to subclasses, replaced methods and non-str texts."""

import importlib
import inspect

import pytest

import kelosdk.acquisition as acquisition
import kelosdk.kelo as kelo
from kelosdk import errors

MODULES = {"bias": "bias", "board": "board", "chip": "chip", "config": "configuration", "monitor": "monitor", "trigger": "trigger",
           "tandem": "tandem", "cooling": "cooling", "acq": "acquisition", "revisions": "revisions", "props": "identity",
           "regbus": "regbus", "persist": "persist"}
P = inspect.Parameter


def builtin_methods(cls):
    """The methods a class defines itself, by name, dunders aside."""
    return {n: m for n, m in vars(cls).items() if callable(m) and not (n.startswith("__") and n.endswith("__"))}


def every_method():
    """(Device attribute or None for the Device, method name) of every method."""
    out = [(None, n) for n in builtin_methods(kelo.Device)]
    for attr, mod in MODULES.items():
        module = importlib.import_module("kelosdk." + mod)
        out += [(attr, n) for n in builtin_methods(getattr(module, "__" + mod.capitalize()))]
    return out


def owner(dev, attr):
    return dev if attr is None else getattr(dev, attr)


METHODS = every_method()


@pytest.mark.parametrize("attr, name", METHODS, ids=[f"{a or 'Device'}.{n}" for a, n in METHODS])
def test_every_method_has_its_signature_and_its_name_in_errors(dev, attr, name):
    meth = getattr(owner(dev, attr), name)
    sig = inspect.signature(meth)
    assert meth.__text_signature__.startswith("($self")  # read only from a docstring that starts with the method's name
    assert all(p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY) for p in sig.parameters.values())
    positional = [p for p in sig.parameters.values() if p.kind is P.POSITIONAL_OR_KEYWORD]
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes "):
        meth(*range(len(positional) + 1))
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'nosuch'$"):
        meth(nosuch=1)


@pytest.mark.parametrize(
    "path, text",
    [
        ("chip.setThreshold", "(threshId, threshValue)"),
        ("chip.selectMode", "(modeId, modeParams=None)"),
        ("chip.getDacIds", "()"),
        ("acq.end", "(channelId, *, timeout=None)"),
        ("acq._Acquisition__setDataCallback", "(channelId, func, raw=False)"),
        ("monitor.fetchValue", "(monId)"),
        ("open", "(locator)"),
    ],
)
def test_signature_text(dev, path, text):
    obj = dev
    for part in path.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == text


def test_module_functions_have_signatures():
    assert str(inspect.signature(kelo.getRuntimeVersion)) == "()"
    assert str(inspect.signature(acquisition._keepThreadStates)) == "(keep)"


# ------------------------------------------------------------ identifier lists

IDS = [
    ("chip", "getDacIds", "_Chip__getDacCount", "_Chip__getDacName"),
    ("chip", "getModeIds", "_Chip__getModeCount", "_Chip__getModeId"),
    ("bias", "getBiasIds", "_Bias__getSupplyCount", "_Bias__getSupplyId"),
    ("board", "getBoardIds", "_Board__getCount", "_Board__getId"),
    ("monitor", "getIds", "_Monitor__getCount", "_Monitor__getId"),
    ("acq", "getChannelIds", "_Acquisition__getChannelCount", "_Acquisition__getChannelId"),
    ("persist", "getIds", "_Persist__getCount", "_Persist__getId"),
]


@pytest.mark.parametrize("attr, ids, count, ident", IDS)
def test_identifier_list_honours_subclass_and_replaced_methods(opened, monkeypatch, attr, ids, count, ident):
    obj = getattr(opened, attr)
    cls = type(obj)
    real = getattr(obj, ids)()
    n = len(real)
    assert real == [getattr(obj, ident)(i) for i in range(n)] and n > 0

    sub = type("Sub", (cls,), {count: lambda self: 2, ident: lambda self, i: f"sub{i}"})
    made = sub(None, None) if attr == "acq" else sub(None)
    assert getattr(made, ids)() == ["sub0", "sub1"]

    monkeypatch.setattr(cls, ident, lambda self, i: f"patched{i}")
    assert getattr(obj, ids)() == [f"patched{i}" for i in range(n)]
    monkeypatch.setattr(cls, count, lambda self: 1)
    assert getattr(obj, ids)() == ["patched0"]
    monkeypatch.undo()
    assert getattr(obj, ids)() == real


def test_identifier_list_failure_propagates(opened, sim):
    sim.script("kelo_chip_dac_name", -3)
    with pytest.raises(errors.KeloSdkInvalidArgumentError):
        opened.chip.getDacIds()


# ------------------------------------------------------------------ texts


class Encodes:
    def __init__(self, data):
        self.data = data

    def encode(self, *codec):
        return self.data


class StrWithEncode(str):
    def encode(self, *codec):
        return b"Vfbk"


@pytest.mark.parametrize(
    "make, want",
    [
        (lambda: "Vfbk", "Vfbk"),
        (lambda: "Vfbk\0ignored", "Vfbk"),  # up to the first NUL
        (lambda: StrWithEncode("Ibias_Ikrum"), "Vfbk"),  # its own encode is honoured
        (lambda: Encodes(b"Vfbk"), "Vfbk"),
    ],
)
def test_text_argument(opened, make, want):
    opened.chip.setDacValue("Vfbk", 17)
    opened.chip.setDacValue("Ibias_Ikrum", 18)
    assert opened.chip.getDacValue(make()) == opened.chip.getDacValue(want)


@pytest.mark.parametrize("text, exc", [("\ud800", UnicodeEncodeError), (Encodes("Vfbk"), TypeError), (Encodes(None), TypeError)])
def test_text_argument_errors(opened, sim, text, exc):
    with pytest.raises(exc):
        opened.chip.getDacValue(text)
    assert not sim.calls("kelo_chip_dac_value_get")


def test_ascii_text_refuses_other_characters(opened, sim):
    with pytest.raises(UnicodeEncodeError):
        opened.persist.selectMemory("fläsh")


# ------------------------------------------------------------- fetchValue


def test_fetch_value_honours_the_data_type_method(opened, monkeypatch):
    mon = opened.monitor
    (mid,) = [m for m in mon.getIds() if isinstance(mon.fetchValue(m), float)][:1]
    cls = type(mon)
    monkeypatch.setattr(cls, "_Monitor__getDataType", lambda self, m: "other")
    assert mon.fetchValue(mid) is None
    monkeypatch.undo()
    assert isinstance(mon.fetchValue(mid), float)
    seen = []
    monkeypatch.setattr(cls, "_Monitor__getDataType", lambda self, m: seen.append(m) or "float")
    key = type("Key", (str,), {})(mid)
    assert isinstance(mon.fetchValue(key), float)
    assert seen == [key] and type(seen[0]) is type(key)  # the argument as given


def test_fetch_value_types(opened, sim):
    mon = opened.monitor
    kinds = {type(mon.fetchValue(m)) for m in mon.getIds()}
    assert kinds <= {float, int, type(None)} and float in kinds


# ------------------------------------------------------------------ reprs


def test_reprs_of_an_open_device(opened):
    loc = opened.props.getConnectionString()
    ids = opened.chip.getChipIds()
    opened.chip.selectMode("0:tpx3-dd-toa-tot")
    assert repr(opened) == f"<Device {loc} open>"
    assert repr(opened.bias) == f"<Bias of {loc}>"
    assert repr(opened.chip) == f"<Chip {' '.join(ids)} mode 0:tpx3-dd-toa-tot of {loc}>"
    mem = opened.persist.selectMemory(opened.persist.getIds()[0])
    sector = mem.regions[0].sectors[0]
    assert repr(sector) == f"Sector(startingAddress={sector.startingAddress:#x}, endingAddress={sector.endingAddress:#x})"
    assert repr(mem.regions[0]).startswith(f"Region(sectorSize={mem.regions[0].sectorSize:#x}, sectors=[Sector(")
    assert repr(mem) == f"<NonVolatileMemory {mem.id!r} partNumber={mem.partNumber!r}, {len(mem.regions)} region{'s' if len(mem.regions) != 1 else ''}>"


def test_reprs_degrade_without_a_device(dev, sim):
    sim.clear_calls()
    assert repr(dev) == "<Device closed>"
    assert [repr(getattr(dev, a)) for a in ("chip", "acq")] == ["<Chip, no device open>", "<Acquisition, no device open>"]
    assert repr(type(dev.chip)(None)) == "<Chip, no device open>"
    sim.script("kelo_dev_is_opened", -1)
    assert repr(dev) == "<Device closed>"
    assert {c.name for c in sim.calls()} <= {"kelo_dev_is_opened"}
