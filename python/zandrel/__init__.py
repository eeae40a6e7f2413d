"""zandrel: force-feedback devices from Python, over the library's C interface.

    import zandrel
    with zandrel.open("Dummy", devices="config/HAPTIC.DEV") as dev:
        spring = dev.spring(centre=0, stiffness=200)
        print(dev.positions(), dev.forces())

The library is found through ZANDREL_LIBRARY, then beside this package, then by its soname through
the system loader, then in /usr/local/lib. Without devices, open() finds the device file as the
programs do (HAP_FindDeviceFile).
zandrel.capi declares every call of zandrel.h for ctypes.
"""
from ._errors import Error
from .controls import CompositeEffect, Control, Effect
from .device import (Device, DeviceInfo, TimeStats, Toggles, Units, open, set_time_function, sleep,
                     strip, time)

METRIC, NORMALIZED, NATIVE = Units.METRIC, Units.NORMALIZED, Units.NATIVE

# open, time and sleep are meant as zandrel.open and so on: a star import leaves the built-ins be.
__all__ = ["Error", "CompositeEffect", "Control", "Device", "DeviceInfo", "Effect", "TimeStats",
           "Toggles", "Units", "METRIC", "NORMALIZED", "NATIVE", "set_time_function", "strip"]
__version__ = "0.1.0"
