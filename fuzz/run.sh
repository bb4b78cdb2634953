#!/usr/bin/env bash
# Bounded fuzzing of the XML reader: run.sh <build-dir> <seconds>
#
# Runs the parseString fuzz target of <build-dir> (configured with the "fuzz" preset) for the given
# number of seconds, starting from the seed corpus, then replays every input it kept once more
# with the leak checker on. Fails on a crash, a sanitizer report, a timeout or a leak. Inputs
# that fail are left in <build-dir>/fuzz/artifacts, the grown corpus in <build-dir>/fuzz/corpus.
#
# Leaks are checked in the replay rather than while fuzzing: telling Xerces-C's own known leak
# (suppressed by name) from others needs full stack traces on every allocation, which would slow
# fuzzing down about tenfold.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <build-dir> <seconds>" >&2
    exit 2
fi
build=$1
seconds=$2
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
fuzzer=$build/fuzz/vmqrv_parse_string_fuzzer
grown=$build/fuzz/corpus
artifacts=$build/fuzz/artifacts

if [ ! -x "$fuzzer" ]; then
    echo "$fuzzer not found: configure with the fuzz preset and build vmqrv_parse_string_fuzzer" >&2
    exit 2
fi
mkdir -p "$grown" "$artifacts"

echo "Fuzzing parseString for $seconds s"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=30 -rss_limit_mb=2048 \
    -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$artifacts/" "$grown" "$seeds"

echo "Replaying the corpus with the leak checker"
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$fuzzer" -runs=0 -timeout=30 -artifact_prefix="$artifacts/" "$grown" "$seeds"
echo "Fuzzing finished without findings"
