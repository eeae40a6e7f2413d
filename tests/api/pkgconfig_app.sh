#!/usr/bin/env bash
# Installs the library into a temporary prefix, builds the example application against it with
# pkg-config, and runs it on the dummy device in-process and through haphost on loopback.
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"; [ -n "${host:-}" ] && kill "$host" 2>/dev/null || true' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig:$prefix/lib64/pkgconfig"
libdir=$(pkg-config --variable=libdir zandrel)
cc -std=c99 -Wall -o "$prefix/read_and_command" "$source/examples/read_and_command.c" $(pkg-config --cflags --libs zandrel)
cd "$source"
LD_LIBRARY_PATH="$libdir" "$prefix/read_and_command" config/HAPTIC.DEV Dummy
port=$((20000 + RANDOM % 20000))
sed "s/ 5151/ $port/" config/HAPTIC.DEV > "$prefix/HAPTIC.DEV"
"$prefix/bin/haphost" --port "$port" </dev/null 2>"$prefix/haphost.log" &
host=$!
for _ in $(seq 100); do
    LD_LIBRARY_PATH="$libdir" "$prefix/read_and_command" "$prefix/HAPTIC.DEV" DummyTcp 2>/dev/null && ok=1 && break
    sleep 0.1
done
[ -n "${ok:-}" ] || { cat "$prefix/haphost.log"; exit 1; }
