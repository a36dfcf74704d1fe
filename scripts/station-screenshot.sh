#!/usr/bin/env bash
# Writes docs/station.png: the station's window with eight tiles mid-session, each port on its
# own simulated box on a paced line: four boxes in their transfer, started a few seconds apart,
# one upgraded, one already current, one refused and one whose transfer failed.
#
#   bash scripts/station-screenshot.sh [BUILD]     BUILD: a build with stb-downloader and stb-sim
#                                                  (default: build/demo, built here)
#
# Needs what scripts/screenshot.sh needs (scripts/setup.sh --screenshot installs it).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/docs/station.png"
bash "$root/scripts/setup.sh" --screenshot
if [[ $# -ge 1 ]]; then
    build="$(cd "$1" && pwd)"
else
    build="$root/build/demo"
    cmake -S "$root" --preset demo >/dev/null
    cmake --build "$build" --target stb-downloader stb-sim make-demo-package -j "$(nproc)" >/dev/null
fi
sim="$build/sim/stb-sim"
make_package="$build/tests/support/make-demo-package"
[[ -x "$make_package" ]] || cmake --build "$build" --target make-demo-package >/dev/null

work="$(mktemp -d)"
pids=()
# shellcheck disable=SC2317  # called by the trap
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

"$make_package" "$work/package" $((192 * 1024))
# The boxes: four answering a greeting or more apart, then the outcomes beside them.
boxes=(
    "--line-rate"
    "--line-rate --ignore-greetings 1"
    "--line-rate --ignore-greetings 2"
    "--line-rate --ignore-greetings 3"
    "--fast"
    "--fast --sw-version 01.06"
    "--fast --model NLX-2000"
    "--line-rate --silent-from-block 20"
)
ports=()
for i in "${!boxes[@]}"; do
    # shellcheck disable=SC2086  # the options split into words
    "$sim" ${boxes[$i]} >"$work/port$i" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do
        [[ -s "$work/port$i" ]] && break
        sleep 0.1
    done
    ports+=(--port "$(head -n 1 "$work/port$i")")
done

mkdir -p "$(dirname "$out")"
export work out downloader="$build/app/stb-downloader"
# shellcheck disable=SC2016  # expanded by the inner shell
xvfb-run -a -s "-screen 0 1366x768x24 -noreset" bash -c '
    set -eu
    if command -v openbox >/dev/null; then
        openbox >/dev/null 2>&1 &
        sleep 1
    fi
    "$downloader" --station "$@" "$work/package" >"$work/station.out" 2>/dev/null &
    pid=$!
    # The paced boxes take about 17 s each; the picture is taken some way into their transfers.
    sleep 12
    window="$(xdotool search --name "station" | head -n 1)"
    import -frame -window "$window" "$out"
    kill "$pid"
    wait "$pid" || true
' station "${ports[@]}"
echo "station-screenshot: wrote $out"
