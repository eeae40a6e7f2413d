"""The Pythonic layer: an open device, its readings and servo, and the process-wide clock."""
import atexit
import ctypes
import enum
import os
import warnings
import weakref
from collections import namedtuple
from ctypes import byref, c_float, c_ubyte

from . import capi
from ._errors import Error
from .controls import ControlAccess
from .effects import EffectBuilders

try:
    import numpy
except ImportError:  # lists serve as well
    numpy = None


class Units(enum.IntEnum):
    METRIC = capi.HAP_METRIC
    NORMALIZED = capi.HAP_NORMALIZED
    NATIVE = capi.HAP_NATIVE


DeviceInfo = namedtuple("DeviceInfo", "axes valuators toggles axis_min axis_max axis_max_force")
DeviceInfo.__doc__ = """The device as its server describes it; the lists hold one value per axis
record, powered axes first, then valuators."""

Toggles = namedtuple("Toggles", "states changes")
Toggles.__doc__ = """states: 1 for each toggle held; changes: per toggle, state changes since the
last reading."""

TimeStats = namedtuple("TimeStats", "rate average_period smallest_period largest_period "
                                    "rate_recent average_period_recent times_hit profile")

_open_devices = weakref.WeakSet()
_time_function = None
# Every function ever installed stays alive: a servo tick on another thread may still be calling
# the one just replaced.
_installed_functions = []


def set_time_function(function):
    """Replaces the servo clock by function() -> seconds for the whole process; None restores
    the monotonic clock. Meant for simulation and tests on the CLIENT servo driver. The function
    must never go back and must not raise (the library cannot take an exception); under the
    other drivers it is called from the servo thread."""
    global _time_function
    wrapped = capi.TimeFunction(function if function is not None else 0)  # 0: NULL
    _installed_functions.append(wrapped)
    capi.lib().HAP_SetTimeCallback(wrapped)
    _time_function = wrapped if function is not None else None


def time():
    """Seconds on the library's clock (the time function once one is set)."""
    return capi.lib().PF_GetTime()


def sleep(seconds):
    capi.lib().PF_Sleep(seconds)


def strip(text):
    """Text with trailing decimal digits cut off, as the library cuts them."""
    buf = ctypes.create_string_buffer(text.encode())
    capi.lib().zdcStrip(buf)
    return buf.value.decode()


@atexit.register
def _close_all():
    # A device left open at exit would keep its last force, and a time function must not be
    # called once the interpreter is gone.
    for dev in list(_open_devices):
        try:
            dev.close()
        except Error as e:
            warnings.warn(f"zandrel: closing {dev.name} at exit: {e}")
    if _time_function is not None:
        set_time_function(None)


def open(name, devices=None, *, start=True, units=None, arrays=None):
    """Opens the device called name in the device file devices and, with start, starts its server.

    Without devices the device file is found as the programs find it: ZANDREL_DEVICE_FILE, else
    the first of config/HAPTIC.DEV, ../config/HAPTIC.DEV, ~/.config/zandrel/HAPTIC.DEV,
    /etc/zandrel/HAPTIC.DEV and the installed share/zandrel/config/HAPTIC.DEV.

    Use it as a context manager: on leaving the block, also by an exception, every control is
    stopped and the device closed. units: a Units value for the controls created from then on.
    arrays: "numpy" or "list" for what the readings return; by default NumPy arrays when NumPy
    can be imported.
    """
    return Device(name, devices, start=start, units=units, arrays=arrays)




class Device(EffectBuilders, ControlAccess):
    """An open device. Not thread-safe: use one from one thread at a time."""

    def __init__(self, name, devices, *, start=True, units=None, arrays=None):
        if arrays not in (None, "numpy", "list"):
            raise ValueError("zandrel: arrays is 'numpy' or 'list'")
        if arrays == "numpy" and numpy is None:
            raise ValueError("zandrel: NumPy is not importable")
        self._numpy = numpy is not None and arrays != "list"
        self.name = name
        self.final_forces = None
        self._started = False
        self._objects = weakref.WeakSet()  # controls and effects to empty on close
        self._id = capi.ID_p()
        lib = capi.lib()
        path = ctypes.create_string_buffer(4096)
        lib.HAP_FindDeviceFile(os.fsencode(devices) if devices else None, path, len(path))
        self.devices = os.fsdecode(path.value)
        try:
            lib.HAP_Open(byref(self._id), name.encode(), path.value)
            self._read_info()
            if start:
                self.start()
            if units is not None:
                self.units = units
        except BaseException:
            lib.HAP_Close(byref(self._id))  # a connection half made is released too
            raise
        _open_devices.add(self)

    # ---- lifetime ----

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            self.close()
        except Error as e:
            if value is None:
                raise
            # The block's own exception goes on; the failure to stop is not lost.
            if hasattr(value, "add_note"):  # Python 3.11 on
                value.add_note(f"zandrel: while closing {self.name}: {e}")
            warnings.warn(f"zandrel: while closing {self.name}: {e}")
        return False

    def __del__(self):
        if getattr(self, "_id", None):
            warnings.warn(f"zandrel: device {self.name} was not closed", ResourceWarning)
            try:
                self.close()
            except Error as e:  # released regardless; no caller is left to raise to
                warnings.warn(f"zandrel: while closing {self.name}: {e}", ResourceWarning)

    @property
    def closed(self):
        return not self._id

    def start(self):
        """Opens the device through its driver and starts the servo (open() does it by default)."""
        self._check_open()
        capi.lib().HAP_StartServer(self._id)
        self._started = True
        self._read_info()

    def close(self):
        """Stops every control, lets the servo send the zero force and closes the device.

        final_forces holds the forces read back after the stop. The connection is released even
        when stopping fails; the failure is raised afterwards."""
        if not self._id:
            return
        lib = capi.lib()
        try:
            if not self._started:
                return
            lib.CNTR_StopAllControls(self._id)
            # Wait (a bounded while) for a tick to send the zero force: the CLIENT driver ticks
            # only when driven, the others on their own. Closing zeroes the output regardless.
            for _ in range(25):
                lib.HAP_DriveServo(self._id)
                self.final_forces = self._read("HAP_GetForce", self.axes)
                if not any(self.final_forces):
                    break
                lib.PF_Sleep(0.002)
        finally:
            lib.HAP_Close(byref(self._id))
            _open_devices.discard(self)
            for o in list(self._objects):
                o._forget()

    def _check_open(self):
        if not self._id:
            raise ValueError(f"zandrel: device {self.name} is closed")

    # ---- description and units ----

    def _read_info(self):
        info = ctypes.POINTER(capi.HAP_DeviceInfo)()
        capi.lib().HAP_GetDeviceInfo(self._id, byref(info))
        d = info.contents
        records = max(0, d.numAxes) + max(0, d.numValuators)
        values = lambda p: [p[i] for i in range(records)] if p else []
        self.info = DeviceInfo(d.numAxes, d.numValuators, d.numToggles, values(d.axisMin),
                               values(d.axisMax), values(d.axisMaxForce))

    @property
    def axes(self):
        """The number of powered axes (info holds the rest of the description)."""
        return self.info.axes

    @property
    def units(self):
        """The unit system of controls created from now on (a Units value)."""
        self._check_open()
        u = c_ubyte()
        capi.lib().HAP_GetUnits(self._id, byref(u))
        return Units(u.value)

    @units.setter
    def units(self, value):
        self._check_open()
        capi.lib().HAP_SetUnits(self._id, int(Units(value)))
        self._read_info()  # the description follows the units

    def setup_line(self, name, value):
        """Sends one configuration line "name: value" to the server."""
        self._check_open()
        capi.lib().HAP_SendSetupLine(self._id, name.encode(), str(value).encode())

    def setup_file(self, path):
        self._check_open()
        capi.lib().HAP_SendSetupFile(self._id, os.fsencode(path))

    def setup_data(self, name):
        """A configuration value as the server holds it."""
        self._check_open()
        buf = ctypes.create_string_buffer(capi.SETUP_VALUE_SIZE)
        capi.lib().HAP_GetSetupData(self._id, name.encode(), buf)
        return buf.value.decode("utf-8", "replace")

    def print_trace(self, path):
        self._check_open()
        capi.lib().HAP_PrintTrace(self._id, os.fsencode(path))

    def clear_trace(self):
        self._check_open()
        capi.lib().HAP_ClearTrace(self._id)

    # ---- readings ----

    def _out(self, values):
        return numpy.array(values, dtype=numpy.float32) if self._numpy else list(values)

    def _read(self, call, count):
        self._check_open()
        buf = (c_float * max(1, count))()
        getattr(capi.lib(), call)(self._id, buf)
        return self._out(buf[:count])

    def positions(self):
        return self._read("HAP_GetPos", self.axes)

    def velocities(self):
        return self._read("HAP_GetVel", self.axes)

    def accelerations(self):
        return self._read("HAP_GetAcc", self.axes)

    def forces(self):
        return self._read("HAP_GetForce", self.axes)

    def valuators(self):
        return self._read("HAP_GetValuators", self.info.valuators)

    def toggles(self):
        """Toggles(states, changes); reading resets the changes."""
        self._check_open()
        n = max(0, self.info.toggles)
        states = (c_ubyte * max(1, (n + 7) // 8))()
        changes = (c_ubyte * max(1, n))()
        capi.lib().HAP_GetToggles(self._id, states, changes)
        held = [(states[i // 8] >> (i % 8)) & 1 for i in range(n)]
        if self._numpy:
            return Toggles(numpy.array(held, dtype=numpy.uint8),
                           numpy.array(changes[:n], dtype=numpy.uint8))
        return Toggles(held, list(changes[:n]))

    def time_stats(self):
        self._check_open()
        p = ctypes.POINTER(capi.HAP_TimeStats)()
        capi.lib().HAP_Time(self._id, byref(p))
        t = p.contents
        return TimeStats(t.servoRate, t.servoAveragePeriod, t.servoSmallestPeriod,
                         t.servoLargestPeriod, t.servoRateRecent, t.servoAveragePeriodRecent,
                         t.timesHit, list(t.profile))

    # ---- servo ----

    def drive(self, ticks=1):
        """Runs servo ticks under the CLIENT driver (does nothing under the others)."""
        self._check_open()
        for _ in range(ticks):
            capi.lib().HAP_DriveServo(self._id)

    def home(self, axis):
        self._check_open()
        capi.lib().HAP_Home(self._id, axis)

    def set_home(self, records):
        """Homes the axis records given by index."""
        self._check_open()
        n = self.info.axes + self.info.valuators
        bits = (c_ubyte * max(1, (n + 7) // 8))()
        for r in records:
            if not 0 <= r < n:
                raise ValueError(f"zandrel: axis record {r} is not one of 0 .. {n - 1}")
            bits[r // 8] |= 1 << (r % 8)
        capi.lib().HAP_SetHome(self._id, bits)

    def dmo(self, on):
        self._check_open()
        capi.lib().HAP_DMO(self._id, 1 if on else 0)

