"""The kelosdk detector as an ophyd-async StandardDetector."""

from __future__ import annotations

import asyncio
import math
import os
import re
from collections.abc import AsyncGenerator, AsyncIterator, Callable, Sequence
from typing import Any, cast

import numpy as np
from ophyd_async.core import (
    DEFAULT_TIMEOUT,
    DetectorAcquireLogic,
    DetectorDataLogic,
    DetectorTriggerLogic,
    Device,
    PathProvider,
    SignalRW,
    StandardDetector,
    StreamableDataProvider,
    StreamResourceDataProvider,
    StreamResourceInfo,
    TriggerInfo,
    soft_signal_r_and_setter,
    soft_signal_rw,
)

from kelosdk.bluesky._run import FAMILIES, POINTS, Run, point_keys
from kelosdk.recording import MODES

DEFAULT_MODE = "0:tpx3-dd-toa-tot"
DEFAULT_SHUTTER = 0.1


class Group(Device):
    """Signals named after the device's own ids (thresholds, DACs)."""


def _attribute(name: str) -> str:
    a = re.sub(r"\W", "_", name)
    return a if a.isidentifier() else f"_{a}"


class _Hardware:
    """The kelosdk Device behind the detector: opened on connect."""

    def __init__(self, locator: Any) -> None:
        self.locator = locator
        self.device: Any = None
        self.channel = ""
        self.owned = False

    def open(self) -> None:
        if self.device is not None:
            return
        from kelosdk.kelo import Device as KeloDevice

        if isinstance(self.locator, KeloDevice):
            dev = self.locator
            if not dev.isOpened():
                dev.open(dev.enumerate()[0].connectionString)
        else:
            dev = KeloDevice()
            self.owned = True
            try:
                if self.locator is None:
                    found = dev.enumerate()
                    if not found:
                        raise ConnectionError("no kelosdk device is attached")
                    dev.open(found[0].connectionString)
                else:
                    dev.open(str(self.locator))
            except BaseException:
                dev.finalize()
                raise
        channels = dev.acq.getChannelIds()
        if not channels:
            raise ConnectionError("the device has no acquisition channel")
        self.device, self.channel = dev, channels[0]

    def close(self) -> None:
        if self.device is not None and self.owned:
            if self.device.isOpened():
                self.device.close()
            self.device.finalize()
        self.device = None


def _finite(what: str, value: Any) -> float:
    if value is None:
        raise ValueError(f"{what} needs a value")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{what} must be a finite number, not {value!r}")
    return v


class KeloDetector(StandardDetector):
    """A kelosdk device in bluesky plans: step scans (`trigger`), fly scans
    (`prepare`/`kickoff`/`complete`/`collect`), with every point recorded by
    kelosdk's recorder into one NeXus file a run and referenced by
    StreamResource/StreamDatum documents.

    `path_provider` names the file (`<directory>/<filename>.nxs`); `locator` is a
    connection string, an opened `kelosdk.kelo.Device`, or None for the first
    attached device (opened on connect and closed with `close()`).

    Signals: `thresholds.<id>` (keV), `dacs.<id>`, `bias` (V, the first
    supply), `cooling_setpoint` and `temperature` (degC), `shutter_time` (s, the
    exposure of a point), `mode` (the acquisition mode), `acquiring`.
    """

    def __init__(self, path_provider: PathProvider, *, locator: Any = None, name: str = "kelo") -> None:
        self._hw = _Hardware(locator)
        self._path_provider = path_provider
        self._run: Run | None = None
        self._failed: asyncio.Future[bool] | None = None
        self._count = 1
        self._scalar = "hits"
        self._shutter = DEFAULT_SHUTTER
        self.thresholds = Group()
        self.dacs = Group()
        self.bias = soft_signal_rw(float, units="V", getter=self._get_bias, setter=self._set_bias)
        self.cooling_setpoint = soft_signal_rw(float, units="degC", getter=self._get_cooling, setter=self._set_cooling)
        self.temperature, _ = soft_signal_r_and_setter(float, units="degC", getter=self._get_temperature)
        self.shutter_time = soft_signal_rw(float, DEFAULT_SHUTTER, units="s", setter=self._set_shutter)
        self.mode = soft_signal_rw(str, DEFAULT_MODE, setter=self._set_mode)
        self.acquiring, self._set_acquiring = soft_signal_r_and_setter(bool, False)
        self._collections, self._set_collections = soft_signal_r_and_setter(int, 0)
        self.add_detector_logics(_TriggerLogic(self), _AcquireLogic(self), _DataLogic(self))
        super().__init__(name=name)

    # - the device ---------------------------------------------------------------------------

    @property
    def device(self) -> Any:
        """The kelosdk Device (after connect)."""
        if self._hw.device is None:
            raise ConnectionError(f"{self.name} is not connected")
        return self._hw.device

    async def connect(self, mock: Any = False, timeout: float = DEFAULT_TIMEOUT,
                      force_reconnect: bool = False) -> None:
        if mock:
            raise ValueError("KeloDetector has no mock mode: connect it to the simulated device instead")
        await asyncio.to_thread(self._hw.open)
        chip = self._hw.device.chip
        if not list(self.thresholds.children()):
            for tid in chip.getThresholdIds():
                setattr(self.thresholds, _attribute(tid), soft_signal_rw(
                    float, units="keV", getter=self._getter(chip.getThreshold, tid),
                    setter=self._setter(chip.setThreshold, tid, "threshold")))
            for did in chip.getDacIds():
                setattr(self.dacs, _attribute(did), soft_signal_rw(
                    int, getter=self._getter(chip.getDacValue, did), setter=self._setter(chip.setDacValue, did, "DAC")))
            self.set_name(self.name)
            self.add_config_signals(self.mode, *self._threshold_signals(), self.bias, self.temperature,
                                    self.shutter_time)
        await super().connect(mock=False, timeout=timeout, force_reconnect=force_reconnect)

    def close(self) -> None:
        """Close the file of a run still open and the device the detector opened."""
        if self._run is not None:
            self._run.close()
            self._run = None
        self._hw.close()

    def _threshold_signals(self) -> list[SignalRW[float]]:
        return [s for _, s in self.thresholds.children() if isinstance(s, SignalRW)]

    @staticmethod
    def _getter(get: Callable[[str], Any], key: str) -> Callable[[], Any]:
        return lambda: get(key)

    @staticmethod
    def _setter(put: Callable[[str, Any], None], key: str, what: str) -> Callable[[Any], None]:
        def setter(value: Any) -> None:
            put(key, _finite(f"{what} {key}", value) if what == "threshold" else int(value))
        return setter

    def _first(self, ids: Callable[[], list[str]], what: str) -> str:
        found = ids()
        if not found:
            raise ValueError(f"the device has no {what}")
        return found[0]

    def _get_bias(self) -> float:
        b = self.device.bias
        return float(b.getBias(self._first(b.getBiasIds, "bias supply")))

    def _set_bias(self, volts: float | None) -> None:
        b = self.device.bias
        b.setBias(self._first(b.getBiasIds, "bias supply"), _finite("bias", volts))

    def _get_cooling(self) -> float:
        c = self.device.cooling
        return float(c.getDesiredTemperature(self._first(c.getIds, "cooling unit")))

    def _set_cooling(self, degc: float | None) -> None:
        c = self.device.cooling
        c.setDesiredTemperature(self._first(c.getIds, "cooling unit"), _finite("cooling set point", degc))

    def _get_temperature(self) -> float:
        m = self.device.monitor
        temps = [m.fetchValue(k) for k in m.getIds() if k.startswith("chip") and k.endswith("temperature_degC")]
        temps = [t for t in temps if t is not None]
        if temps:
            return float(np.mean(temps))
        c = self.device.cooling
        return float(c.getActualTemperature(self._first(c.getIds, "temperature monitor")))

    def _set_shutter(self, seconds: float | None) -> None:
        s = _finite("shutter time", seconds)
        if s <= 0:
            raise ValueError(f"shutter time must be positive, not {seconds!r}")
        self.device.trigger.setShutterDuration(s)
        self._shutter = s

    def _set_mode(self, mode: str | None) -> None:
        modes = [m for m in self.device.chip.getModeIds() if m in MODES and MODES[m].family in FAMILIES]
        if mode not in modes:
            raise ValueError(f"mode {mode!r} cannot be used by the detector; choose one of: {', '.join(modes)}")
        if self._run is not None and mode != self._run.mode:
            raise RuntimeError(f"mode cannot change during a run (recording {self._run.mode})")

    def _settings(self) -> dict[str, float]:
        """The settings a point is taken with (read on the acquisition's thread)."""
        dev = self.device
        s: dict[str, float] = {"shutter_time": self._shutter}
        for tid in dev.chip.getThresholdIds():
            s[f"threshold_{tid}"] = float(dev.chip.getThreshold(tid))
        try:
            s["bias"] = self._get_bias()
        except Exception:
            pass
        try:
            s["temperature"] = self._get_temperature()
        except Exception:
            pass
        return s

    # - a run ----------------------------------------------------------------------------------

    async def _open_run(self, datakey: str) -> StreamableDataProvider:
        info = self._path_provider(datakey)
        folder = str(info.directory_path)
        if info.create_dir_depth:
            os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{info.filename}.nxs")
        mode = await self.mode.get_value()
        shutter = await self.shutter_time.get_value()
        dev, channel = self.device, self._hw.channel
        await asyncio.to_thread(dev.trigger.setShutterDuration, shutter)
        self._run = await asyncio.to_thread(Run, dev, channel, path, mode, self._settings)
        self._set_collections(0)
        scalar, image = point_keys(mode)
        self._scalar = scalar
        height, width = dev.config.getMask().shape[::-1]
        frames = MODES[mode].family == "frames"
        resources = [
            StreamResourceInfo(data_key=f"{datakey}-{scalar}", shape=(), chunk_shape=(1024,),
                               dtype_numpy=np.dtype("<i8").str, parameters={"dataset": f"{POINTS}/{scalar}"}),
            StreamResourceInfo(data_key=f"{datakey}-{image}", shape=(height, width), chunk_shape=(1, height, width),
                               dtype_numpy=np.dtype("<u8" if frames else "<u4").str,
                               parameters={"dataset": f"{POINTS}/{image}"}),
        ]
        return StreamResourceDataProvider(uri=f"{info.directory_uri}{info.filename}.nxs", resources=resources,
                                          mimetype="application/x-hdf5", collections_written_signal=self._collections)

    async def _close_run(self) -> None:
        run, self._run = self._run, None
        if run is not None:
            await asyncio.to_thread(run.close)

    def _start(self) -> None:
        run = self._run
        if run is None:
            raise RuntimeError(f"{self.name} has no open run: prepare or trigger it in a plan")
        loop = asyncio.get_running_loop()
        failed: asyncio.Future[bool] = loop.create_future()
        self._failed = failed

        def on_end(error: BaseException | None, aborted: bool) -> None:
            def done() -> None:
                if not failed.done():
                    if error is not None:
                        failed.set_exception(error)
                    else:
                        failed.set_result(aborted)
            loop.call_soon_threadsafe(done)

        def on_point(n: int) -> None:
            loop.call_soon_threadsafe(self._set_collections, n)

        def on_acquiring(on: bool) -> None:
            loop.call_soon_threadsafe(self._set_acquiring, on)

        run.take(self._count, None, on_point, on_end, on_acquiring)

    async def _wait_for_index(self, *args: Any, **kwargs: Any) -> AsyncIterator[Any]:
        # a failed acquisition ends the wait at once, with its own error; an
        # aborted one (pause, abort, unstage) ends it quietly
        updates = cast(AsyncGenerator[Any, None], super()._wait_for_index(*args, **kwargs))
        failed: asyncio.Future[bool] | None = self._failed
        try:
            while True:
                step = asyncio.ensure_future(updates.__anext__())
                while failed is not None:
                    waits: set[asyncio.Future[Any]] = {step, failed}
                    await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
                    if step.done():
                        break
                    exc = failed.exception()
                    if exc is not None:
                        step.cancel()
                        await asyncio.gather(step, return_exceptions=True)
                        raise exc
                    if failed.result():
                        step.cancel()
                        await asyncio.gather(step, return_exceptions=True)
                        return
                    failed = None  # ended well: the last updates still come
                try:
                    update = await step
                except StopAsyncIteration:
                    return
                yield update
        finally:
            await updates.aclose()

    # - pausing (Ctrl-C) --------------------------------------------------------------------------

    def pause(self) -> None:
        """The RunEngine holds: abort the point in progress (taken again on resume)."""
        if self._run is not None:
            self._run.abort()

    def resume(self) -> None:
        if self._run is not None:
            self._run.stopping.clear()


class _TriggerLogic(DetectorTriggerLogic):
    def __init__(self, det: KeloDetector) -> None:
        self.det = det

    def get_deadtime(self, config_values: Any) -> float:
        return 0.002  # the end and begin of the device's acquisitions between points

    async def _prepare(self, modes: Sequence[str], num: int, livetime: float) -> None:
        det = self.det
        trig = det.device.trigger
        have = trig.getModeIds()
        mode = next((m for m in modes if m in have), None)
        if mode is None:
            raise ValueError(f"the device has no trigger mode {' or '.join(modes)} (it has: {', '.join(have)})")
        trig.selectMode(mode)
        if livetime > 0:
            await det.shutter_time.set(livetime)
        det._count = max(1, num)

    async def prepare_internal(self, num: int, livetime: float, deadtime: float) -> None:
        await self._prepare(("internal",), num, livetime)

    async def prepare_edge(self, num: int, livetime: float) -> None:
        await self._prepare(("external-rising",), num, livetime)

    async def prepare_level(self, num: int) -> None:
        await self._prepare(("external-level", "gate"), num, 0.0)

    async def default_trigger_info(self) -> TriggerInfo:
        return TriggerInfo(livetime=await self.det.shutter_time.get_value())


class _AcquireLogic(DetectorAcquireLogic):
    def __init__(self, det: KeloDetector) -> None:
        self.det = det

    async def start_acquiring(self) -> None:
        self.det._start()

    async def wait_for_idle(self) -> None:
        run, failed = self.det._run, self.det._failed
        if failed is not None:
            await failed
        if run is not None:
            await asyncio.to_thread(run.join)

    async def ensure_stopped(self) -> None:
        run = self.det._run
        if run is not None:
            run.abort()
            await asyncio.to_thread(run.join)


class _DataLogic(DetectorDataLogic):
    def __init__(self, det: KeloDetector) -> None:
        self.det = det

    async def prepare_unbounded(self, datakey_name: str) -> StreamableDataProvider:
        await self.det._close_run()
        return await self.det._open_run(datakey_name)

    def get_hinted_fields(self, datakey_name: str) -> Sequence[str]:
        return [f"{datakey_name}-{self.det._scalar}"]

    async def stop(self) -> None:
        await self.det._close_run()


__all__ = ["KeloDetector"]
