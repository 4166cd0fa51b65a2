// Walks the USB bus on a thread of its own and reports every device of the
// probe table once per scan. The front object lives in the creating (main)
// thread; its worker lives in the scanner thread.
#pragma once

#include <QObject>
#include <QThread>

#include "devicedescription.h"

class DeviceScanner : public QObject
{
    Q_OBJECT
public:
    explicit DeviceScanner(QObject *parent = nullptr);
    ~DeviceScanner() override;

signals:
    void newDevice(const DeviceDescription &desc);
    void error(const QString &text);
    void complete();
    // Emitted by the owner to request one scan.
    void scan();

private:
    QThread m_thread;
};
