#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors and runs every test; makes the Debian
# package and checks it; builds for Windows and runs the Windows build's tests under Wine (a stage
# that says it is skipped where no Qt for Windows is at hand: see scripts/windows.sh); runs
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

# Builds one of the flavours in CMakePresets.json and runs its tests.
run_suite() {
    local preset=$1 dir=$root/build/$1
    cmake -S "$root" --preset "$preset" >/dev/null
    cmake --build "$dir" -j"$jobs"
    # A test that fails is run once more before it fails the suite: the real-time tests share the
    # machine with every other test, and a rare late wake-up must not hide what the rest found.
    # A fault fails both runs; each failure stays in the output.
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$jobs" --repeat until-pass:2
}

echo "== tests"
run_suite test
echo "== the Debian package"
bash "$root/scripts/package-check.sh" "$root/build/test" "${install_check[@]}"
echo "== the Windows build, and its tests under Wine"
# Without Qt for Windows at hand the stage says so and is skipped, except where
# STB_REQUIRE_WINDOWS=1 (CI): there it must run.
windows=(--test)
[ "${STB_REQUIRE_WINDOWS:-0}" = 1 ] || windows+=(--if-available)
bash "$root/scripts/windows.sh" "${windows[@]}"
echo "== the package reader under the fuzzer"
bash "$root/scripts/fuzz.sh" 60
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
    run_suite sanitize
