#!/usr/bin/env bash
# The Windows build's tests under Wine, after scripts/windows.sh has built it:
#  - the test programs of the Windows build (CTest in BUILD): the package reader, the upgrade
#    scenarios and the box model, and the Windows link on COM ports that lead to pseudo-terminals;
#  - stb-downloader.exe as unpacked from the zip, on a virtual X display, on a COM port that leads
#    to the Linux stb-sim's pseudo-terminal: a whole upgrade, in the package folder and given it,
#    on the port by name and on --port auto; a refused box, a missing port, the run record of the
#    last two under a name beyond the ANSI code page, a line lost before a box answered, a run
#    ended by Ctrl-C, Ctrl-Break and the console's closing, and the command line; the station
#    without a window against four boxes on COM6 to COM9; a package library of two models, in one
#    run with and without the window, chosen in the folder dialog, and for a station of three
#    boxes (one of a model it holds no package for);
#  - the records in PostgreSQL: a cluster of the test's own on this machine, listening on
#    127.0.0.1 for encrypted connections, its password in libpq's password file under %APPDATA%;
#    one run's record delivered, one refused and delivered later by --send-records, and a station
#    whose server is stopped and started again mid-session: every run once in stb_runs;
#  - the MSI installer, by Wine's msiexec: a silent install over an older version, the installed
#    program's upgrade of a box as Explorer's folder entry starts it, on a package folder and on a
#    library, and the removal.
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
# shellcheck source=scripts/lib/version.sh
source "$root/scripts/lib/version.sh"

open_wine_session "$build/wine"

echo "== The Windows build's tests under Wine"
ctest --test-dir "$build" --output-on-failure --timeout 300

echo "== stb-downloader.exe under Wine against stb-sim"
# shellcheck source=scripts/lib/demo-box.sh
source "$root/scripts/lib/demo-box.sh"
# shellcheck source=scripts/lib/box-image.sh
source "$root/scripts/lib/box-image.sh"
build_box_tools test >/dev/null
exe=$(unpack_windows_zip "$build")
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# shellcheck source=scripts/lib/answer-boxes.sh
source "$root/scripts/lib/answer-boxes.sh"
# Runs $program (the unpacked exe unless set otherwise), from its own folder's files alone (no
# WINEPATH), in the folder $1 with the arguments after it, on the virtual display, answering its
# message boxes. Sets status, and leaves the transcript in $work/out and standard error in
# $work/err.
program=$exe
run_downloader() {
    local folder=$1
    shift
    WINEPATH= run_answering "$folder" "$work/out" "$work/err" /usr/lib/wine/wine64 "$program" "$@"
    status=$run_status
}

# The Windows name of a folder of this machine (Wine's drive Z: is the root).
windows_path() {
    printf 'Z:%s' "${1//\//\\}"
}

# list_com_ports PORT...: the serial ports that Windows lists, and so --list-ports and --port
# auto. Windows lists the ports of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, which each port's driver
# fills. Wine fills it when it starts, for /dev/ttyS* and the ports of HKLM\Software\Wine\Ports,
# but not for a COM port linked to a pseudo-terminal in its dosdevices folder later, as COM5 is
# here: the tests write it as drivers would.
list_com_ports() {
    local key='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' number=0 name
    # The key lives only as long as the session (its parent is volatile): its values change, the
    # key stays.
    for name in $(/usr/lib/wine/wine64 reg query "$key" | tr -d '\r' | awk '$2 == "REG_SZ" {print $1}'); do
        /usr/lib/wine/wine64 reg delete "$key" /v "$name" /f >/dev/null 2>&1
    done
    for port in "$@"; do
        /usr/lib/wine/wine64 reg add "$key" /v "\\Device\\Serial$number" /d "$port" /f >/dev/null 2>&1
        number=$((number + 1))
    done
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

package="$work/package"
image_bytes=$((65536 + 37 * 1024 + 300))
write_demo_package "$package" "$image_bytes"
expected=$(printf '%s\n' "1. Check Machine" "  - Pass OUI" "  - Model : NLX-1000" \
    "  - Hardware version 1.02" "  - Software version 1.05" "  - This STB software version is low" \
    "  - Version 1.06 Upgrade" "2. Start Software Upgrade" "3. Start DownLoad" "4. DownLoad OK" \
    "5. Ram Image CRC OK" "6. Flash Image CRC OK" "---------------------------------------" \
    "Software Upgrade OK !!!" "Please Turn Off and On  !!!" "notice: Software Upgrade OK !!!!")

# check_upgrade WHAT FOLDER ARGUMENT...: $program, started in FOLDER with the arguments, upgrades
# a fresh box on COM5 from $package: the transcript, status 0, and rom.bin after its head area
# on the box.
check_upgrade() {
    local what=$1 folder=$2
    shift 2
    rm -f "$work/received.bin"
    start_sim --save-image "$work/received.bin"
    run_downloader "$folder" "$@"
    [ "$status" -eq 0 ] || fail "$what: the upgrade ended with status $status: $(cat "$work/err")"
    [ "$(tr -d '\r' <"$work/out")" = "$expected" ] || fail "$what: the transcript: $(cat "$work/out")"
    end_box
    check_box_image "$work/received.bin" "$package/rom.bin" || fail "$what: $box_image_fault"
}

echo "-- a whole upgrade on COM5, in the package folder"
check_upgrade "in the package folder" "$package" --port COM5

echo "-- a whole upgrade given the package folder, on the one COM port (--port auto)"
list_com_ports COM5
check_upgrade "given the folder" "$work" --port auto "$(windows_path "$package")"

echo "-- --port auto with no COM port, and with two"
for ports in "" "COM1 COM5"; do
    # shellcheck disable=SC2086 # the list's words are the ports
    list_com_ports $ports
    if [ -z "$ports" ]; then
        reason="no serial port is present (plug the adapter in, or give the port with --port)"
    else
        reason="2 serial ports are present (COM1, COM5): give one with --port"
    fi
    run_downloader "$package" --port auto
    [ "$status" -eq 1 ] || fail "auto on '$ports' ended with status $status"
    [ "$(tr -d '\r' <"$work/out")" = "notice: Error: could not connect.  Check COM port settings" ] ||
        fail "auto on '$ports': the transcript: $(cat "$work/out")"
    grep -qxF "stb-downloader: cannot open auto: $reason" <(tr -d '\r' <"$work/err") ||
        fail "auto on '$ports': the explanation: $(cat "$work/err")"
done
run_downloader "$package" --list-ports
[ "$(tr -d '\r' <"$work/out" | awk 'NR > 1 {print $1}' | paste -sd ' ')" = "COM1 COM5" ] ||
    fail "--list-ports on COM1 and COM5: $(cat "$work/out")"
list_com_ports COM5

# A record named beyond the ANSI code page (Latin Extended, Cyrillic, CJK), appended to by two
# runs: the name reaches the file system as typed, and each run's line lands whole. Wine takes
# the command line in the locale's encoding, so the locale is one of UTF-8.
record="rec-ł-Ā-Ж-中.jsonl"

echo "-- an FTDI adapter on COM5 whose latency timer is at 16 ms, then at 1 ms"
# The keys FTDI's driver keeps for a plugged-in adapter, and the port as the system lists it.
ftdi='HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000'
wine_reg() { /usr/lib/wine/wine64 reg "$@" >/dev/null 2>&1; }
wine_reg add "$ftdi" /v FriendlyName /d "USB Serial Port (COM5)" /f
wine_reg add "$ftdi\Control" /f
wine_reg add "$ftdi\Device Parameters" /v PortName /d COM5 /f
wine_reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\VCP0' /d COM5 /f
hint="COM5: the USB serial adapter holds each reply of the box up to 16 ms (its latency timer): \
up to 16 ms a block, about 608 ms for this image's 38 blocks. Set it to 1 ms in Device Manager: \
Ports (COM & LPT) > USB Serial Port (COM5) > Properties > Port Settings > Advanced > \
Latency Timer (msec): 1, then unplug the adapter and plug it back in."
for timer in 16 1; do
    wine_reg add "$ftdi\Device Parameters" /v LatencyTimer /t REG_DWORD /d "$timer" /f
    start_sim
    rm -f "$package/runs.jsonl"
    run_downloader "$package" --port COM5 --record runs.jsonl
    end_box
    [ "$status" -eq 0 ] || fail "the upgrade with the timer at $timer ms ended with status $status"
    adapterRecord=$(cat "$package/runs.jsonl")
    if [ "$timer" -eq 16 ]; then
        # Said once on standard error, and once in the log, before everything else it shows.
        [ "$(tr -d '\r' <"$work/out")" = "$(printf '%s\n' "$hint" "$expected")" ] ||
            fail "the transcript with the timer at 16 ms: $(cat "$work/out")"
        [ "$(tr -d '\r' <"$work/err" | grep -cxF "stb-downloader: $hint")" -eq 1 ] ||
            fail "the hint on standard error: $(cat "$work/err")"
        grep -qF "\"latencyHint\":\"$hint\"" <<<"$adapterRecord" && grep -qF '"latencyMs":16' <<<"$adapterRecord" ||
            fail "the record with the timer at 16 ms: $adapterRecord"
    else
        [ "$(tr -d '\r' <"$work/out")" = "$expected" ] ||
            fail "the transcript with the timer at 1 ms: $(cat "$work/out")"
        ! grep -q "latency" "$work/err" || fail "a hint with the timer at 1 ms: $(cat "$work/err")"
        grep -qF '"latencyMs":1' <<<"$adapterRecord" && ! grep -q latencyHint <<<"$adapterRecord" ||
            fail "the record with the timer at 1 ms: $adapterRecord"
    fi
    run_downloader "$package" --list-ports
    grep -q "^COM5 .* $timer ms " <(tr -d '\r' <"$work/out") ||
        fail "--list-ports with the timer at $timer ms: $(cat "$work/out")"
done
wine_reg delete 'HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS' /f
wine_reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\VCP0' /f

echo "-- a box that already runs the package's software is refused"
start_sim --sw-version 1.06 --save-image "$work/refused.bin"
LC_ALL=C.UTF-8 run_downloader "$package" --port COM5 --record "$record"
[ "$status" -eq 1 ] || fail "the refusal ended with status $status"
[ "$(tail -n 2 "$work/out" | tr -d '\r')" = "$(printf '%s\n' \
    "  - This STB software version is final !!" "notice: This STB software version is final !!")" ] ||
    fail "the refusal's transcript: $(cat "$work/out")"
end_box
[ ! -s "$work/refused.bin" ] || fail "the refused box received an image"

echo "-- a port that is not there"
LC_ALL=C.UTF-8 run_downloader "$package" --port COM42 --record "$record"
[ "$status" -eq 1 ] || fail "the missing port ended with status $status"
[ "$(tr -d '\r' <"$work/out")" = "notice: Error: could not connect.  Check COM port settings" ] ||
    fail "the missing port's transcript: $(cat "$work/out")"
grep -qx "stb-downloader: cannot open COM42: no such port (check its name in Device Manager, and that the adapter is plugged in)" \
    <(tr -d '\r' <"$work/err") || fail "the missing port's explanation: $(cat "$work/err")"

echo "-- the run record under its own name, a whole line for each run"
records=("$package"/rec-*.jsonl)
[ "${records[*]}" = "$package/$record" ] || fail "the record's name: ${records[*]}"
lines=()
[ -f "$package/$record" ] && mapfile -t lines <"$package/$record"
[ "${#lines[@]}" -eq 2 ] &&
    [[ ${lines[0]} == \{*'"outcome":"refused"'*\} ]] &&
    [[ ${lines[1]} == \{*'"outcome":"start-up error"'*\} ]] ||
    fail "the record's lines: $(cat "$package/$record" 2>&1)"
rm -f "$package"/rec-*.jsonl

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
    IFS='|' read -r event how name wantedStatus <<<"$row"
    rm -f "$work/events.jsonl"
    status=0
    (cd "$package" && exec "$run" "$build/console-event.exe" "$event" "$how" \
        'Global\stb-downloader-port-COM6' "Z:${exe//\//\\}" --no-window --port COM6 \
        --record "$work/events.jsonl" >"$work/out" 2>"$work/err") || status=$?
    [ "$status" -eq "$wantedStatus" ] || fail "$name: status $status, $(cat "$work/err")"
    [ "$(tr -d '\r' <"$work/out")" = \
        "Interrupted by $name before a box answered: no box was sent an image" ] ||
        fail "$name: the transcript: $(cat "$work/out")"
    grep -q "\"outcome\":\"interrupted\".*\"signal\":\"$name\"" "$work/events.jsonl" ||
        fail "$name: the record: $(cat "$work/events.jsonl" 2>/dev/null)"
done
rm -f "$WINEPREFIX/dosdevices/com6"

echo "-- the command line"
run_downloader "$package" --version
version=$(project_version "$build")
[ "$status" -eq 0 ] && [ "$(tr -d '\r' <"$work/out")" = "stb-downloader $version" ] ||
    fail "--version: status $status, $(cat "$work/out")"
run_downloader "$package" --bogus
[ "$status" -eq 2 ] && grep -q "unknown option '--bogus'" "$work/err" ||
    fail "a wrong option: status $status, $(cat "$work/err")"
run_downloader "$work" --port COM5 "$(windows_path "$work/no-such-folder")"
[ "$status" -eq 2 ] && grep -q "the package folder '.*no-such-folder' does not exist" "$work/err" ||
    fail "a folder that does not exist: status $status, $(cat "$work/err")"

echo "-- the station without a window: four boxes on COM6 to COM9, one of them refused"
station_pids=()
for i in 1 2 3 4; do
    mkdir -p "$work/station$i"
    if [ "$i" -eq 4 ]; then
        start_box "$work/station$i" "$work/station$i/sim.log" --fast --sw-version 1.07
    else
        # No --once: a box that went away by itself would leave the station retrying its
        # pseudo-terminal's name, which the system may give to another program meanwhile.
        start_box "$work/station$i" "$work/station$i/sim.log" --fast \
            --save-image "$work/station$i/received.bin"
    fi
    station_pids+=("$box_pid")
    pids+=("$box_pid")
    ln -sfn "$box_port" "$WINEPREFIX/dosdevices/com$((5 + i))"
done
# The record file by its Windows name: Wine's drive Z: is the root.
record="Z:${work//\//\\}\\station.jsonl"
run_downloader "$package" --station --no-window --boxes 4 --port COM6 --port COM7 --port COM8 \
    --port COM9 --record "$record"
[ "$status" -eq 1 ] || fail "the station ended with status $status (a refused box makes it 1)"
for pid in "${station_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
for i in 1 2 3; do
    grep -q "^COM$((5 + i))  NLX-1000 hw 01.02 sw 01.05 oui 001A2B  upgraded  " "$work/out" ||
        fail "COM$((5 + i)) has no upgraded box: $(cat "$work/out")"
    check_box_image "$work/station$i/received.bin" "$package/rom.bin" ||
        fail "the box on COM$((5 + i)): $box_image_fault"
done
grep -q "^COM9  .*  refused: This STB software version is higher !!  " "$work/out" ||
    fail "COM9 has no refused box: $(cat "$work/out")"
grep -q "^station: 4 boxes: 3 upgraded, 0 already current, 1 refused, 0 failed, 0 interrupted" \
    <(tr -d '\r' <"$work/out") || fail "the station's summary: $(cat "$work/out")"
[ "$(grep -c '"outcome"' "$work/station.jsonl")" -eq 4 ] && grep -q '^{"station":' "$work/station.jsonl" ||
    fail "the station's record: $(cat "$work/station.jsonl")"

echo "-- a package library of two models: one run with the window, one without, a box no package"
echo "   is made for, the library chosen in the folder dialog, and the station on three boxes"
# shellcheck source=scripts/lib/library-checks.sh
source "$root/scripts/lib/library-checks.sh"
write_library
check_library_run "the window in the library" nlx2000 "$library" --port COM5
check_library_run "no window, given the library" nlx1000 "$work" --no-window --port COM5 \
    "$(windows_path "$library")"
check_library_run "no window, a box no package is made for" - "$library" --no-window --port COM5
check_library_dialog
check_library_station

echo "-- records delivered to the Linux server over 127.0.0.1, encrypted, by one run and a station"
# shellcheck source=scripts/lib/pg-cluster.sh
source "$root/scripts/lib/pg-cluster.sh"
start_pg_cluster
trap 'end_pg_cluster; close_wine_session' EXIT
# The server takes the role's password over encrypted connections only. The password is in
# libpq's password file, where libpq looks for it on Windows: %APPDATA%\postgresql\pgpass.conf.
appdata=$(/usr/lib/wine/wine64 winepath -u "$(/usr/lib/wine/wine64 cmd /c echo %APPDATA% | tr -d '\r')" | tr -d '\r')
mkdir -p "$appdata/postgresql"
printf '127.0.0.1:%s:%s:%s:%s\r\n' "$pg_port" "$pg_database" "$pg_role" "$pg_password" \
    >"$appdata/postgresql/pgpass.conf"
conninfo="host=127.0.0.1 port=$pg_port dbname=$pg_database user=$pg_role connect_timeout=10"
# rows: the runs in stb_runs, one id a line, sorted; runs_of FILE: the run ids of FILE's lines.
rows() { pg_query "SELECT run FROM stb_runs ORDER BY run" 2>/dev/null || true; }
runs_of() { grep -o '"run":"[^"]*"' "$1" | cut -d'"' -f4 | LC_ALL=C sort; }
rm -f "$package/records.jsonl"
check_upgrade "a run with --database" "$package" --port COM5 --record records.jsonl \
    --database "$conninfo sslmode=require"
[ "$(runs_of "$package/records.jsonl" | wc -l)" -eq 1 ] && [ "$(rows)" = "$(runs_of "$package/records.jsonl")" ] ||
    fail "the run's record in the database: rows '$(rows)', file: $(cat "$package/records.jsonl")"
[ "$(pg_query "SELECT record->>'outcome' FROM stb_runs")" = upgraded ] ||
    fail "the delivered record: $(pg_query "SELECT record FROM stb_runs")"

echo "-- a record refused by the server waits in the file, and --send-records delivers it once"
start_sim
run_downloader "$package" --no-window --port COM5 --record records.jsonl \
    --database "$conninfo sslmode=disable"
end_box
[ "$status" -eq 0 ] || fail "the run whose record waits ended with status $status: $(cat "$work/err")"
grep -q "^stb-downloader: the run's record waits in .*records.jsonl for the database" <(tr -d '\r' <"$work/err") ||
    fail "no word on the waiting record: $(cat "$work/err")"
[ "$(rows | wc -l)" -eq 1 ] || fail "an unencrypted connection delivered: $(rows)"
stop_pg_cluster
run_downloader "$package" --send-records --record records.jsonl --database "$conninfo"
[ "$status" -eq 1 ] && grep -q "1 record waits in .*records.jsonl for the database: " <(tr -d '\r' <"$work/err") ||
    fail "--send-records with the server stopped: status $status, $(cat "$work/err")"
restart_pg_cluster
for round in 1 2; do
    run_downloader "$package" --send-records --record records.jsonl --database "$conninfo"
    [ "$status" -eq 0 ] || fail "--send-records ($round): status $status, $(cat "$work/err")"
done
[ "$(rows)" = "$(runs_of "$package/records.jsonl")" ] && [ "$(rows | wc -l)" -eq 2 ] ||
    fail "after --send-records: rows '$(rows)', file: $(cat "$package/records.jsonl")"

echo "-- the station, its server stopped and started again mid-session: nothing lost, nothing doubled"
pg_query "DELETE FROM stb_runs" >/dev/null
# Four boxes on COM6 to COM9, each answering some greetings (a second each) after the one before:
# the test stops the server once the first has finished and starts it again after the second.
station_pids=()
for i in 1 2 3 4; do
    mkdir -p "$work/dbstation$i"
    start_box "$work/dbstation$i" "$work/dbstation$i/sim.log" --fast \
        --ignore-greetings $(((i - 1) * 5))
    station_pids+=("$box_pid")
    pids+=("$box_pid")
    ln -sfn "$box_port" "$WINEPREFIX/dosdevices/com$((5 + i))"
done
rm -f "$work/dbstation.jsonl"
(cd "$package" && WINEPATH='' exec timeout 180 /usr/lib/wine/wine64 "$exe" --station --no-window \
    --boxes 4 --port COM6 --port COM7 --port COM8 --port COM9 \
    --record "$(windows_path "$work/dbstation.jsonl")" \
    --database "$conninfo sslmode=require" --station-name bench-7 \
    >"$work/station-out" 2>"$work/station-err") &
station=$!
finished() { { cat "$work/dbstation.jsonl" 2>/dev/null || true; } | grep -c '"outcome"' || true; }
wait_for_boxes() {
    for _ in $(seq 600); do
        [ "$(finished)" -ge "$1" ] && return 0
        kill -0 "$station" 2>/dev/null || return 0
        sleep 0.1
    done
}
wait_for_boxes 1
stop_pg_cluster
wait_for_boxes 2
restart_pg_cluster
status=0
wait "$station" || status=$?
for pid in "${station_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
[ "$status" -eq 0 ] || fail "the station with --database ended with status $status: $(cat "$work/station-err")"
[ "$(finished)" -eq 4 ] || fail "the station's record: $(cat "$work/dbstation.jsonl")"
[ "$(rows)" = "$(runs_of "$work/dbstation.jsonl")" ] && [ "$(rows | wc -l)" -eq 4 ] ||
    fail "the station's runs in the database: rows '$(rows)', file: $(cat "$work/dbstation.jsonl")"
# Its words on standard error: records waited while the server was down, then reached it.
tr -d '\r' <"$work/station-err" | grep -A 1000 "^stb-downloader: [0-9]* records\? wait for the database: " |
    grep -qx "stb-downloader: the waiting records have reached the database" ||
    fail "the station did not tell of records waiting and arriving: $(cat "$work/station-err")"
grep -qx "records waiting for the database: 0" <(tr -d '\r' <"$work/station-out") ||
    fail "the station's last word on its records: $(cat "$work/station-out")"
[ "$(pg_query "SELECT DISTINCT station_name FROM stb_runs")" = bench-7 ] ||
    fail "the station's name in the rows: $(pg_query "SELECT DISTINCT station_name FROM stb_runs")"
run_downloader "$package" --send-records --record "$(windows_path "$work/dbstation.jsonl")" \
    --database "$conninfo"
[ "$status" -eq 0 ] && [ "$(rows | wc -l)" -eq 4 ] ||
    fail "--send-records after the station: status $status, $(cat "$work/err"), rows '$(rows)'"
end_pg_cluster
rm -f "$appdata/postgresql/pgpass.conf" "$package/records.jsonl"

# shellcheck source=scripts/lib/msi-checks.sh
source "$root/scripts/lib/msi-checks.sh"
check_installer

if [ "$failures" -gt 0 ]; then
    echo "== $failures check(s) of stb-downloader.exe failed" >&2
    exit 1
fi
echo "== stb-downloader.exe passed every check under Wine"
