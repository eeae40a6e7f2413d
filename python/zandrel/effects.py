"""The effect builders and the calls on all effects (part of Device)."""
import numbers
import os
from ctypes import byref, c_float, c_ubyte

from . import capi
from .controls import CompositeEffect, Effect


class EffectBuilders:
    """Per-axis arguments are a number for every axis or one value per powered axis."""

    def _axes(self, values, count=None):
        """One float per powered axis: a number for every axis or exactly one value each."""
        n = self.axes if count is None else count
        if isinstance(values, numbers.Real):  # NumPy's scalars too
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

