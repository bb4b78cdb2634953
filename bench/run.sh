#!/usr/bin/env bash
# Runs every benchmark executable (vmqrv_bench_*) of a build in two memory regimes and prints one
# table: each path's median, its floor's median from the same run, their ratio and the goal.
#   plain: the process as a user runs it.
#   clean: GLIBC_TUNABLES keeps freed memory in the heap (no page faults on reuse) and keeps
#          glibc from copying with "rep movsb", which some processors run far slower at unlucky
#          offsets, so that the figures show the cost of the code itself.
# Each benchmark runs as many short repetitions, randomly interleaved with the others; the table
# compares medians. Goals are reported, never enforced: the run fails only when a benchmark
# crashes or reports an error.
# Then the load benchmark (vmqrv_load_bench), which starts its own servers, and its table.
# Usage: bench/run.sh [--quick] <build-dir>
# --quick runs few and very short repetitions, and the load benchmark in its quick shape (K = 1
# and 16, a second each; the durable stores at K = 16 with 100-byte events only, one instance on
# PostgreSQL), so that the whole run takes about a minute.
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

if [[ $quick -eq 1 ]]; then
    options=(--benchmark_repetitions=3 --benchmark_min_time=0.002)
else
    options=(--benchmark_repetitions=15 --benchmark_min_time=0.05)
fi
options+=(--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
    --benchmark_out_format=json)

clean_tunables=glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=1073741824
clean_tunables+=:glibc.cpu.x86_rep_movsb_threshold=4294967296

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

status=0
for regime in plain clean; do
    mkdir "$results/$regime"
    for executable in "${executables[@]}"; do
        name=$(basename "$executable")
        echo "running $name ($regime)" >&2
        environment=()
        if [[ $regime == clean ]]; then
            environment=(GLIBC_TUNABLES="$clean_tunables")
        fi
        if ! env "${environment[@]}" "$executable" "${options[@]}" \
            --benchmark_out="$results/$regime/$name.json" >"$results/$regime/$name.log" 2>&1; then
            echo "$name ($regime) failed:" >&2
            cat "$results/$regime/$name.log" >&2
            status=1
        fi
    done
done

# The service under load, once, in the plain regime: its servers are processes of their own.
load_arguments=()
load_bench=$(find "$1" -type f -name vmqrv_load_bench -perm -u+x | head -n 1)
if [[ -n "$load_bench" ]]; then
    echo "running vmqrv_load_bench" >&2
    load_options=()
    if [[ $quick -eq 1 ]]; then
        load_options=(--quick)
    fi
    if "$load_bench" "${load_options[@]}" --out "$results/load.json" \
        2>"$results/load.log"; then
        load_arguments=(load="$results/load.json")
    else
        echo "vmqrv_load_bench failed:" >&2
        cat "$results/load.log" >&2
        status=1
    fi
fi

python3 "$(dirname "$0")/report.py" plain="$results/plain" clean="$results/clean" \
    "${load_arguments[@]}" || status=1
exit $status
