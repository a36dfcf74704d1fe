#!/usr/bin/env bash
# The same paced upgrade by the Windows build under Wine and by the Linux build, one after the
# other, each against stb-sim at 115200 baud on a pseudo-terminal, on a virtual X display; prints
# both times and their ratio. A figure, not a test: nothing is asserted.
#
#   bash scripts/bench-windows.sh [--rom-kib N]     default 256 (192 blocks, about 20 s a run)
#
# The time of a run is from the transcript's first line (the box has answered a greeting) to its
# final notice: the upgrade itself, without the program's start and the technician's answer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rom_kib=256
case "${1:-}" in
    "") ;;
    --rom-kib) rom_kib=${2:?--rom-kib wants a number} ;;
    *) echo "usage: bench-windows.sh [--rom-kib N]" >&2; exit 2 ;;
esac

bash "$root/scripts/windows.sh" >/dev/null
build="$root/build/win64"
# shellcheck source=scripts/lib/demo-box.sh
source "$root/scripts/lib/demo-box.sh"
# shellcheck source=scripts/lib/box-image.sh
source "$root/scripts/lib/box-image.sh"
# shellcheck source=scripts/lib/answer-boxes.sh
source "$root/scripts/lib/answer-boxes.sh"
# shellcheck source=scripts/lib/wine-session.sh
source "$root/scripts/lib/wine-session.sh"
build_box_tools test stb-downloader >/dev/null
linux_exe="$root/build/test/app/stb-downloader"

open_wine_session "$build/wine"
windows_exe=$(unpack_windows_zip "$build")

image_bytes=$((65536 + rom_kib * 1024))
write_demo_package "$work/package" "$image_bytes"
blocks=$(((image_bytes - 65536 + 1023) / 1024))

# One paced upgrade by the given program on the given port name; prints its seconds.
upgrade() {
    local port=$1
    shift
    mkdir "$work/$port"
    rm -f "$work/received.bin"
    start_box "$work/$port" "$work/sim.log" --line-rate --once --save-image "$work/received.bin"
    pids+=("$box_pid")
    ln -sfn "$box_port" "$WINEPREFIX/dosdevices/com5"
    [ "$port" = "COM5" ] || port=$box_port
    run_answering "$work/package" "$work/out" "$work/err" "$@" --port "$port"
    [ "$run_status" -eq 0 ] || stop_box
    end_box
    if [ "$run_status" -ne 0 ] || [ -z "$run_started" ] || [ -z "$run_noticed" ] ||
        ! check_box_image "$work/received.bin" "$work/package/rom.bin"; then
        echo "the upgrade did not go through: status $run_status${box_image_fault:+; $box_image_fault}" >&2
        cat "$work/out" >&2
        exit 1
    fi
    echo "$run_started $run_noticed" | awk '{ printf "%.2f", $2 - $1 }'
}

echo "== A paced upgrade of $blocks blocks at 115200 baud, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
windows=$(upgrade COM5 env WINEPATH= /usr/lib/wine/wine64 "$windows_exe")
echo "stb-downloader.exe under Wine: $windows s"
linux=$(upgrade pty "$linux_exe")
echo "stb-downloader on Linux:       $linux s"
awk -v w="$windows" -v l="$linux" 'BEGIN { printf "Windows build under Wine / Linux build: x%.4f\n", w / l }'
