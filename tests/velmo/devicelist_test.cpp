// The device list model, the Devices menu bound to it, and the chooser page.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>

#include "app_test_main.h"
#include "devicelistdialog.h"
#include "devicelistmodel.h"
#include "menuviewsimple.h"

namespace {

KvmDeviceInfo device(const std::string &serial, const std::string &name = "Tovrin3",
                     const std::string &version = "3.2.1")
{
    KvmDeviceInfo d;
    d.name = name;
    d.serial = serial;
    d.version = version;
    d.video.scanPath = "/dev/video" + serial;
    d.keyboard = d.mouse = d.touch = d.feature = "0003:000c:03";
    return d;
}

QStringList menuTexts(const QMenu &menu)
{
    QStringList texts;
    for (QAction *a : menu.actions())
        texts << a->text();
    return texts;
}

QList<bool> menuChecks(const QMenu &menu)
{
    QList<bool> checks;
    for (QAction *a : menu.actions())
        checks << a->isChecked();
    return checks;
}

int checkState(const DeviceListModel &model, int row)
{
    return model.data(model.index(row, 1), Qt::CheckStateRole).toInt();
}

} // namespace

// Catches a duplicate row for the same device (equal identity, other version).
TEST(DeviceListModel, AddsEachDeviceOnceAndRemovesOnlyListedOnes)
{
    DeviceListModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    EXPECT_TRUE(model.addDevice(device("A")));
    EXPECT_FALSE(model.addDevice(device("A", "Tovrin3", "9.9")));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_TRUE(model.addDevice(device("B")));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_FALSE(model.removeDevice(device("C")));
    EXPECT_TRUE(model.removeDevice(device("A")));
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(device("B"), 1), model.index(0, 1));
    EXPECT_FALSE(model.index(device("A"), 0).isValid());
}

// Catches wrong texts: the name fallback, the tooltip's fields, the record role.
TEST(DeviceListModel, DataOfColumnZero)
{
    DeviceListModel model;
    KvmDeviceInfo d = device("S1", "");
    d.video.scanPath = "/dev/video4";
    d.keyboard = "k";
    d.mouse = "m";
    d.touch = "t";
    d.feature = "f";
    model.addDevice(d);
    const QModelIndex i = model.index(0, 0);
    EXPECT_EQ(model.data(i, Qt::DisplayRole).toString(), "Tovrin 3.0 s/n S1 (3.2.1)");
    EXPECT_EQ(model.data(i, Qt::ToolTipRole).toString(),
              "Tovrin 3.0 s/n S1 (3.2.1)\nUVC path: /dev/video4\nHID path/keyboard: k\n"
              "HID path/mouse: m\nHID path/feature: f");
    const QVariant v = model.data(i, DeviceListModel::ItemValueRole);
    ASSERT_TRUE(v.canConvert<KvmDeviceInfo>());
    EXPECT_TRUE(v.value<KvmDeviceInfo>() == d);
    EXPECT_EQ(v.value<KvmDeviceInfo>().version, "3.2.1");
    EXPECT_FALSE(model.data(i, Qt::CheckStateRole).isValid());
    EXPECT_EQ(checkState(model, 0), Qt::Unchecked);
    EXPECT_FALSE(model.data(model.index(0, 1), Qt::DisplayRole).isValid());
}

// Catches a model that accepts edits anywhere but the check column, or
// answers for an index of another model.
TEST(DeviceListModel, OnlyTheCheckColumnIsEditable)
{
    DeviceListModel model;
    model.addDevice(device("A"));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    EXPECT_FALSE(model.setData(model.index(0, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_FALSE(model.setData(model.index(0, 1), Qt::Checked, Qt::EditRole));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(model.setData(model.index(0, 1), Qt::Checked, Qt::CheckStateRole));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][2].value<QVector<int>>(), QVector<int>{Qt::CheckStateRole});
    EXPECT_EQ(checkState(model, 0), Qt::Checked);

    EXPECT_EQ(model.flags(model.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    EXPECT_EQ(model.flags(model.index(0, 1)),
              Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled);

    QStandardItemModel other(1, 2);
    EXPECT_FALSE(model.data(other.index(0, 0), Qt::DisplayRole).isValid());
    EXPECT_EQ(model.flags(other.index(0, 0)), Qt::NoItemFlags);
}

// Catches a menu that loses the model's order or rebuilds rows it already has.
TEST(MenuViewSimple, FollowsTheModelsRows)
{
    DeviceListModel model;
    model.addDevice(device("A"));
    model.addDevice(device("B"));
    model.addDevice(device("C"));
    MenuViewSimple menu;
    menu.setModel(&model);
    EXPECT_EQ(menuTexts(menu), QStringList({"Tovrin3 s/n A (3.2.1)", "Tovrin3 s/n B (3.2.1)",
                                            "Tovrin3 s/n C (3.2.1)"}));
    model.addDevice(device("D"));
    model.removeDevice(device("B"));
    EXPECT_EQ(menuTexts(menu), QStringList({"Tovrin3 s/n A (3.2.1)", "Tovrin3 s/n C (3.2.1)",
                                            "Tovrin3 s/n D (3.2.1)"}));
    model.removeDevice(device("X"));
    EXPECT_EQ(menu.actions().size(), 3);
    model.clear();
    EXPECT_TRUE(menu.actions().isEmpty());
}

// Catches a grouped menu whose checks and the model's column 1 drift apart, in
// either direction, and a trigger that does not name its row.
TEST(MenuViewSimple, GroupedChecksFollowAndFeedColumnOne)
{
    DeviceListModel model;
    MenuViewSimple menu;
    menu.groupActions(true);
    menu.setModel(&model);
    model.addDevice(device("A"));
    model.addDevice(device("B"));
    EXPECT_EQ(menuChecks(menu), QList<bool>({false, false}));

    model.setData(model.index(1, 1), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(menuChecks(menu), QList<bool>({false, true}));

    menu.actions().at(0)->setChecked(true); // as a click in the exclusive group does
    EXPECT_EQ(menuChecks(menu), QList<bool>({true, false}));
    EXPECT_EQ(checkState(model, 0), Qt::Checked);
    EXPECT_EQ(checkState(model, 1), Qt::Unchecked);

    QSignalSpy triggered(&menu, &MenuViewSimple::triggered);
    menu.actions().at(1)->trigger();
    ASSERT_EQ(triggered.count(), 1);
    EXPECT_EQ(triggered[0][0].value<QModelIndex>().row(), 1);
}

// Catches a chooser that keeps a selection for an index it does not show, and
// one that offers no device at all (Connect then does nothing): without a
// choice of its own it offers the first device.
TEST(DeviceListDialog, UpdateIndexAndConnect)
{
    DeviceListModel model;
    model.addDevice(device("A"));
    model.addDevice(device("B"));
    DeviceListDialog dialog(&model);
    auto *combo = dialog.findChild<QComboBox *>("deviceListCombo");
    auto *button = dialog.findChild<QPushButton *>("connectButton");
    ASSERT_TRUE(combo && button);

    QSignalSpy selected(&dialog, &DeviceListDialog::selected);
    dialog.updateIndex(model.index(1, 0));
    EXPECT_EQ(combo->currentIndex(), 1);
    button->click();
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].value<QModelIndex>().row(), 1);

    QStandardItemModel other(2, 2);
    dialog.updateIndex(other.index(1, 0));
    EXPECT_EQ(combo->currentIndex(), 0);
    button->click();
    ASSERT_EQ(selected.count(), 2);
    EXPECT_EQ(selected[1][0].value<QModelIndex>().row(), 0);
}

int main(int argc, char **argv)
{
    return runAppTests(argc, argv);
}
