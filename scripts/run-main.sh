#!/usr/bin/env bash
# Builds the library and runs the main job: the dummy device servoing on the TIMER driver.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ ninja-build pkg-config
cmake -S . -B build-main -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_TESTS=OFF -DZANDREL_BENCH=OFF >/dev/null
cmake --build build-main
./build-main/servo_rate "$@"
