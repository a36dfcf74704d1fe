# shellcheck shell=bash
# A demo package and a simulated box to upgrade, for the scripts that run the downloader against
# stb-sim. Source it; it defines functions only. build_box_tools builds the two programs the others
# run: start_box the stb-sim program named by $sim, write_demo_package the make-demo-package
# program named by $make_package.

box_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# build_box_tools PRESET [TARGET]...: configures the build of CMakePresets.json's PRESET (in
# build/PRESET) and builds stb-sim, make-demo-package and the targets given; sets sim and
# make_package. What the build says goes to standard output.
build_box_tools() {
    local preset=$1
    shift
    local dir="$box_root/build/$preset"
    cmake -S "$box_root" --preset "$preset" >/dev/null
    cmake --build "$dir" --target stb-sim make-demo-package "$@" -j "$(nproc)"
    sim="$dir/sim/stb-sim"
    make_package="$dir/tests/support/make-demo-package"
}

# write_demo_package DIR BYTES: install.inc for the simulated box's identity (OUI 00 1A 2B,
# model NLX-1000, hardware 1.02), installing software 1.06 over the box's 1.05, with CR LF line
# ends; and a patterned rom.bin of BYTES bytes, the same package the tests write.
write_demo_package() {
    "${make_package:?}" "$1" "$2"
}

# start_box WORKDIR LOGFILE [STB-SIM OPTION]...: starts stb-sim in the background and sets
# box_pid and box_port (the device the downloader opens). end_box or stop_box ends it.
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

# end_box: lets the box end by itself for up to 10 s (stb-sim --once ends once its upgrade is
# over), then ends it; either way it has written its log and the image it received when this
# returns.
end_box() {
    for _ in $(seq 100); do
        kill -0 "$box_pid" 2>/dev/null || break
        sleep 0.1
    done
    stop_box
}
