// A real KvmMainWindow against the virtual device, and native key events for
// its view, shared by the window tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include "KvmMainWindow.h"
#include "vdev_test_main.h"

class WindowTest : public VirtualDeviceTest
{
protected:
    void open()
    {
        win = std::make_unique<KvmMainWindow>();
        win->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    }
    void TearDown() override
    {
        win.reset();
        VirtualDeviceTest::TearDown();
    }

    std::unique_ptr<KvmMainWindow> win;
};

namespace windowtest {

// X11 keycodes (the view translates native codes, as on a real X server).
constexpr quint32 kKeyA = 38;
constexpr quint32 kKeyF = 41;
constexpr quint32 kKeyV = 55;
constexpr quint32 kRightControl = 105;

inline void sendKey(QWidget *to, quint32 keycode, bool press)
{
    QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, keycode, 0,
                    0);
    QApplication::sendEvent(to, &event);
}

inline void tapKey(QWidget *to, quint32 keycode)
{
    sendKey(to, keycode, true);
    sendKey(to, keycode, false);
}

} // namespace windowtest
