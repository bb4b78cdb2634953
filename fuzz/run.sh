#!/usr/bin/env bash
# Bounded fuzzing: run.sh <build-dir> <seconds>
#
# Runs the fuzz targets of <build-dir> (configured with the "fuzz" preset), each from its seed
# corpus: parseString of the XML reader for the given number of seconds, the escaping (the
# vectorised kernel against the plain walk) for a quarter of them, at least one. Then replays
# every input each kept once more with the leak checker on. Fails on a crash, a sanitizer report,
# a timeout or a leak. Inputs that fail are left in <build-dir>/fuzz/artifacts, the grown corpora
# in <build-dir>/fuzz/corpus/<target>.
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
here=$(cd "$(dirname "$0")" && pwd)
artifacts=$build/fuzz/artifacts

# fuzz <target> <seed folder> <seconds> <max input length>
fuzz() {
    local fuzzer=$build/fuzz/$1 seeds=$2 time=$3 length=$4
    local grown=$build/fuzz/corpus/$1
    if [ ! -x "$fuzzer" ]; then
        echo "$fuzzer not found: configure with the fuzz preset and build $1" >&2
        exit 2
    fi
    mkdir -p "$grown" "$artifacts"

    echo "Fuzzing $1 for $time s"
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$fuzzer" -max_total_time="$time" -max_len="$length" -timeout=30 -rss_limit_mb=2048 \
        -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$artifacts/" "$grown" "$seeds"

    echo "Replaying the corpus of $1 with the leak checker"
    ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$fuzzer" -runs=0 -timeout=30 -artifact_prefix="$artifacts/" "$grown" "$seeds"
}

fuzz vmqrv_parse_string_fuzzer "$here/corpus" "$seconds" 16384
fuzz vmqrv_escape_fuzzer "$here/escape-corpus" $(( seconds / 4 > 0 ? seconds / 4 : 1 )) 4096
echo "Fuzzing finished without findings"
