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
# shellcheck source=scripts/lib/box-image.sh
source "$root/scripts/lib/box-image.sh"
# shellcheck source=scripts/lib/display.sh
source "$root/scripts/lib/display.sh"
build="$root/build/demo"
demo="$root/demo"
image_bytes=$((320 * 1024 + 300))  # the last block is not full

if [[ -f "$root/scripts/setup.sh" ]]; then
    bash "$root/scripts/setup.sh"
fi

echo "== Building stb-downloader and stb-sim in $build"
build_box_tools demo stb-downloader
downloader="$build/app/stb-downloader"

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
rm -f "$demo/received.bin"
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
    export root downloader port transcript demo
    # shellcheck disable=SC2016  # expanded by the inner shell
    on_virtual_display bash -c '
        set -u
        source "$root/scripts/lib/answer-boxes.sh"
        # The transcript is shown as it grows; the run ends with the program.
        : >"$transcript"
        (run_answering "$demo" "$transcript" /dev/null "$downloader" --port "$port"
            exit "$run_status") &
        run=$!
        tail -n +1 -f --pid="$run" "$transcript"
        wait "$run"
    ' || status=$?
fi

# The box keeps the image it received; a normal upgrade sends rom.bin after its 64 KiB head area.
end_box
if check_box_image "$demo/received.bin" "$demo/rom.bin"; then
    echo "== The box received $(stat -c %s "$demo/received.bin") bytes: rom.bin after its 64 KiB head area, exactly"
else
    echo "== $box_image_fault"
    [[ "$status" -ne 0 ]] || status=1
fi
echo "== stb-downloader ended with status $status"
exit "$status"
