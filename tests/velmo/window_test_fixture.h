// A real KvmMainWindow against the virtual device, and native key events for
// its view, shared by the window tests.
#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QTest>

#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "vdev_test_main.h"
#include "vt_screen.h"

namespace windowtest {

// A pixel of the view near a colour of the virtual target's screen.
inline bool near(QRgb got, vt::Rgb want, int tolerance = 40)
{
    return std::abs(qRed(got) - want.r) < tolerance && std::abs(qGreen(got) - want.g) < tolerance &&
           std::abs(qBlue(got) - want.b) < tolerance;
}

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

    KvmWidget *view() const { return win->findChild<KvmWidget *>("kvmView"); }

    // True once every colour bar of the virtual target screen shows in the view.
    bool showsTargetScreen() const
    {
        const QImage shot = view()->grab().toImage();
        const QRect area = view()->imageArea();
        if (area.width() < 64 || area.height() < 64)
            return false;
        for (int i = 0; i < vt::kBarCount; ++i) {
            const int x = area.left() + int((i + 0.5) * area.width() / vt::kBarCount);
            const int y = area.top() + area.height() / 5;
            if (!windowtest::near(shot.pixel(x, y), vt::kBarColours[i]))
                return false;
        }
        return true;
    }

    std::unique_ptr<KvmMainWindow> win;
};
