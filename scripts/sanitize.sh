#!/usr/bin/env bash
# Runs the tests under sanitizers: every test with AddressSanitizer+UndefinedBehaviorSanitizer, and
# the concurrency tests and the servo-driven device tests (on hapsim) with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ ninja-build pkg-config libevdev-dev libfuse3-dev fuse3 libgtest-dev libgmock-dev libbenchmark-dev
jobs=$(nproc)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZANDREL_BENCH=OFF \
    -DZANDREL_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_BENCH=OFF \
    -DZANDREL_SANITIZE=thread >/dev/null
cmake --build build-tsan
# ThreadSanitizer cannot map its shadow memory under the kernel's widest address randomisation.
norandom=""
setarch "$(uname -m)" -R true 2>/dev/null && norandom="setarch $(uname -m) -R"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    $norandom ctest --test-dir build-tsan -j "$jobs" -L 'concurrency|hapsim|iforce' --output-on-failure
