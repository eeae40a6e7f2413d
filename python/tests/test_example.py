"""The example script plots a spring on the dummy device into a PNG."""
import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples",
                       "spring_plot.py")


def test_spring_example_writes_its_plot(folder, devices):
    pytest.importorskip("matplotlib")
    png = os.path.join(folder, "spring.png")
    env = dict(os.environ, MPLCONFIGDIR=os.path.join(folder, "mpl"), PYTHONDONTWRITEBYTECODE="1")
    ran = subprocess.run([sys.executable, EXAMPLE, "--devices", devices, "--seconds", "0.3",
                          "--output", png], capture_output=True, text=True, env=env, cwd=folder)
    assert ran.returncode == 0, ran.stderr
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
