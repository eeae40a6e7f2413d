#!/usr/bin/env bash
# Builds the library, the device simulator and the test program, and runs the main job: haptest on a
# simulated Zandrel joystick. Keys come from the terminal; when standard input is a pipe or a file,
# haptest reads its keys from there and, at the end of the input, closes the device and ends.
# Control lines for the simulated stick ("push 0 0.5", "push 0 0", "press 3") go to the FIFO
# build-main/joystick.control while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ ninja-build pkg-config libevdev-dev libfuse3-dev fuse3
cmake -S . -B build-main -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_TESTS=OFF -DZANDREL_BENCH=OFF >/dev/null
cmake --build build-main --target hapsim haptest
export ZANDREL_DEVICE_FILE="$PWD/config/HAPTIC.DEV"
export PATH="$PWD/build-main/hapsim:$PWD/build-main/haptest:$PATH"
control="$PWD/build-main/joystick.control"
rm -f "$control" # left behind only if an earlier run was killed outright
exec hapsim --control "$control" ZandrelJoystick3 -- haptest ZandrelJoystick3
