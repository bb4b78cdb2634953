#!/usr/bin/env bash
# `make package-windows`: the Windows dependencies (cached, as for make test-windows), the
# optimised cross build of the windows-release preset (no tests), and its zip made by CPack in
# build/windows-release/package/. The zip must hold the DLLs with their import libraries, the
# headers, the CMake package and the two programs; its path is the last line printed.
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
ls -l "$zip"
