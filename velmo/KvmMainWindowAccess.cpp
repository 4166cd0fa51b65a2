// Devices the system will not let this user open. On a machine where the
// package's udev rule has not taken effect yet, the device's USB node belongs
// to root: the viewer can list the device from sysfs but never open it. The
// person is told which device, what was refused and what helps, and the
// refused device never stands in the way of one that can be opened.
#include <algorithm>
#include <cstring>

#include <QComboBox>
#include <QDebug>
#include <QMessageBox>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "devicelistdialog.h"
#include "devicelistmodel.h"
#include "nodevicedialog.h"
#include "velmolog.h"

namespace {

QString deviceName(const KvmDeviceInfo &info)
{
    const QString product = QString::fromStdString(info.name).toHtmlEscaped();
    if (info.serial.empty())
        return product;
    return KvmMainWindow::tr("%1, serial %2")
        .arg(product, QString::fromStdString(info.serial).toHtmlEscaped());
}

// Which device, what was refused, and what to do; rich text.
QString refusalText(const KvmDeviceInfo &info, const QString &node, int error)
{
    return KvmMainWindow::tr(
               "<p><b>%1</b>: opening its USB node %2 was refused (%3).</p>"
               "<p>Velmo's package installs a udev rule (70-velmo.rules) that lets you use the "
               "device. Install the package, then unplug the device and plug it in again "
               "once; the rule takes effect at that moment.</p>")
        .arg(deviceName(info), node.toHtmlEscaped(),
             QString::fromLocal8Bit(std::strerror(error)).toHtmlEscaped());
}

} // namespace

void KvmMainWindow::setupAccessRefusals()
{
    connect(m_controller, &KvmController::deviceRefused, this,
            [this](const KvmDeviceInfo &info, const QString &node, int error) {
                onDeviceRefused(info, node, error);
            });
    connect(m_controller, &KvmController::deviceAccessible, this,
            [this](const KvmDeviceInfo &info) { onDeviceAccessible(info); });
}

bool KvmMainWindow::isRefused(const KvmDeviceInfo &info) const
{
    return std::any_of(m_refused.begin(), m_refused.end(),
                       [&](const Refusal &r) { return r.info == info; });
}

void KvmMainWindow::forgetRefusal(const KvmDeviceInfo &info)
{
    m_refused.erase(std::remove_if(m_refused.begin(), m_refused.end(),
                                   [&](const Refusal &r) { return r.info == info; }),
                    m_refused.end());
    updateNoDevicePage();
}

int KvmMainWindow::usableDeviceCount() const
{
    int n = 0;
    for (int row = 0; row < m_deviceList->count(); ++row)
        if (!isRefused(
                m_deviceList->itemData(row, DeviceListModel::ItemValueRole).value<KvmDeviceInfo>()))
            ++n;
    return n;
}

int KvmMainWindow::firstUsableDevice() const
{
    for (int row = 0; row < m_deviceList->count(); ++row)
        if (!isRefused(
                m_deviceList->itemData(row, DeviceListModel::ItemValueRole).value<KvmDeviceInfo>()))
            return row;
    return -1;
}

void KvmMainWindow::updateNoDevicePage()
{
    QString text;
    for (const Refusal &r : m_refused)
        text += refusalText(r.info, r.node, r.error);
    m_noDeviceDialog->setRefusal(text);
}

void KvmMainWindow::onDeviceRefused(const KvmDeviceInfo &info, const QString &node, int error)
{
    qCDebug(lcVelmoWindow) << "Device refused:" << QString::fromStdString(info.serial) << node
                           << error;
    if (!isRefused(info))
        m_refused.push_back(Refusal{info, node, error});
    updateNoDevicePage();
    if (info == m_currentDevice) {
        // The person chose it (the settle never picks a refused device): the
        // answer goes where they look, and the choice is undone so that
        // another device can be chosen or arrive.
        const QModelIndex checked = m_deviceListModel->index(info, 1);
        if (checked.isValid())
            m_deviceListModel->setData(checked, Qt::Unchecked, Qt::CheckStateRole);
        m_deviceList->setCurrentIndex(-1);
        m_devicesDialog->updateIndex(QModelIndex());
        m_currentDevice = KvmDeviceInfo();
        updateUi();
        if (!m_refusedBox) {
            m_refusedBox = new QMessageBox(QMessageBox::Warning, tr("Device not allowed"),
                                           refusalText(info, node, error), QMessageBox::Ok, this);
            m_refusedBox->setObjectName(QStringLiteral("deviceRefusedBox"));
            m_refusedBox->setTextFormat(Qt::RichText);
            m_refusedBox->setAttribute(Qt::WA_DeleteOnClose);
            m_refusedBox->open();
        }
    }
    tryActivateDevice();
}

void KvmMainWindow::onDeviceAccessible(const KvmDeviceInfo &info)
{
    qCDebug(lcVelmoWindow) << "Device accessible:" << QString::fromStdString(info.serial);
    forgetRefusal(info);
    tryActivateDevice();
}
