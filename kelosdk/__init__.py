"""Python control of pixel-detector readout devices.

Start with ``kelosdk.kelo.Device``.
"""

from kelosdk._version import __version__

__all__ = ["__version__"]
