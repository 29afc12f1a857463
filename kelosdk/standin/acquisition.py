"""Acquisition channels, the acquisition engine and fired deliveries."""

import ctypes
from typing import Any

import numpy as np

# What made a delivered hit (see truth()).
TRUTH_DTYPE = np.dtype([("id", "<u8"), ("kev", "<f4"), ("deposit_kev", "<f4"), ("kind", "<u4"), ("reserved", "<u4")])
# Deposit kinds by the number in the "kind" field.
KINDS = ("xray", "mip", "alpha", "flood", "noise")


class Acquisition:
    """Control of the simulated acquisition part (mixed into Sim).

    The device has the channels "ch0" and "ch1". kelo_acq_begin starts a
    producer that cuts deliveries of the mode selected at that time out of
    the detector model, and a native thread that hands them to the handler
    when the time their hits cover has passed, until the shutter closes or
    the acquisition is aborted. A handler that falls behind loses
    deliveries: counted (counts()) and reported as a warning line in the
    library log. What a delivery holds is described in acquisition_control.h
    and docs/simulated-device.md; any getter can be scripted instead
    (Sim.script), with pointers given as Ptr(address) of buffers the caller
    keeps alive. Refused settings raise ValueError and change nothing.
    """

    fn: Any  # Core's: a library function by name, typed by ctypes

    def _checked(self, status):
        if status != 0:
            error = self.fn("kelosim_control_error", [], ctypes.c_char_p)()
            raise ValueError(error.decode("utf-8", "replace"))

    def set_channels(self, *ids):
        """Replace the acquisition channels."""
        self.fn("kelosim_acq_channels_clear", [])()
        add = self.fn("kelosim_acq_channel_add", [ctypes.c_char_p, ctypes.c_size_t])
        for i in ids:
            raw = i.encode()
            add(raw, len(raw))

    def set_rate(self, hits_per_second):
        """Hits a second the device delivers at its default settings (1 to
        1e10); 0: as fast as the handler takes them."""
        self._checked(self.fn("kelosim_acq_set_rate", [ctypes.c_double], ctypes.c_int)(float(hits_per_second)))

    def set_delivery_size(self, hits):
        """Hits a delivery (1 to 4194304)."""
        if not 1 <= hits < 2**64:
            raise ValueError(f"a delivery holds 1 to 4194304 hits, not {hits}")
        self._checked(self.fn("kelosim_acq_set_delivery_size", [ctypes.c_uint64], ctypes.c_int)(hits))

    def set_replay(self, on=True):
        """Deliver one prepared delivery again and again (no generator cost)."""
        self.fn("kelosim_acq_set_replay", [ctypes.c_int])(1 if on else 0)

    def set_truth(self, on: bool = True) -> None:
        """Record what made each delivered hit of an event mode (see truth())."""
        self.fn("kelosim_acq_set_truth", [ctypes.c_int])(1 if on else 0)

    def truth(self) -> "np.ndarray":
        """What made each hit of the delivery being handled, in delivery
        order: a copy, called inside the data callable (ValueError outside).

        A structured array of TRUTH_DTYPE: "id" the deposit (photon, track,
        alpha or noise hit; the hits of one deposit share it, unique in the
        run, reproducible with the seed), "kind" its kind (index into KINDS),
        "deposit_kev" its energy and "kev" the charge of the hit (keV, 0 for
        noise). Empty with the truth channel off and for modes that sum hits
        (iToT, frames, binned). Needs set_truth(True) before the acquisition
        begins (fired deliveries: before they are fired).
        """
        ptr, count = ctypes.c_void_p(), ctypes.c_uint64()
        fn = self.fn("kelosim_acq_truth", [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_uint64)], ctypes.c_int)
        self._checked(fn(ctypes.byref(ptr), ctypes.byref(count)))
        if not count.value:
            return np.empty(0, dtype=TRUTH_DTYPE)
        raw: Any = (ctypes.c_char * (count.value * TRUTH_DTYPE.itemsize)).from_address(ptr.value or 0)
        return np.frombuffer(raw, dtype=TRUTH_DTYPE).copy()

    def set_tdc(self, tdc: int, hz: float) -> None:
        """The signal TDC `tdc` (0 to 2) sees from the shutter's opening on:
        `hz` a second (0 to 1e7; 0: none), periodic on TDCs 0 and 2, at
        random times on TDC 1. Default: 1 kHz, 10 a second, none."""
        self._checked(self.fn("kelosim_acq_set_tdc", [ctypes.c_int, ctypes.c_double], ctypes.c_int)(int(tdc), float(hz)))

    def detector_losses(self) -> "tuple[int, int]":
        """Hits the detector lost since the last reset: (to a pixel still busy
        with its last hit, to a chip's readout beyond 80 M hits a second)."""
        out = (ctypes.c_uint64 * 2)()
        self.fn("kelosim_acq_detector_losses", [ctypes.c_void_p])(ctypes.addressof(out))
        return out[0], out[1]

    def set_illumination(self, image: "str | np.ndarray | None" = None, x: float = 255.5, y: float = 255.5, sigma: float = 40.0) -> None:
        """Where the deposits land (the default: a flat field).

        `image`: None or "flat"; "spot", a round beam spot of normal profile
        centred at (x, y) pixels, `sigma` pixels wide; "shadow", a flat field
        with the shadow of a disc and a bar that let 15 % through; or an
        array of weights (finite, >= 0) indexed [x, y] like the pixel mask
        (pixels beyond it get none). Pixels at the chips' inner edges are
        three times as wide as the others and collect three times the flux.
        """
        if image is None or (isinstance(image, str) and image == "flat"):
            fn = self.fn("kelosim_phys_set_illumination", [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t], ctypes.c_int)
            self._checked(fn(None, 0, 0))
            return
        if isinstance(image, str):
            gx, gy = np.meshgrid(np.arange(512) + 0.5, np.arange(512) + 0.5, indexing="ij")
            if image == "spot":
                if not sigma > 0:
                    raise ValueError("a beam spot's width must be > 0")
                image = np.exp(-((gx - x - 0.5) ** 2 + (gy - y - 0.5) ** 2) / (2 * sigma**2))
            elif image == "shadow":
                u, v = gx / 512 - 0.5, gy / 512 - 0.5
                image = np.where((u * u + v * v < 0.0625) | (np.abs(u) < 0.04), 0.15, 1.0)
            else:
                raise ValueError(f"unknown illumination '{image}' (known: flat, spot, shadow, or an image)")
        weights = np.ascontiguousarray(image, dtype=np.float32)
        if weights.ndim != 2:
            raise ValueError("an illumination image is indexed [x, y]")
        fn = self.fn("kelosim_phys_set_illumination", [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t], ctypes.c_int)
        self._checked(fn(weights.ctypes.data, weights.shape[0], weights.shape[1]))

    def set_seed(self, seed):
        self.fn("kelosim_acq_set_seed", [ctypes.c_uint64])(seed)

    def set_sources(self, **rates):
        """Sources of the hits with the share of events of each, e.g.
        set_sources(xray=1, mip=0.1): "xray", "mip", "alpha", "flood"."""
        names = (ctypes.c_char_p * max(len(rates), 1))(*[n.encode() for n in rates])
        weights = (ctypes.c_double * max(len(rates), 1))(*[float(w) for w in rates.values()])
        fn = self.fn("kelosim_phys_set_sources", [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t], ctypes.c_int)
        self._checked(fn(ctypes.addressof(names), ctypes.addressof(weights), len(rates)))

    def set_noise(self, pixels, hz_at_20c=20.0):
        """Noisy pixels (0 to 64) and the hits a second of each at 20 C."""
        if not 0 <= pixels <= 64:
            raise ValueError(f"at most 64 noisy pixels, not {pixels}")
        self._checked(self.fn("kelosim_phys_set_noise", [ctypes.c_uint32, ctypes.c_double], ctypes.c_int)(pixels, float(hz_at_20c)))

    def evaluation(self):
        """The evaluation of deposits in use: "avx512", "avx2" or "plain"
        (narrowed by the environment variable KELOSIM_SIMD at load)."""
        return self.fn("kelosim_phys_evaluation", [], ctypes.c_char_p)().decode()

    def set_fault(self, kind, value):
        """A data-path fault: "packet_loss" (ratio), "getter" (every n-th
        delivery fails, 0 off), "disappear" or "stall" (after n deliveries,
        -1 off)."""
        self._checked(self.fn("kelosim_acq_set_fault", [ctypes.c_char_p, ctypes.c_double], ctypes.c_int)(kind.encode(), float(value)))

    def clear_faults(self):
        self.fn("kelosim_acq_clear_faults", [])()

    def counts(self):
        """(hits delivered, hits lost, deliveries lost) since the last reset."""
        out = (ctypes.c_uint64 * 3)()
        self.fn("kelosim_acq_counts", [ctypes.c_void_p])(ctypes.addressof(out))
        return tuple(out)

    def deliveries(self):
        """Handler calls since the last reset."""
        return self.fn("kelosim_acq_deliveries", [], ctypes.c_uint64)()

    def fire(self, channel, count=1, threads=0, timings=False):
        """Call the handler registered for `channel` `count` times, on this
        thread (threads=0) or on each of `threads` new native threads at
        once. Returns the number of calls, and with timings=True also the
        duration of each call in ns (of the first context's handler)."""
        fire = self.fn("kelosim_acq_fire", [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_int, ctypes.POINTER(ctypes.c_double)], ctypes.c_uint64)
        ns = (ctypes.c_double * (count * max(threads, 1)))() if timings else None
        calls = fire(channel.encode(), count, threads, ns)
        return (calls, list(ns)) if timings else calls
