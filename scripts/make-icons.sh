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

# The Windows icon: the same pictures, each kept as PNG inside one .ico file (as Windows reads
# them since Vista), for the program file, the Start menu entry and the installer.
perl -e '
    my @images = map { local $/; open my $f, "<:raw", $_ or die "$_: $!"; scalar <$f> } @ARGV;
    my @sizes = map { m{/(\d+)x\d+/} ? $1 : die } @ARGV;
    my $offset = 6 + 16 * @images;
    print pack("vvv", 0, 1, scalar @images);
    for my $i (0 .. $#images) {
        my $side = $sizes[$i] >= 256 ? 0 : $sizes[$i];
        print pack("CCCCvvVV", $side, $side, 0, 0, 1, 32, length $images[$i], $offset);
        $offset += length $images[$i];
    }
    print @images;
' "$icons"/{16x16,32x32,48x48,256x256}/stb-downloader.png >"$icons/stb-downloader.ico"
