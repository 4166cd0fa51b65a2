// Entry of the updater window's tests: a widget application under an X
// server, in a process that runs umockdev's preload library; else skipped.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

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
    QApplication app(argc, argv);
    // The remembered firmware folder goes to a place of this run, not to the
    // user's settings.
    const QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    tool::setApplicationNames();
    registerDeviceMetaTypes();
    ::testing::InitGoogleTest(&argc, argv);
    return velmotest::runAllTests();
}
