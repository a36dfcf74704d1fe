#!/usr/bin/env bash
# Writes docs/screenshot.png: the real stb-downloader window halfway through a transfer to the
# simulated box, on a virtual display.
#
# Needs what scripts/demo.sh needs, imagemagick for its `import` tool, and openbox so that the
# window has its title bar; scripts/setup.sh --screenshot installs them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/lib/demo-box.sh
source "$root/scripts/lib/demo-box.sh"
# shellcheck source=scripts/lib/display.sh
source "$root/scripts/lib/display.sh"
build="$root/build/demo"
out="$root/docs/screenshot.png"

bash "$root/scripts/setup.sh" --screenshot

for tool in xvfb-run xdotool import; do
    if ! command -v "$tool" >/dev/null; then
        echo "screenshot: $tool is needed (packages xvfb, xauth, xdotool, imagemagick)" >&2
        exit 1
    fi
done

build_box_tools demo stb-downloader >/dev/null

work="$(mktemp -d)"
# shellcheck disable=SC2317  # called by the trap
cleanup() {
    stop_box
    rm -rf "$work"
}
trap cleanup EXIT

package="$work/package"
write_demo_package "$package" $((320 * 1024))
start_box "$work" /dev/null --line-rate
port=$box_port

mkdir -p "$(dirname "$out")"
export package port out work
export downloader="$build/app/stb-downloader" transcript="$work/transcript"
# shellcheck disable=SC2016  # expanded by the inner shell
on_virtual_display bash -c '
    set -eu
    # Openbox shows every button whatever a window asks for; this window asks for its system
    # menu and close button only, so those are all its title bar shows.
    if command -v openbox >/dev/null; then
        printf "%s\n" "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">" \
            "<theme><titleLayout>NLC</titleLayout></theme></openbox_config>" >"$work/openbox.xml"
        openbox --config-file "$work/openbox.xml" >/dev/null 2>&1 &
        sleep 1
    fi
    cd "$package"
    "$downloader" --port "$port" >"$transcript" 2>/dev/null &
    pid=$!
    # At the line rate the transfer takes about 23 s; take the picture some 40 % into it.
    for _ in $(seq 100); do
        grep -q "^3. Start DownLoad" "$transcript" && break
        sleep 0.1
    done
    sleep 9
    window="$(xdotool search --name "NuvarLex STB" | head -n 1)"
    import -frame -window "$window" "$out"
    kill "$pid"
'
echo "screenshot: wrote $out"
