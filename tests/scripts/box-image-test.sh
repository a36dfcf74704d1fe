#!/usr/bin/env bash
# check_box_image against the images a box could have saved: the one a normal upgrade sends of
# rom.bin passes, and each other fails and says how it differs.
set -euo pipefail
# shellcheck source=scripts/lib/box-image.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/box-image.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rom.bin: the 64 KiB head area, then two whole blocks and 300 bytes, no byte of them zero. A
# normal upgrade sends 3 blocks: the last one's 724 bytes after the image are zeros.
perl -e 'print map { chr(1 + ($_ * 7 + int($_ / 1024)) % 255) } 0 .. 65536 + 2348 - 1' >"$work/rom.bin"
{ tail -c +65537 "$work/rom.bin"; head -c 724 /dev/zero; } >"$work/sent.bin"

# Sets one byte of a file (counted from 1) to the value given.
set_byte() {
    printf "\\$(printf '%03o' "$3")" | dd of="$1" bs=1 seek=$(($2 - 1)) conv=notrunc status=none
}

failures=0
# What the box saved | what check_box_image says (empty: the image passes).
while IFS='|' read -r case fault; do
    image="$work/received.bin"
    rm -f "$image"
    cp "$work/sent.bin" "$image"
    case "$case" in
        "exactly what was sent") ;;
        "nothing") rm "$image" ;;
        "a block less") truncate -s 2048 "$image" ;;
        "a block more") head -c 1024 /dev/zero >>"$image" ;;
        "the image without the last block's filling") truncate -s 2348 "$image" ;;
        "the head area too") cat "$work/rom.bin" <(head -c 724 /dev/zero) >"$image" ;;
        "one byte of the second block changed") set_byte "$image" 1500 0 ;;
        "the first byte changed") set_byte "$image" 1 0 ;;
        "the last block's filling not zero") set_byte "$image" 3072 1 ;;
    esac
    if check_box_image "$image" "$work/rom.bin"; then
        said=""
    else
        said=$box_image_fault
        [ -n "$said" ] || said="(failed without saying why)"
    fi
    if [ -z "$fault" ]; then [ -z "$said" ]; else [[ "$said" == *"$fault"* ]]; fi || {
        echo "FAILED: $case: check_box_image said '$said', wanted '${fault:-nothing}'" >&2
        failures=$((failures + 1))
    }
done <<'TABLE'
exactly what was sent|
nothing|the box saved no image
a block less|the box received 2048 bytes, not the 3072 of rom.bin after its 64 KiB head area
a block more|the box received 4096 bytes, not the 3072 of rom.bin
the image without the last block's filling|the box received 2348 bytes, not the 3072
the head area too|the box received 68608 bytes, not the 3072
one byte of the second block changed|differ from rom.bin after its 64 KiB head area from byte 1500 on (block 2)
the first byte changed|from byte 1 on (block 1)
the last block's filling not zero|from byte 3072 on (block 3)
TABLE

# rom.bin that is no more than its head area: the box is sent nothing.
head -c 65536 /dev/zero >"$work/rom.bin"
: >"$work/received.bin"
check_box_image "$work/received.bin" "$work/rom.bin" || {
    echo "FAILED: an empty image for a rom.bin of its head area alone: $box_image_fault" >&2
    failures=$((failures + 1))
}
[ "$failures" -eq 0 ]
