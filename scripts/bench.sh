#!/usr/bin/env bash
# Builds with optimisation and runs the benchmarks, printing their figures:
#   link_bench      the serial link alone against a pseudo-terminal peer;
#   window_bench    the main window's work for one block, after the line's idle time between
#                   blocks, without line or box;
#   transfer_bench  whole upgrades against stb-sim: the upgrade handlers in this process, unpaced
#                   and at 115200 baud; stb-downloader as shipped, with its window, at 115200 baud
#                   next to a bare system-call client; its start-up to the first greeting; 8
#                   copies side by side; its peak memory; the same program through a model USB
#                   serial adapter whose latency timer is at 16 ms and at 1 ms; and, as an outside
#                   observer sees them, five pairs of stb-downloader with its window and the bare
#                   client, in turn, through line_relay, a line paced at 115200 baud 8N1 in both
#                   directions that times each upgrade on the line from the box's side, first
#                   with the machine idle, then beside two busy processes.
#   station_bench   benches of 16 and of 32 boxes on stb-sim --lines (one process pacing every
#                   line of a turn), through one headless station, against as many bare clients
#                   at once, in interleaved turns, idle and beside two busy processes; each box
#                   timed on the line from the box's side; the station's and its runs' CPU and
#                   memory (PSS), the instrument's own CPU; the station with its window and 16
#                   tiles; the scale at 1, 4, 8, 16 and 32 boxes. It ends with one line of figures
#                   for each bench size. About 20 minutes. With `--library N` it also runs a
#                   station of N boxes on a package library of their package and one of another
#                   model, each box's run choosing its package, against the same station on their
#                   package alone; with `--database N`, a station of N boxes whose records go to
#                   a PostgreSQL server of its own, up and stopped before the station starts,
#                   against the same without; with `--fleet KxN`, K stations of N boxes on one
#                   instrument publishing their live state with stb-dashboard's page open in
#                   headless chromium, against the same without, with the dashboard's, the
#                   server's and the browser's CPU (scripts/fleet-bench.sh runs that part alone).
# The outside pairs are the figure to quote for stb-downloader against the bare client. The other
# runs time each client by its own clock (the program's transcript, the bare client's clock) on
# stb-sim's own paced line, with nothing else running: that view missed what the program's window
# costs the line on a machine with other work (see docs/figures.md).
# `bash scripts/bench.sh --station [ARGS]` runs station_bench alone, with ARGS (`--help` lists
# them). Otherwise the arguments go to transfer_bench: `bash scripts/bench.sh --rom-kib 256` is a quick run (about 12
# minutes, 7 of them the outside pairs; the default rom.bin of 1 MiB takes about 40).
# `--only outside --pairs N --busy N` runs the outside pairs alone; `--earlier PATH` adds an
# earlier build of stb-downloader to each pair, for before and after in one run.
#
# Without a display, stb-downloader's window goes to a virtual one (Xvfb).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
# shellcheck source=scripts/lib/display.sh
source "$root/scripts/lib/display.sh"

bash "$root/scripts/setup.sh"

echo "== Building in $build (RelWithDebInfo)"
cmake -S "$root" --preset bench >/dev/null
cmake --build "$build" --target link_bench window_bench transfer_bench line_relay station_bench -j "$(nproc)" >/dev/null

echo "== Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ "${1:-}" == "--station" ]]; then
    shift
    echo "== station_bench $*"
    on_display "$build/bench/station_bench" "$@"
    exit
fi
echo "== link_bench"
"$build/bench/link_bench"
# The window's programs go to the display there is, or else to a virtual one.
echo "== window_bench"
on_display "$build/bench/window_bench"
echo "== transfer_bench $*"
on_display "$build/bench/transfer_bench" "$@"
echo "== station_bench: 16 and 32 boxes through one station, against as many bare clients"
on_display "$build/bench/station_bench"
