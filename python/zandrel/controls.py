"""Controls on the server, effects and composite effects, and the access to their fields."""
import ctypes
import numbers
import struct
from ctypes import byref, c_int16, c_uint16

from . import capi
from ._errors import Error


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

    @property
    def index(self):
        """The instance index on the server, for the index fields of other controls
        ("parent", "transform", "objectA", "objectB")."""
        value = c_uint16()
        capi.lib().CNTR_GetControlIndex(self._device._id, self._live(), byref(value))
        return value.value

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


class ControlAccess:
    """Creating controls and reading, writing and linking their fields (part of Device)."""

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
    if isinstance(values, numbers.Real):
        values = [values]
    values = list(values)
    return struct.pack(_format(kind, len(values)), *values)
