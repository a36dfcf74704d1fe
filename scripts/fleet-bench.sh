#!/usr/bin/env bash
# The fleet's live view under load: 4 stations of 8 simulated boxes each (stb-sim at the line
# rate), once publishing to one PostgreSQL server with stb-dashboard serving an open page in
# headless Chromium, once without a database, in turns. Prints each box's time (the median and
# the slowest of the 32, from the stations' own lines) for both, and the processor time the
# dashboard and the server used while the stations published.
#
#   bash scripts/fleet-bench.sh [ROUNDS]     (2 rounds by default; build/dev must be built)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/dev"
rounds="${1:-2}"
pgbin="${STB_PG_BIN:-/usr/lib/postgresql/15/bin}"
sim="$build/sim/stb-sim"
downloader="$build/app/stb-downloader"
dashboard="$build/dashboard/stb-dashboard"
stations=4
boxes=8

work="$(mktemp -d)"
as_server=()
if [[ $(id -u) -eq 0 ]]; then
    as_server=(runuser -u postgres --)
    chown postgres "$work"
fi
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    "${as_server[@]}" "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

"${as_server[@]}" "$pgbin/initdb" -D "$work/data" -A trust -U postgres --no-sync >/dev/null
"${as_server[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
    -o "-k $work -c listen_addresses='' -c max_connections=100" start >/dev/null
conninfo="host=$work dbname=postgres user=postgres"
mkdir -p "$work/package"
"$build/tests/support/make-demo-package" "$work/package" $((65536 + 128 * 1024))

# cpu PID...: user and system seconds so far of these processes, summed.
cpu() {
    local ticks total=0 pid
    ticks=$(getconf CLK_TCK)
    for pid in "$@"; do
        [[ -r /proc/$pid/stat ]] || continue
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    awk -v t="$total" -v k="$ticks" 'BEGIN { printf "%.2f", t / k }'
}
# server_cpu: the server's seconds so far: its main process with the children it has reaped
# (the sessions that ended), and those still running.
server_cpu() {
    local main ticks total
    main=$(head -n 1 "$work/data/postmaster.pid")
    ticks=$(getconf CLK_TCK)
    total=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$main/stat")
    for pid in $(pgrep -P "$main"); do
        [[ -r /proc/$pid/stat ]] && total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    awk -v t="$total" -v k="$ticks" 'BEGIN { printf "%.2f", t / k }'
}

# run LABEL [STATION OPTION]...: 32 boxes, 8 on each of 4 stations, all at once; prints the
# boxes' times, median and slowest.
run() {
    local label=$1 s b
    shift
    local box_pids=() station_pids=()
    for s in $(seq $stations); do
        local ports=()
        for b in $(seq $boxes); do
            "$sim" --line-rate >"$work/box$s.$b" 2>/dev/null &
            box_pids+=($!)
        done
        sleep 0.3
        for b in $(seq $boxes); do
            for _ in $(seq 50); do [[ -s "$work/box$s.$b" ]] && break; sleep 0.1; done
            ports+=(--port "$(head -n 1 "$work/box$s.$b")")
        done
        (cd "$work/package" && exec "$downloader" --station --no-window --boxes $boxes \
            --record "$work/records$s.jsonl" --station-name "bench-$s" "$@" "${ports[@]}" \
            >"$work/station$s.out" 2>"$work/station$s.err") &
        station_pids+=($!)
    done
    for pid in "${station_pids[@]}"; do wait "$pid" || true; done
    for pid in "${box_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${box_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    cat "$work"/station*.out | grep -E '  [0-9]+\.[0-9]+ s$' | sed -E 's/.*  ([0-9.]+) s$/\1/' |
        sort -n | awk -v label="$label" '
            { t[NR] = $1 }
            END { printf "%-34s %2d boxes  median %6.2f s  slowest %6.2f s\n", label, NR,
                  (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[NR] }'
}

"$dashboard" --database "$conninfo" --listen 127.0.0.1:0 >"$work/dashboard.out" 2>/dev/null &
dash_pid=$!
pids+=($dash_pid)
for _ in $(seq 50); do grep -q serving "$work/dashboard.out" 2>/dev/null && break; sleep 0.1; done
address=$(sed -n 's/^stb-dashboard: serving //p' "$work/dashboard.out")
profile="$(mktemp -d)"
sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(--no-sandbox)
chromium "${sandbox[@]}" --headless --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --remote-debugging-port=0 "$address" >/dev/null 2>&1 &
pids+=($!)
sleep 3

echo "fleet-bench: $stations stations of $boxes boxes at the line rate; the page open at $address"
for round in $(seq "$rounds"); do
    run "round $round without a database"
    before_dash=$(cpu $dash_pid)
    before_server=$(server_cpu)
    started=$(date +%s.%N)
    run "round $round publishing, page open" --database "$conninfo"
    took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    after_dash=$(cpu $dash_pid)
    after_server=$(server_cpu)
    awk -v d0="$before_dash" -v d1="$after_dash" -v s0="$before_server" -v s1="$after_server" \
        -v t="$took" 'BEGIN { printf "  over those %s s: dashboard %.2f s of processor, server %.2f s\n", t, d1 - d0, s1 - s0 }'
done
rows=$(psql -h "$work" -U postgres -d postgres -Atc "SELECT count(*) FROM stb_runs")
echo "fleet-bench: $rows records in stb_runs"
rm -rf "$profile"
