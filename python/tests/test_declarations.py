"""The ctypes declarations held against zandrel.h: every prototype, record and unit constant."""
import ctypes
import os
import re
from ctypes import POINTER, c_char_p, c_double, c_float, c_int16, c_int32, c_ubyte, c_uint16, c_void_p

from zandrel import capi

HEADER = os.environ.get("ZANDREL_HEADER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "client", "zandrel.h")

# How each C type of the header crosses into ctypes. A type missing here fails the test, so a new
# kind of argument in the header cannot slip through undeclared.
TYPES = {
    "void": None,
    "double": c_double,
    "float": c_float,
    "int16_t": c_int16,
    "int32_t": c_int32,
    "uint16_t": c_uint16,
    "unsigned char": c_ubyte,
    "size_t": ctypes.c_size_t,
    "const char *": c_char_p,
    "char *": POINTER(ctypes.c_char),  # written or edited in place: never an immutable bytes
    "float *": POINTER(c_float),
    "const float *": POINTER(c_float),
    "unsigned char *": POINTER(c_ubyte),
    "const unsigned char *": POINTER(c_ubyte),
    "int16_t *": POINTER(c_int16),
    "uint16_t *": POINTER(c_uint16),
    "void *": c_void_p,
    "const void *": c_void_p,
    "HAP_Status *": POINTER(capi.HAP_Status),
    "Haptic_ID *": POINTER(capi.Haptic_ID),
    "Haptic_ID **": POINTER(POINTER(capi.Haptic_ID)),
    "HAP_Handle": capi.HAP_Handle,
    "HAP_Handle *": POINTER(capi.HAP_Handle),
    "const HAP_Handle *": POINTER(capi.HAP_Handle),
    "HAP_Handle **": POINTER(POINTER(capi.HAP_Handle)),
    "HAP_MetaHandle": capi.HAP_MetaHandle,
    "HAP_MetaHandle *": POINTER(capi.HAP_MetaHandle),
    "HAP_DeviceInfo **": POINTER(POINTER(capi.HAP_DeviceInfo)),
    "HAP_TimeStats **": POINTER(POINTER(capi.HAP_TimeStats)),
    "double (*)(void)": capi.TimeFunction,
}


def header_text():
    with open(HEADER) as f:
        text = f.read()
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def normalized(declaration):
    """A parameter or result without its name, spaced as the table above."""
    d = " ".join(declaration.split())
    if "(*" in d:  # a function pointer
        return re.sub(r"^(\w+)\s*\(\s*\*\s*\w*\s*\)\s*\(\s*void\s*\)$", r"\1 (*)(void)", d)
    tokens = d.replace("*", " * ").split()
    if len(tokens) > 1 and re.fullmatch(r"\w+", tokens[-1]) and tokens[-1] not in ("char", "int"):
        tokens.pop()  # the parameter's name
    stars = tokens.count("*")
    return " ".join(t for t in tokens if t != "*") + (" " + "*" * stars if stars else "")


def prototypes():
    found = {}
    for m in re.finditer(r"ZANDREL_EXPORT\s+([^;(]*?)\b(\w+)\s*\(([^;]*?)\)\s*;", header_text()):
        result, name, params = m.group(1), m.group(2), m.group(3)
        params = " ".join(params.split())
        if params == "void":
            arguments = []
        else:
            arguments = [normalized(p) for p in re.split(r",(?![^()]*\))", params)]
        found[name] = (normalized(result), arguments)
    return found


def ctype_of(c_type):
    assert c_type in TYPES, f"no ctypes mapping for the C type {c_type!r}"
    return TYPES[c_type]


def test_every_call_is_declared_with_the_header_types():
    header = prototypes()
    assert len(header) >= 80  # the parse found the calls
    assert sorted(header) == sorted(capi.DECLARATIONS)
    for name, (result, arguments) in header.items():
        declared_result, declared_arguments = capi.DECLARATIONS[name]
        assert declared_result is ctype_of(result), name
        assert [ctype_of(a) for a in arguments] == declared_arguments, name


def test_records_and_unit_constants_match_the_header():
    text = header_text()
    kinds = {"char": ctypes.c_char, "int32_t": c_int32, "int16_t": c_int16, "float": c_float}
    for record in (capi.HAP_Status, capi.HAP_DeviceInfo, capi.HAP_TimeStats):
        body = re.search(r"typedef struct %s\s*\{(.*?)\}\s*%s;" % (record.__name__, record.__name__),
                         text, re.S).group(1)
        expected = []
        for line in body.split(";"):
            words = line.split(None, 1)
            if not words:
                continue
            base = kinds[words[0]]
            for item in words[1].split(","):
                item = item.strip()
                pointer = item.startswith("*")
                m = re.fullmatch(r"\*?\s*(\w+)(?:\[(\d+)\])?", item)
                kind = POINTER(base) if pointer else base
                if m.group(2):
                    kind = base * int(m.group(2))
                expected.append((m.group(1), kind))
        declared = record._fields_
        assert [n for n, _ in declared] == [n for n, _ in expected], record.__name__
        for (n, d), (_, e) in zip(declared, expected):
            assert ctypes.sizeof(d) == ctypes.sizeof(e) and getattr(d, "_type_", d) == \
                getattr(e, "_type_", e), f"{record.__name__}.{n}"
    for name in ("HAP_METRIC", "HAP_NORMALIZED", "HAP_NATIVE"):
        value = int(re.search(r"#define %s (\d+)" % name, text).group(1))
        assert getattr(capi, name) == value
