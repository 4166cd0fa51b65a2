// Owner of the configuration worker thread. The task lives in the main thread;
// its worker executes one request at a time, in the order they were emitted.
#pragma once

#include <QThread>

#include "configdevicebase.h"

class ConfigDeviceTask : public ConfigDeviceBase
{
    Q_OBJECT
public:
    explicit ConfigDeviceTask(QObject *parent = nullptr);
    ~ConfigDeviceTask() override;

private:
    QThread m_thread;
};
