#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang under AddressSanitizer+UndefinedBehaviorSanitizer and runs
# each for a bounded time (FUZZ_SECONDS, default 60) from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build clang-14 libclang-rt-14-dev pkg-config libevdev-dev libfuse3-dev
seconds=${FUZZ_SECONDS:-60}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZANDREL_TESTS=OFF -DZANDREL_BENCH=OFF -DZANDREL_FUZZ=ON -DZANDREL_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz --target packet_fuzz config_fuzz
for target in packet config; do
    work=$(mktemp -d)
    cp tests/fuzz/corpus/$target/* "$work"/
    echo "Fuzzing the $target target for $seconds s"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        build-fuzz/tests/fuzz/${target}_fuzz -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        "$work" 2>&1 | tail -n 15
    rm -rf "$work"
done
