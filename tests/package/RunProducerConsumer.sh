#!/usr/bin/env bash
# Runs the producer/consumer example, built against an install, through that install's
# quorvane-service: the consumer registers first, then the producer puts three orders, and the
# consumer must write all three.
# Usage: RunProducerConsumer.sh PREFIX EXAMPLE_BUILD_DIR
set -euo pipefail
prefix=$1
build=$2
dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
wait_for() { # FILE TEXT
    for _ in $(seq 200); do
        grep -q "$2" "$1" && return 0
        sleep 0.05
    done
    echo "no \"$2\" in $1: $(cat "$1")" >&2
    return 1
}

"$prefix/bin/quorvane-service" --listen "unix:$dir/q.sock" >"$dir/server.out" &
pids+=($!)
wait_for "$dir/server.out" '^listening on '
export VMQRV_ENDPOINT="unix:$dir/q.sock"
"$build/consumer" 3 >"$dir/consumer.out" &
consumer=$!
pids+=($consumer)
wait_for "$dir/consumer.out" '^ready$'
"$build/producer" 17 18 19
wait "$consumer"
expected=$'ready\norder 17 paid\norder 18 paid\norder 19 paid'
[ "$(cat "$dir/consumer.out")" = "$expected" ] || {
    echo "consumer wrote: $(cat "$dir/consumer.out")" >&2
    exit 1
}
"$prefix/bin/vmqrv" status
