// A front object bound to one ConfigDeviceTask: it forwards its requests to the
// task and passes on only the replies that filterRequest accepts. Main thread.
#pragma once

#include <system_error>

#include "configdevicebase.h"

class ConfigDeviceTask;

class ConfigDeviceAction : public ConfigDeviceBase
{
    Q_OBJECT
public:
    // Throws std::system_error (invalid argument) when task is null.
    ConfigDeviceAction(ConfigDeviceTask *task, QObject *parent = nullptr);
    // Sets ec to invalid argument and connects nothing when task is null.
    ConfigDeviceAction(ConfigDeviceTask *task, std::error_code &ec, QObject *parent = nullptr);

private:
    void init(ConfigDeviceTask *task);
};
