#!/usr/bin/env bash
# The Windows build's tests under Wine, after scripts/windows.sh has built it:
#  - the test programs of the Windows build (CTest in BUILD): the package reader, the upgrade
#    scenarios and the box model, and the Windows link on COM ports that lead to pseudo-terminals;
#  - stb-downloader.exe as unpacked from the zip, on a virtual X display, on a COM port that leads
#    to the Linux stb-sim's pseudo-terminal: a whole upgrade, a refused box, a missing port, a line
#    lost before a box answered, a run ended by Ctrl-C, Ctrl-Break and the console's closing, and
#    the command line;
#  - the installer's files against the zip's.
#
#   bash scripts/windows-test.sh [BUILD]       BUILD defaults to build/win64
#
# The Wine prefix is a throwaway one in BUILD/wine; one wineserver serves every run and is ended
# at the end. Linux's stb-sim comes from build/test (built here if need be).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/win64}" && pwd)
run="$root/scripts/lib/wine-run.sh"
# shellcheck source=scripts/lib/wine-session.sh
source "$root/scripts/lib/wine-session.sh"

open_wine_session "$build/wine"

echo "== The Windows build's tests under Wine"
ctest --test-dir "$build" --output-on-failure --timeout 300

echo "== stb-downloader.exe under Wine against stb-sim"
cmake -S "$root" -B "$root/build/test" -DSTB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/test" --target stb-sim make-demo-package -j"$(nproc)" >/dev/null
sim="$root/build/test/sim/stb-sim"
make_package="$root/build/test/tests/support/make-demo-package"
unzip -q "$build"/stb-downloader-*-win64.zip -d "$work/zip"
exe=$(echo "$work"/zip/*/stb-downloader.exe)
# shellcheck source=scripts/lib/demo-box.sh
source "$root/scripts/lib/demo-box.sh"
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# shellcheck source=scripts/lib/answer-boxes.sh
source "$root/scripts/lib/answer-boxes.sh"
# Runs the unpacked exe, from the zip's files alone (no WINEPATH), in the folder $1 with the
# arguments after it, on the virtual display, answering its message boxes. Sets status, and
# leaves the transcript in $work/out and standard error in $work/err.
run_downloader() {
    local folder=$1
    shift
    WINEPATH= run_answering "$folder" "$work/out" "$work/err" /usr/lib/wine/wine64 "$exe" "$@"
    status=$run_status
}

# Starts stb-sim with the given options on a new pseudo-terminal, and maps COM5 to it.
start_sim() {
    local started=0
    sims=$((${sims:-0} + 1))
    mkdir "$work/sim$sims"
    start_box "$work/sim$sims" "$work/sim.log" --fast --once "$@" || started=$?
    pids+=("$box_pid")
    if [ "$started" -ne 0 ]; then
        cat "$work/sim.log" >&2
        ps -o pid,stat,wchan:20,cmd -p "$box_pid" >&2 || true
        return 1
    fi
    ln -sfn "$box_port" "$WINEPREFIX/dosdevices/com5"
}

# Lets the simulated box end by itself (--once) for a few seconds, then ends it.
end_sim() {
    for _ in $(seq 50); do
        kill -0 "$box_pid" 2>/dev/null || break
        sleep 0.2
    done
    kill "$box_pid" 2>/dev/null || true
    wait "$box_pid" 2>/dev/null || true
}

package="$work/package"
image_bytes=$((65536 + 37 * 1024 + 300))
write_demo_package "$package" "$image_bytes"


echo "-- a whole upgrade on COM5"
start_sim --save-image "$work/received.bin"
run_downloader "$package" --port COM5
expected=$(printf '%s\n' "1. Check Machine" "  - Pass OUI" "  - Model : NLX-1000" \
    "  - Hardware version 1.02" "  - Software version 1.05" "  - This STB software version is low" \
    "  - Version 1.06 Upgrade" "2. Start Software Upgrade" "3. Start DownLoad" "4. DownLoad OK" \
    "5. Ram Image CRC OK" "6. Flash Image CRC OK" "---------------------------------------" \
    "Software Upgrade OK !!!" "Please Turn Off and On  !!!" "notice: Software Upgrade OK !!!!")
[ "$status" -eq 0 ] || fail "the upgrade ended with status $status"
[ "$(tr -d '\r' <"$work/out")" = "$expected" ] || fail "the upgrade's transcript: $(cat "$work/out")"
end_sim
padding=$(((1024 - (image_bytes - 65536) % 1024) % 1024))
cmp -s "$work/received.bin" <(tail -c +65537 "$package/rom.bin"; head -c "$padding" /dev/zero) ||
    fail "the box did not receive rom.bin after its head area"

echo "-- a box that already runs the package's software is refused"
start_sim --sw-version 1.06 --save-image "$work/refused.bin"
run_downloader "$package" --port COM5
[ "$status" -eq 1 ] || fail "the refusal ended with status $status"
[ "$(tail -n 2 "$work/out" | tr -d '\r')" = "$(printf '%s\n' \
    "  - This STB software version is final !!" "notice: This STB software version is final !!")" ] ||
    fail "the refusal's transcript: $(cat "$work/out")"
end_sim
[ ! -s "$work/refused.bin" ] || fail "the refused box received an image"

echo "-- a port that is not there"
run_downloader "$package" --port COM42
[ "$status" -eq 1 ] || fail "the missing port ended with status $status"
[ "$(tr -d '\r' <"$work/out")" = "notice: Error: could not connect.  Check COM port settings" ] ||
    fail "the missing port's transcript: $(cat "$work/out")"
grep -qx "stb-downloader: cannot open COM42: no such port (check its name in Device Manager, and that the adapter is plugged in)" \
    <(tr -d '\r' <"$work/err") || fail "the missing port's explanation: $(cat "$work/err")"

echo "-- without a window, a line lost before a box answered ends the run"
# COM7's far end hangs up once it has the first greeting, as a cable pulled while greeting.
socat -t 0 pty,raw,echo=0,link="$work/com7" SYSTEM:'head -c 6 >/dev/null' &
pids+=($!)
for _ in $(seq 50); do
    [ -e "$work/com7" ] && break
    sleep 0.1
done
ln -sfn "$(readlink "$work/com7")" "$WINEPREFIX/dosdevices/com7"
status=0
(cd "$package" && WINEPATH='' exec timeout 60 /usr/lib/wine/wine64 "$exe" --no-window --port COM7 \
    >"$work/out" 2>"$work/err") || status=$?
[ "$status" -eq 1 ] || fail "the lost line ended with status $status (124: it went on greeting)"
[[ "$(tr -d '\r' <"$work/out")" == "Lost COM7: the device has gone (adapter unplugged?): "* ]] &&
    [ "$(wc -l <"$work/out")" -eq 1 ] || fail "the lost line's transcript: $(cat "$work/out")"
rm -f "$WINEPREFIX/dosdevices/com7"

echo "-- Ctrl-C, Ctrl-Break and the console's closing end a run cleanly"
# COM6 leads to a line that nobody answers: the run greets until the event comes.
socat pty,raw,echo=0,link="$work/com6" pty,raw,echo=0,link="$work/com6-box" &
pids+=($!)
for _ in $(seq 50); do
    [ -e "$work/com6" ] && break
    sleep 0.1
done
ln -sfn "$(readlink "$work/com6")" "$WINEPREFIX/dosdevices/com6"
# Ctrl-C goes through a console, as the key does. Wine's console gives no Ctrl-Break
# (GenerateConsoleCtrlEvent fails) and cannot be closed under a program: those two events are
# handed to the program as Windows hands a console's events to a process.
for row in "c|console|Ctrl-C|130" "break|dispatch|Ctrl-Break|130" \
    "close|dispatch|the console's closing|129"; do
    IFS='|' read -r event how name expected <<<"$row"
    rm -f "$work/events.jsonl"
    status=0
    (cd "$package" && exec "$run" "$build/console-event.exe" "$event" "$how" \
        'Global\stb-downloader-port-COM6' "Z:${exe//\//\\}" --no-window --port COM6 \
        --record "$work/events.jsonl" >"$work/out" 2>"$work/err") || status=$?
    [ "$status" -eq "$expected" ] || fail "$name: status $status, $(cat "$work/err")"
    [ "$(tr -d '\r' <"$work/out")" = \
        "Interrupted by $name before a box answered: no box was sent an image" ] ||
        fail "$name: the transcript: $(cat "$work/out")"
    grep -q "\"outcome\":\"interrupted\".*\"signal\":\"$name\"" "$work/events.jsonl" ||
        fail "$name: the record: $(cat "$work/events.jsonl" 2>/dev/null)"
done
rm -f "$WINEPREFIX/dosdevices/com6"

echo "-- the command line"
run_downloader "$package" --version
[ "$status" -eq 0 ] && [ "$(tr -d '\r' <"$work/out")" = "stb-downloader 1.10" ] ||
    fail "--version: status $status, $(cat "$work/out")"
run_downloader "$package" --bogus
[ "$status" -eq 2 ] && grep -q "unknown option '--bogus'" "$work/err" ||
    fail "a wrong option: status $status, $(cat "$work/err")"

echo "-- the installer carries the zip's files"
# Running the installer needs 32-bit Wine (its stub is 32-bit), which this machine does without;
# its contents are checked instead, unpacked by 7-Zip.
7zz x -y -o"$work/installer" "$build"/stb-downloader-*-win64.exe >/dev/null
rm -rf "$work/installer/\$PLUGINSDIR"
[ -f "$work/installer/Uninstall.exe" ] || fail "the installer has no uninstaller"
rm -f "$work/installer/Uninstall.exe"
diff -r "$work"/zip/*/ "$work/installer" >/dev/null || fail "the installer's files differ from the zip's"

if [ "$failures" -gt 0 ]; then
    echo "== $failures check(s) of stb-downloader.exe failed" >&2
    exit 1
fi
echo "== stb-downloader.exe passed every check under Wine"
