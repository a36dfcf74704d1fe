#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors and runs every test; makes the Debian
# package and checks it; builds for Windows and runs the Windows build's tests under Wine; runs
# the package reader's fuzz target for a minute; then builds and runs the tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash scripts/test.sh [--install-check]
#
# --install-check (implied when CI=true) also installs the package into this machine, runs it
# and removes it again: see scripts/package-check.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
install_check=()
case "${1:-}" in
    "") ;;
    --install-check) install_check=(--install-check) ;;
    *) echo "usage: test.sh [--install-check]" >&2; exit 2 ;;
esac

bash "$root/scripts/setup.sh"

run_suite() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DSTB_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$jobs"
}

echo "== tests"
run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== the Debian package"
bash "$root/scripts/package-check.sh" "$root/build/test" "${install_check[@]}"
echo "== the Windows build, and its tests under Wine"
bash "$root/scripts/windows.sh" --test
echo "== the package reader under the fuzzer"
bash "$root/scripts/fuzz.sh" 60
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
    run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSTB_SANITIZE=ON
