# shellcheck shell=bash
# Shared by demo.sh and screenshot.sh: a demo package and a simulated box to upgrade.
# Source it; it defines functions only. start_box runs the stb-sim program named by $sim,
# write_demo_package the make-demo-package program named by $make_package.

# write_demo_package DIR BYTES: install.inc for the simulated box's identity (OUI 00 1A 2B,
# model NLX-1000, hardware 1.02), installing software 1.06 over the box's 1.05, with CR LF line
# ends; and a patterned rom.bin of BYTES bytes, the same package the tests write.
write_demo_package() {
    "${make_package:?}" "$1" "$2"
}

# start_box WORKDIR LOGFILE [STB-SIM OPTION]...: starts stb-sim in the background and sets
# box_pid and box_port (the device the downloader opens). stop_box ends it.
start_box() {
    local work=$1 log=$2
    shift 2
    "${sim:?}" "$@" >"$work/sim.out" 2>"$log" &
    box_pid=$!
    for _ in $(seq 100); do
        [[ -s "$work/sim.out" ]] && break
        sleep 0.1
    done
    box_port="$(head -n 1 "$work/sim.out")"
    if [[ -z "$box_port" ]]; then
        echo "stb-sim did not open its pseudo-terminal" >&2
        return 1
    fi
}

stop_box() {
    if [[ -n "${box_pid:-}" ]] && kill -0 "$box_pid" 2>/dev/null; then
        kill "$box_pid" 2>/dev/null || true
        wait "$box_pid" 2>/dev/null || true
    fi
}
