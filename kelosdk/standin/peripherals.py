"""Bias supplies, cooling units, boards, trigger and synchronisation."""

import ctypes


class Peripherals:
    """Control of the simulated peripherals part (mixed into Sim)."""

    def advance_cooling(self, seconds):
        """Move the cooling clock on: every cooling unit's actual temperature
        becomes what it would be `seconds` later (reset sets the clock back)."""
        self.fn("kelosim_cooling_advance", [ctypes.c_double])(seconds)
