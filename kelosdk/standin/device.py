"""Contexts, attached devices, enumeration and log lines."""

import ctypes
import os

from .core import _bytes

_c = ctypes


class Device:
    """Control of the simulated device part (mixed into Sim)."""

    def live_contexts(self):
        return self.fn("kelosim_live_contexts", [], _c.c_int)()

    def set_devices(self, *devices):
        """Replace the attached devices: tuples of (connection, product,
        manufacturer, serial, vid, pid, instance path, high speed, super speed)."""
        self.fn("kelosim_devices_clear", [])()
        add = self.fn("kelosim_device_add", [_c.c_char_p] * 4 + [_c.c_uint, _c.c_uint, _c.c_char_p, _c.c_int, _c.c_int])
        for d in devices:
            conn, product, manufacturer, serial, vid, pid, path, high, sup = d
            add(_bytes(conn), _bytes(product), _bytes(manufacturer), _bytes(serial), vid, pid, _bytes(path), high, sup)

    def power_cycle(self):
        """Power-cycle the simulated devices: the settings they kept (DACs,
        thresholds, mask, bias, ...) are forgotten, the next open starts
        from the defaults. reset() does it too."""
        self.fn("kelosim_power_cycle", [])()

    def set_state_dir(self, path=None):
        """The folder where the simulated devices keep their settings
        between processes (None: $KELOSIM_STATE_DIR, $XDG_RUNTIME_DIR/kelosim
        or a folder of the user's in the temporary folder)."""
        self.fn("kelosim_state_dir", [_c.c_char_p])(None if path is None else os.fsencode(path))

    def enum_native(self, native=True):
        """Run enumeration reports on a native thread instead of the caller's."""
        self.fn("kelosim_enum_native", [_c.c_int])(1 if native else 0)

    # -- log lines

    def fire_log(self, text, severity=0, native=False):
        raw = _bytes(text)
        fire = self.fn("kelosim_fire_log", [_c.c_char_p, _c.c_size_t, _c.c_int, _c.c_int, _c.c_int])
        fire(raw, len(raw or b""), raw is None, severity, 1 if native else 0)

    def log_storm(self, on=True):
        """Log a line every 50 us from a native thread, until turned off."""
        self.fn("kelosim_log_storm", [_c.c_int])(1 if on else 0)

    def log_format(self):
        out = (_c.c_int * 4)()
        self.fn("kelosim_log_format", [_c.POINTER(_c.c_int)])(out)
        return tuple(out)
