#!/usr/bin/env bash
# `make package-windows`: the Windows dependencies (cached, as for make test-windows), the
# optimised cross build of the windows-release preset (no tests), and its zip made by CPack in
# build/windows-release/package/. The zip must hold the DLLs with their import libraries, the
# headers, the CMake package and the two programs, and its vmqrv.exe, unpacked, must run the
# demonstration under Wine with nothing but the zip's bin/ folder; its path is the last line
# printed.
set -euo pipefail
cd "$(dirname "$0")/../.."

VMQRV_WINDOWS_DEPS=$(cmake/windows/build-deps.sh | tail -n1)
export VMQRV_WINDOWS_DEPS
cmake --preset windows-release
cmake --build --preset windows-release
cpack --preset windows-release

zip=$(echo build/windows-release/package/VmQrvCppBinding-*-windows-x86_64.zip)
entries=$(cmake -E tar tf "$zip")
top=$(basename "$zip" .zip)
for file in bin/VmQrvCppBinding.dll bin/VmQrvBinding.dll bin/vmqrv.exe bin/quorvane-service.exe \
            lib/libVmQrvCppBinding.dll.a lib/libVmQrvBinding.dll.a include/vmqrv/vmqrv.h \
            include/vmqrv/version.h lib/cmake/VmQrvCppBinding/VmQrvCppBindingConfig.cmake; do
    if ! grep -qx "$top/$file" <<<"$entries"; then
        echo "package-windows: $zip lacks $file" >&2
        exit 1
    fi
done

unpacked=$(mktemp -d)
export WINEPREFIX=$unpacked/wine WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$unpacked"' EXIT
cmake -E chdir "$unpacked" cmake -E tar xf "$PWD/$zip"
if ! demo=$(/usr/lib/wine/wine64 "$unpacked/$top/bin/vmqrv.exe" demo 2>&1); then
    echo "package-windows: vmqrv.exe demo of the zip failed:" >&2
    echo "$demo" >&2
    exit 1
fi
ls -l "$zip"
