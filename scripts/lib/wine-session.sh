# shellcheck shell=bash
# Shared by windows-test.sh and bench-windows.sh: a Wine session for the Windows build, and the
# program as its zip holds it. Source it; it defines functions only.

# start_wine_session PREFIX WORKDIR: exports WINEPREFIX and the rest of Wine's settings, starts a
# display of its own (Xvfb, found by number once it is ready) and sets wine_display_pid, makes
# the prefix if it is new,
# and leaves one persistent wineserver running, without which each start takes seconds.
start_wine_session() {
    local prefix=$1 work=$2
    export WINEPREFIX=$prefix WINEDEBUG=-all
    # No Mono or Gecko: nothing here needs them, and their set-up would ask on screen.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # The display is there before Wine starts: its background programs keep the display they
    # started with.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
    wine_display_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    export DISPLAY=":$(cat "$work/display")"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "== Making a Wine prefix in $WINEPREFIX"
        /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
    fi
    # A new prefix's set-up leaves its own server running for a moment; a persistent one can
    # start only once that has gone. The server and Wine's own background programs, which the
    # first program of a prefix starts, outlive the programs they serve: they are started here
    # with their output going nowhere, so that they hold no test's output open.
    /usr/lib/wine/wineserver -w
    /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null
    /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 </dev/null
}

# open_wine_session PREFIX: a work folder in `work`, a list `pids` of the background programs the
# caller starts, and a Wine session on PREFIX; when the script exits, whichever way, the programs
# in `pids` are stopped, the session is ended and the work folder removed.
open_wine_session() {
    work=$(mktemp -d)
    pids=()
    trap close_wine_session EXIT
    start_wine_session "$1" "$work"
}

close_wine_session() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    end_wine_session
    rm -rf "$work"
}

# end_wine_session: ends the server, the display and the COM port a run joined to a box.
end_wine_session() {
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    if [[ -n "${wine_display_pid:-}" ]]; then
        kill "$wine_display_pid" 2>/dev/null || true
    fi
    if [[ -n "${WINEPREFIX:-}" ]]; then
        rm -f "$WINEPREFIX"/dosdevices/com5
    fi
}

# unpack_windows_zip BUILD: unpacks the zip that scripts/windows.sh made in BUILD into the work
# folder, and prints where its stb-downloader.exe is.
unpack_windows_zip() {
    unzip -q "$1"/stb-downloader-*-win64.zip -d "$work/zip" || return
    echo "$work"/zip/*/stb-downloader.exe
}
