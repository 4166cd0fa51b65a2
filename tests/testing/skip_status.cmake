# Checks the exit status of the skip_status probe for each mix of results:
# a skip must reach CTest as 77, a failure must win over a skip.
#   cmake -DPROBE=<probe executable> -P skip_status.cmake
set(cases
    "Passes.*" 0
    "Passes.*:Skips.*" 77
    "Skips.*" 77
    "Passes.*:Skips.*:Fails.*" 1
    "Fails.*" 1)
list(LENGTH cases n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET cases ${i} filter)
    list(GET cases ${j} expected)
    execute_process(COMMAND ${PROBE} --gtest_filter=${filter}
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc STREQUAL expected)
        message(FATAL_ERROR "--gtest_filter=${filter}: exit status ${rc}, expected ${expected}")
    endif()
    message(STATUS "--gtest_filter=${filter}: ${rc}")
endforeach()
