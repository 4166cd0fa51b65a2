# Configures two small projects with velmo_forbid_links and checks the
# outcome. Catches a check that misses a link reached through another
# target, through $<LINK_ONLY:...>, from another directory, or added after
# the call (each is how a real wrong arrow would come in), and a check that
# fails a clean project.
#
#   cmake -DRULES=<VelmoLinkRules.cmake> -DWORK_DIR=<dir> -P link_rules_test.cmake

function(configure_probe name regex out_rc out_log)
    set(src "${WORK_DIR}/${name}/src")
    file(REMOVE_RECURSE "${WORK_DIR}/${name}")
    file(MAKE_DIRECTORY "${src}/sub")
    file(WRITE "${src}/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(probe NONE)
include(\"${RULES}\")
add_library(Fake5::Core INTERFACE IMPORTED)
add_library(rules INTERFACE)
add_library(records INTERFACE)
add_library(middle INTERFACE)
target_link_libraries(rules INTERFACE records middle)
velmo_forbid_links(rules \"${regex}\" REASON \"Probe.\")
add_subdirectory(sub)
")
    file(WRITE "${src}/sub/CMakeLists.txt"
        "target_link_libraries(middle INTERFACE \$<LINK_ONLY:Fake5::Core>)\n")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${src}" -B "${WORK_DIR}/${name}/build"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${out_rc} "${rc}" PARENT_SCOPE)
    set(${out_log} "${out}${err}" PARENT_SCOPE)
endfunction()

configure_probe(forbidden "Fake[0-9]*::" rc log)
if(rc EQUAL 0)
    message(FATAL_ERROR "a forbidden link passed the check:\n${log}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat "${log}")
if(NOT flat MATCHES "rules must not link Fake5::Core .*rules -> middle -> Fake5::Core")
    message(FATAL_ERROR "the failure does not name the link and its path:\n${log}")
endif()

configure_probe(allowed "Other[0-9]*::" rc log)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a clean project failed the check:\n${log}")
endif()
