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
    libcpp-httplib-dev                   # stb-dashboard's web server
    qt6-websockets-dev chromium          # the dashboard's tests: a real browser over DevTools
    libpq-dev postgresql                 # the records in PostgreSQL, and the tests' own server
)

# shellcheck source=scripts/lib/packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/packages.sh"
ensure_packages setup "${packages[@]}" "${extra[@]}"
