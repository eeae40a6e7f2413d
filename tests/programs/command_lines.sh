#!/usr/bin/env bash
# The three programs' command lines and start-up failures: each bad option or value is one line
# naming it and "try --help", exit 2; --version prints the one version; haphost says why it cannot
# listen; every option of --help is in the manual page. To add a case, add a row to the table:
# program, expected status, expected text, arguments.
set -euo pipefail
bin=$1 # folder holding haptest/haptest, hapsim/hapsim and haphost
version=$2
man=$3 # folder of the manual pages
haptest=$bin/haptest/haptest hapsim=$bin/hapsim/hapsim haphost=$bin/haphost
failures=0
check() {
    local program=$1 status=$2 text=$3
    shift 3
    local out rc=0
    out=$("${!program}" "$@" </dev/null 2>&1) || rc=$?
    if [ "$rc" != "$status" ] || ! grep -qF -- "$text" <<<"$out"; then
        echo "FAIL: $program $* -> status $rc (want $status), output:"
        echo "$out"
        failures=$((failures + 1))
    elif [ "$status" = 2 ] && [ "$(wc -l <<<"$out")" != 1 ]; then
        echo "FAIL: $program $*: more than one line for a bad command line:"
        echo "$out"
        failures=$((failures + 1))
    fi
}
while IFS='|' read -r program status text args; do
    [ -z "$program" ] && continue
    # shellcheck disable=SC2086 # the arguments are words
    check "$program" "$status" "$text" $args
done <<'TABLE'
haptest|2|haptest: unknown option: --bogus; try --help|--bogus
haptest|2|haptest: missing value for: --devices; try --help|--devices
haptest|2|haptest: more than one DEVICE: Two; try --help|One Two
haptest|255|HAP_FindDeviceFile(Device File '/nonexistent/HAPTIC.DEV' not found)|--devices /nonexistent/HAPTIC.DEV Dummy
hapsim|2|hapsim: unknown option: --bogus; try --help|--bogus Dummy
hapsim|2|hapsim: missing value for: --record; try --help|Dummy --record
hapsim|2|hapsim: --watchdog-ms takes 1 .. 60000, not: x; try --help|--watchdog-ms x Dummy
hapsim|1|HAP_FindDeviceFile(Device File '/nonexistent/HAPTIC.DEV' not found)|--devices /nonexistent/HAPTIC.DEV Dummy
haphost|2|haphost: --port takes 1 .. 65535, not: abc; try --help|--port abc
haphost|2|haphost: --port takes 1 .. 65535, not: 70000; try --help|--port 70000
haphost|2|haphost: missing value for: --port; try --help|--port
haphost|2|haphost: unknown option: --bogus; try --help|--port 5151 --bogus
haphost|2|haphost: missing: --port N; try --help|--bind 127.0.0.1
haphost|2|haphost: --client-memory takes 1 .. 1048576 MB, not: -4; try --help|--port 5151 --client-memory -4
haphost|2|haphost: --deadman takes 1 .. 3600000 milliseconds, not: 0; try --help|--port 5151 --deadman 0
haphost|2|haphost: --allow-port takes an absolute path, not: pts/3; try --help|--port 5151 --allow-port pts/3
haphost|1|ZDC_SocketServer(cannot listen on 192.0.2.1 port 5151: Cannot assign requested address)|--port 5151 --bind 192.0.2.1
haphost|1|ZDC_SocketServer(cannot listen on 300.1.1.1 port 5151: Invalid argument)|--port 5151 --bind 300.1.1.1
TABLE
for program in haptest hapsim haphost; do
    check "$program" 0 "$program $version" --version
done

# Every option a program's --help names has its place in the program's manual page.
for program in haptest hapsim haphost; do
    for option in $("${!program}" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
        grep -qF -- "${option//-/\\-}" "$man/$program.1" ||
            { echo "FAIL: $option of $program --help is not in $program.1"; failures=$((failures + 1)); }
    done
done

# A port another program holds: the reason is the system's.
port=$((20000 + RANDOM % 20000))
log=$(mktemp)
"$haphost" --port "$port" </dev/null 2>"$log" &
holder=$!
trap 'kill "$holder" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
    grep -q "waiting for a client" "$log" && break
    sleep 0.05
done
check haphost 1 "ZDC_SocketServer(cannot listen on 127.0.0.1 port $port: Address already in use)" --port "$port"
[ "$failures" = 0 ] && echo "every command line answered as expected"
exit "$failures"
