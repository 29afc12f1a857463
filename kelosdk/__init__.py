"""Python control of pixel-detector readout devices.

Start with ``kelosdk.kelo.Device``.
"""

from kelosdk import _version

#: The installed version of the package, for example ``"0.2.3"``.
__version__: str = _version.__version__

__all__ = ["__version__"]
