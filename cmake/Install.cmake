# Installation of the two libraries, the public headers, the CMake package and the pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS VmQrvCppBinding VmQrvBinding
        EXPORT VmQrvCppBindingTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vmqrv
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/vmqrv/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vmqrv)

set(VMQRV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VmQrvCppBinding)
install(EXPORT VmQrvCppBindingTargets
        NAMESPACE VmQrvCppBinding::
        DESTINATION ${VMQRV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VmQrvCppBindingConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VmQrvCppBindingConfig.cmake
                              INSTALL_DESTINATION ${VMQRV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VmQrvCppBindingConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VmQrvCppBindingConfig.cmake
              ${PROJECT_BINARY_DIR}/VmQrvCppBindingConfigVersion.cmake
        DESTINATION ${VMQRV_CMAKE_DIR})

# The pkg-config file names the prefix it is installed under (cmake --install --prefix), so that
# libdir is an absolute path that -Wl,-rpath can take as it is. It is therefore written at
# install time; a moved tree is found with pkg-config --define-prefix (docs/install.md).
set(vmqrv_pc_template "${PROJECT_SOURCE_DIR}/cmake/vmqrv-cpp-binding.pc.in")
set(vmqrv_pc_staging "${PROJECT_BINARY_DIR}/pkgconfig")
install(CODE "
    set(VMQRV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${vmqrv_pc_template}\" \"${vmqrv_pc_staging}/vmqrv-cpp-binding.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
         TYPE FILE FILES \"${vmqrv_pc_staging}/vmqrv-cpp-binding.pc\")
")
