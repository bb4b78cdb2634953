#!/usr/bin/env bash
# clang-tidy over every source of a compilation database, with the checks of .clang-tidy and
# findings in the project's own headers too. Sources run in parallel; the findings of one source
# are printed together. Fails when any source has a finding.
#
#   scripts/check-tidy.sh <build folder> [parallel jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
jobs=${2:-$(nproc)}

tidyOne() {
    local output
    if ! output=$(clang-tidy-14 -p "$build" --quiet --use-color=false --header-filter="^$root/" \
                  "$1" 2>&1); then
        printf '%s\n' "$output"
        return 1
    fi
}
export -f tidyOne
export build root

python3 -c 'import json, sys
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))' \
    "$build/compile_commands.json" |
    xargs -P "$jobs" -I{} bash -c 'tidyOne "$1"' _ {}
