# Script run by the windows_package_consumer test (cmake -P): installs the Windows build into a
# temporary prefix, builds the package test's consumer against it with the mingw-w64 toolchain and
# without Xerces-C or ICU, and runs it and the installed vmqrv.exe under Wine with only the
# prefix's bin/ on its DLL path.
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

# DLLs and programs in bin/, import libraries in lib/, and the DLLs and programs need nothing but
# Windows' own DLLs and the project's: the runtime libraries are linked into each.
foreach(file bin/VmQrvCppBinding.dll bin/VmQrvBinding.dll bin/vmqrv.exe bin/quorvane-service.exe
             lib/libVmQrvCppBinding.dll.a lib/libVmQrvBinding.dll.a)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "${file} is not installed")
    endif()
endforeach()
foreach(file VmQrvCppBinding.dll VmQrvBinding.dll vmqrv.exe quorvane-service.exe)
    run(${OBJDUMP} -p ${prefix}/bin/${file})
    string(REGEX MATCHALL "DLL Name: [^\n]*" needed "${run_output}")
    foreach(entry IN LISTS needed)
        if(NOT entry MATCHES
           "DLL Name: (KERNEL32|ADVAPI32|SHELL32|bcrypt|msvcrt|WS2_32|MSWSOCK|VmQrvBinding|VmQrvCppBinding)\\.dll")
            message(FATAL_ERROR "${file} needs a DLL that is not beside it: ${entry}")
        endif()
    endforeach()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
    -DVMQRV_WINDOWS_DEPS=${WORK_DIR}/no-dependencies
    -DVmQrvCppBinding_DIR=${prefix}/lib/cmake/VmQrvCppBinding)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
set(ENV{WINEPATH} ${prefix}/bin)
run(${EMULATOR} ${WORK_DIR}/consumer/consumer.exe ${VERSION})
run(${EMULATOR} ${prefix}/bin/vmqrv.exe --version)
