#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's packages. Safe to run again:
# it asks apt only for what is missing, so it returns at once when all is there.
set -euo pipefail

# --screenshot adds what scripts/screenshot.sh needs on top.
extra=()
if [ "${1:-}" = "--screenshot" ]; then
    extra=(imagemagick openbox)
fi

packages=(
    cmake g++ make                       # the build
    qt6-base-dev qt6-serialport-dev      # the window and the serial port
    libgtest-dev                         # the tests
    xvfb xauth xdotool                   # the window without a display: demo and window tests
    fonts-dejavu-core                    # a sans and a fixed-pitch font for the window
    dpkg-dev                             # the Debian package: its library dependencies
    qt6-qpa-plugins desktop-file-utils   # installing and checking the Debian package
    clang libclang-rt-14-dev             # the fuzz target: libFuzzer and the sanitizers
)

missing=()
for package in "${packages[@]}" "${extra[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}" >&2
# Another apt-get (an unattended upgrade, a second set-up) may hold the package database: wait
# for it for up to ten minutes rather than failing at once. apt-get update does not wait for the
# package lists' lock by itself, so it is tried again while that lock is what stops it.
lock_wait=(-o DPkg::Lock::Timeout=600)
update_lists() {
    local output
    for _ in $(seq 60); do
        if output=$("${sudo[@]}" apt-get "${lock_wait[@]}" update -qq 2>&1); then
            return 0
        fi
        grep -q "Could not get lock" <<<"$output" || break
        sleep 10
    done
    echo "$output" >&2
    return 1
}
update_lists
"${sudo[@]}" apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
