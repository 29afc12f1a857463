"""The NeXus layout of a recording: the metadata written at the start, and
one writer ("sink") a mode family that turns deliveries into datasets.

Writers see a recording only through its `FileContext`: the open entry,
how columns are stored, and the facts of the run that go beside the data.
A new writer of a mode family subclasses `_Sink` and is listed in `SINKS`;
a writer of something more (beside the mode's own) is an extra writer of
the `Recorder` (`add_writer`) and makes its columns with `Column`.

Only the bulk data (events, frames, scan lines, raw bytes) goes through
the recording's compression, which may need a plugin to read; metadata,
indexes and logs are stored plainly or with gzip, which every HDF5 reader
has."""

from __future__ import annotations

import dataclasses
import json
import threading
from typing import Any

import numpy as np

from kelosdk.recording.data import (CHIP_SIZE, FRAME_PIXELS, MASKED_BIT, TOA_TICK_NS, TOT_TICK_NS, U8, U16, U32, U64,
                                    RecordingError, frames_to_image, toa_to_ns)
from kelosdk.recording.storage import _Codec, _Column, _h5

#: A growable column for extra writers: Column(group, name, dtype, chunk, codec, units=None, **attrs);
#: append(values), and close() at the end.
Column = _Column

PIXEL_SIZE_UM = 55.0   # pixel pitch of the chips
#: compression that every HDF5 reader has, for the metadata's images
PLAIN_IMAGE = {"compression": "gzip", "compression_opts": 1, "shuffle": True}
_SMALL = 1 << 12       # chunk of the per-delivery columns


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
    #: chunks stored as they are, for metadata and indexes: readable without plugins
    plain: _Codec = dataclasses.field(default_factory=lambda: _Codec(None))

    @property
    def address_text(self):
        return f"pixel address y * {self.width} + x"


class _Sink:
    """Writes the deliveries of one mode family into the open file."""

    def __init__(self, ctx, shape):
        self.ctx = ctx
        self.shape = shape
        self.columns = []

    def column(self, group, name, dtype, units=None, chunk=None, plain=False, on_chunk=None, **attrs):
        """A column of bulk data (compressed as the recording asks), or with
        `plain` one of metadata (stored as it is)."""
        codec = self.ctx.plain if plain else self.ctx.codec
        c = _Column(group, name, dtype, chunk or self.ctx.chunk, codec, units, on_chunk, **attrs)
        self.columns.append(c)
        return c

    def small(self, group, name, dtype, units=None, **attrs):
        """A per-delivery column of metadata."""
        return self.column(group, name, dtype, units, chunk=_SMALL, plain=True, **attrs)

    #: what `default_plot` gives: (name, image [y, x], units, long name), or None
    def default_plot(self):
        return None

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


class _PixelSums:
    """Sums a pixel, added up from blocks of addresses on any thread."""

    def __init__(self, pixels):
        self.pixels = pixels
        self.total = np.zeros(pixels, np.int64)
        self.lock = threading.Lock()

    def add(self, addresses, weights=None):
        # counted in place: no image-sized temporary per block, on any of the threads
        with self.lock:
            np.add.at(self.total, addresses, 1 if weights is None else weights.astype(np.int64, copy=False))


_WRAP = 1 << 32
_TICKS_A_NS = 1 / TOA_TICK_NS


class _EventSink(_Sink):
    RECORD = ("address", "tot", "toa")
    VECTORS = ("address", "toa", "tot")

    def __init__(self, ctx, shape):
        super().__init__(ctx, shape)
        det = ctx.detector
        g = self.group = _group(det, "events", "NXevent_data")
        dd = shape.metadata
        # the sequential modes carry no shutter time: their times count from the acquisition's first hit
        ref = "shutter's rising edge" if dd else "acquisition's first hit (toa_origin)"
        self.hits = _PixelSums(ctx.width * ctx.height)
        self.id = self.column(g, "event_id", U32, long_name=ctx.address_text, on_chunk=self.hits.add)
        self.eto = self.column(g, "event_time_offset", np.float64, "ns",
                               long_name=f"time of arrival since the {ref} (exact: ticks of 1.5625 ns)")
        self.tot = self.column(g, "tot", U16, "ns", long_name="time over threshold (10-bit counts of 25 ns)")
        self.scratch = np.empty(_BLOCK, np.int64)
        self.etz = self.small(g, "event_time_zero", np.int64, "ns",
                              long_name="host time of the acquisition's begin, one entry a delivery")
        self.etz.ds.attrs["start"] = ctx.start_iso
        self.index = self.small(g, "event_index", np.int64)
        if dd:
            self.shutter = self.small(g, "shutter_start", U64,
                                      long_name="shutterStart of each delivery, ToA ticks of 1.5625 ns")
            tdc = _group(det.parent, "tdc", "NXcollection")
            self.tdcs = [self.small(tdc, f"tdc{i}", np.float64, "ns",
                                    long_name=f"TDC {i} time stamps since the shutter rising edge") for i in range(3)]
            self.tdc_index = [self.small(tdc, f"tdc{i}_index", np.int64,
                                         long_name=f"first TDC {i} stamp of each delivery") for i in range(3)]
        else:
            wrapped = shape.arrays[1].itemsize == 4 if len(shape.arrays) == 3 else False
            self.origin = self.small(g, "toa_origin", U64, long_name=(
                "ToA of the acquisition's first hit, ticks of 1.5625 ns on the device clock"
                + (" (its low 32 bits; the higher ones count the wraps)" if wrapped else "")))
            self.unwrap = wrapped
            self.acquisition = None
            self.start = 0
            self.last = None      # (unwrapped ToA, host ns) of the latest delivery with hits

    def _unwrapped(self, low, host_ns):
        """32-bit ToAs (they wrap every 6.7 s) to 64 bits: each is taken nearest
        to where the clock should be, the last delivery's latest hit moved on by
        the host's time since."""
        if not len(low):
            return low.astype(U64)
        if self.last is None:
            expect = int(low[0]) + _WRAP  # one wrap up: earlier hits stay positive
        else:
            ticks, host = self.last
            expect = ticks + int((host_ns - host) * _TICKS_A_NS)
        diff = (low - np.uint32(expect & (_WRAP - 1))).view(np.int32)
        full = diff.astype(np.int64)
        full += expect
        self.last = (int(full.max()), host_ns)
        return full.view(U64)

    def write(self, d):
        c = self.named(d)
        address, tot, toa = c["address"], c["tot"], c["toa"]
        if "records" in c:
            # ToT has 10 bits: the low half of its little-endian field is all of it, and a
            # multiplication of like types runs without NumPy's buffered casting
            tot = c["records"].view(U8)[4:].view("<u2")[::8]
        self.index.append([self.id.length])
        self.etz.append([self.ctx.acquisition_ns[d.acquisition]])
        if self.shape.metadata:
            start = d.meta[0]
            self.shutter.append([start])
            for i, stamps in enumerate(d.meta[1]):
                self.tdc_index[i].append([self.tdcs[i].length])
                if len(stamps):
                    self.tdcs[i].append(toa_to_ns(stamps, start))
        else:
            if self.unwrap:
                toa = self._unwrapped(toa, d.host_ns)
            if d.acquisition != self.acquisition and len(toa):
                self.acquisition = d.acquisition
                self.start = int(toa.min())
            start = self.start
            self.origin.append([start])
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

    def default_plot(self):
        return ("hits", self.hits.total.reshape(self.ctx.height, self.ctx.width), "counts", "hits a pixel")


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
        self.index = self.small(ctx.entry["accounting"], "itot_delivery_index", np.int64,
                                long_name="first itot entry of each delivery")
        self.sums = _PixelSums(ctx.width * ctx.height)

    def write(self, d):
        c = self.named(d)
        address, itot, events = c["address"], c["itot"], c["event"]
        self.index.append([self.pixel.length])
        self.pixel.append(address)
        ns = itot.astype(U64) * TOT_TICK_NS
        self.itot.append(ns)
        self.events.append(events)
        self.sums.add(address, ns)
        return len(address)

    def default_plot(self):
        return ("itot", self.sums.total.reshape(self.ctx.height, self.ctx.width), "ns",
                "integrated time over threshold a pixel")


class _FrameSink(_Sink):
    def __init__(self, ctx, shape):
        super().__init__(ctx, shape)
        self.ds = None
        self.count = 0
        self.sum = None

    def _create(self, assemble):
        w = self.ctx
        # whole 512x512 images are the detector's data; single chips' frames an NXdata of their own
        g = self.group = w.detector if assemble else _group(w.entry, "frames", "NXdata")
        g.attrs["signal"] = "data"
        side = 2 * CHIP_SIZE if assemble else CHIP_SIZE
        if assemble:
            pixel_axes(g, ("frame",))
        else:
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
            self.chip = self.small(g, "chip", np.int32, long_name="chip of each frame")
        else:
            self.sum = np.zeros((side, side), np.int64)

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
        if self.sum is not None:
            self.sum += data.sum(axis=0, dtype=np.int64)
        if not self.assemble:
            self.chip.append(np.arange(self.count, self.count + frames) % max(len(self.ctx.chip_ids), 1))
        self.count += frames
        return frames

    def close(self):
        if self.ds is None:
            self._create(len(self.ctx.chip_ids) == 4)
        super().close()

    def default_plot(self):
        if self.sum is None:
            return None
        return ("counts", self.sum, "counts", f"counts a pixel, sum of {len(self.ds)} detector frames")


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
        self.index = self.small(g, "delivery_offset", U64, long_name="first byte of each delivery")

    def write(self, d):
        (data,) = self.arrays(d)
        self.index.append([self.data.length])
        self.data.append(data)
        return len(data)


SINKS = {"events": _EventSink, "itot": _ItotSink, "frames": _FrameSink, "binned": _BinnedSink, "raw": _RawSink}


def pixel_axes(det, leading=()):
    """Name the detector's dimensions (`leading` ones, then y, x) and say
    which of them each per-pixel field spans."""
    det.attrs["axes"] = [*leading, "y", "x"]
    y = len(leading)
    for name, index in (("x_pixel_offset", y + 1), ("y_pixel_offset", y), ("detector_number", [y, y + 1]),
                        ("pixel_mask", [y, y + 1])):
        det.attrs[f"{name}_indices"] = index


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
    # metadata images: gzip, which every HDF5 reader has, not the bulk data's plugin
    det.create_dataset("detector_number", data=np.arange(width * height, dtype=np.uint32).reshape(height, width),
                       **PLAIN_IMAGE)
    det["detector_number"].attrs["long_name"] = f"{ctx.address_text}, [y, x]"
    pm = np.zeros((height, width), np.uint32)  # [y, x]
    if desc.get("mask"):
        xy = np.asarray(desc["mask"], dtype=np.int64)
        pm[xy[:, 1], xy[:, 0]] = MASKED_BIT
    det.create_dataset("pixel_mask", data=pm, **PLAIN_IMAGE)
    det["pixel_mask"].attrs["long_name"] = "bit 8 set: pixel masked on the device, [y, x]"
    # the pixels' positions: offsets of their centres from the matrix's centre, and their pitch
    for axis, n, index in (("x", width, 1), ("y", height, 0)):
        off = det.create_dataset(f"{axis}_pixel_offset", data=(np.arange(n) - (n - 1) / 2) * PIXEL_SIZE_UM)
        off.attrs["units"] = "um"
        off.attrs["long_name"] = f"{axis} of the pixel's centre from the matrix's centre"
        size = det.create_dataset(f"{axis}_pixel_size", data=np.float64(PIXEL_SIZE_UM))
        size.attrs["units"] = "um"
    pixel_axes(det)
    if ctx.family not in ("events", "frames"):
        # the data of these modes is not per pixel: the mask stands as the detector's image
        det.create_dataset("mask", data=(pm != 0).astype(U8), **PLAIN_IMAGE)
        det["mask"].attrs["long_name"] = "1: pixel masked on the device, [y, x]"
        det.attrs["signal"] = "mask"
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



# --- written when the recording closes ------------------------------------------------------

_MONITOR_UNITS = {"degC": "degC", "V": "V", "mV": "mV", "uA": "uA", "mA": "mA", "A": "A", "pct": "%", "rpm": "rpm",
                  "W": "W", "Hz": "Hz"}


def _strings(values):
    h5py, _ = _h5()
    return np.array(values, dtype=h5py.string_dtype())


def write_acquisitions(ctx, rows):
    """One row per acquisition: when it began (the `event_time_zero` of its
    deliveries), how long its shutter was open, what it delivered, and the
    device's settings at its begin."""
    g = _group(ctx.entry, "acquisitions", "NXcollection")
    g.attrs["long_name"] = "one entry per acquisition"
    n = len(rows)
    g["acquisition"] = np.array([r["acquisition"] for r in rows], np.int64)
    g["acquisition"].attrs["long_name"] = "number of the acquisition (0: begun by hand, outside acquire)"
    tz = g.create_dataset("time_zero", data=np.array([r["time_zero"] for r in rows], np.int64))
    tz.attrs.update(units="ns", start=ctx.start_iso,
                    long_name="host time of the acquisition's begin: the event_time_zero of its deliveries")
    ct = g.create_dataset("count_time", data=np.array([np.nan if r["count_time"] is None else r["count_time"]
                                                       for r in rows], np.float64))
    ct.attrs.update(units="s", long_name="time the shutter was open (NaN: not known, begun by hand)")
    sd = g.create_dataset("shutter_duration", data=np.array([np.nan if not r["shutter"] else float(r["shutter"])
                                                             for r in rows], np.float64))
    sd.attrs.update(units="s", long_name="shutter duration asked for (NaN: not set by the recorder)")
    g["interrupted"] = np.array([bool(r["interrupted"]) for r in rows])
    first = np.cumsum([0] + [r["deliveries"] for r in rows])[:n]
    g["first_delivery"] = first.astype(np.int64)
    g["first_delivery"].attrs["long_name"] = "index of the acquisition's first delivery (event_index, event_time_zero)"
    g["deliveries"] = np.array([r["deliveries"] for r in rows], np.uint64)
    g["items"] = np.array([r["items"] for r in rows], np.uint64)
    # the settings that change between acquisitions, as columns; all of them as JSON
    for key, prefix, units in (("thresholds", "threshold_", "keV"), ("bias", "bias_", "V")):
        names = sorted({k for r in rows for k in r["settings"].get(key, {})})
        for k in names:
            ds = g.create_dataset(prefix + k.replace("/", "_"), data=np.array(
                [r["settings"].get(key, {}).get(k, np.nan) for r in rows], np.float64))
            ds.attrs["units"] = units
    g["settings"] = _strings([json.dumps(r["settings"], sort_keys=True) for r in rows])
    g["settings"].attrs["long_name"] = "the device's settings at the acquisition's begin, JSON (as describe gives them)"


def write_monitor_logs(ctx, logs):
    """The monitors read during the run, one NXlog each."""
    g = _group(ctx.detector.parent, "monitors", "NXcollection")
    g.attrs["long_name"] = "monitor readings during the recording"
    for name, samples in logs.items():
        if not samples:
            continue
        log = _group(g, name.replace("/", "_"), "NXlog")
        t = np.array([s[0] for s in samples], np.int64)
        v = np.array([s[1] for s in samples], np.float64)
        time = log.create_dataset("time", data=t * 1e-9)
        time.attrs.update(units="s", start=ctx.start_iso)
        value = log.create_dataset("value", data=v)
        unit = _MONITOR_UNITS.get(name.rsplit("_", 1)[-1])
        if unit:
            value.attrs["units"] = unit
        value.attrs["long_name"] = name


def write_default_plot(ctx, sink):
    """What a viewer shows first: entry/data, the hit map (or summed frame,
    or iToT map), or the scan of the binned modes."""
    e = ctx.entry
    plot = sink.default_plot()
    if plot is not None:
        name, image, units, long_name = plot
        g = _group(e, "data", "NXdata")
        ds = g.create_dataset(name, data=image, **PLAIN_IMAGE)
        ds.attrs.update(units=units, long_name=f"{long_name}, [y, x]")
        g.attrs["signal"] = name
        g.attrs["axes"] = ["y", "x"]
        g["x"] = np.arange(image.shape[1], dtype=np.int32)
        g["y"] = np.arange(image.shape[0], dtype=np.int32)
        e.attrs["default"] = "data"
    elif "scan" in e:
        e.attrs["default"] = "scan"
    else:
        return
    e.file.attrs["default"] = "entry"
