"""The NeXus layout of a recording: the metadata written at the start, and
one writer ("sink") a mode family that turns deliveries into datasets.

Writers see a recording only through its `FileContext`: the open entry,
how columns are stored, and the facts of the run that go beside the data.
A new writer subclasses `_Sink` and is listed in `SINKS` (by the mode
family it writes)."""

from __future__ import annotations

import dataclasses
import json
from typing import Any

import numpy as np

from kelosdk.recording.data import (CHIP_SIZE, FRAME_PIXELS, MASKED_BIT, TOA_TICK_NS, TOT_TICK_NS, U8, U16, U32, U64,
                                    RecordingError, frames_to_image, toa_to_ns)
from kelosdk.recording.storage import _Codec, _Column, _h5


def _group(parent, name, nx_class):
    g = parent.create_group(name)
    g.attrs["NX_class"] = nx_class
    return g


@dataclasses.dataclass
class FileContext:
    """What the writers of a recording see of it."""

    entry: Any                # the open NXentry group
    mode: str
    family: str               # of the mode's shape: events, itot, frames, binned, raw
    codec: _Codec             # the chunks' compression
    chunk: int                # elements a chunk of a column
    width: int                # of the pixel matrix
    height: int
    chip_ids: list
    binning: tuple | None
    channel: str
    start_iso: str            # host time the file was opened, ISO 8601 UTC
    #: host time of each acquisition's begin, ns since the file was opened (index 0: before any)
    acquisition_ns: list = dataclasses.field(default_factory=lambda: [0])
    detector: Any = None      # the NXdetector group, once the metadata is written

    @property
    def address_text(self):
        return f"pixel address y * {self.width} + x"


class _Sink:
    """Writes the deliveries of one mode family into the open file."""

    def __init__(self, ctx, shape):
        self.ctx = ctx
        self.shape = shape
        self.columns = []

    def column(self, group, name, dtype, units=None, chunk=None, **attrs):
        c = _Column(group, name, dtype, chunk or self.ctx.chunk, self.ctx.codec, units, **attrs)
        self.columns.append(c)
        return c

    def arrays(self, d):
        out, off = [], 0
        for dt, n in zip(self.shape.arrays, d.lengths):
            out.append(d.buf[off:off + n * dt.itemsize].view(dt))
            off += n * dt.itemsize
        return out

    # what the columns are called in the packed records, and the order of the vector modes' arrays
    RECORD: tuple = ()
    VECTORS: tuple = ()

    def named(self, d):
        """The delivery's columns by name, from packed records or from vectors."""
        arrays = self.arrays(d)
        if len(arrays) == 1:
            return {"records": arrays[0], **{k: arrays[0][k] for k in self.RECORD}}
        return dict(zip(self.VECTORS, arrays))

    def close(self):
        for c in self.columns:
            c.close()


# hits converted a pass: the records and their columns stay in cache across the passes
_BLOCK = 1 << 16


class _EventSink(_Sink):
    RECORD = ("address", "tot", "toa")
    VECTORS = ("address", "toa", "tot")

    def __init__(self, ctx, shape):
        super().__init__(ctx, shape)
        det = ctx.detector
        g = self.group = _group(det, "events", "NXevent_data")
        dd = shape.metadata
        ref = "shutter rising edge" if dd else "device clock"
        self.id = self.column(g, "event_id", U32, long_name=ctx.address_text)
        self.eto = self.column(g, "event_time_offset", np.float64, "ns",
                               long_name=f"time of arrival since the {ref} (exact: ticks of 1.5625 ns)")
        self.tot = self.column(g, "tot", U16, "ns", long_name="time over threshold (10-bit counts of 25 ns)")
        self.scratch = np.empty(_BLOCK, np.int64)
        small = 1 << 12
        self.etz = self.column(g, "event_time_zero", np.int64, "ns", chunk=small,
                               long_name="host time of the acquisition's begin, one entry a delivery")
        self.etz.ds.attrs["start"] = ctx.start_iso
        self.index = self.column(g, "event_index", np.int64, chunk=small)
        if dd:
            self.shutter = self.column(g, "shutter_start", U64, chunk=small,
                                       long_name="shutterStart of each delivery, ToA ticks of 1.5625 ns")
            tdc = _group(det.parent, "tdc", "NXcollection")
            self.tdcs = [self.column(tdc, f"tdc{i}", np.float64, "ns", chunk=small,
                                     long_name=f"TDC {i} time stamps since the shutter rising edge") for i in range(3)]
            self.tdc_index = [self.column(tdc, f"tdc{i}_index", np.int64, chunk=small,
                                          long_name=f"first TDC {i} stamp of each delivery") for i in range(3)]

    def write(self, d):
        c = self.named(d)
        address, tot, toa = c["address"], c["tot"], c["toa"]
        if "records" in c:
            # ToT has 10 bits: the low half of its little-endian field is all of it, and a
            # multiplication of like types runs without NumPy's buffered casting
            tot = c["records"].view(U8)[4:].view("<u2")[::8]
        self.index.append([self.id.length])
        self.etz.append([self.ctx.acquisition_ns[d.acquisition]])
        start = 0
        if self.shape.metadata:
            start = d.meta[0]
            self.shutter.append([start])
            for i, stamps in enumerate(d.meta[1]):
                self.tdc_index[i].append([self.tdcs[i].length])
                if len(stamps):
                    self.tdcs[i].append(toa_to_ns(stamps, start))
        # converted straight into the staging blocks, which fill in step
        n, done = len(address), 0
        scratch = self.scratch
        while done < n:
            k = self.id.room(min(n - done, _BLOCK))
            a, b = done, done + k
            np.copyto(self.id.slot(k), address[a:b], casting="unsafe")
            t = scratch[:k]
            np.subtract(toa[a:b], np.uint64(start), out=t.view(U64))  # wraps to the signed difference
            np.multiply(t, TOA_TICK_NS, out=self.eto.slot(k))
            np.multiply(tot[a:b], np.uint16(TOT_TICK_NS), out=self.tot.slot(k), casting="unsafe")
            for c in (self.id, self.eto, self.tot):
                c.commit(k)
            done = b
        return len(address)


class _ItotSink(_Sink):
    RECORD = ("address", "itot", "event")
    VECTORS = ("address", "event", "itot")

    def __init__(self, ctx, shape):
        super().__init__(ctx, shape)
        g = self.group = _group(ctx.entry, "itot", "NXdata")
        g.attrs["signal"] = "itot"
        g.attrs["axes"] = ["hit"]
        self.itot = self.column(g, "itot", U64, "ns", long_name="integrated time over threshold")
        self.pixel = self.column(g, "pixel", U32, long_name=ctx.address_text)
        self.events = self.column(g, "event_count", U64, long_name="events integrated")
        self.index = self.column(ctx.entry["accounting"], "itot_delivery_index", np.int64, chunk=1 << 12,
                                 long_name="first itot entry of each delivery")

    def write(self, d):
        c = self.named(d)
        address, itot, events = c["address"], c["itot"], c["event"]
        self.index.append([self.pixel.length])
        self.pixel.append(address)
        self.itot.append(itot.astype(U64) * TOT_TICK_NS)
        self.events.append(events)
        return len(address)


class _FrameSink(_Sink):
    def __init__(self, ctx, shape):
        super().__init__(ctx, shape)
        self.ds = None
        self.count = 0

    def _create(self, assemble):
        w = self.ctx
        # whole 512x512 images are the detector's data; single chips' frames an NXdata of their own
        g = self.group = w.detector if assemble else _group(w.entry, "frames", "NXdata")
        g.attrs["signal"] = "data"
        side = 2 * CHIP_SIZE if assemble else CHIP_SIZE
        g.attrs["axes"] = ["frame", "y", "x"]
        self.ds = g.create_dataset("data", shape=(0, side, side), maxshape=(None, side, side), dtype=U16,
                                   chunks=(1, side, side), **w.codec.filters)
        self.ds.attrs["units"] = "counts"
        self.ds.attrs["long_name"] = "counts of the 2x2 chips, [frame, y, x]" if assemble else "counts of one chip, [frame, y, x]"
        if not assemble:
            g["x"] = np.arange(side, dtype=np.int32)
            g["y"] = np.arange(side, dtype=np.int32)
        self.assemble = assemble
        if not assemble:
            self.chip = _Column(g, "chip", np.int32, 1 << 12, w.codec, long_name="chip of each frame")
            self.columns.append(self.chip)

    def write(self, d):
        (flat,) = self.arrays(d)
        if len(flat) % FRAME_PIXELS:
            raise RecordingError(f"a frame delivery of {len(flat)} values is not whole 256x256 frames")
        frames = len(flat) // FRAME_PIXELS
        if self.ds is None:
            self._create(frames % 4 == 0 and len(self.ctx.chip_ids) == 4)
        if not frames:
            return 0
        data = frames_to_image(flat) if self.assemble else flat.reshape(-1, CHIP_SIZE, CHIP_SIZE)
        n = len(self.ds)
        self.ds.resize((n + len(data),) + self.ds.shape[1:])
        self.ds[n:] = data
        if not self.assemble:
            self.chip.append(np.arange(self.count, self.count + frames) % max(len(self.ctx.chip_ids), 1))
        self.count += frames
        return frames

    def close(self):
        if self.ds is None:
            self._create(len(self.ctx.chip_ids) == 4)
        super().close()


class _BinnedSink(_Sink):
    def __init__(self, ctx, shape):
        super().__init__(ctx, shape)
        self.width = None
        self.mode = ctx.mode

    def _create(self, width):
        w = self.ctx
        g = self.group = _group(w.entry, "scan", "NXdata")
        self.width = width
        self.images = {}
        names = {"0:tpx3-binned-count-sums": ["counts"], "0:tpx3-binned-itot-sums": ["itot"]}.get(self.mode, ["counts", "itot"])
        g.attrs["signal"] = names[0]
        g.attrs["axes"] = ["line", "bin"]
        for name in names:
            ds = g.create_dataset(name, shape=(0, width), maxshape=(None, width), dtype=U64,
                                  chunks=(max(1, min(1024, (1 << 17) // max(width, 1))), width), **w.codec.filters)
            ds.attrs["units"] = "counts" if name == "counts" else "ns"
            ds.attrs["long_name"] = "hits a bin" if name == "counts" else "integrated time over threshold a bin"
            self.images[name] = ds
        g["bin"] = np.arange(width, dtype=np.int64)
        if w.binning is not None:
            g.attrs["dwell_time_ns"] = int(w.binning[2])
        if self.mode == "0:tpx3-binned-packets":
            p = _group(w.entry, "binned_packets", "NXcollection")
            self.address = self.column(p, "address", U32, long_name=w.address_text)
            self.count = self.column(p, "count", U32, long_name="hits of the pixel in the bin")
            self.itot = self.column(p, "itot", U64, "ns", long_name="integrated time over threshold")
            self.offset = self.column(p, "bin_offset", U64, long_name="first packet of each bin in this file")
            self.packets = self.column(p, "bin_packet_count", U32, long_name="packets of each bin")

    def _line(self, name, values):
        ds = self.images[name]
        n = len(ds)
        ds.resize((n + 1, self.width))
        ds[n] = values

    def write(self, d):
        arrays = self.arrays(d)
        sums = arrays[-2:] if len(arrays) == 4 else arrays
        width = len(sums[0])
        if self.width is None:
            self._create(width)
        if any(len(s) != self.width for s in sums):
            raise RecordingError(f"a binned delivery of {width} bins in a scan of {self.width} bins a line")
        if len(arrays) == 4:
            packets, descr, counts, itots = arrays
            base = self.address.length
            self.address.append(packets["address"])
            self.count.append(packets["count"])
            self.itot.append(packets["itot"].astype(U64) * TOT_TICK_NS)
            self.offset.append(descr["offset"].astype(U64) + np.uint64(base))
            self.packets.append(descr["packet_count"])
            self._line("counts", counts)
            self._line("itot", itots * np.uint64(TOT_TICK_NS))
        elif "counts" in self.images:
            self._line("counts", sums[0])
        else:
            self._line("itot", sums[0] * np.uint64(TOT_TICK_NS))
        return width

    def close(self):
        if self.width is None:
            self._create(self.ctx.binning[0] if self.ctx.binning else 0)
        super().close()


class _RawSink(_Sink):
    def __init__(self, ctx, shape):
        super().__init__(ctx, shape)
        g = self.group = _group(ctx.entry, "raw", "NXcollection")
        self.data = self.column(g, "data", U8, chunk=1 << 20, long_name="raw data stream, as delivered")
        self.index = self.column(g, "delivery_offset", U64, chunk=1 << 12, long_name="first byte of each delivery")

    def write(self, d):
        (data,) = self.arrays(d)
        self.index.append([self.data.length])
        self.data.append(data)
        return len(data)


SINKS = {"events": _EventSink, "itot": _ItotSink, "frames": _FrameSink, "binned": _BinnedSink, "raw": _RawSink}


def write_metadata(ctx, desc, extra):
    h5py, _ = _h5()
    e = ctx.entry
    inst = _group(e, "instrument", "NXinstrument")
    ident = desc.get("identity", {})
    inst["name"] = ident.get("product", "unknown")
    det = ctx.detector = _group(inst, "detector", "NXdetector")
    for key, name in (("product", "description"), ("serialNumber", "serial_number"),
                      ("manufacturer", "manufacturer"), ("connectionString", "local_name")):
        if key in ident:
            det[name] = ident[key]
    det["acquisition_mode"] = ctx.mode
    if ctx.binning is not None:
        for name, v in zip(("binning_width", "binning_height", "binning_dwell_time"), ctx.binning):
            det[name] = np.int64(v)
        det["binning_dwell_time"].attrs["units"] = "ns"
    chips = desc.get("chips", [])
    pol = desc.get("polarity", {})
    det["chip_ids"] = ", ".join(chips)
    det["polarity"] = ", ".join(pol.get(str(i), "unknown") for i in range(len(chips)))
    width, height = ctx.width, ctx.height
    det.create_dataset("detector_number", data=np.arange(width * height, dtype=np.uint32).reshape(height, width),
                       **ctx.codec.filters)
    det["detector_number"].attrs["long_name"] = f"{ctx.address_text}, [y, x]"
    pm = np.zeros((height, width), np.uint32)  # [y, x]
    if desc.get("mask"):
        xy = np.asarray(desc["mask"], dtype=np.int64)
        pm[xy[:, 1], xy[:, 0]] = MASKED_BIT
    det.create_dataset("pixel_mask", data=pm, **ctx.codec.filters)
    det["pixel_mask"].attrs["long_name"] = "bit 8 set: pixel masked on the device, [y, x]"
    if ctx.family not in ("events", "frames"):
        # the data of these modes is not per pixel: the mask stands as the detector's image
        det.create_dataset("mask", data=(pm != 0).astype(U8), **ctx.codec.filters)
        det["mask"].attrs["long_name"] = "1: pixel masked on the device, [y, x]"
        det.attrs["signal"] = "mask"
        det.attrs["axes"] = ["y", "x"]
    th = desc.get("thresholds", {})
    if th:
        det["threshold_energy"] = np.float64(next(iter(th.values())))
        det["threshold_energy"].attrs["units"] = "keV"
    bias = desc.get("bias", {})
    if bias:
        det["bias_voltage"] = np.float64(next(iter(bias.values())))
        det["bias_voltage"].attrs["units"] = "V"
    temps = [v for k, v in desc.get("monitors", {}).items() if k.startswith("chip") and k.endswith("temperature_degC")]
    if temps:
        det["temperature"] = np.float64(np.mean(temps))
        det["temperature"].attrs["units"] = "degC"
        det["temperature"].attrs["long_name"] = "mean of the chips' temperature monitors"
    if extra.get("shutter_duration") is not None:
        det["count_time"] = np.float64(extra["shutter_duration"])
        det["count_time"].attrs["units"] = "s"
    det["configuration"] = json.dumps({**desc, "mode": ctx.mode, "binning": list(ctx.binning) if ctx.binning else None,
                                       "channel": ctx.channel, **extra}, sort_keys=True)
    det["configuration"].attrs["long_name"] = "the device's settings as JSON (kelosdk config load accepts this file)"
    # NeXus readers take an NXdetector's fields as its data's coordinates:
    # the rest of the settings goes beside it.
    settings = _group(det.parent, "settings", "NXcollection")
    chip_group = _group(settings, "chips", "NXcollection")
    chip_group["chip_ids"] = np.array(chips, dtype=h5py.string_dtype())
    chip_group["polarity"] = np.array([pol.get(str(i), "unknown") for i in range(len(chips))], dtype=h5py.string_dtype())
    for name, values, units in (("dacs", desc.get("dacs", {}), None), ("thresholds", th, "keV"),
                                ("raw_thresholds", desc.get("rawThresholds", {}), None),
                                ("bias", bias, "V"), ("monitors", desc.get("monitors", {}), None),
                                ("revisions", desc.get("revisions", {}), None),
                                ("boards", desc.get("boards", {}), None)):
        g = _group(settings, name, "NXcollection")
        for k, v in values.items():
            g[k.replace("/", "_")] = v
            if units:
                g[k.replace("/", "_")].attrs["units"] = units
    g = _group(settings, "cooling", "NXcollection")
    for k, v in desc.get("cooling", {}).items():
        for part in ("actual", "desired"):
            if part in v:
                ds = g.create_dataset(f"{k}_{part}", data=np.float64(v[part]))
                if v.get("unit") == "DegreeCelsius":
                    ds.attrs["units"] = "degC"

