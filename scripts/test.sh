#!/usr/bin/env bash
# Builds the library, the tests and the benchmarks, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ ninja-build pkg-config libevdev-dev libfuse3-dev fuse3 libgtest-dev libgmock-dev libbenchmark-dev \
    xvfb xdotool python3 python3-venv python3-pytest python3-numpy python3-matplotlib \
    rt-tests stress-ng
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build -j "$(nproc)" --output-on-failure
