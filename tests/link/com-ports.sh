#!/usr/bin/env bash
# Runs a Windows test program under Wine with COM ports on pseudo-terminals (socat makes them):
# COM11 and COM12 joined back to back, and COM13, whose far end hangs up once it has received a
# byte. RUNNER is what starts a Windows program (scripts/lib/wine-run.sh).
#
#   com-ports.sh RUNNER PROGRAM.exe [ARGUMENT]...
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
runner=$1
shift
export WINEPREFIX=${WINEPREFIX:-$root/build/win64/wine}
ports=$(mktemp -d)
pids=()
cleanup() {
    kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -f "$WINEPREFIX"/dosdevices/com1[123]
    rm -rf "$ports"
}
trap cleanup EXIT
socat pty,raw,echo=0,link="$ports/com11" pty,raw,echo=0,link="$ports/com12" &
pids+=($!)
socat -t 0 pty,raw,echo=0,link="$ports/com13" SYSTEM:'head -c 1 >/dev/null' &
pids+=($!)
for port in com11 com12 com13; do
    for _ in $(seq 50); do
        [ -e "$ports/$port" ] && break
        sleep 0.1
    done
    ln -sfn "$(readlink "$ports/$port")" "$WINEPREFIX/dosdevices/$port"
done
"$runner" "$@"
