# shellcheck shell=bash
# Runs the downloader on a display and answers its message boxes as a technician would. Source
# it; it defines one function. Needs xdotool and $DISPLAY.

# run_answering FOLDER OUT ERR COMMAND...: runs COMMAND in FOLDER with standard output to OUT and
# standard error to ERR. Once the transcript shows a notice or an error box, each message box of
# the program ("Stb-downloader") is answered with Return; when the window stays after the port did
# not open, it is closed with Alt+F4. Gives up after 600 s. Sets run_status to COMMAND's exit
# status, and run_started and run_noticed to the times ($EPOCHREALTIME) at which the transcript's
# first line and its first notice or error came.
run_answering() {
    local folder=$1 out=$2 err=$3
    shift 3
    : >"$out"
    (cd "$folder" && exec "$@" >"$out" 2>"$err") &
    local pid=$! start=$SECONDS box
    run_started="" run_noticed=""
    while kill -0 "$pid" 2>/dev/null; do
        if [ -z "$run_started" ] && [ -s "$out" ]; then
            run_started=$EPOCHREALTIME
        fi
        if grep -q '^notice:\|^error:' "$out"; then
            [ -n "$run_noticed" ] || run_noticed=$EPOCHREALTIME
            box=$(xdotool search --onlyvisible --name '^Stb-downloader$' 2>/dev/null | head -n 1 || true)
            if [ -n "$box" ]; then
                xdotool windowfocus --sync "$box" 2>/dev/null || true
                xdotool key Return || true
            elif grep -q '^notice: Error: could not connect' "$out"; then
                box=$(xdotool search --onlyvisible --name 'NuvarLex STB' 2>/dev/null | head -n 1 || true)
                if [ -n "$box" ]; then
                    xdotool windowfocus --sync "$box" 2>/dev/null || true
                    xdotool key alt+F4 || true
                fi
            fi
            sleep 0.3
        else
            sleep 0.05
        fi
        if ((SECONDS - start > 600)); then
            echo "run_answering: $* did not end within 600 s" >&2
            kill "$pid"
        fi
    done
    run_status=0
    wait "$pid" || run_status=$?
}
