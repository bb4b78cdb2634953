# The mingw-w64 cross build (cmake/windows/mingw-w64-x86_64.cmake).
#
# Xerces-C and ICU come from VMQRV_WINDOWS_DEPS, built statically for the target by
# cmake/windows/build-deps.sh: the client library links them into its DLL, so neither a consumer
# nor a Windows machine needs them. The header-only libraries (Asio, CLI11) and GoogleTest's
# sources are the build machine's Debian packages; only those folders are put on the target's
# include path, never the build machine's /usr/include as a whole.
if(NOT IS_DIRECTORY "${VMQRV_WINDOWS_DEPS}/include/xercesc")
    message(FATAL_ERROR "VMQRV_WINDOWS_DEPS (\"${VMQRV_WINDOWS_DEPS}\") holds no Xerces-C and ICU "
                        "for Windows; run cmake/windows/build-deps.sh and pass the prefix it prints")
endif()

# Both libraries are named in the prefix itself, so that a build folder configured again with
# another prefix (build-deps.sh built anew) forgets the one it found before. ICU's static
# libraries carry an "s" in their names, which FindICU expects of MSVC builds only; the data
# library goes with the common library, and users compile for the static library.
set(XercesC_INCLUDE_DIR ${VMQRV_WINDOWS_DEPS}/include CACHE PATH "" FORCE)
set(XercesC_LIBRARY_RELEASE ${VMQRV_WINDOWS_DEPS}/lib/libxerces-c.a CACHE FILEPATH "" FORCE)
set(ICU_INCLUDE_DIR ${VMQRV_WINDOWS_DEPS}/include CACHE PATH "" FORCE)
set(ICU_UC_LIBRARY_RELEASE ${VMQRV_WINDOWS_DEPS}/lib/libsicuuc.a CACHE FILEPATH "" FORCE)
set(ICU_DATA_LIBRARY_RELEASE ${VMQRV_WINDOWS_DEPS}/lib/libsicudt.a CACHE FILEPATH "" FORCE)
find_package(ICU REQUIRED COMPONENTS uc data)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)

# The build machine's header-only libraries, each by its own folder.
set(vmqrv_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${vmqrv_host_headers})
foreach(entry asio.hpp asio CLI nlohmann)
    file(CREATE_LINK /usr/include/${entry} ${vmqrv_host_headers}/${entry} SYMBOLIC)
endforeach()
# Asio is included without a target on Linux too; on Windows it needs Winsock, for Windows 10.
include_directories(SYSTEM ${vmqrv_host_headers})
add_compile_definitions(_WIN32_WINNT=0x0A00)
link_libraries(ws2_32 mswsock)

# CLI11 and nlohmann_json are asked for by their CMake packages: these stand-ins define the same
# targets on the same header folder, with the Debian packages' own version files.
set(vmqrv_host_packages ${PROJECT_BINARY_DIR}/host-packages)
foreach(package CLI11:CLI11 nlohmann_json:nlohmann_json)
    string(REPLACE ":" ";" parts ${package})
    list(GET parts 0 name)
    list(GET parts 1 target)
    file(COPY /usr/share/cmake/${name}/${name}ConfigVersion.cmake
         DESTINATION ${vmqrv_host_packages}/${name})
    file(WRITE ${vmqrv_host_packages}/${name}/${name}Config.cmake
         "if(NOT TARGET ${name}::${target})\n"
         "    add_library(${name}::${target} INTERFACE IMPORTED)\n"
         "    target_include_directories(${name}::${target} SYSTEM INTERFACE ${vmqrv_host_headers})\n"
         "endif()\n")
    set(${name}_DIR ${vmqrv_host_packages}/${name} CACHE PATH "" FORCE)
endforeach()

# GoogleTest built from Debian's sources for the target, under the names of its CMake package.
if(NOT VMQRV_LIBRARIES_ONLY)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    file(WRITE ${vmqrv_host_packages}/GTest/GTestConfig.cmake
         "foreach(target gtest gtest_main gmock gmock_main)\n"
         "    if(NOT TARGET GTest::\${target})\n"
         "        add_library(GTest::\${target} ALIAS \${target})\n"
         "    endif()\n"
         "endforeach()\n")
    set(GTest_DIR ${vmqrv_host_packages}/GTest CACHE PATH "" FORCE)
endif()

# Programs and DLLs side by side in bin/, as in an install tree, so that every program finds the
# DLLs it needs in its own folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# The DLLs carry the names Windows programs expect (VmQrvCppBinding.dll); their import libraries
# keep the mingw-w64 form (libVmQrvCppBinding.dll.a).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
