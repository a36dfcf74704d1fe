#!/usr/bin/env bash
# Builds with optimisation and runs the benchmarks, printing their figures:
#   link_bench      the serial link alone against a pseudo-terminal peer;
#   transfer_bench  whole upgrades by the upgrade handlers and the link against stb-sim, unpaced
#                   and at 115200 baud, and the peak memory of stb-downloader with its window.
# Arguments go to transfer_bench: `bash scripts/bench.sh --rom-kib 256` is a quick run (the
# default rom.bin of 4 MiB takes about 13 minutes, 12 of them at line rate).
#
# Without a display, stb-downloader's window goes to a virtual one (Xvfb).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"

bash "$root/scripts/setup.sh"

echo "== Building in $build (RelWithDebInfo)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target link_bench transfer_bench -j "$(nproc)" >/dev/null

echo "== Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== link_bench"
"$build/bench/link_bench"
echo "== transfer_bench $*"
if [[ -n "${DISPLAY:-}" ]]; then
    "$build/bench/transfer_bench" "$@"
else
    xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$build/bench/transfer_bench" "$@"
fi
