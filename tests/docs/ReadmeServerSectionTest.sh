#!/usr/bin/env bash
# Runs the commands of the README's section "Running the service as a server" as they are
# written, against binaries already built: its first sh block starts the server, its second runs
# the clients line by line; a command followed by "# prints: TEXT" must print exactly that line.
# Usage: ReadmeServerSectionTest.sh README.md BIN_DIR
set -euo pipefail
readme=$1
bin=$2
dir=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "README server section: $*" >&2
    exit 1
}

# The blocks of the section, one file each, with this build's binaries and a private socket.
awk -v out="$dir/block" '
    /^## / { inside = ($0 == "## Running the service as a server") }
    inside && /^```sh$/ { n++; capture = 1; next }
    capture && /^```$/ { capture = 0; next }
    capture { print > (out n) }' "$readme"
[ -f "$dir/block1" ] && [ -f "$dir/block2" ] || fail "expected two sh blocks"
sed -i "s|\./build/release/bin/|$bin/|g; s|/tmp/quorvane\.sock|$dir/quorvane.sock|g" \
    "$dir/block1" "$dir/block2"
[ "$(grep -cv '^\s*$' "$dir/block1")" = 1 ] || fail "the server block must be one command"

bash -c "exec $(cat "$dir/block1")" >"$dir/server.out" 2>"$dir/server.err" &
server=$!
for _ in $(seq 200); do
    grep -q '^listening on ' "$dir/server.out" && break
    kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$dir/server.err")"
    sleep 0.05
done
grep -q '^listening on ' "$dir/server.out" || fail "the server did not say it listens"

while IFS= read -r line; do
    [[ -z "$line" || "$line" =~ ^[[:space:]]*# ]] && continue
    if [[ "$line" == *"# prints: "* ]]; then
        expected=${line##*# prints: }
        command=${line%%# prints: *}
        actual=$(eval "$command") || fail "failed: $command"
        [ "$actual" = "$expected" ] || fail "$command printed \"$actual\", not \"$expected\""
    else
        eval "$line" || fail "failed: $line"
    fi
done <"$dir/block2"

kill -INT "$server"
status=0
wait "$server" || status=$?
server=
[ "$status" = 0 ] || fail "the server exited with $status on SIGINT"
echo "README server section: every command worked"
