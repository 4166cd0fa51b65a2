/*
 * Joins a front object to its task signal to signal: requests emitted here are emitted again by
 * the task, and its replies enter the Unfiltered slots, which drop foreign codes. Both
 * constructors end in init unless the task is null.
 */
#include "configdeviceaction.h"

#include "configdevicetask.h"

ConfigDeviceAction::ConfigDeviceAction(ConfigDeviceTask *task, QObject *parent)
    : ConfigDeviceBase(parent)
{
    if (!task) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "`task` argument can't be nullptr");
    }
    init(task);
}

ConfigDeviceAction::ConfigDeviceAction(ConfigDeviceTask *task, std::error_code &ec, QObject *parent)
    : ConfigDeviceBase(parent)
{
    if (!task) {
        // ec is written only on failure, so the caller should pass it in cleared.
        ec = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    init(task);
}

void ConfigDeviceAction::init(ConfigDeviceTask *task)
{
    connect(this, &ConfigDeviceAction::getConfigDeviceData, task,
            &ConfigDeviceTask::getConfigDeviceData);
    connect(this, &ConfigDeviceAction::setConfigDeviceData, task,
            &ConfigDeviceTask::setConfigDeviceData);
    // The task's replies go to every object bound to it, so the filtering has to happen on this
    // side.
    connect(task, &ConfigDeviceTask::getRequestComplete, this,
            &ConfigDeviceAction::getRequestCompleteUnfiltered);
    connect(task, &ConfigDeviceTask::setRequestComplete, this,
            &ConfigDeviceAction::setRequestCompleteUnfiltered);
    connect(task, &ConfigDeviceTask::error, this, &ConfigDeviceAction::errorUnfiltered);
}
