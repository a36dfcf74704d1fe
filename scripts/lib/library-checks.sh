# shellcheck shell=bash
# A package library under Wine, for scripts/windows-test.sh and lib/msi-checks.sh: a folder of two
# packages for boxes of two models (OUI, model and hardware all differ, and so do the images) and
# a folder that is no package. Source it after windows-test.sh has defined fail, run_downloader,
# start_sim and windows_path, and set work, make_package and the Wine session; it defines
# functions only. write_library makes the library in $library; the checks run on it.

library="$work/library"

# The boxes the checks meet, by the library's folder made for them ("-": none is): the OUI, model,
# hardware and software that stb-sim is told, and the software of the box's package.
declare -A library_box=(
    [nlx1000]="001A2B NLX-1000 1.02 1.05 1.06"
    [nlx2000]="004C5D NLX-2000 2.01 2.05 2.06"
    [-]="001A2B NLX-3000 1.02 1.05 -"
)

# library_sim_options FOLDER: stb-sim's options for the box that FOLDER is made for.
library_sim_options() {
    local oui model hardware software
    read -r oui model hardware software _ <<<"${library_box[$1]}"
    echo --oui "$oui" --model "$model" --hw-version "$hardware" --sw-version "$software"
}

# version_text MAJOR.MINOR: the version as the station and the notices write it (1.02: 01.02).
version_text() {
    printf '%02d.%s' "${1%.*}" "${1#*.}"
}

# write_library: nlx1000, the demo package of 14 blocks; nlx2000, for OUI 00 4C 5D, model
# NLX-2000, hardware 2.01, installing 2.06, with an image of 22 blocks of other bytes; notes, a
# folder without install.inc.
write_library() {
    rm -rf "$library"
    "${make_package:?}" "$library/nlx1000" $((65536 + 13 * 1024 + 77))
    mkdir -p "$library/nlx2000" "$library/notes"
    printf '004C5D\r\nNLX-2000\r\n02.01\r\n02.06\r\n' >"$library/nlx2000/install.inc"
    head -c $((65536 + 21 * 1024 + 500)) /dev/urandom >"$library/nlx2000/rom.bin"
}

# The list that starts every run on the library, the library named as Windows names it.
library_listing() {
    printf '%s\n' "Package library $(windows_path "$library"): 2 packages" \
        '  nlx1000: OUI 001A2B, model "NLX-1000", hardware 01.02, software 01.06, 14 blocks' \
        '  nlx2000: OUI 004C5D, model "NLX-2000", hardware 02.01, software 02.06, 22 blocks' \
        '  notes: passed over, no install.inc'
}

# library_transcript FOLDER: the whole transcript of one run on the library that upgrades a box
# FOLDER is made for, or refuses the box no package is made for ("-").
library_transcript() {
    local oui model hardware software installs
    read -r oui model hardware software installs <<<"${library_box[$1]}"
    library_listing
    echo "1. Check Machine"
    if [ "$1" = - ]; then
        printf '%s\n' "  - No package for this STB !!" "notice: No package is made for this STB: \
OUI $oui, model \"$model\", hardware $(version_text "$hardware")"
        return
    fi
    printf '%s\n' "  - Package : $1" "  - Pass OUI" "  - Model : $model" \
        "  - Hardware version $hardware" "  - Software version $software" \
        "  - This STB software version is low" \
        "  - Version $installs Upgrade" "2. Start Software Upgrade" "3. Start DownLoad" \
        "4. DownLoad OK" "5. Ram Image CRC OK" "6. Flash Image CRC OK" \
        "---------------------------------------" \
        "Software Upgrade OK !!!" "Please Turn Off and On  !!!" "notice: Software Upgrade OK !!!!"
}

# check_library_run WHAT FOLDER STARTED-IN ARGUMENT...: $program, started in STARTED-IN with the
# arguments, meets a fresh box on COM5 that the library's FOLDER is made for ("-": none is): the
# whole transcript, the status, and the image the box received, byte for byte that package's or
# nothing at all.
check_library_run() {
    local what=$1 made_for=$2 started_in=$3
    shift 3
    rm -f "$work/received.bin"
    # shellcheck disable=SC2046 # the options' words
    start_sim --save-image "$work/received.bin" $(library_sim_options "$made_for")
    run_downloader "$started_in" "$@"
    end_box
    [ "$(tr -d '\r' <"$work/out")" = "$(library_transcript "$made_for")" ] ||
        fail "$what: the transcript: $(cat "$work/out")"
    if [ "$made_for" = - ]; then
        [ "$status" -eq 1 ] || fail "$what: the refusal ended with status $status"
        [ ! -s "$work/received.bin" ] || fail "$what: the refused box received an image"
    else
        [ "$status" -eq 0 ] || fail "$what: the upgrade ended with status $status: $(cat "$work/err")"
        check_box_image "$work/received.bin" "$library/$made_for/rom.bin" ||
            fail "$what: $box_image_fault"
    fi
}

# check_library_dialog: started with --choose-folder where no package is, as the Start menu entry
# starts it, the program takes the library typed into its folder dialog and upgrades the box.
check_library_dialog() {
    (
        # Wine's folder dialog shows its own title, "Select Folder", not the program's caption.
        for _ in $(seq 300); do
            dialog=$(xdotool search --onlyvisible --name "^(Choose the package folder |Select Folder$)" \
                2>/dev/null | head -n 1) &&
                [ -n "$dialog" ] && break
            sleep 0.1
        done
        [ -n "${dialog:-}" ] || exit 1
        xdotool windowfocus --sync "$dialog"
        xdotool type --delay 20 "$(windows_path "$library")"
        xdotool key Return
    ) &
    local typist=$!
    # A folder with a package in one of its subfolders would itself be a library.
    mkdir -p "$work/no-package"
    check_library_run "the library chosen in the folder dialog" nlx2000 "$work/no-package" \
        --choose-folder --port COM5
    wait "$typist" || fail "the folder dialog did not show"
}

# check_library_station: the station without a window on the library, a box of each package's on
# COM6 and COM7 and one no package is made for on COM8: each box's line, its own package's image
# byte for byte (the third: nothing), its record's library and package (the folder and the
# image's SHA-256; null for the third), and the summary's lines and record per package.
check_library_station() {
    local ports=(COM6 COM7 COM8) made_for=(nlx1000 nlx2000 -) pids_here=() i pid folder record
    local oui model hardware software line outcome package
    for i in 0 1 2; do
        mkdir -p "$work/libstation$i"
        # shellcheck disable=SC2046 # the options' words
        start_box "$work/libstation$i" "$work/libstation$i/sim.log" --fast \
            --save-image "$work/libstation$i/received.bin" $(library_sim_options "${made_for[$i]}")
        pids_here+=("$box_pid")
        pids+=("$box_pid")
        ln -sfn "$box_port" "$WINEPREFIX/dosdevices/${ports[$i],,}"
    done
    record="$work/libstation.jsonl"
    rm -f "$record"
    run_downloader "$library" --station --no-window --boxes 3 --port COM6 --port COM7 --port COM8 \
        --record "$(windows_path "$record")"
    for pid in "${pids_here[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ "$status" -eq 1 ] ||
        fail "the station on the library ended with status $status (a refused box makes it 1)"
    tr -d '\r' <"$work/out" >"$work/libstation.out"
    [ "$(head -n 4 "$work/libstation.out")" = "$(library_listing)" ] ||
        fail "the station's list of the library: $(cat "$work/out")"

    for i in 0 1 2; do
        folder="$library/${made_for[$i]}"
        read -r oui model hardware software _ <<<"${library_box[${made_for[$i]}]}"
        line="${ports[$i]}  $model hw $(version_text "$hardware")"
        line+=" sw $(version_text "$software") oui $oui  "
        if [ "${made_for[$i]}" = - ]; then
            outcome="refused: No package is made for this STB: OUI $oui, model \"$model\""
            outcome+=", hardware $(version_text "$hardware")  "
            package=null
            [ ! -s "$work/libstation$i/received.bin" ] ||
                fail "the box on ${ports[$i]}, no package made for it, received an image"
        else
            outcome="upgraded  "
            package="$(windows_path "$folder") $(sha256sum <"$folder/rom.bin" | cut -d' ' -f1)"
            check_box_image "$work/libstation$i/received.bin" "$folder/rom.bin" ||
                fail "the box on ${ports[$i]}: $box_image_fault"
        fi
        awk -v line="$line$outcome" 'index($0, line) == 1 {found = 1} END {exit !found}' \
            "$work/libstation.out" || fail "no line '$line$outcome...': $(cat "$work/out")"
        [ "$(jq -r --arg port "${ports[$i]}" 'select(.port == $port) | .library + " " +
            (.package | if . == null then "null" else .folder + " " + .sha256 end)' "$record")" = \
            "$(windows_path "$library") $package" ] ||
            fail "the record of the box on ${ports[$i]}: $(grep -F "\"${ports[$i]}\"" "$record")"
    done

    [ "$(tail -n 3 "$work/libstation.out")" = "$(printf '  %s: %s\n' \
        - "0 upgraded, 0 already current, 1 refused, 0 failed, 0 interrupted" \
        nlx1000 "1 upgraded, 0 already current, 0 refused, 0 failed, 0 interrupted" \
        nlx2000 "1 upgraded, 0 already current, 0 refused, 0 failed, 0 interrupted")" ] ||
        fail "the station's summary per package: $(cat "$work/out")"
    [ "$(jq -c 'select(.station) | .station.packages | map_values([.upgraded, .refused])' "$record")" = \
        '{"-":[0,1],"nlx1000":[1,0],"nlx2000":[1,0]}' ] ||
        fail "the station's record per package: $(grep '^{"station"' "$record")"
}
