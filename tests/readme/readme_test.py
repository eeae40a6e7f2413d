#!/usr/bin/env python3
"""The README's commands, run as typed: every fenced ```sh block that the line
`<!-- runnable: the README test runs this block -->` stands right above.

Each block runs in bash (-e, -o pipefail) from a fresh folder laid out like the repository root:
the checkout's files linked in, `build/` and `build-main/` both the build under test, the build's
program folders on PATH (as after an install), HOME empty and no ZANDREL_* variable set. The device
file is copied with its TCP port 5151 replaced by a free one (and so is 5151 in the block), so that
runs in parallel do not meet. Whatever the block starts in the background is ended with it, and the
folder with all that the block wrote is removed.

To add a command to the README that this test keeps working: write it in a ```sh block and put the
marker line right above the block. Leave the marker off commands that need root, a network, real
hardware, a long build or a person at the keyboard; pipe keys into interactive programs instead.

usage: readme_test.py SOURCE-DIR BUILD-DIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

MARKER = "<!-- runnable: the README test runs this block -->"


def blocks(readme):
    lines = open(readme, encoding="utf-8").read().splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.strip() != MARKER:
            continue
        if i + 1 >= len(lines) or lines[i + 1].strip() != "```sh":
            raise SystemExit(f"README.md:{i + 1}: the marker is not right above a ```sh block")
        end = next((j for j in range(i + 2, len(lines)) if lines[j].strip() == "```"), None)
        if end is None:
            raise SystemExit(f"README.md:{i + 2}: the block does not end")
        found.append((i + 3, "\n".join(lines[i + 2:end])))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def root_like(source, build, folder):
    for name in os.listdir(source):
        if name in ("config", ".git") or name.startswith("build"):
            continue
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    for name in ("build", "build-main"):
        os.symlink(build, os.path.join(folder, name))
    port = str(free_port())
    shutil.copytree(os.path.join(source, "config"), os.path.join(folder, "config"))
    devices = os.path.join(folder, "config", "HAPTIC.DEV")
    with open(devices, encoding="utf-8") as f:
        text = f.read()
    with open(devices, "w", encoding="utf-8") as f:
        f.write(re.sub(r"\b5151\b", port, text))
    return port


def run(source, build, line, block):
    with tempfile.TemporaryDirectory(prefix="zandrel-readme-") as folder:
        port = root_like(source, build, folder)
        home = os.path.join(folder, ".home")
        os.mkdir(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZANDREL_")}
        programs = [os.path.join(build, d) for d in ("hapsim", "haptest", "", "examples")]
        env.update(HOME=home, PATH=":".join(programs + ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]),
                   PYTHONDONTWRITEBYTECODE="1", PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("XDG_CONFIG_HOME", None)
        # The block's status stands: the trap only ends what it left running.
        script = ("trap 'status=$?; set +e; kill $(jobs -p) 2>/dev/null; wait; exit $status' EXIT\n"
                  + re.sub(r"\b5151\b", port, block) + "\n")
        try:
            done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=folder, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
        except subprocess.TimeoutExpired:
            return f"README.md:{line}: the block did not end in 180 s:\n{block}"
        if done.returncode != 0:
            return (f"README.md:{line}: exit status {done.returncode}:\n{block}\n--- output:\n"
                    f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        return None


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, build = (os.path.abspath(a) for a in argv[1:])
    found = blocks(os.path.join(source, "README.md"))
    if not found:
        print("README.md has no runnable block")
        return 1
    failures = [f for f in (run(source, build, line, block) for line, block in found) if f]
    for f in failures:
        print(f)
    print(f"{len(found) - len(failures)} of {len(found)} README blocks ran as typed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
