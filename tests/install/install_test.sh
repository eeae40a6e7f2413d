#!/usr/bin/env bash
# The product as installed: into a temporary prefix, then used from a folder outside the checkout
# the way a new user would: the simulator running the test program with piped keys, a small CMake
# project finding the package, and the Debian package's contents.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d)
# cmake --install also leaves its list of installed files in the build folder.
trap 'rm -rf "$tmp" "$build/install_manifest.txt"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
mkdir -p "$tmp/work" "$tmp/home"
cd "$tmp/work"
# Nothing of the checkout or of the user's own set-up may help the installed programs.
clean=(env -u ZANDREL_DEVICE_FILE -u ZANDREL_LIBRARY -u XDG_CONFIG_HOME HOME="$tmp/home"
    PATH="$tmp/prefix/bin:/usr/bin:/bin")

"${clean[@]}" haptest --version | grep -qx "haptest [0-9.]*"

# ENTER at the banner, a key to begin, the spring, quit, ENTER twice.
printf '\n sRQ\n\n' | "${clean[@]}" hapsim ZandrelJoystick3 -- haptest ZandrelJoystick3 >"$tmp/run.log" 2>&1 ||
    { cat "$tmp/run.log"; echo "hapsim -- haptest failed"; exit 1; }
grep -q "TIMER INFORMATION" "$tmp/run.log" || { cat "$tmp/run.log"; echo "no timing report"; exit 1; }

# A tiny application that finds the package, and the installed device file from another folder.
mkdir "$tmp/app"
cat >"$tmp/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(app C)
find_package(zandrel REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE zandrel::zandrel)
CMAKE
cat >"$tmp/app/app.c" <<'C'
#include <stdio.h>
#include <zandrel.h>
int main(void) {
    char path[4096];
    Haptic_ID *id = NULL;
    HAP_Status *s = HAP_FindDeviceFile(NULL, path, sizeof path);
    if (!s->iserror) s = HAP_Open(&id, "Dummy", path);
    if (s->iserror) {
        fprintf(stderr, "%s\n", s->description);
        return 1;
    }
    HAP_Close(&id);
    printf("zandrel %s: %s\n", ZANDREL_VERSION, path);
    return 0;
}
C
cmake -S "$tmp/app" -B "$tmp/app/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/app/build" >/dev/null
LD_LIBRARY_PATH=$(dirname "$(find "$tmp/prefix" -name 'libzandrel.so.0' | head -1)") \
    "${clean[@]}" "$tmp/app/build/app" | grep -q "share/zandrel/config/HAPTIC.DEV"

# The Python package finds the installed library by its soname, and the installed device file.
if command -v python3 >/dev/null; then
    LD_LIBRARY_PATH=$(dirname "$(find "$tmp/prefix" -name 'libzandrel.so.0' | head -1)") \
        PYTHONPATH="$source/python" PYTHONDONTWRITEBYTECODE=1 "${clean[@]}" python3 -c '
import zandrel
with zandrel.open("Dummy", arrays="list") as dev:
    assert dev.devices.endswith("share/zandrel/config/HAPTIC.DEV"), dev.devices
    dev.positions()
'
fi

# The Debian package holds the library, header, programs, configurations and manual pages.
if command -v dpkg-deb >/dev/null; then
    (cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null)
    contents=$(dpkg-deb -c "$tmp"/deb/*.deb)
    for file in lib/libzandrel.so.0 include/zandrel.h bin/haptest bin/hapsim bin/haphost \
        share/zandrel/config/HAPTIC.DEV share/man/man1/haptest.1 lib/cmake/zandrel/zandrelConfig.cmake; do
        grep -q "/usr/$file" <<<"$contents" || { echo "the package lacks /usr/$file"; exit 1; }
    done
fi
echo "installed, run from $tmp/work, packaged"
