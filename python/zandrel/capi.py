"""The thin layer: the records, handles and every call of zandrel.h declared for ctypes.

The declarations are data (DECLARATIONS) so that a test can hold them against the header. A call
that returns a status record raises Error when the record says it failed.
"""
import ctypes
import os
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_double, c_float, c_int16, c_int32,
                    c_ubyte, c_uint16, c_void_p)

from ._errors import Error

LIBRARY_NAME = "libzandrel.so.0"

HAP_METRIC = 0
HAP_NORMALIZED = 1
HAP_NATIVE = 2

# Sizes the header fixes in its comments: HAP_GetSetupData's value, CNTR_GetControlTypeName's
# type code, and the largest packet a client exchanges (no field value is longer).
SETUP_VALUE_SIZE = 1000
TYPE_CODE_SIZE = 20
PACKET_SIZE = 1500


class HAP_Status(Structure):
    _fields_ = [("description", c_char * 1000), ("number", c_int32), ("iserror", c_int16)]


class HAP_DeviceInfo(Structure):
    _fields_ = [("numToggles", c_int16), ("numValuators", c_int16), ("numAxes", c_int16),
                ("axisMin", POINTER(c_float)), ("axisMax", POINTER(c_float)),
                ("axisMaxForce", POINTER(c_float))]


class HAP_TimeStats(Structure):
    _fields_ = [("servoRate", c_float), ("servoAveragePeriod", c_float),
                ("servoSmallestPeriod", c_float), ("servoLargestPeriod", c_float),
                ("servoRateRecent", c_float), ("servoAveragePeriodRecent", c_float),
                ("timesHit", c_float), ("profile", c_float * 11)]


class Haptic_ID(Structure):
    """The connection record; opaque, only pointers to it cross."""
    _fields_ = []


class HAP_Handle(c_void_p):
    """A control on the server; None (NULL) is the empty handle."""


class HAP_MetaHandle(c_void_p):
    """A composite effect's network of controls."""


TimeFunction = CFUNCTYPE(c_double)

Status_p = POINTER(HAP_Status)
ID_p = POINTER(Haptic_ID)
ID_pp = POINTER(ID_p)
Handle_p = POINTER(HAP_Handle)
Handle_pp = POINTER(Handle_p)
Meta_p = POINTER(HAP_MetaHandle)
Text = POINTER(c_char)  # a buffer the library writes into (or edits in place)
Floats = POINTER(c_float)
Bytes = POINTER(c_ubyte)
S = Status_p

# name: (result type, argument types), in the header's order.
DECLARATIONS = {
    "HAP_Open": (S, [ID_pp, ctypes.c_char_p, ctypes.c_char_p]),
    "HAP_FindDeviceFile": (S, [ctypes.c_char_p, Text, ctypes.c_size_t]),
    "HAP_StartServer": (S, [ID_p]),
    "HAP_Close": (S, [ID_pp]),
    "HAP_SendSetupLine": (S, [ID_p, ctypes.c_char_p, ctypes.c_char_p]),
    "HAP_SetupLine": (S, [ID_p, ctypes.c_char_p, ctypes.c_char_p]),
    "HAP_SendSetupFile": (S, [ID_p, ctypes.c_char_p]),
    "HAP_GetSetupData": (S, [ID_p, ctypes.c_char_p, Text]),
    "HAP_GetDeviceInfo": (S, [ID_p, POINTER(POINTER(HAP_DeviceInfo))]),
    "HAP_SetUnits": (S, [ID_p, c_ubyte]),
    "HAP_GetUnits": (S, [ID_p, Bytes]),
    "HAP_SendConfig": (S, [ID_p]),
    "HAP_ClearTrace": (S, [ID_p]),
    "HAP_PrintTrace": (S, [ID_p, ctypes.c_char_p]),
    "zdcStrip": (c_int16, [Text]),
    "CNTR_InstControl": (S, [ID_p, Handle_p, ctypes.c_char_p]),
    "CNTR_DeInstControl": (S, [ID_p, Handle_p]),
    "CNTR_StartControl": (S, [ID_p, HAP_Handle]),
    "CNTR_StopControl": (S, [ID_p, HAP_Handle]),
    "CNTR_StartAllControls": (S, [ID_p]),
    "CNTR_StopAllControls": (S, [ID_p]),
    "CNTR_PeekAdd": (S, [ID_p, HAP_Handle, ctypes.c_char_p]),
    "CNTR_PeekSend": (S, [ID_p]),
    "CNTR_PeekGet": (S, [ID_p, c_void_p, POINTER(c_uint16), c_int16, POINTER(c_int16)]),
    "CNTR_Peek": (S, [ID_p, HAP_Handle, ctypes.c_char_p, POINTER(c_uint16), c_void_p]),
    "CNTR_PokeAdd": (S, [ID_p, HAP_Handle, ctypes.c_char_p, c_void_p]),
    "CNTR_PokeSend": (S, [ID_p]),
    "CNTR_Poke": (S, [ID_p, HAP_Handle, ctypes.c_char_p, c_void_p]),
    "CNTR_PokeAddDSV": (S, [ID_p, HAP_Handle, ctypes.c_char_p, HAP_Handle, ctypes.c_char_p]),
    "CNTR_PokeRemoveDSV": (S, [ID_p, HAP_Handle, ctypes.c_char_p]),
    "CNTR_GetControlTypeName": (S, [ID_p, HAP_Handle, Text]),
    "CNTR_GetControlIndex": (S, [ID_p, HAP_Handle, POINTER(c_uint16)]),
    "HAP_GetPos": (S, [ID_p, Floats]),
    "HAP_GetVel": (S, [ID_p, Floats]),
    "HAP_GetAcc": (S, [ID_p, Floats]),
    "HAP_GetForce": (S, [ID_p, Floats]),
    "HAP_GetValuators": (S, [ID_p, Floats]),
    "HAP_GetToggles": (S, [ID_p, Bytes, Bytes]),
    "HAP_PutForce": (S, [ID_p, Handle_p, Floats, Floats]),
    "HAP_PutPos": (S, [ID_p, Handle_p, Floats, Floats]),
    "HAP_PutVel": (S, [ID_p, Handle_p, Floats, Floats]),
    "HAP_PutAcc": (S, [ID_p, Handle_p, Floats, Floats]),
    "HAP_PutKP": (S, [ID_p, Handle_p, Floats, Floats]),
    "HAP_PutKV": (S, [ID_p, Handle_p, Floats, Floats]),
    "HAP_PutKA": (S, [ID_p, Handle_p, Floats, Floats]),
    "HAP_SetHome": (S, [ID_p, Bytes]),
    "HAP_Home": (S, [ID_p, c_int16]),
    "HAP_DriveServo": (S, [ID_p]),
    "HAP_DMO": (S, [ID_p, c_int16]),
    "HAP_SetTimeCallback": (S, [TimeFunction]),
    "HAP_Time": (S, [ID_p, POINTER(POINTER(HAP_TimeStats))]),
    "HAP_Vibration": (S, [ID_p, Handle_p, c_float, Floats, c_float, c_float, c_float]),
    "HAP_SampleEdit": (S, [ID_p, Handle_p, c_uint16, c_uint16, c_uint16, Floats]),
    "HAP_SampleRandom": (S, [ID_p, Handle_p, c_float, c_float, c_float]),
    "HAP_Play": (S, [ID_p, Handle_p, Handle_p, Floats, Floats]),
    "HAP_PlayCntl": (S, [ID_p, Handle_p, Bytes, Floats, Floats, Floats, Floats, Bytes]),
    "HAP_PlayMult": (S, [ID_p, Handle_p, Floats]),
    "HAP_PlayAdd": (S, [ID_p, Handle_p, Floats]),
    "HAP_LoadSample": (S, [ID_p, ctypes.c_char_p, Floats, c_uint16, c_uint16]),
    "HAP_StopEffect": (S, [ID_p, Handle_p]),
    "HAP_PauseEffect": (S, [ID_p, Handle_p]),
    "HAP_RestartEffect": (S, [ID_p, Handle_p]),
    "HAP_StopAllEffects": (S, [ID_p]),
    "HAP_PauseAllEffects": (S, [ID_p]),
    "HAP_RestartAllEffects": (S, [ID_p]),
    "HAP_RemoveEffect": (S, [ID_p, Handle_p]),
    "HAP_RemoveAllEffects": (S, [ID_p]),
    "FFE_Vibration": (S, [ID_p, Handle_p, Floats, c_float]),
    "FFE_Impulse": (S, [ID_p, Handle_p, Floats, c_float]),
    "FFE_Force": (S, [ID_p, Handle_p, Floats]),
    "FFE_Spring": (S, [ID_p, Handle_p, Floats, Floats]),
    "FFE_Damping": (S, [ID_p, Handle_p, Floats]),
    "FFE_Mass": (S, [ID_p, Handle_p, Floats]),
    "FFE_Buffet": (S, [ID_p, Handle_p, Handle_pp, Floats, c_float]),
    "FFE_FreeSampleHandles": (S, [ID_p, Handle_pp]),
    "FFE_VibroKick": (S, [ID_p, Meta_p, Floats, c_int16, c_float]),
    "FFE_Recoil": (S, [ID_p, Meta_p, Floats, c_int16, c_float]),
    "FFE_MachineGun": (S, [ID_p, Meta_p, Floats, c_int16, c_float, c_ubyte]),
    "FFE_Wall": (S, [ID_p, Meta_p, Floats, Floats, Floats, c_float, c_float]),
    "FFE_WaveAxis": (S, [ID_p, Meta_p, c_int16, c_float, c_float]),
    "FFE_VibrateAxes": (S, [ID_p, Meta_p, Floats, c_float, c_float]),
    "FFE_TimedBuffet": (S, [ID_p, Meta_p, c_float, c_float, c_float]),
    "FFE_DirectionForce": (S, [ID_p, Meta_p, c_int16, c_float, c_float]),
    "FFE_Collide": (S, [ID_p, Meta_p, c_int16, c_float, c_float]),
    "FFE_PlaySample": (S, [ID_p, Meta_p, ctypes.c_char_p, Floats, c_ubyte, c_ubyte, c_float]),
    "FFE_PlaySamButton": (S, [ID_p, Meta_p, c_int16, ctypes.c_char_p, Floats, c_ubyte, c_ubyte,
                              c_float]),
    "FFE_MetaStart": (S, [ID_p, HAP_MetaHandle]),
    "FFE_MetaStop": (S, [ID_p, HAP_MetaHandle]),
    "FFE_MetaRemove": (S, [ID_p, Meta_p]),
    "FFE_LoadSampleFile": (S, [ID_p, ctypes.c_char_p, ctypes.c_char_p]),
    "PF_GetTime": (c_double, []),
    "PF_Sleep": (None, [c_double]),
}


def _raise_on_error(result, function, arguments):
    # The record belongs to the library and is rewritten by the next call: copy it out now.
    if result and result.contents.iserror:
        status = result.contents
        raise Error(function.__name__, int(status.number),
                    status.description.decode("utf-8", "replace"))
    return result


# Where `cmake --install` puts the library by default, for a system whose loader cache has not
# been refreshed (ldconfig) since.
INSTALLED_FOLDERS = ("/usr/local/lib", "/usr/local/lib64")


def library_path():
    """Where the library is looked for: ZANDREL_LIBRARY, beside the package, the system loader
    (by its soname), then the default install folders."""
    given = os.environ.get("ZANDREL_LIBRARY")
    if given:
        return given
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    if os.path.exists(beside):
        return beside
    return LIBRARY_NAME


def _load(path):
    try:
        return ctypes.CDLL(path)
    except OSError as first:
        if path != LIBRARY_NAME:
            raise
        for folder in INSTALLED_FOLDERS:
            candidate = os.path.join(folder, LIBRARY_NAME)
            if os.path.exists(candidate):
                return ctypes.CDLL(candidate)
        raise first


_lib = None
_load_lock = threading.Lock()


def lib():
    """The loaded library with every call declared (loaded on first use)."""
    global _lib
    with _load_lock:
        if _lib is None:
            path = library_path()
            try:
                loaded = _load(path)
            except OSError as e:
                raise OSError(f"zandrel: cannot load {path} ({e}); set ZANDREL_LIBRARY to the "
                              f"path of {LIBRARY_NAME}") from e
            for name, (result, arguments) in DECLARATIONS.items():
                f = getattr(loaded, name)
                f.restype = result
                f.argtypes = arguments
                if result is Status_p:
                    f.errcheck = _raise_on_error
            _lib = loaded
        return _lib
