#!/usr/bin/env bash
# Completes command lines of vmqrv and quorvane-service with the bash completion that install
# ships, against the built programs, as bash does on TAB.
# Usage: CompletionTest.sh COMPLETION_FILE BIN_DIR
set -euo pipefail
# shellcheck source=/dev/null
source "$1"
PATH="$2:$PATH"

# The completions of the last word of the line, sorted, on one line.
completions() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _vmqrv_complete
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

failed=0
expect() {
    local expected=$1
    shift
    local actual
    actual=$(completions "$@")
    if [ "$actual" != "$expected" ]; then
        echo "completing \"$*\": \"$actual\", not \"$expected\"" >&2
        failed=1
    fi
}

expect "status" vmqrv st
expect "register" vmqrv --endpoint embedded reg
expect "demo" vmqrv --timeout-ms=500 d
expect "unregister" vmqrv un
expect "clients" vmqrv admin cl
expect "purge" vmqrv --json admin pu
expect "--endpoint" vmqrv --endp
expect "--register" vmqrv get --server-id s --reg
expect "--follow" vmqrv get --fo
expect "--register" vmqrv clients --re
expect "" vmqrv status --reg
expect "--listen" quorvane-service --lis
expect "--store --store-connections --store-sync" quorvane-service --store
exit $failed
