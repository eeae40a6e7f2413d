"""The package installed by pip, offline, into a fresh virtual environment."""
import os
import subprocess
import sys

import pytest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

PROGRAM = """
import sys, zandrel
assert zandrel.__file__.startswith(sys.prefix), zandrel.__file__
with zandrel.open("Dummy", devices=sys.argv[1]) as dev:
    print(dev.axes)
"""


def test_pip_installs_offline_and_the_package_opens_a_device(folder, devices):
    venv = os.path.join(folder, "venv")
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no virtual environment here (python3-venv?): {made.stderr.strip()}")
    python = os.path.join(venv, "bin", "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    subprocess.run([python, "-m", "pip", "install", "-q", SOURCE], check=True, env=env,
                   cwd=folder)
    ran = subprocess.run([python, "-c", PROGRAM, devices], capture_output=True, text=True,
                         env=env, cwd=folder)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split() == ["3"]
