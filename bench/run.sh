#!/usr/bin/env bash
# Runs every benchmark executable (vmqrv_bench_*) of a build and prints its results.
# Usage: bench/run.sh [--quick] <build-dir>
# --quick gives each benchmark a tiny minimum time, so that the whole run takes seconds.
set -euo pipefail

quick=0
if [[ "${1:-}" == --quick ]]; then
    quick=1
    shift
fi
if [[ $# -ne 1 ]]; then
    echo "usage: $0 [--quick] <build-dir>" >&2
    exit 2
fi

mapfile -t executables < <(find "$1" -type f -name 'vmqrv_bench_*' -perm -u+x | sort)
if [[ ${#executables[@]} -eq 0 ]]; then
    echo "no vmqrv_bench_* executables under $1" >&2
    exit 1
fi

options=()
if [[ $quick -eq 1 ]]; then
    options+=(--benchmark_min_time=0.01)
fi
for executable in "${executables[@]}"; do
    echo "== $(basename "$executable")"
    "$executable" "${options[@]}"
done
