#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors and runs every test; then builds and runs
# the tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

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
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
    run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSTB_SANITIZE=ON
