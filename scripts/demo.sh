#!/usr/bin/env bash
# A whole upgrade to watch: stb-downloader upgrades a simulated set-top box (stb-sim) over a
# pseudo-terminal, at the real line rate of 115200 baud, from the package in demo/.
#
# With a display ($DISPLAY set) the window opens there, and the technician presses OK on the
# final notice. Without one the program runs on a virtual display (Xvfb), its transcript is
# printed here, and the final notice is answered with Return by itself.
#
# Needs: cmake, a C++20 compiler, Qt 6 (Widgets, SerialPort, Test), GoogleTest; without a
# display also xvfb, xauth and xdotool. scripts/setup.sh installs them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/lib/demo-box.sh
source "$root/scripts/lib/demo-box.sh"
build="$root/build/demo"
demo="$root/demo"
image_bytes=$((320 * 1024 + 300))  # the last block is not full
limit_seconds=600

if [[ -f "$root/scripts/setup.sh" ]]; then
    bash "$root/scripts/setup.sh"
fi

echo "== Building stb-downloader and stb-sim in $build"
cmake -S "$root" --preset demo >/dev/null
cmake --build "$build" --target stb-downloader stb-sim make-demo-package -j "$(nproc)"
downloader="$build/app/stb-downloader"
sim="$build/sim/stb-sim"
make_package="$build/tests/support/make-demo-package"

echo "== Writing the upgrade package in $demo"
write_demo_package "$demo" "$image_bytes"

work="$(mktemp -d)"
# shellcheck disable=SC2317  # called by the trap
cleanup() {
    stop_box
    rm -rf "$work"
}
trap cleanup EXIT

echo "== Starting the simulated box (its log: $demo/stb-sim.log)"
start_box "$work" "$demo/stb-sim.log" --line-rate --once --save-image "$demo/received.bin"
port=$box_port
echo "== The box is on $port"

cd "$demo"
status=0
if [[ -n "${DISPLAY:-}" ]]; then
    echo "== stb-downloader --port $port  (press OK on the final notice)"
    "$downloader" --port "$port" || status=$?
else
    echo "== stb-downloader --port $port  (on a virtual display; the notice is answered here)"
    transcript="$work/transcript"
    export downloader port transcript limit_seconds
    # shellcheck disable=SC2016  # expanded by the inner shell
    xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash -c '
        set -u
        : >"$transcript"
        "$downloader" --port "$port" >"$transcript" 2>/dev/null &
        pid=$!
        tail -n +1 -f --pid="$pid" "$transcript" &
        start=$SECONDS
        # Every message box of the program is captioned with its name; answer each with Return
        # once it is up, as the technician would.
        while kill -0 "$pid" 2>/dev/null; do
            if grep -q "^notice:\|^error:" "$transcript"; then
                box="$(xdotool search --onlyvisible --name "^Stb-downloader\$" 2>/dev/null | head -n 1)"
                if [[ -n "$box" ]]; then
                    xdotool windowfocus --sync "$box" 2>/dev/null
                    xdotool key Return
                fi
            fi
            if ((SECONDS - start > limit_seconds)); then
                echo "stb-downloader did not end within $limit_seconds s" >&2
                kill "$pid"
            fi
            sleep 0.5
        done
        wait "$pid"
    ' || status=$?
fi

# The box keeps the image it received; a normal upgrade sends rom.bin after its 64 KiB head area.
for _ in $(seq 30); do
    kill -0 "$box_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -f "$demo/received.bin" ]]; then
    received=$(stat -c %s "$demo/received.bin")
    sent=$((image_bytes - 65536))
    padding=$(((1024 - sent % 1024) % 1024))
    if cmp -s "$demo/received.bin" <(tail -c +65537 "$demo/rom.bin"; head -c "$padding" /dev/zero); then
        echo "== The box received $received bytes: rom.bin after its 64 KiB head area, exactly"
    else
        echo "== The box received $received bytes, which differ from rom.bin after its head area"
        status=1
    fi
fi
echo "== stb-downloader ended with status $status"
exit "$status"
