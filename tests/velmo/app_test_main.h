// Entry of the viewer's widget tests: one application object for the whole
// run, and exit status 77 (skipped) when what the tests need is absent.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QApplication>

#include "qt_test_support.h"
#include "testing/gtest_run.h"

inline int runAppTests(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X display: skipped\n");
        return 77;
    }
    QApplication app(argc, argv);
    const auto settings = isolateSettings();
    return velmotest::runAllTests();
}
