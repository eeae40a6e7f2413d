"""A build backend for the pure-Python zandrel package that needs only the standard library:
wheels, editable wheels and source archives."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "zandrel"
HERE = os.path.dirname(os.path.abspath(__file__))


def _version():
    """The library's version from its header (the one place it is written); a source archive
    carries it in its PKG-INFO instead."""
    header = os.path.join(HERE, "..", "client", "zandrel.h")
    if os.path.exists(header):
        with open(header, encoding="utf-8") as f:
            m = re.search(r'^#define ZANDREL_VERSION "([^"]+)"', f.read(), re.M)
        if m:
            return m.group(1)
    with open(os.path.join(HERE, "PKG-INFO"), encoding="utf-8") as f:
        return re.search(r"^Version: (.+)$", f.read(), re.M).group(1).strip()


VERSION = _version()
TAG = "py3-none-any"
DIST_INFO = f"{NAME}-{VERSION}.dist-info"
SUMMARY = "Force-feedback devices from Python over the zandrel library's C interface"


def _metadata():
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {VERSION}",
             f"Summary: {SUMMARY}", "License: MIT", "Requires-Python: >=3.9", "Provides-Extra: arrays",
             "Requires-Dist: numpy; extra == \"arrays\"", "Provides-Extra: plot",
             "Requires-Dist: matplotlib; extra == \"plot\""]
    readme = os.path.join(HERE, "README.md")
    text = "\n".join(lines) + "\n"
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            text += "Description-Content-Type: text/markdown\n\n" + f.read()
    return text


def _package_files():
    root = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(root)):
        if name.endswith(".py"):
            yield f"{NAME}/{name}", os.path.join(root, name)


def _wheel(directory, entries):
    """Writes a wheel of entries (archive name, bytes) and returns its file name."""
    wheel = f"{NAME}-{VERSION}-{TAG}.whl"
    entries = list(entries) + [
        (f"{DIST_INFO}/METADATA", _metadata().encode()),
        (f"{DIST_INFO}/WHEEL", f"Wheel-Version: 1.0\nGenerator: {NAME}-build\n"
                               f"Root-Is-Purelib: true\nTag: {TAG}\n".encode()),
    ]
    record = []
    with zipfile.ZipFile(os.path.join(directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{name},sha256={digest},{len(data)}")
        record.append(f"{DIST_INFO}/RECORD,,")
        z.writestr(f"{DIST_INFO}/RECORD", "\n".join(record) + "\n")
    return wheel


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, ((n, _read(p)) for n, p in _package_files()))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts this source folder on sys.path.
    return _wheel(wheel_directory, [(f"{NAME}-editable.pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    archive = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, archive), "w:gz") as t:
        for name in ("pyproject.toml", "build_backend.py", "README.md"):
            if os.path.exists(os.path.join(HERE, name)):
                t.add(os.path.join(HERE, name), f"{base}/{name}")
        for name, path in _package_files():
            t.add(path, f"{base}/{name}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)

        t.addfile(info, io.BytesIO(data))
    return archive
