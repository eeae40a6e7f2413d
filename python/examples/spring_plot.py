"""Plays a spring whose centre sweeps to and fro and plots axis 0's position and force into a PNG.

From the repository root, with the library built in build/:

    ZANDREL_LIBRARY=build/libzandrel.so.0 python3 python/examples/spring_plot.py

The dummy device has no hardware and rests at 0, so the force follows the moving centre; on a
real device (or a simulated one) push the handle to feel and see the spring.
"""
import argparse
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")  # a file, no window
import matplotlib.pyplot as plt

try:
    import zandrel
except ImportError:  # not installed: the package beside this example
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import zandrel


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--devices", help="the device file (default: found as haptest finds it)")
    p.add_argument("--device", default="Dummy", help="the device's name in it")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--stiffness", type=float, default=100.0, help="N/m (metric units)")
    p.add_argument("--sweep", type=float, default=0.05, help="the centre's swing, m")
    p.add_argument("--output", default="spring.png")
    a = p.parse_args()

    times, positions, centres, forces = [], [], [], []
    with zandrel.open(a.device, devices=a.devices, units=zandrel.METRIC, arrays="list") as dev:
        spring = dev.spring(centre=0, stiffness=a.stiffness)
        start = zandrel.time()
        for _ in range(int(a.seconds / 0.01) + 1):  # one sample every 10 ms
            t = zandrel.time() - start
            if t > a.seconds:
                break
            centre = a.sweep * math.sin(2 * math.pi * 0.5 * t)
            spring.update([centre] + [0] * (dev.axes - 1), a.stiffness)
            dev.drive()  # ticks a CLIENT servo; the others tick by themselves
            times.append(t)
            positions.append(dev.positions()[0])
            forces.append(dev.forces()[0])
            centres.append(centre)
            zandrel.sleep(0.01)
        spring.stop()

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7, 5))
    top.plot(times, positions, label="position")
    top.plot(times, centres, "--", label="spring centre")
    top.set_ylabel("axis 0 (m)")
    top.legend(loc="upper right")
    bottom.plot(times, forces, color="tab:red")
    bottom.set_ylabel("force (N)")
    bottom.set_xlabel("time (s)")
    fig.suptitle(f"spring of {a.stiffness:g} N/m on {a.device}")
    fig.tight_layout()
    fig.savefig(a.output, dpi=100)
    print(f"{len(times)} samples over {times[-1] if times else 0:.2f} s into {a.output}")


if __name__ == "__main__":
    main()
