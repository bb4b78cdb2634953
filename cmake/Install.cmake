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

# The pkg-config file locates the prefix relative to itself, so the install tree can be moved.
file(RELATIVE_PATH VMQRV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vmqrv-cpp-binding.pc.in
               ${PROJECT_BINARY_DIR}/vmqrv-cpp-binding.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vmqrv-cpp-binding.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
