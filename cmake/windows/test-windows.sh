#!/usr/bin/env bash
# `make test-windows`: the Windows dependencies (cached), the cross build with the `windows`
# preset, then every test under Wine in a temporary Wine prefix with one wineserver kept for the
# whole run. Wine fetches no add-ons (WINEDLLOVERRIDES, also set by the test preset).
# Its arguments are passed on to the configure step (the Makefile's TEST_FLAGS).
set -euo pipefail
cd "$(dirname "$0")/../.."

VMQRV_WINDOWS_DEPS=$(cmake/windows/build-deps.sh | tail -n1)
export VMQRV_WINDOWS_DEPS
cmake --preset windows "$@"
cmake --build --preset windows

WINEPREFIX=$(mktemp -d)
export WINEPREFIX
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1
ctest --preset windows
