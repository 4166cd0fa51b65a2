// Firmware update of one device from a firmware package. The task lives in the
// main thread; its worker runs every update, one at a time, in a thread of its
// own and ends each with exactly one complete().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <QObject>
#include <QString>
#include <QThread>

#include "devicedescription.h"

class UpdateTask : public QObject
{
    Q_OBJECT
public:
    // How long a flash status wait accepts "busy" before the step fails. A
    // whole-chip erase of the larger SPI flashes takes tens of seconds.
    static constexpr std::chrono::milliseconds kDefaultFlashStatusTimeout{60000};

    explicit UpdateTask(QObject *parent = nullptr,
                        std::chrono::milliseconds flashStatusTimeout = kDefaultFlashStatusTimeout);
    ~UpdateTask() override;

    // The program has been asked to quit (a logout, a shutdown): the running
    // update finishes the block under way, closes its flash session and ends
    // with an error instead of going on; no later update of this task writes
    // anything. Any thread.
    void interrupt();

signals:
    void progress(int percent);
    void complete();
    void error(const QString &text);
    // Before the update's first request that can change the device (a flash
    // session, a RAM block, the EDID): an error before it left the device as
    // it was.
    void firstWrite();
    // Emitted by the owner to begin an update.
    void start(const DeviceDescription &desc, const QString &fwFileName);

private:
    QThread m_thread;
    std::shared_ptr<std::atomic<bool>> m_interrupted;
};
