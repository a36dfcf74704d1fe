#!/usr/bin/env bash
# The fleet's live view in one command: a PostgreSQL server of its own, two stations of simulated
# boxes (stb-sim; on one port every box fails) and stb-dashboard on them. It prints the page's
# address; without a display it also saves a picture of the page (docs/dashboard.png). Boxes come
# and go on every port until Ctrl-C, which ends it all.
#
#   bash scripts/fleet-demo.sh            runs until Ctrl-C
#   FLEET_DEMO_SECONDS=40 bash scripts/fleet-demo.sh   ends by itself after 40 s
#   FLEET_DEMO_LISTEN=127.0.0.1:8090      where the page is served (127.0.0.1:8080)
#   FLEET_DEMO_SCREENSHOT=FILE            where the picture goes (docs/dashboard.png)
#
# Needs what scripts/setup.sh installs, with Debian's postgresql.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/lib/demo-box.sh
source "$root/scripts/lib/demo-box.sh"
listen="${FLEET_DEMO_LISTEN:-127.0.0.1:8080}"
screenshot="${FLEET_DEMO_SCREENSHOT:-$root/docs/dashboard.png}"
pgbin="${STB_PG_BIN:-/usr/lib/postgresql/15/bin}"

if [[ -f "$root/scripts/setup.sh" ]]; then
    bash "$root/scripts/setup.sh"
fi
[[ -x "$pgbin/initdb" ]] || { echo "fleet-demo: no $pgbin/initdb: install postgresql" >&2; exit 1; }

echo "== Building stb-downloader, stb-sim, stb-dashboard and page-picture in $root/build/demo"
build_box_tools demo stb-downloader stb-dashboard page-picture >/dev/null
downloader="$root/build/demo/app/stb-downloader"
dashboard="$root/build/demo/dashboard/stb-dashboard"

work="$(mktemp -d)"
pids=()
# initdb and pg_ctl refuse root: as root the server runs as the postgres account.
as_server=()
if [[ $(id -u) -eq 0 ]]; then
    as_server=(runuser -u postgres --)
    chown postgres "$work"
fi
# shellcheck disable=SC2317  # called by the trap
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    "${as_server[@]}" "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo "== Starting PostgreSQL in $work (a Unix socket there, no TCP)"
"${as_server[@]}" "$pgbin/initdb" -D "$work/data" -A trust -U postgres --no-sync >"$work/initdb.log"
"${as_server[@]}" "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w \
    -o "-k $work -c listen_addresses=''" start >/dev/null
conninfo="host=$work dbname=postgres user=postgres"

mkdir -p "$work/package" "$work/ports" "$work/boxes"
chmod 777 "$work/ports" "$work/boxes"
write_demo_package "$work/package" $((65536 + 128 * 1024))

# box_after_box PORT SECONDS [STB-SIM OPTION]...: on the port's name (a link the station opens),
# a new box every SECONDS: the technician takes the last one away and connects the next.
box_after_box() {
    local port=$1 every=$2 n=0 box=
    shift 2
    while true; do
        n=$((n + 1))
        "$sim" --fast --reply-delay-ms 25 --flash-step-ms 40 "$@" \
            >"$work/boxes/$(basename "$port").$n" 2>/dev/null &
        box=$!
        for _ in $(seq 50); do
            [[ -s "$work/boxes/$(basename "$port").$n" ]] && break
            sleep 0.1
        done
        ln -sfn "$(head -n 1 "$work/boxes/$(basename "$port").$n")" "$port.new"
        mv -T "$port.new" "$port"
        sleep "$every"
        ln -sfn /nonexistent "$port.new"
        mv -T "$port.new" "$port"
        kill "$box" 2>/dev/null || true
        wait "$box" 2>/dev/null || true
        sleep 1
    done
}

echo "== Two stations: bench-north (ttyUSB0-2; every box on ttyUSB2 fails) and bench-south"
box_after_box "$work/ports/ttyUSB0" 9 &
pids+=($!)
box_after_box "$work/ports/ttyUSB1" 11 --sw-version 1.06 &
pids+=($!)
box_after_box "$work/ports/ttyUSB2" 3 --bad-ram &
pids+=($!)
box_after_box "$work/ports/ttyACM0" 10 &
pids+=($!)
box_after_box "$work/ports/ttyACM1" 12 --model "<b>x</b>" &
pids+=($!)
sleep 2
(cd "$work/package" && exec "$downloader" --station --no-window --database "$conninfo" \
    --station-name bench-north --record "$work/north.jsonl" --port "$work/ports/ttyUSB0" \
    --port "$work/ports/ttyUSB1" --port "$work/ports/ttyUSB2" >"$work/north.log" 2>&1) &
pids+=($!)
(cd "$work/package" && exec "$downloader" --station --no-window --database "$conninfo" \
    --station-name bench-south --record "$work/south.jsonl" --port "$work/ports/ttyACM0" \
    --port "$work/ports/ttyACM1" >"$work/south.log" 2>&1) &
pids+=($!)

"$dashboard" --database "$conninfo" --listen "$listen" >"$work/dashboard.out" 2>"$work/dashboard.log" &
pids+=($!)
for _ in $(seq 100); do
    grep -q serving "$work/dashboard.out" 2>/dev/null && break
    sleep 0.1
done
address=$(sed -n 's/^stb-dashboard: serving //p' "$work/dashboard.out")
if [[ -z "$address" ]]; then
    cat "$work/dashboard.log" >&2
    exit 1
fi
echo "== The live view: $address"

if [[ -z "${DISPLAY:-}" ]]; then
    # Time for the failing port's third box, then a picture of the page as it stands.
    sleep 20
    "$root/build/demo/tests/dashboard/page-picture" "$address" "$screenshot" 1280 900 || true
    if [[ -s "$screenshot" ]]; then
        echo "== No display: a picture of the page is in $screenshot"
    else
        echo "== No display, and the picture could not be taken" >&2
    fi
fi

if [[ -n "${FLEET_DEMO_SECONDS:-}" ]]; then
    sleep "$FLEET_DEMO_SECONDS"
else
    echo "== Ctrl-C ends the demo"
    wait
fi
