#!/usr/bin/env python3
"""Cross-checks the library's frame maths against an implementation of its own, in numpy.

Random chains of translational and rotational device joints between rigid offsets are sent to
ve_probe (the library's side); this script computes the same frames from the joint values, the
velocity of a carried point by numerical differentiation of its position over the joint values,
and the pen's joint forces as the transpose of that numerical Jacobian times the force.
Usage: ve_crosscheck.py PATH-TO-ve_probe. Exit 77 when numpy is missing (the test is skipped).
"""
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: python3-numpy; cross-check skipped")
    sys.exit(77)

SCENES = 60
RIGID = 0xFFFF
TOLERANCE = 2e-4  # float32 frames on lengths of order one


def rotation(axis, angle):
    """Right-handed rotation about a coordinate axis (0 x, 1 y, 2 z)."""
    c, s = np.cos(angle), np.sin(angle)
    i, j = [(1, 2), (2, 0), (0, 1)][axis]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def pose(r, t):
    m = np.eye(4)
    m[:3, :3], m[:3, 3] = r, t
    return m


# Joint kinds: what each dof code moves along or turns about.
TRANSLATES = {0: 0, 1: 2, 2: 1}  # dof -> coordinate axis
ROTATES = {3: 1, 4: 0, 5: 2}


def joint_relative(dof, q):
    if dof in TRANSLATES:
        t = np.zeros(3)
        t[TRANSLATES[dof]] = q
        return pose(np.eye(3), t)
    return pose(rotation(ROTATES[dof], q), np.zeros(3))


def absolute(frames, values):
    """World transforms of the chain; values[j] is the joint value of frame j (ignored for rigid)."""
    out = []
    for j, (parent, dof, _axis, _scale, rel) in enumerate(frames):
        rel = joint_relative(dof, values[j]) if dof != RIGID else rel
        if parent < 0:
            out.append(rel)
            continue
        p = out[parent]
        if dof in TRANSLATES:  # the parent's orientation, moved along its axis
            out.append(pose(p[:3, :3], p[:3, :3] @ rel[:3, 3] + p[:3, 3]))
        elif dof in ROTATES:  # turned about the parent's origin
            out.append(pose(p[:3, :3] @ rel[:3, :3], p[:3, 3]))
        else:
            out.append(p @ rel)
    return out


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q @ np.diag(np.sign(np.diag(r)))
    return q if np.linalg.det(q) > 0 else -q


def random_chain(rng):
    frames = [(-1, RIGID, 0, 0.0, pose(random_rotation(rng), rng.uniform(-1, 1, 3)))]
    axes = list(rng.permutation(6))
    while axes:
        parent = len(frames) - 1
        if rng.random() < 0.4:
            frames.append((parent, RIGID, 0, 0.0, pose(random_rotation(rng), rng.uniform(-0.5, 0.5, 3))))
        else:
            frames.append((parent, int(rng.integers(0, 6)), int(axes.pop()), float(rng.uniform(0.5, 2)), np.eye(4)))
        if rng.random() < 0.15:
            break
    frames.append((len(frames) - 1, RIGID, 0, 0.0, pose(random_rotation(rng), rng.uniform(-0.5, 0.5, 3))))
    return frames


def numbers(m):
    return " ".join("%.9g" % x for x in np.asarray(m, dtype=np.float32).ravel())


class Probe:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, line):
        self.p.stdin.write(line + "\n")

    def ask(self, line, tag):
        self.send(line)
        self.p.stdin.flush()
        reply = self.p.stdout.readline().split()
        if not reply or reply[0] != tag:
            raise RuntimeError("probe answered %r to %r" % (reply, line))
        return np.array([float(x) for x in reply[1:]])

    def close(self):
        self.p.stdin.close()
        return self.p.wait(timeout=30)


def check(name, got, want, failures):
    err = np.max(np.abs(np.asarray(got) - np.asarray(want)))
    if not np.isfinite(err) or err > TOLERANCE * max(1.0, np.max(np.abs(want))):
        failures.append("%s: library %s, numpy %s" % (name, np.round(got, 6), np.round(want, 6)))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    rng = np.random.default_rng(20261218)
    probe = Probe(sys.argv[1])
    failures = []
    for scene in range(SCENES):
        frames = random_chain(rng)
        probe.send("reset")
        for parent, dof, axis, scale, rel in frames:
            probe.send("frame %d %d %d %.9g %s" % (parent, dof, axis, scale, numbers(rel)))
        positions, speeds = rng.uniform(-1, 1, 6), rng.uniform(-2, 2, 6)
        for a in range(6):
            probe.send("pos %d %.17g" % (a, positions[a]))
            probe.send("vel %d %.17g" % (a, speeds[a]))
        probe.send("update")
        values = [scale * positions[axis] if dof != RIGID else 0.0 for _p, dof, axis, scale, _r in frames]
        world = absolute(frames, values)
        for j in range(len(frames)):
            check("scene %d frame %d Tabs" % (scene, j), probe.ask("tabs %d" % j, "tabs"), world[j].ravel(), failures)

        # The inverse of a pose with a uniform scale undoes it.
        m = world[-1].copy()
        m[:3, :3] *= rng.uniform(0.5, 2)
        got = probe.ask("invert " + numbers(m), "inverse")
        if got[0] != 1:
            failures.append("scene %d: the inverse refused a scaled pose" % scene)
        else:
            check("scene %d inverse" % scene, got[1:], np.linalg.inv(m).ravel(), failures)

        # A point carried by the last frame, and a force on it.
        last = len(frames) - 1
        local = np.append(rng.uniform(-0.5, 0.5, 3), 1.0)
        point = (world[last] @ local)[:3]
        joints = [j for j, f in enumerate(frames) if f[1] != RIGID]
        h = 1e-6
        jacobian = np.zeros((3, len(joints)))
        for col, j in enumerate(joints):
            up, down = list(values), list(values)
            up[j] += h
            down[j] -= h
            jacobian[:, col] = ((absolute(frames, up)[last] @ local)[:3] - (absolute(frames, down)[last] @ local)[:3]) / (2 * h)
        rates = np.array([frames[j][3] * speeds[frames[j][2]] for j in joints])
        got = probe.ask("velocity %d %s" % (last, numbers(point)), "velocity")
        check("scene %d velocity" % scene, got, jacobian @ rates, failures)

        force = rng.uniform(-3, 3, 3)
        sums = np.zeros(6)
        for col, j in enumerate(joints):
            sums[frames[j][2]] += jacobian[:, col] @ force
        got = probe.ask("force %d %s %s" % (last, numbers(force), numbers(point)), "force")
        check("scene %d force distribution" % scene, got, sums, failures)
    rc = probe.close()
    if rc != 0:
        failures.append("ve_probe exited with %d" % rc)
    for f in failures:
        print(f)
    print("%d scenes, %d failures" % (SCENES, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
