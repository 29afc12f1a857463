# pyright: strict
"""The README's examples, annotated: they must pass mypy --strict and pyright
against the installed package, and run on the simulated device.

tools/typecheck also checks a copy with a misspelt method, which must fail.
"""

import threading
from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import kelosdk
from kelosdk.acquisition import Acquisition
from kelosdk.callbacks import DataDrivenMetadata, PacketArray
from kelosdk.chip import BinningParams, Chip, ChipPolarity
from kelosdk.errors import KeloSdkError
from kelosdk.kelo import Device, DeviceDescriptor, SdkVersion, getCompileTimeVersion, getRuntimeVersion
from kelosdk.monitor import MonitorDataOnValueChanged


def tour() -> None:
    with Device() as dev:
        d = dev.enumerate()[0]
        assert_type(d, DeviceDescriptor)
        dev.open(d.connectionString)
        print(dev.props.getProduct(), dev.revisions.get())

        chip = dev.chip
        assert_type(chip, Chip)
        print(chip.getChipIds(), chip.getDacIds())
        chip.setDacValue("Ibias_Preamp_ON", 128)
        chip.setThreshold("THL", 5.1)
        chip.selectMode("0:tpx3-dd-toa-tot")

        totals: list[tuple[int, int, list[int]]] = []

        def on_data(packets: PacketArray, metadata: DataDrivenMetadata) -> None:
            tot = packets["tot"]
            totals.append((len(packets), int(tot.sum()), [len(t) for t in metadata["tdcs"]]))

        acq: Acquisition = dev.acq
        ch = acq.getChannelIds()[0]
        dev.trigger.setShutterDuration(0.2)
        acq.setDataCallback(ch, on_data)
        acq.begin(ch)
        acq.end(ch)
        print(len(totals), "deliveries,", sum(n for n, _, _ in totals), "hits")

        mask = dev.config.getMask()
        assert_type(mask, NDArray[np.uint8])
        mask[10, 20] = 1
        dev.config.setMask(mask)

        temperature = dev.monitor.getIds()[0]
        print(temperature, dev.monitor.fetchValue(temperature))

        def on_change(event: MonitorDataOnValueChanged) -> None:
            print(event.id, event.value)

        dev.monitor.setOnValueChangedCallback(temperature, on_change)
        mem = dev.persist.selectMemory(dev.persist.getIds()[0])
        print(mem.partNumber, [len(r.sectors) for r in mem.regions], mem.read(0, 16))
        print(hex(dev.regbus.read(0x0)))


def session() -> int:
    with Device() as dev:
        found = dev.enumerate()
        if not found:
            return 1
        version: SdkVersion = getRuntimeVersion()
        print(f"library {tuple(version)} (built for {tuple(getCompileTimeVersion())}), package {kelosdk.__version__}")
        dev.open(found[0].connectionString)
        vid, pid = dev.props.getUsbVidPid()
        print(f"{vid:04x}:{pid:04x}")
        print(dev.chip.getPolarity(0) is ChipPolarity.positive)

        hits = 0
        lock = threading.Lock()

        def on_vectors(
            addresses: NDArray[np.uint32], toas: NDArray[np.uint64], tots: NDArray[np.uint16], metadata: DataDrivenMetadata
        ) -> None:
            nonlocal hits
            with lock:
                hits += len(addresses)

        channel = dev.acq.getChannelIds()[0]
        dev.chip.selectMode("0:tpx3-dd-toa-tot-vec")
        dev.trigger.setShutterDuration(0.1)
        dev.acq.setDataCallback(channel, on_vectors)
        dev.acq.begin(channel)
        dev.acq.end(channel)
        print(f"{hits} hits")
        try:
            dev.chip.selectMode("0:tpx3-binned-count-sums", BinningParams(16, 16, 1000))
        except KeloSdkError as e:
            print("refused:", e.status)
        dev.close()
    return 0


if __name__ == "__main__":
    tour()
    raise SystemExit(session())
