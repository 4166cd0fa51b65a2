# velmo_add_test(<name> SOURCES ... [LIBS ...] [VIRTUAL_DEVICE] [XVFB] [THREADED]
#                [LABELS ...] [TIMEOUT <s>] [XVFB_SCREEN <W>x<H>])
#
# One test executable per call, registered with CTest under <name>.
# VIRTUAL_DEVICE runs it with the virtual device's preload libraries in front
# (ours first, so it answers the V4L2 calls, then umockdev's for sysfs and
# usbfs). XVFB runs it inside its own X server, whose screen is 1920x1200 unless
# XVFB_SCREEN asks for more (a window larger than the screen is not all there
# to read back). THREADED marks a test that
# scripts/test.sh also runs under ThreadSanitizer. Exit code 77 means skipped.
#
# Labels, so a developer can run a slice (ctest -L <label>):
#   device    uses the virtual device (VIRTUAL_DEVICE)
#   gui       runs under Xvfb (XVFB)
#   threaded  runs under ThreadSanitizer too (THREADED)
#   fuzz      a fuzz target's fixed-count run (tests/.../fuzz, VELMO_FUZZ)
# They are appended at the end of the directory, so a later
# set_tests_properties(<name> PROPERTIES LABELS ...) cannot drop them.
#
# Executables without a main of their own get velmo_gtest_main, which exits
# 77 when a test was skipped and none failed; a main of their own ends through
# velmotest::runAllTests() (tests/testing/gtest_run.h) for the same reason.
find_package(GTest REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Test)

add_library(velmo_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/testing/gtest_main.cpp)
target_link_libraries(velmo_gtest_main PUBLIC GTest::gtest)
target_include_directories(velmo_gtest_main PUBLIC ${PROJECT_SOURCE_DIR}/tests)

function(velmo_add_test name)
    cmake_parse_arguments(T "VIRTUAL_DEVICE;XVFB;THREADED" "TIMEOUT;XVFB_SCREEN" "SOURCES;LIBS;LABELS" ${ARGN})
    if(T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "velmo_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} velmo_gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)

    set(cmd $<TARGET_FILE:${name}>)
    set(env "")
    set(labels ${T_LABELS})
    if(T_VIRTUAL_DEVICE)
        set(preload "libumockdev-preload.so.0")
        if(TARGET vtovrin_v4l2)
            set(preload "$<TARGET_FILE:vtovrin_v4l2>:${preload}")
            add_dependencies(${name} vtovrin_v4l2)
        endif()
        list(APPEND env "LD_PRELOAD=${preload}")
        # The preloaded libraries come before the sanitizer runtimes.
        list(APPEND env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
        list(APPEND labels device)
    endif()
    if(T_XVFB)
        if(NOT T_XVFB_SCREEN)
            set(T_XVFB_SCREEN 1920x1200)
        endif()
        set(cmd xvfb-run -a -s "-screen 0 ${T_XVFB_SCREEN}x24 -nolisten tcp" ${cmd})
        list(APPEND env "QT_QPA_PLATFORM=xcb")
        # Qt and the libraries below it are not built with the sanitizers:
        # see the two suppression files. No OpenGL for the windows: Mesa's GLX
        # driver, loaded and unloaded by Qt's xcb plugin, leaks a block that
        # LeakSanitizer then cannot name (its module is gone), and the tests
        # draw with the raster engine.
        list(APPEND env
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/velmo/lsan.supp"
            "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/velmo/tsan.supp:ignore_noninstrumented_modules=1"
            "QT_XCB_GL_INTEGRATION=none")
        list(APPEND labels gui)
    endif()
    if(T_THREADED)
        list(APPEND labels threaded)
    endif()
    add_test(NAME ${name} COMMAND ${cmd})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        SKIP_RETURN_CODE 77
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${env}")
    if(labels)
        # A deferred call expands its arguments when it runs: bake them in now.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL _velmo_append_labels ${name} ${labels})")
    endif()
endfunction()

function(_velmo_append_labels name)
    get_test_property(${name} LABELS labels)
    if(NOT labels)
        set(labels "")
    endif()
    list(APPEND labels ${ARGN})
    list(REMOVE_DUPLICATES labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
endfunction()
