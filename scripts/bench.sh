#!/usr/bin/env bash
# Builds with optimisation and runs the benchmarks, printing their figures:
#   link_bench      the serial link alone against a pseudo-terminal peer;
#   window_bench    the main window's work for one block, after the line's idle time between
#                   blocks, without line or box;
#   transfer_bench  whole upgrades against stb-sim: the upgrade handlers in this process, unpaced
#                   and at 115200 baud; stb-downloader as shipped, with its window, at 115200 baud
#                   next to a bare system-call client; its start-up to the first greeting; 8
#                   copies side by side; its peak memory; and the same program through a model
#                   USB serial adapter whose latency timer is at 16 ms and at 1 ms.
#   station_bench   16 boxes on 16 paced lines through one headless station, then 16 bare
#                   clients at once: each box against the bare clients, the station's CPU.
# Arguments go to transfer_bench: `bash scripts/bench.sh --rom-kib 256` is a quick run (about 3
# minutes; the default rom.bin of 1 MiB takes about 9).
#
# Without a display, stb-downloader's window goes to a virtual one (Xvfb).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"

bash "$root/scripts/setup.sh"

echo "== Building in $build (RelWithDebInfo)"
cmake -S "$root" --preset bench >/dev/null
cmake --build "$build" --target link_bench window_bench transfer_bench station_bench -j "$(nproc)" >/dev/null

echo "== Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== link_bench"
"$build/bench/link_bench"
# The window's programs go to the display there is, or else to a virtual one.
on_display() {
    if [[ -n "${DISPLAY:-}" ]]; then
        "$@"
    else
        xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$@"
    fi
}
echo "== window_bench"
on_display "$build/bench/window_bench"
echo "== transfer_bench $*"
on_display "$build/bench/transfer_bench" "$@"
echo "== station_bench: 16 boxes through one headless station, against 16 bare clients"
"$build/bench/station_bench"
