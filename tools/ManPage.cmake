# Writes the manual page of a program from its --help and --version with help2man. Each
# subcommand that a help lists under "Subcommands:" (nested ones too) gets a section with its own
# help.
# Usage: cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DOUTPUT=... -P ManPage.cmake
get_filename_component(command "${PROGRAM}" NAME_WE)
set(text "")

# Appends the sections of the subcommands below the words in ARGN.
function(describe_subcommands)
    execute_process(COMMAND "${PROGRAM}" ${ARGN} --help
                    OUTPUT_VARIABLE help RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${status}")
    endif()
    if(ARGN)
        list(JOIN ARGN " " words)
        # roff: a backslash is written doubled, and a line may not begin with a dot or a quote.
        string(REPLACE "\\" "\\\\" escaped "${help}")
        string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" escaped "${escaped}")
        string(APPEND text ".SS \"${command} ${words}\"\n.nf\n${escaped}.fi\n")
    endif()
    string(REPLACE ";" "," help "${help}")
    string(REPLACE "\n" ";" lines "${help}")
    set(inside FALSE)
    foreach(line IN LISTS lines)
        if(line STREQUAL "Subcommands:")
            set(inside TRUE)
        elseif(inside AND line MATCHES "^  ([a-z][a-z-]*) ")
            describe_subcommands(${ARGN} ${CMAKE_MATCH_1})
        else()
            set(inside FALSE)
        endif()
    endforeach()
    set(text "${text}" PARENT_SCOPE)
endfunction()

describe_subcommands()
set(include)
if(text)
    file(WRITE "${OUTPUT}.include" "[SUBCOMMANDS]\n${text}")
    set(include "--include=${OUTPUT}.include")
endif()
execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--name=${NAME}" ${include}
                        "--output=${OUTPUT}" "${PROGRAM}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man ${PROGRAM} failed: ${status}")
endif()
