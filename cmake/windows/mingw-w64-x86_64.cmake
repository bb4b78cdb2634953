# Cross build for Windows x86-64 with Debian's mingw-w64 (POSIX thread model, for std::thread).
# VMQRV_WINDOWS_DEPS names the prefix of Xerces-C and ICU built for the target by
# cmake/windows/build-deps.sh; programs built here run on this machine through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VMQRV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VMQRV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VMQRV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VMQRV_MINGW_HOST}-windres)

set(VMQRV_WINDOWS_DEPS "$ENV{VMQRV_WINDOWS_DEPS}" CACHE PATH
    "Prefix of Xerces-C and ICU built for Windows (cmake/windows/build-deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VMQRV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VMQRV_MINGW_HOST} ${VMQRV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Header-only libraries of the build machine (Asio, CLI11, GoogleTest's sources) are found there.
list(APPEND CMAKE_FIND_ROOT_PATH /)

# The GCC runtime and the C++ standard library are linked into every DLL and program, so that a
# Windows machine needs nothing beside the project's own DLLs. winpthread is linked statically
# too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
