# shellcheck shell=bash
# What a simulated box received, for the scripts that run an upgrade against stb-sim. Source it;
# it defines one function.

# check_box_image RECEIVED ROM: whether RECEIVED, the image stb-sim saved (--save-image), is byte
# for byte what a normal upgrade sends of ROM, the package's rom.bin: everything after its 64 KiB
# head area, the last block filled up to 1024 bytes with zeros. Returns 0 when it is; otherwise
# returns 1 and sets box_image_fault to one line that says how it differs.
check_box_image() {
    local received=$1 rom=$2
    local head_bytes=65536 block_bytes=1024
    local sent got want byte difference
    box_image_fault=""
    if [ ! -f "$rom" ]; then
        box_image_fault="there is no $rom to compare the box's image with"
        return 1
    fi
    if [ ! -f "$received" ]; then
        box_image_fault="the box saved no image: $received is missing"
        return 1
    fi
    sent=$(($(stat -c %s "$rom") - head_bytes))
    ((sent > 0)) || sent=0
    want=$((sent + (block_bytes - sent % block_bytes) % block_bytes))
    got=$(stat -c %s "$received")
    if ((got != want)); then
        box_image_fault="the box received $got bytes, not the $want of $(basename "$rom") after its 64 KiB head area (filled up to whole blocks)"
        return 1
    fi
    difference=$(cmp "$received" <(tail -c +$((head_bytes + 1)) "$rom"; head -c $((want - sent)) /dev/zero) 2>&1) &&
        return 0
    # cmp names the first byte that differs: "A B differ: byte N, line L".
    byte=$(sed -n 's/.* differ: byte \([0-9]*\),.*/\1/p' <<<"$difference")
    if [ -n "$byte" ]; then
        box_image_fault="the box received $got bytes, but they differ from $(basename "$rom") after its 64 KiB head area from byte $byte on (block $(((byte - 1) / block_bytes + 1)))"
    else
        box_image_fault="the box's image could not be compared with $(basename "$rom"): $difference"
    fi
    return 1
}
