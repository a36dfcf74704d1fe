#!/usr/bin/env bash
# Renders the program's icon, data/icons/stb-downloader.svg, into the PNG sizes that desktop menus
# and the window use. The PNGs are kept in the repository, so a build needs no converter; run this
# again after changing the SVG. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
icons="$root/data/icons"
for size in 16 32 48 64 128 256; do
    mkdir -p "$icons/${size}x${size}"
    rsvg-convert --width "$size" --height "$size" "$icons/stb-downloader.svg" \
        --output "$icons/${size}x${size}/stb-downloader.png"
done
