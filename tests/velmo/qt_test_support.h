// What the viewer's Qt tests share, widgets or not: waiting in the event
// loop and a settings store of their own. Entries: app_test_main.h (an
// application with widgets), vdev_test_main.h (the virtual device).
#pragma once

#include <functional>
#include <memory>

#include <QDeadlineTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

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
