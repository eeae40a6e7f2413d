"""Fixtures: the dummy device written to a temporary folder, an application clock, a haphost."""
import os
import shutil
import socket
import subprocess
import tempfile
import sys
import time

import pytest

# The package of this source tree, whatever else is installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import zandrel  # noqa: E402

CONFIG = """! a dummy device for the tests (units named: they outlive an in-process connection)
NumPAxes: 3
NumToggles: 10
NumNPAxes: 1
DeviceType: Dummy
Servo: CLIENT
Units: METRIC
Axis1: 1000, -1, 1, 1, 0, 2, 2
Axis2: 1000, -1, 1, 1, 0, 2, 2
Axis3: 1000, -1, 1, 1, 0, 2, 2
Axis4: 1000, -1, 1
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session", autouse=True)
def library():
    path = os.environ.get("ZANDREL_LIBRARY")
    if not path or not os.path.exists(path):
        pytest.skip("ZANDREL_LIBRARY does not name the built libzandrel.so.0")
    return path


@pytest.fixture
def folder():
    d = tempfile.mkdtemp(prefix="zandrel-py-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def devices(folder, port):
    """The device file: "Dummy" in-process and "DummyTcp" through a haphost on port."""
    with open(os.path.join(folder, "dummy.cfg"), "w") as f:
        f.write(CONFIG)
    path = os.path.join(folder, "HAPTIC.DEV")
    with open(path, "w") as f:
        f.write(f"Dummy FunCall {folder}/dummy.cfg\n"
                f"DummyTcp Socket {folder}/dummy.cfg 127.0.0.1 {port}\n")
    return path


class Clock:
    """The application's clock: the servo sees only the time the test gives it. One for the
    session, since a clock must never go back while the process lives."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now

    def tick(self, dev, dt=0.001):
        self.now += dt
        dev.drive()


_clock = Clock()


@pytest.fixture
def clock():
    zandrel.set_time_function(_clock)
    yield _clock
    zandrel.set_time_function(None)


@pytest.fixture
def stepped(devices, clock):
    """The dummy device in-process on the application clock, its clock set going."""
    with zandrel.open("Dummy", devices=devices, arrays="list") as dev:
        clock.tick(dev)
        yield dev


@pytest.fixture
def haphost(port):
    program = os.environ.get("ZANDREL_HAPHOST")
    if not program or not os.path.exists(program):
        pytest.skip("ZANDREL_HAPHOST does not name the built haphost")
    host = subprocess.Popen([program, "--port", str(port)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    yield host
    host.terminate()
    try:
        host.wait(10)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait()
    host.stderr.close()


def open_when_listening(name, devices, tries=500):
    """Opens the device once the host listens (bounded)."""
    for i in range(tries):
        try:
            return zandrel.open(name, devices=devices, arrays="list")
        except zandrel.Error:
            if i == tries - 1:
                raise
            time.sleep(0.01)
