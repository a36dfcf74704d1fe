#!/usr/bin/env bash
# The fleet's live view under load, on station_bench's many-line instrument: 4 stations of 8
# boxes side by side on one stb-sim of 32 paced lines, in turns publishing their live state to
# one PostgreSQL server of the benchmark's own while stb-dashboard serves a page open in headless
# chromium, and in turns without a database, interleaved. Each box is timed on the line from the
# box's side; it prints each turn's boxes against the line's limit, the boxes with the database
# against the median without, and the CPU of the dashboard, the server and the browser.
#
#   bash scripts/fleet-bench.sh [TURNS [STATION_BENCH OPTION]...]
#
# TURNS of each kind (2 by default); rom.bin of 256 KiB unless an option says otherwise
# (`--rom-kib N`). It is `bash scripts/bench.sh --station` with the other parts left out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
turns="${1:-2}"
shift || true
exec bash "$root/scripts/bench.sh" --station --boxes 0 --window 0 --scale 0 --fleet 4x8 \
    --turns "$turns" --rom-kib 256 "$@"
