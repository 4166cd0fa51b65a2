// The main window's stream status: the active device's serial, and while
// the view shows a stream its capture mode and the frames shown per second,
// beside the host-key hint ("A1B2C3D4 · 1920x1080 @ 60 Hz · 60 fps"). The
// serial says which of several devices the window drives.
#include <QComboBox>
#include <QLabel>
#include <QStatusBar>

#include "KvmController.h"
#include "KvmMainWindow.h"
#include "KvmWidget.h"
#include "devicelistmodel.h"
#include "ui_kvmmainwindow.h"

QString capture_format_text(QSize size, double rate)
{
    if (size.width() <= 0 || size.height() <= 0)
        return QString();
    const QString dimensions = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    if (!(rate > 0.0))
        return dimensions;
    // Three decimals keep 23.976 and 59.94 apart from 24 and 60; the zeros
    // they leave ("60.000", "59.940") are dropped.
    QString hz = QString::number(rate, 'f', 3);
    while (hz.endsWith(QLatin1Char('0')) && hz.contains(QLatin1Char('.')))
        hz.chop(1);
    if (hz.endsWith(QLatin1Char('.')))
        hz.chop(1);
    return KvmMainWindow::tr("%1 @ %2 Hz").arg(dimensions, hz);
}

namespace {

QLabel *separatorLabel()
{
    auto *dot = new QLabel(QStringLiteral("\u00b7"));
    dot->setVisible(false);
    return dot;
}

} // namespace

void KvmMainWindow::setupStreamStatus()
{
    m_serialLabel = new QLabel;
    m_serialLabel->setObjectName(QStringLiteral("activeSerial"));
    m_serialDot = separatorLabel();
    m_rateDot = separatorLabel();
    m_captureLabel = new QLabel;
    m_captureLabel->setObjectName(QStringLiteral("captureFormat"));
    m_rateLabel = new QLabel;
    m_rateLabel->setObjectName(QStringLiteral("framesShown"));
    statusBar()->addPermanentWidget(m_serialLabel);
    statusBar()->addPermanentWidget(m_serialDot);
    statusBar()->addPermanentWidget(m_captureLabel);
    statusBar()->addPermanentWidget(m_rateDot);
    statusBar()->addPermanentWidget(m_rateLabel);
    connect(m_controller, &KvmController::captureFormat, this, [this](QSize size, double rate) {
        m_captureText = capture_format_text(size, rate);
        updateStreamStatus();
    });
    connect(ui->kvmView, &KvmWidget::streamStateChanged, this, &KvmMainWindow::updateStreamStatus);
    connect(ui->kvmView, &KvmWidget::framesShownPerSecond, this, [this](int fps) {
        m_framesPerSecond = fps;
        updateStreamStatus();
    });
    updateStreamStatus();
}

void KvmMainWindow::updateStreamStatus()
{
    // Without a signal the capture mode is only what the device was asked
    // for, and the view says why nothing moves; a stall keeps its mode and
    // shows its rate fall to 0.
    const KvmWidget::StreamState state = ui->kvmView->streamState();
    const bool stream =
        state == KvmWidget::StreamState::Streaming || state == KvmWidget::StreamState::Stalled;
    const QString capture = stream ? m_captureText : QString();
    QString rate;
    if (state == KvmWidget::StreamState::Stalled)
        rate = tr("%1 fps").arg(0);
    else if (stream && m_framesPerSecond >= 0)
        rate = tr("%1 fps").arg(m_framesPerSecond);
    m_captureLabel->setText(capture);
    m_captureLabel->setVisible(!capture.isEmpty());
    m_rateLabel->setText(rate);
    m_rateLabel->setVisible(!rate.isEmpty());

    // The device stays the one driven while the worker closes it to reopen
    // it (no signal, a new input size): the device list still has it chosen.
    std::string active = m_currentDevice.serial;
    if (!hasCurrentDevice() && m_deviceList && m_deviceList->currentIndex() >= 0) {
        const QVariant value = m_deviceList->model()->data(
            m_deviceList->model()->index(m_deviceList->currentIndex(), 0),
            DeviceListModel::ItemValueRole);
        if (value.canConvert<KvmDeviceInfo>())
            active = value.value<KvmDeviceInfo>().serial;
    }
    const QString serial = QString::fromStdString(active);
    m_serialLabel->setText(serial);
    m_serialLabel->setVisible(!serial.isEmpty());
    m_serialDot->setVisible(!serial.isEmpty() && (!capture.isEmpty() || !rate.isEmpty()));
    m_rateDot->setVisible(!rate.isEmpty() && (!serial.isEmpty() || !capture.isEmpty()));
}

void KvmMainWindow::forgetStream()
{
    m_captureText.clear();
    m_framesPerSecond = -1;
    ui->kvmView->resetStreamStatus();
    updateStreamStatus();
}
