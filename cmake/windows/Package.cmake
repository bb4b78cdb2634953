# The zip of the Windows build (cpack --preset windows-release, or make package-windows): what
# the install puts under its prefix, in one folder named for the version. The DLLs and programs
# have Xerces-C, ICU, the GCC runtime, the C++ standard library and winpthread linked in, so the
# zip needs no DLL but the project's two; they are stripped of their symbols.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
