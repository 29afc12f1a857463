"""The device's identity and settings as plain data, and back."""

from __future__ import annotations

import numpy as np

from kelosdk.recording.data import U8

def _try(f, *args):
    try:
        return f(*args)
    except Exception:  # a getter the device refuses is left out
        return None


def describe(device):
    """The device's identity and settings as plain data (JSON-able). Getters
    that the device refuses are left out."""
    d = {}
    p = device.props
    d["identity"] = {k: v for k, v in {
        "connectionString": _try(p.getConnectionString),
        "manufacturer": _try(p.getManufacturer),
        "product": _try(p.getProduct),
        "serialNumber": _try(p.getSerialNumber),
        "usbVidPid": _try(lambda: list(p.getUsbVidPid())),
        "usbInstancePath": _try(p.getUsbInstancePath),
        "usbHighSpeed": _try(p.isUsbHighSpeed),
        "usbSuperSpeed": _try(p.isUsbSuperSpeed),
    }.items() if v is not None}
    try:
        from kelosdk.kelo import getRuntimeVersion
        d["library"] = ".".join(str(v) for v in getRuntimeVersion())
    except Exception:
        pass
    d["revisions"] = _try(device.revisions.get) or {}
    chip = device.chip
    ids = _try(chip.getChipIds) or []
    d["chips"] = ids
    d["polarity"] = {str(i): pol.name for i in range(len(ids)) if (pol := _try(chip.getPolarity, i)) is not None}
    d["modes"] = _try(chip.getModeIds) or []
    d["dacs"] = {k: v for k in (_try(chip.getDacIds) or []) if (v := _try(chip.getDacValue, k)) is not None}
    d["thresholds"] = {k: v for k in (_try(chip.getThresholdIds) or []) if (v := _try(chip.getThreshold, k)) is not None}
    d["rawThresholds"] = {k: v for k in d["thresholds"] if (v := _try(chip.getRawThreshold, k)) is not None}
    d["thresholdCalibrated"] = {k: v for k in d["thresholds"] if (v := _try(chip.isThresholdCalibrated, k)) is not None}
    d["bias"] = {k: v for k in (_try(device.bias.getBiasIds) or []) if (v := _try(device.bias.getBias, k)) is not None}
    cool = {}
    for k in _try(device.cooling.getIds) or []:
        cool[k] = {n: v for n, v in (("actual", _try(device.cooling.getActualTemperature, k)),
                                     ("desired", _try(device.cooling.getDesiredTemperature, k)),
                                     ("unit", _try(device.cooling.getValueUnit, k))) if v is not None}
    d["cooling"] = cool
    d["boards"] = {k: v for k in (_try(device.board.getBoardIds) or []) if (v := _try(device.board.isPowered, k)) is not None}
    d["monitors"] = {k: v for k in (_try(device.monitor.getIds) or []) if (v := _try(device.monitor.fetchValue, k)) is not None}
    d["triggerModes"] = _try(device.trigger.getModeIds) or []
    d["tandemOptions"] = _try(device.tandem.getOptionIds) or []
    mask = _try(device.config.getMask)
    if mask is not None:
        x, y = np.nonzero(mask)
        d["mask"] = [[int(a), int(b)] for a, b in zip(x, y)]
        d["maskSize"] = list(mask.shape)
    return d


def _dims(shape):
    return " x ".join(str(v) for v in shape)


def apply(device, settings):
    """Apply the settings of a `describe` dump (DACs, thresholds, polarity,
    bias, cooling set points, board power, mask, mode). Returns the names
    of the groups applied. The mask is checked before anything changes; an
    exception raised part way carries the groups applied before it in its
    `applied` attribute (the device keeps them)."""
    chip = device.chip
    mask = _mask(device, settings) if "mask" in settings else None

    def polarity():
        from kelosdk.chip import ChipPolarity
        for i, name in settings["polarity"].items():
            chip.setPolarity(int(i), ChipPolarity[name])

    def thresholds():
        if settings.get("rawThresholds"):
            for k, v in settings["rawThresholds"].items():
                chip.setRawThreshold(k, int(v))
        else:
            for k, v in settings.get("thresholds", {}).items():
                chip.setThreshold(k, float(v))

    def mode():
        b = settings.get("binning")
        if b:
            from kelosdk.chip import BinningParams
            chip.selectMode(settings["mode"], BinningParams(*b))
        else:
            chip.selectMode(settings["mode"])

    steps = [
        ("polarity", polarity),
        ("dacs", lambda: [chip.setDacValue(k, int(v)) for k, v in settings["dacs"].items()]),
        ("thresholds", thresholds),
        ("bias", lambda: [device.bias.setBias(k, float(v)) for k, v in settings["bias"].items()]),
        ("cooling", lambda: [device.cooling.setDesiredTemperature(k, float(v["desired"]))
                             for k, v in settings["cooling"].items() if "desired" in v]),
        ("boards", lambda: [(device.board.powerOn if on else device.board.powerOff)(k)
                            for k, on in settings["boards"].items()]),
        ("mask", lambda: device.config.setMask(mask)),
        ("mode", mode),
    ]
    done = []
    for key, step in steps:
        if settings.get(key) or (key == "thresholds" and settings.get("rawThresholds")) or (key == "mask" and mask is not None):
            try:
                step()
            except Exception as e:
                e.applied = list(done)
                raise
            done.append(key)
    return done


def _mask(device, settings):
    """The mask of a dump, as the device's array; sized by the device, never by the file."""
    size = device.config.getMaskSize()
    shape = (size.width, size.height)
    given = settings.get("maskSize")
    if given is not None and list(given) != list(shape):
        raise ValueError(f"the mask is {_dims(given)} pixels, the device's {_dims(shape)}")
    mask = np.zeros(shape, U8)
    if settings["mask"]:
        xy = np.asarray(settings["mask"], dtype=np.int64)
        if xy.ndim != 2 or xy.shape[1] != 2:
            raise ValueError("the mask lists [x, y] pairs of masked pixels")
        bad = (xy < 0).any(axis=1) | (xy[:, 0] >= shape[0]) | (xy[:, 1] >= shape[1])
        if bad.any():
            x, y = xy[np.argmax(bad)]
            raise ValueError(f"masked pixel [{x}, {y}] is outside the device's {_dims(shape)} pixels")
        mask[xy[:, 0], xy[:, 1]] = 1
    return mask
