#!/usr/bin/env bash
# Bounded fuzzing: run.sh <build-dir> <seconds>
#
# Runs the fuzz targets of <build-dir> (configured with the "fuzz" preset), each from its seed
# corpus: parseString of the XML reader for half the given number of seconds; the escaping (each
# vectorised kernel against the plain walk) and what faces the network (the frame decoder, the
# header block parser, the access-file parser, the endpoint list) for an eighth each, at least
# one: the whole run takes about as long as the given seconds. After each, replays every input it
# kept once more with the leak checker on. Fails on a crash, a sanitizer report,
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

half=$((seconds / 2 > 0 ? seconds / 2 : 1))
eighth=$((seconds / 8 > 0 ? seconds / 8 : 1))
fuzz vmqrv_parse_string_fuzzer "$here/corpus" "$half" 16384
# Inputs of up to 16 KiB reach the escaping's windows of 2 and 4 KiB several times.
fuzz vmqrv_escape_fuzzer "$here/escape-corpus" "$eighth" 16384
fuzz vmqrv_frame_fuzzer "$here/frame-corpus" "$eighth" 64
fuzz vmqrv_header_block_fuzzer "$here/header-block-corpus" "$eighth" 4096
fuzz vmqrv_access_file_fuzzer "$here/access-file-corpus" "$eighth" 4096
fuzz vmqrv_endpoint_list_fuzzer "$here/endpoint-list-corpus" "$eighth" 1024
echo "Fuzzing finished without findings"
