// Entry of the viewer's widget and controller tests: one application object
// for the whole run, and exit status 77 (skipped) when what the tests need is
// absent.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "testing/gtest_run.h"

// Runs the event loop until `done` holds or `timeoutMs` has passed; returns
// `done`'s last answer. (QTRY_* report to QTest, which gtest does not see.)
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QTest::qWait(10);
    }
    return true;
}

// Points the per-user settings store at a fresh directory for the whole run:
// a test must neither read the developer's settings nor write them.
inline std::unique_ptr<QTemporaryDir> isolateSettings()
{
    auto dir = std::make_unique<QTemporaryDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir->path());
    return dir;
}

// The viewer's own settings store (in the directory isolateSettings chose).
inline QSettings viewerSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "The Corvane Company Inc",
                     "Velmo");
}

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
