// The main window with a device this user may not open (its USB node refuses
// the user, as before the package's udev rule takes effect): the person is
// told which device, what was refused and what helps, and the refused device
// never keeps another from being opened.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTest>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "menuviewsimple.h"
#include "vdev_test_main.h"
#include "window_test_fixture.h"

namespace {

class Access : public WindowTest
{
protected:
    // The HID library cannot list what it may not open: only sysfs shows it.
    int plugRefused(const std::string &serial, const std::string &port)
    {
        vt::DeviceSpec s;
        s.serial = serial;
        s.port = port;
        s.accessDenied = true;
        const int h = g_bed->plug(s);
        EXPECT_GT(h, 0);
        return h;
    }
    int page() const { return win->findChild<QStackedLayout *>()->currentIndex(); }
    KvmController *controller() const { return win->findChild<KvmController *>(); }
    bool hasActiveDevice() const
    {
        return win->findChild<QAction *>("reconnectRemoteUsbAction")->isEnabled();
    }
    QLabel *refusedLabel() const { return win->findChild<QLabel *>("refusedDeviceLabel"); }
    QMessageBox *refusedBox() const { return win->findChild<QMessageBox *>("deviceRefusedBox"); }
    static void screenshot(QWidget *w, const QString &name)
    {
        QDir out(QStringLiteral(VELMO_SCREENSHOT_DIR));
        ASSERT_TRUE(out.mkpath("."));
        EXPECT_TRUE(w->grab().toImage().save(out.filePath(name + ".png")));
    }
    // Which device, what was refused and what helps.
    static void expectNamesTheRefusal(const QString &text, const QString &serial)
    {
        EXPECT_TRUE(text.contains(serial)) << text.toStdString();
        EXPECT_TRUE(text.contains("Tovrin3")) << text.toStdString();
        EXPECT_TRUE(text.contains("/dev/bus/usb/")) << text.toStdString();
        EXPECT_TRUE(text.contains("Permission denied")) << text.toStdString();
        EXPECT_TRUE(text.contains("udev rule")) << text.toStdString();
        EXPECT_TRUE(text.contains("plug it in again")) << text.toStdString();
    }
};

} // namespace

// Catches a no-device page that asks to connect a device that is connected,
// and a refused device that keeps a later one from being opened.
TEST_F(Access, OnlyARefusedDeviceIsNamedAndALaterOneStillOpens)
{
    const int refused = plugRefused("DENIED1", "2");
    open();
    ASSERT_TRUE(waitUntil([&] { return refusedLabel() && refusedLabel()->isVisible(); }, 8000));
    EXPECT_EQ(page(), 2);
    EXPECT_NE(win->findChild<QLabel *>("noDeviceLabel")->text(), "Please connect your Tovrin 3.0");
    expectNamesTheRefusal(refusedLabel()->text(), "DENIED1");
    EXPECT_FALSE(hasActiveDevice());
    screenshot(win.get(), "velmo-access-refused-page");

    QSignalSpy selected(controller(), &KvmController::deviceSelected);
    plug("LATER1", "3");
    ASSERT_TRUE(waitUntil([&] { return hasActiveDevice(); }, 8000));
    EXPECT_EQ(page(), 0);
    ASSERT_FALSE(selected.isEmpty());
    EXPECT_EQ(selected.last().at(0).value<KvmDeviceInfo>().serial, "LATER1");
    EXPECT_TRUE(waitUntil([&] { return showsTargetScreen(); }, 5000));
    EXPECT_FALSE(refusedBox()) << "nobody chose the refused device";

    // Replugged with the rule in effect, it is tried again: choosing it opens it.
    g_bed->unplug(refused);
    ASSERT_TRUE(waitUntil([&] { return refusedLabel()->text().isEmpty(); }, 5000));
    plug("DENIED1", "2");
    auto *menu = win->findChild<MenuViewSimple *>("menuDevices");
    QAction *again = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QAction *a : menu->actions())
                if (a->text().contains("DENIED1"))
                    again = a;
            return again != nullptr;
        },
        5000));
    again->trigger();
    ASSERT_TRUE(waitUntil(
        [&] {
            return selected.last().at(0).value<KvmDeviceInfo>().serial == "DENIED1" &&
                   hasActiveDevice();
        },
        8000));
    EXPECT_FALSE(refusedBox());
}

// Catches a choice of the refused device that does nothing visible and
// leaves the window believing it has a device.
TEST_F(Access, ChoosingTheRefusedDeviceSaysWhy)
{
    plugRefused("DENIED2", "2");
    plug("OPEN_A", "3");
    plug("OPEN_B", "4");
    open();
    ASSERT_TRUE(waitUntil([&] { return page() == 1; }, 8000));
    auto *chooser = win->findChild<QComboBox *>("deviceListCombo");
    ASSERT_EQ(chooser->count(), 3);
    int row = -1;
    for (int i = 0; i < chooser->count(); ++i)
        if (chooser->itemText(i).contains("DENIED2"))
            row = i;
    ASSERT_GE(row, 0);
    chooser->setCurrentIndex(row);
    win->findChild<QPushButton *>("connectButton")->click();
    ASSERT_TRUE(waitUntil([&] { return refusedBox() && refusedBox()->isVisible(); }, 8000));
    expectNamesTheRefusal(refusedBox()->text(), "DENIED2");
    screenshot(refusedBox(), "velmo-access-refused-box");
    EXPECT_FALSE(hasActiveDevice());
    refusedBox()->accept();
    // The choice is undone: the chooser comes back, nothing checked.
    ASSERT_TRUE(waitUntil([&] { return page() == 1; }, 5000));
    for (QAction *a : win->findChild<MenuViewSimple *>("menuDevices")->actions())
        EXPECT_FALSE(a->isChecked()) << a->text().toStdString();

    QSignalSpy selected(controller(), &KvmController::deviceSelected);
    for (int i = 0; i < chooser->count(); ++i)
        if (chooser->itemText(i).contains("OPEN_A"))
            chooser->setCurrentIndex(i);
    win->findChild<QPushButton *>("connectButton")->click();
    // Until the worker has taken the new choice, it may still try the
    // refused one on its poll and answer with an empty selection; the window
    // counts the new choice as current from the click.
    const auto lastSelected = [&] {
        return selected.isEmpty() ? std::string()
                                  : selected.last().at(0).value<KvmDeviceInfo>().serial;
    };
    ASSERT_TRUE(waitUntil([&] { return lastSelected() == "OPEN_A"; }, 8000)) << lastSelected();
    EXPECT_TRUE(hasActiveDevice());
}

// Catches a refused device counted as a choice: with one device that opens
// beside it, that one opens as if it were alone.
TEST_F(Access, TheDeviceThatOpensIsOpenedBesideARefusedOne)
{
    plugRefused("DENIED3", "2");
    plug("OPEN_C", "3");
    open();
    ASSERT_TRUE(waitUntil([&] { return hasActiveDevice(); }, 8000));
    EXPECT_EQ(page(), 0);
    EXPECT_TRUE(waitUntil([&] { return showsTargetScreen(); }, 5000));
}

int main(int argc, char **argv)
{
    return runVirtualDeviceTests(argc, argv, Display::Yes);
}
