# Script run by the package_consumer test (cmake -P). Fails with a message on the first problem.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "Failed (${rc}): ${command}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Public headers name only the standard library and our own types.
file(GLOB headers ${prefix}/include/vmqrv/*.h)
foreach(header IN LISTS headers)
    file(STRINGS ${header} foreign REGEX "#include <(xercesc|unicode)/")
    if(foreign)
        message(FATAL_ERROR "${header} includes a dependency's header: ${foreign}")
    endif()
endforeach()

# Both libraries carry their version and the client library finds the channel library beside it.
foreach(library VmQrvCppBinding VmQrvBinding)
    file(GLOB versioned ${prefix}/lib*/lib${library}.so.${VERSION})
    if(NOT versioned)
        message(FATAL_ERROR "lib${library}.so.${VERSION} is not installed")
    endif()
endforeach()
file(GLOB client ${prefix}/lib*/libVmQrvCppBinding.so.${VERSION})
run(readelf -d ${client})
if(NOT run_output MATCHES "NEEDED[^\n]*libVmQrvBinding\\.so" OR NOT run_output MATCHES "RUNPATH[^\n]*\\$ORIGIN")
    message(FATAL_ERROR "libVmQrvCppBinding lacks its NEEDED entry or RUNPATH:\n${run_output}")
endif()

# The tools are installed with RUNPATHs that find the libraries beside them.
foreach(program vmqrv quorvane-service)
    run(${prefix}/bin/${program} --version)
    if(NOT run_output MATCHES "^${program} ${VERSION}")
        message(FATAL_ERROR "${program} --version: ${run_output}")
    endif()
endforeach()

# Through the CMake package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer ${VERSION})

# Through pkg-config.
file(GLOB pc_dir ${prefix}/lib*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs vmqrv-cpp-binding)
string(STRIP "${run_output}" flags)
if(flags MATCHES "-std=")
    message(FATAL_ERROR "the pkg-config file sets the language standard: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
# libdir is the libraries' folder as an absolute path, so that the RUNPATH docs/install.md shows
# (-Wl,-rpath with --variable=libdir) names it as it is.
run(pkg-config --variable=libdir vmqrv-cpp-binding)
string(STRIP "${run_output}" libdir)
get_filename_component(installed_libdir ${pc_dir} DIRECTORY)
if(NOT libdir STREQUAL installed_libdir)
    message(FATAL_ERROR "pkg-config's libdir is ${libdir}, not ${installed_libdir}")
endif()
run(${CXX_COMPILER} ${extra} ${CONSUMER_DIR}/main.cpp ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc ${VERSION})
run(readelf -d ${WORK_DIR}/consumer-pc)
if(NOT run_output MATCHES "RUNPATH[^\n]*\\[${libdir}\\]")
    message(FATAL_ERROR "the consumer's RUNPATH is not ${libdir}:\n${run_output}")
endif()
# A newer standard than the headers need is the consumer's choice.
run(${CXX_COMPILER} ${extra} -std=c++20 -DVMQRV_CONSUMER_CXX20 ${CONSUMER_DIR}/main.cpp ${flags}
    -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer-cxx20)
run(${WORK_DIR}/consumer-cxx20 ${VERSION})

# A tree moved as a whole: where the file stays in lib/pkgconfig beside the libraries,
# pkg-config --define-prefix takes the prefix from the file's place.
if(pc_dir STREQUAL "${prefix}/lib/pkgconfig")
    set(moved ${WORK_DIR}/moved)
    file(RENAME ${prefix} ${moved})
    set(ENV{PKG_CONFIG_PATH} ${moved}/lib/pkgconfig)
    run(pkg-config --define-prefix --variable=libdir vmqrv-cpp-binding)
    string(STRIP "${run_output}" moved_libdir)
    file(RENAME ${moved} ${prefix})
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    if(NOT moved_libdir STREQUAL "${moved}/lib")
        message(FATAL_ERROR "pkg-config --define-prefix on a moved tree: ${moved_libdir}")
    endif()
endif()

# The producer/consumer example, built against the install, through the installed service.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/example-build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example-build)
run(bash ${SCRIPT_DIR}/RunProducerConsumer.sh ${prefix} ${WORK_DIR}/example-build)
