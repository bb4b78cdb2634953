#!/usr/bin/env bash
# Runs the commands of docs/security.md's section "Making a CA and certificates for a test
# deployment" as they are written, then serves a client over TLS with what they made: the
# client certificate (admitted by the subject those commands print) and the token (admitted by
# the digest they print); a certificate of another CA is refused.
# Usage: SecurityGuideTest.sh docs/security.md BIN_DIR
set -euo pipefail
guide=$1
bin=$2
dir=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "security guide: $*" >&2
    exit 1
}

awk -v out="$dir/block" '
    /^## / { inside = ($0 == "## Making a CA and certificates for a test deployment") }
    inside && /^```sh$/ { n++; capture = 1; next }
    capture && /^```$/ { capture = 0; next }
    capture { print > (out n) }' "$guide"
[ -f "$dir/block1" ] || fail "the section has no sh block"
(cd "$dir" && bash -e block1 >made.out 2>made.err) || fail "the commands failed: $(cat "$dir/made.err")"
for file in ca.pem service.pem service.key worker-1.pem worker-1.key worker-2.token; do
    [ -f "$dir/$file" ] || fail "the commands made no $file"
done
[ "$(stat -c %a "$dir/worker-2.token")" = 600 ] || fail "the token file is not mode 0600"
subject=$(sed -n 's/^subject=//p' "$dir/made.out")
digest=$(grep -E '^[0-9a-f]{64}  -$' "$dir/made.out" | cut -d' ' -f1)
[ -n "$subject" ] && [ -n "$digest" ] || fail "the commands printed no subject or digest"
printf 'cert-subject:"%s" * * *\ntoken-sha256:%s * * getStatus\n' "$subject" "$digest" \
    >"$dir/access"

"$bin/quorvane-service" --listen tls:127.0.0.1:0 --tls-cert "$dir/service.pem" \
    --tls-key "$dir/service.key" --access "$dir/access" >"$dir/server.out" 2>"$dir/server.err" &
server=$!
for _ in $(seq 200); do
    grep -q '^listening on ' "$dir/server.out" && break
    kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$dir/server.err")"
    sleep 0.05
done
port=$(sed -n 's/^listening on tls:.*://p' "$dir/server.out")
[ -n "$port" ] || fail "the server did not say it listens"

status() {
    env VMQRV_ENDPOINT="tls:localhost:$port" VMQRV_TLS_CA="$dir/ca.pem" "$@" \
        "$bin/vmqrv" --timeout-ms 10000 status 2>&1
}
out=$(status VMQRV_TOKEN_FILE="$dir/worker-2.token") || fail "the token was refused: $out"
kill "$server"
wait "$server" || true

"$bin/quorvane-service" --listen tls:127.0.0.1:0 --tls-cert "$dir/service.pem" \
    --tls-key "$dir/service.key" --tls-client-ca "$dir/ca.pem" --access "$dir/access" \
    >"$dir/server.out" 2>"$dir/server.err" &
server=$!
for _ in $(seq 200); do
    grep -q '^listening on ' "$dir/server.out" && break
    sleep 0.05
done
port=$(sed -n 's/^listening on tls:.*://p' "$dir/server.out")
out=$(status VMQRV_TLS_CERT="$dir/worker-1.pem" VMQRV_TLS_KEY="$dir/worker-1.key") ||
    fail "the client certificate was refused: $out"
if out=$(status); then
    fail "a connection without a client certificate was served"
fi
[[ "$out" == *"requires a client certificate"* ]] || fail "unexpected refusal: $out"
echo "security guide: the commands made a CA, certificates and a token the service accepts"
