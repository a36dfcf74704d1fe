#!/usr/bin/env bash
# Traces where the time of each block goes in stb-downloader as shipped, with its window, against
# stb-sim on a paced 115200-baud line: strace records the program's frame hand-overs, its reads of
# the box's reply, its requests to the display server and the drain's flushes, with timestamps;
# scripts/lib/block-trace.pl prints them per block. Nothing in the program is changed for it.
#
#   bash scripts/trace-blocks.sh [--rom-kib N] [--keep]
#
# The tracer slows every traced call by some microseconds, so the stretches it shows are a little
# longer than untraced; scripts/bench.sh gives the untraced figures. Without a display the window
# goes to a virtual one (Xvfb).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
rom_kib=192
keep=false
while [[ $# -gt 0 ]]; do
    case "$1" in
        --rom-kib) rom_kib=$2; shift 2 ;;
        --keep) keep=true; shift ;;
        *) echo "usage: trace-blocks.sh [--rom-kib N] [--keep]" >&2; exit 2 ;;
    esac
done

if [[ -z "${STB_TRACE_INNER:-}" ]]; then
    cmake -S "$root" --preset bench >/dev/null
    cmake --build "$build" --target stb-downloader stb-sim -j2 >/dev/null
    args=(--rom-kib "$rom_kib")
    $keep && args+=(--keep)
    # shellcheck source=scripts/lib/display.sh
    source "$root/scripts/lib/display.sh"
    STB_TRACE_INNER=1 on_display bash "$0" "${args[@]}"
    exit
fi

work=$(mktemp -d)
sim_pid=""
tool_pid=""
cleanup() {
    # The traced program's id opens the record; the tracer itself ends with it.
    local traced
    traced=$(awk 'NR == 1 { print $1 }' "$work/strace.txt" 2>/dev/null || true)
    [[ -n "$traced" ]] && kill "$traced" 2>/dev/null || true
    [[ -n "$tool_pid" ]] && kill "$tool_pid" 2>/dev/null || true
    [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    if $keep; then echo "work folder: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work/package"
printf '001A2B\r\nNLX-1000\r\n01.02\r\n01.06\r\n' >"$work/package/install.inc"
perl -e 'print join "", map { chr(($_ * 7 + int($_ / 1024)) & 255) } 0 .. $ARGV[0] * 1024 - 1' \
    "$rom_kib" >"$work/package/rom.bin"

mkfifo "$work/sim.out"
# The box plays the line at real-time priority where the system permits, as in scripts/bench.sh.
realtime=()
if chrt -f 50 true 2>/dev/null; then realtime=(chrt -f 50); fi
"${realtime[@]}" "$build/sim/stb-sim" --line-rate --reply-delay-ms 0 --flash-step-ms 0 --once \
    >"$work/sim.out" 2>"$work/stb-sim.log" &
sim_pid=$!
read -r device <"$work/sim.out"

(cd "$work/package" &&
    XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/xdg" XDG_RUNTIME_DIR="$work" \
        exec strace -f --seccomp-bpf -ttt -o "$work/strace.txt" \
        -e trace=openat,connect,writev,read,ioctl,sendmsg \
        "$build/app/stb-downloader" --port "$device" >"$work/transcript.txt" 2>"$work/stderr.txt") &
tool_pid=$!
# The final notice waits for a technician; once it is up, the trace is complete.
until grep -q '^notice:' "$work/transcript.txt" 2>/dev/null; do
    if ! kill -0 "$tool_pid" 2>/dev/null; then
        echo "trace-blocks: stb-downloader ended early; see $work" >&2
        keep=true
        exit 1
    fi
    sleep 0.2
done
grep '^notice:' "$work/transcript.txt"
echo "rom.bin of $rom_kib KiB, stb-sim --line-rate (115200 baud 8N1), box think time 0"
perl "$root/scripts/lib/block-trace.pl" "$work/strace.txt"
