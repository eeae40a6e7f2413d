"""The Pythonic layer: an open device, its controls and effects."""
import atexit
import ctypes
import enum
import os
import struct
import warnings
import weakref
from collections import namedtuple
from ctypes import byref, c_float, c_int16, c_ubyte, c_uint16

from . import capi
from ._errors import Error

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


def open(name, devices="config/HAPTIC.DEV", *, start=True, units=None, arrays=None):
    """Opens the device called name in the device file devices and, with start, starts its server.

    Use it as a context manager: on leaving the block, also by an exception, every control is
    stopped and the device closed. units: a Units value for the controls created from then on.
    arrays: "numpy" or "list" for what the readings return; by default NumPy arrays when NumPy
    can be imported.
    """
    return Device(name, devices, start=start, units=units, arrays=arrays)


class Control:
    """A control instance on the server."""

    def __init__(self, device, handle):
        self._device = device
        self._handle = handle  # a capi.HAP_Handle the library fills and empties
        self._lengths = {}  # field name: bytes, learnt from the first peek

    @property
    def handle(self):
        """The library's handle; None once the control is removed."""
        return self._handle if self._handle.value else None

    def _live(self):
        self._device._check_open()
        if not self._handle.value:
            raise ValueError("zandrel: the control was removed")
        return self._handle

    @property
    def type_code(self):
        buf = ctypes.create_string_buffer(capi.TYPE_CODE_SIZE)
        capi.lib().CNTR_GetControlTypeName(self._device._id, self._live(), buf)
        return buf.value.decode()

    def start(self):
        capi.lib().CNTR_StartControl(self._device._id, self._live())

    def stop(self):
        capi.lib().CNTR_StopControl(self._device._id, self._live())

    def remove(self):
        capi.lib().CNTR_DeInstControl(self._device._id, byref(self._live()))

    def peek(self, name, kind="f"):
        return self._device.peek(self, name, kind)

    def poke(self, name, values, kind="f"):
        self._device.poke(self, name, values, kind)

    def _forget(self):
        self._handle.value = None
        self._lengths.clear()


class Effect(Control):
    """An effect: one control started, stopped, paused and removed as a unit. update() takes the
    arguments of the call that made it and reconfigures the same control."""

    def __init__(self, device, handle, builder):
        super().__init__(device, handle)
        self._builder = builder
        self._samples = None  # the sample handles of a buffet

    def update(self, *args, **kwargs):
        getattr(self._device, self._builder)(*args, effect=self, **kwargs)
        return self

    def start(self):
        """Starts or resumes the effect."""
        capi.lib().HAP_RestartEffect(self._device._id, byref(self._live()))

    def stop(self):
        """Stops the effect; its timing starts again on the next start."""
        capi.lib().HAP_StopEffect(self._device._id, byref(self._live()))

    def pause(self):
        """Stops the effect keeping its timing for the next start."""
        capi.lib().HAP_PauseEffect(self._device._id, byref(self._live()))

    def remove(self):
        dev = self._device
        if self._samples is not None:
            capi.lib().FFE_FreeSampleHandles(dev._id, byref(self._samples))
            self._samples = None
        capi.lib().HAP_RemoveEffect(dev._id, byref(self._live()))

    def set_gain(self, gain, exponent=1.0):
        """Gain and exponent of a position, velocity or acceleration servo per axis."""
        call = {"put_position": "HAP_PutKP", "put_velocity": "HAP_PutKV",
                "put_acceleration": "HAP_PutKA"}.get(self._builder)
        if call is None:
            raise ValueError(f"zandrel: a {self._builder} effect has no gain")
        dev = self._device
        getattr(capi.lib(), call)(dev._id, byref(self._live()), dev._axes(gain),
                                   dev._axes(exponent))

    # Sample players (play()): how each axis uses its sample, and gains and offsets per axis.
    def set_control(self, control_types, scales, exponents, ramp_starts, ramp_ends, continuities):
        dev = self._device
        types = bytes(t if isinstance(t, int) else ord(t) for t in control_types)
        capi.lib().HAP_PlayCntl(dev._id, byref(self._live()), dev._axis_bytes(types),
                                 dev._axes(scales), dev._axes(exponents), dev._axes(ramp_starts),
                                 dev._axes(ramp_ends), dev._axis_bytes(continuities))

    def set_gains(self, gains):
        capi.lib().HAP_PlayMult(self._device._id, byref(self._live()), self._device._axes(gains))

    def set_offsets(self, offsets):
        capi.lib().HAP_PlayAdd(self._device._id, byref(self._live()), self._device._axes(offsets))

    def _forget(self):
        super()._forget()
        self._samples = None


class CompositeEffect:
    """A composite effect: a network of controls behind one meta handle."""

    def __init__(self, device, builder):
        self._device = device
        self._meta = capi.HAP_MetaHandle()
        self._builder = builder

    def update(self, *args, **kwargs):
        getattr(self._device, self._builder)(*args, effect=self, **kwargs)
        return self

    def _live(self):
        self._device._check_open()
        if not self._meta.value:
            raise ValueError("zandrel: the effect was removed")
        return self._meta

    def start(self):
        """Starts every control of the effect from its beginning."""
        capi.lib().FFE_MetaStart(self._device._id, self._live())

    def stop(self):
        capi.lib().FFE_MetaStop(self._device._id, self._live())

    def remove(self):
        capi.lib().FFE_MetaRemove(self._device._id, byref(self._live()))

    def _forget(self):
        self._meta.value = None


_STRUCT_KINDS = set("bBhHiIlLqQfd?")


class Device:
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
        path = ctypes.create_string_buffer(os.fsencode(devices))  # the library edits it in place
        try:
            lib.HAP_Open(byref(self._id), name.encode(), path)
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
        """Powered axes."""
        return self.info.axes

    @property
    def valuators(self):
        return self.info.valuators

    @property
    def toggle_count(self):
        return self.info.toggles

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

    def valuator_values(self):
        return self._read("HAP_GetValuators", self.valuators)

    def toggles(self):
        """Toggles(states, changes); reading resets the changes."""
        self._check_open()
        n = max(0, self.toggle_count)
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

    # ---- arguments ----

    def _axes(self, values, count=None):
        """One float per powered axis: a number for every axis or exactly one value each."""
        n = self.axes if count is None else count
        if isinstance(values, (int, float)):
            values = [values] * n
        values = [float(v) for v in values]
        if len(values) != n:
            raise ValueError(f"zandrel: {len(values)} values for {n} axes")
        return (c_float * max(1, n))(*values)

    def _axis_bytes(self, values):
        values = list(values)
        if len(values) != self.axes:
            raise ValueError(f"zandrel: {len(values)} values for {self.axes} axes")
        return (c_ubyte * max(1, self.axes))(*values)

    def _effect(self, builder, effect, kind=Effect):
        self._check_open()
        if effect is None:
            effect = kind(self, capi.HAP_Handle(), builder) if kind is Effect else kind(self, builder)
            self._objects.add(effect)
        elif effect._device is not self:
            raise ValueError("zandrel: the effect belongs to another device")
        elif effect._builder != builder:
            raise ValueError(f"zandrel: a {effect._builder} effect cannot be updated by {builder}")
        return effect

    def _made(self, effect, start):
        if start:
            effect.start()
        return effect

    # ---- commands per axis: each makes one control, started unless start is False ----

    def _put(self, builder, call, first, second, effect, start):
        e = self._effect(builder, effect)
        getattr(capi.lib(), call)(self._id, byref(e._handle), self._axes(first), self._axes(second))
        return self._made(e, start)

    def put_force(self, force, duration=-1, *, effect=None, start=True):
        """A force per axis for duration seconds (-1: until stopped)."""
        return self._put("put_force", "HAP_PutForce", force, duration, effect, start)

    def put_position(self, position, duration=-1, *, effect=None, start=True):
        return self._put("put_position", "HAP_PutPos", position, duration, effect, start)

    def put_velocity(self, velocity, duration=-1, *, effect=None, start=True):
        return self._put("put_velocity", "HAP_PutVel", velocity, duration, effect, start)

    def put_acceleration(self, acceleration, duration=-1, *, effect=None, start=True):
        return self._put("put_acceleration", "HAP_PutAcc", acceleration, duration, effect, start)

    # ---- ready-made effects: each plays at once ----

    def _ffe(self, builder, call, effect, *args):
        e = self._effect(builder, effect)
        getattr(capi.lib(), call)(self._id, byref(e._handle), *args)
        return e

    def vibration(self, magnitude, frequency, *, effect=None):
        return self._ffe("vibration", "FFE_Vibration", effect, self._axes(magnitude), frequency)

    def impulse(self, force, duration, *, effect=None):
        return self._ffe("impulse", "FFE_Impulse", effect, self._axes(force), duration)

    def constant_force(self, force, *, effect=None):
        return self._ffe("constant_force", "FFE_Force", effect, self._axes(force))

    def spring(self, centre, stiffness, *, effect=None):
        """Force -stiffness x (position - centre) per axis."""
        return self._ffe("spring", "FFE_Spring", effect, self._axes(centre), self._axes(stiffness))

    def damping(self, damping, *, effect=None):
        return self._ffe("damping", "FFE_Damping", effect, self._axes(damping))

    def mass(self, mass, *, effect=None):
        return self._ffe("mass", "FFE_Mass", effect, self._axes(mass))

    def buffet(self, magnitude, frequency, *, effect=None):
        """Random buffeting per axis; remove() also removes its sample controls."""
        e = self._effect("buffet", effect)
        if e._samples is None:
            e._samples = capi.Handle_p()
        capi.lib().FFE_Buffet(self._id, byref(e._handle), byref(e._samples),
                               self._axes(magnitude), frequency)
        return e

    # ---- vibrations and samples, not started until start() ----

    def pulse_train(self, magnitude, duration, fade, frequency, time=-1, *, effect=None,
                    start=True):
        """Pulses per axis: magnitude for duration (0 .. 1) of each period, then off; fade -1
        alternates the sign, else scales each period; time -1 runs without end."""
        e = self._effect("pulse_train", effect)
        capi.lib().HAP_Vibration(self._id, byref(e._handle), time, self._axes(magnitude),
                                  duration, fade, frequency)
        return self._made(e, start)

    def sample(self, values, length=None, start_index=0, *, effect=None):
        """A sample table of length values (default: as many as given) loaded from start_index."""
        values = [float(v) for v in values]
        length = len(values) + start_index if length is None else length
        if start_index + len(values) > length:
            raise ValueError("zandrel: the values run past the end of the table")
        e = self._effect("sample", effect)
        buf = (c_float * max(1, len(values)))(*values)
        capi.lib().HAP_SampleEdit(self._id, byref(e._handle), length, start_index, len(values),
                                   buf)
        return e

    def random_sample(self, minimum, maximum, frequency, *, effect=None):
        e = self._effect("random_sample", effect)
        capi.lib().HAP_SampleRandom(self._id, byref(e._handle), minimum, maximum, frequency)
        return e

    def play(self, samples, times, durations, *, effect=None, start=True):
        """Plays one sample (an effect from sample() or random_sample()) per axis."""
        samples = list(samples)
        if len(samples) != self.axes:
            raise ValueError(f"zandrel: {len(samples)} samples for {self.axes} axes")
        handles = (capi.HAP_Handle * max(1, self.axes))(*(s._live().value for s in samples))
        e = self._effect("play", effect)
        capi.lib().HAP_Play(self._id, byref(e._handle), handles, self._axes(times),
                             self._axes(durations))
        return self._made(e, start)

    def load_sample(self, name, values):
        """Stores a named table on the server: a list of rows (dim1 rows of dim2 values) or a
        flat list (one row); an empty list deletes the table."""
        rows = [list(r) for r in values] if values and hasattr(values[0], "__len__") else \
            [list(values)] if len(values) else []
        dim2 = len(rows[0]) if rows else 0
        if any(len(r) != dim2 for r in rows):
            raise ValueError("zandrel: the rows of a sample differ in length")
        flat = [float(v) for r in rows for v in r]
        self._check_open()
        buf = (c_float * max(1, len(flat)))(*flat)
        capi.lib().HAP_LoadSample(self._id, name.encode(), buf, len(rows), dim2)

    def load_sample_file(self, path, name):
        self._check_open()
        capi.lib().FFE_LoadSampleFile(self._id, os.fsencode(path), name.encode())

    # ---- composite effects (forces in normalized units) ----

    def _meta(self, builder, call, effect, *args):
        e = self._effect(builder, effect, CompositeEffect)
        getattr(capi.lib(), call)(self._id, byref(e._meta), *args)
        return e

    def vibro_kick(self, magnitude, toggle, duration, *, effect=None):
        return self._meta("vibro_kick", "FFE_VibroKick", effect, self._axes(magnitude), toggle,
                          duration)

    def recoil(self, magnitude, toggle, duration, *, effect=None):
        return self._meta("recoil", "FFE_Recoil", effect, self._axes(magnitude), toggle, duration)

    def machine_gun(self, magnitude, toggle, duration, autofire=False, *, effect=None):
        return self._meta("machine_gun", "FFE_MachineGun", effect, self._axes(magnitude), toggle,
                          duration, 1 if autofire else 0)

    def wall(self, scale, point, normal, kp, kv, *, effect=None):
        return self._meta("wall", "FFE_Wall", effect, self._axes(scale), self._axes(point),
                          self._axes(normal), kp, kv)

    def wave_axis(self, axis, scale, frequency, *, effect=None):
        return self._meta("wave_axis", "FFE_WaveAxis", effect, axis, scale, frequency)

    def vibrate_axes(self, magnitude, duration, frequency, *, effect=None):
        return self._meta("vibrate_axes", "FFE_VibrateAxes", effect, self._axes(magnitude),
                          duration, frequency)

    def timed_buffet(self, magnitude, duration, frequency, *, effect=None):
        return self._meta("timed_buffet", "FFE_TimedBuffet", effect, magnitude, duration,
                          frequency)

    def direction_force(self, angle, magnitude, duration, *, effect=None):
        return self._meta("direction_force", "FFE_DirectionForce", effect, angle, magnitude,
                          duration)

    def collide(self, angle, magnitude, duration, *, effect=None):
        return self._meta("collide", "FFE_Collide", effect, angle, magnitude, duration)

    def play_sample(self, name, scale, loop=False, use_period=False, rate=1.0, *, effect=None):
        return self._meta("play_sample", "FFE_PlaySample", effect, name.encode(),
                          self._axes(scale), 1 if loop else 0, 1 if use_period else 0, rate)

    def play_sample_on_toggle(self, toggle, name, scale, loop=False, use_period=False, rate=1.0, *,
                              effect=None):
        return self._meta("play_sample_on_toggle", "FFE_PlaySamButton", effect, toggle,
                          name.encode(), self._axes(scale), 1 if loop else 0,
                          1 if use_period else 0, rate)

    # ---- all effects ----

    def stop_effects(self):
        self._check_open()
        capi.lib().HAP_StopAllEffects(self._id)

    def pause_effects(self):
        self._check_open()
        capi.lib().HAP_PauseAllEffects(self._id)

    def restart_effects(self):
        self._check_open()
        capi.lib().HAP_RestartAllEffects(self._id)

    def remove_all(self):
        """Removes every control of the connection; every Control and effect object is emptied."""
        self._check_open()
        capi.lib().HAP_RemoveAllEffects(self._id)
        for o in list(self._objects):
            o._forget()

    # ---- control access ----

    def instantiate(self, code):
        """A new control of the type code ("wFOR", "TIME97"), stopped."""
        self._check_open()
        c = Control(self, capi.HAP_Handle())
        capi.lib().CNTR_InstControl(self._id, byref(c._handle), code.encode())
        self._objects.add(c)
        return c

    def start_all(self):
        self._check_open()
        capi.lib().CNTR_StartAllControls(self._id)

    def stop_all(self):
        self._check_open()
        capi.lib().CNTR_StopAllControls(self._id)

    def peek(self, control, name, kind="f"):
        """A field's values unpacked as the struct kind ("f" float, "h" 16-bit, "B" byte, ...);
        kind None gives the raw bytes."""
        h = control._live()
        buf = (ctypes.c_ubyte * capi.PACKET_SIZE)()
        length = c_uint16(0)
        capi.lib().CNTR_Peek(self._id, h, name.encode(), byref(length), buf)
        data = bytes(buf[:min(length.value, capi.PACKET_SIZE)])
        control._lengths[name] = len(data)
        return data if kind is None else _unpack(kind, data)

    def _field_length(self, control, name):
        if name not in control._lengths:
            self.peek(control, name, None)
        return control._lengths[name]

    def _packed(self, control, name, values, kind):
        # The library takes as many bytes as the field holds: give it exactly that many.
        data = values if kind is None else _pack(kind, values)
        need = self._field_length(control, name)
        if len(data) != need:
            raise ValueError(f"zandrel: field {name} holds {need} bytes, {len(data)} given")
        return ctypes.create_string_buffer(bytes(data), max(1, len(data)))

    def poke(self, control, name, values, kind="f"):
        """Writes a field: values (a number or a sequence) packed as the struct kind, or bytes with
        kind None; exactly as many as the field holds."""
        buf = self._packed(control, name, values, kind)
        capi.lib().CNTR_Poke(self._id, control._live(), name.encode(), buf)

    def peek_many(self, items):
        """Reads several fields in one request: items of (control, name, kind)."""
        self._check_open()
        items = list(items)
        handles = [control._live() for control, _, _ in items]  # all checked before any is queued
        lib = capi.lib()
        for h, (_, name, _) in zip(handles, items):
            lib.CNTR_PeekAdd(self._id, h, name.encode())
        lib.CNTR_PeekSend(self._id)
        out = []
        for control, name, kind in items:
            buf = (ctypes.c_ubyte * capi.PACKET_SIZE)()
            length, received = c_uint16(0), c_int16(0)
            lib.CNTR_PeekGet(self._id, buf, byref(length), 1, byref(received))
            if not received.value:
                raise Error("CNTR_PeekGet", 0, f"zandrel: no value came for {name}")
            data = bytes(buf[:min(length.value, capi.PACKET_SIZE)])
            out.append(data if kind is None else _unpack(kind, data))
        return out

    def poke_many(self, items):
        """Writes several fields in one request: items of (control, name, values, kind)."""
        self._check_open()
        buffers = [(c, n, self._packed(c, n, v, k)) for c, n, v, k in items]
        lib = capi.lib()
        for control, name, buf in buffers:
            lib.CNTR_PokeAdd(self._id, control._live(), name.encode(), buf)
        lib.CNTR_PokeSend(self._id)

    def link(self, dest, dest_name, source, source_name):
        """Copies source's field (or, with source None, a device quantity such as "POSITION0" or
        "TIME") into dest's field every tick."""
        self._check_open()
        s = source._live() if source is not None else capi.HAP_Handle()
        capi.lib().CNTR_PokeAddDSV(self._id, dest._live(), dest_name.encode(), s,
                                    source_name.encode())

    def unlink(self, dest, dest_name):
        self._check_open()
        capi.lib().CNTR_PokeRemoveDSV(self._id, dest._live(), dest_name.encode())


def _format(kind, count):
    if len(kind) != 1 or kind not in _STRUCT_KINDS:
        raise ValueError(f"zandrel: kind {kind!r} is not one of {''.join(sorted(_STRUCT_KINDS))}")
    return f"={count}{kind}"


def _unpack(kind, data):
    size = struct.calcsize(_format(kind, 1))
    return list(struct.unpack(_format(kind, len(data) // size), data[:len(data) // size * size]))


def _pack(kind, values):
    if isinstance(values, (int, float, bool)):
        values = [values]
    values = list(values)
    return struct.pack(_format(kind, len(values)), *values)
