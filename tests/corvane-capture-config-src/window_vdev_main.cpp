// Entry of the updater window's tests: a widget application under an X
// server, in a process that runs umockdev's preload library; else skipped.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include "devicedescription.h"
#include "testing/gtest_run.h"
#include "toolentry.h"
#include "vt_testbed.h"

int main(int argc, char **argv)
{
    if (!vt::Testbed::preloadActive()) {
        std::fprintf(stderr, "umockdev preload not active: skipped\n");
        return 77;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no X display: skipped\n");
        return 77;
    }
    // The remembered firmware folder goes to a test location, not the user's.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    tool::setApplicationNames();
    registerDeviceMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return velmotest::runAllTests();
}
