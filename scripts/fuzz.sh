#!/usr/bin/env bash
# Builds the package reader's fuzz target with clang (libFuzzer, AddressSanitizer, LeakSanitizer,
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds (default 60), starting
# from the descriptors in fuzz/corpus. Fails on any crash, leak, sanitizer report or broken
# invariant; the input that did it is left in build/fuzz/artifacts.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
dir="$root/build/fuzz"

bash "$root/scripts/setup.sh"

cmake -S "$root" --preset fuzz >/dev/null
cmake --build "$dir" -j"$(nproc)"

# New inputs go to a working corpus in the build folder; the committed seeds stay as they are.
# The fuzzer's running commentary goes to a log, shown whole only when the run fails.
mkdir -p "$dir/corpus" "$dir/artifacts"
log="$dir/fuzz.log"
echo "fuzz: $seconds s, log in $log"
if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
    "$dir/fuzz/descriptor_fuzz" -max_total_time="$seconds" -max_len=9000 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "$root/fuzz/corpus" >"$log" 2>&1; then
    cat "$log" >&2
    echo "fuzz: FAILED; the input is in $dir/artifacts" >&2
    exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)|DONE' "$log"
