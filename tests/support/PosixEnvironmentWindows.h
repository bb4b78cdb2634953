#ifndef VMQRV_TESTS_SUPPORT_POSIXENVIRONMENTWINDOWS_H
#define VMQRV_TESTS_SUPPORT_POSIXENVIRONMENTWINDOWS_H

// setenv and unsetenv for the tests on Windows, where the C runtime offers _putenv_s instead.
// Every test of the Windows build includes this header first (tests/CMakeLists.txt), so the tests
// set their environment the same way on both systems. The runtime's environment is the one that
// getenv reads in every DLL of the process.
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && std::getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

#endif
