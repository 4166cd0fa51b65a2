/*
 * Sends one value of each record type from the main thread to an object living in a worker thread,
 * and checks that the values arrive intact and in order. Each slot turns one field of its argument
 * into a short string and emits it through a single signal, which a spy collects. A message
 * handler gathers Qt's warnings meanwhile, so a call that Qt refuses shows up both as a missing
 * string and as warning text. The worker is stopped before either list is compared.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include "kvmmeta.h"

namespace {

// Filled by the handler from whichever thread logs, and read only after the worker has ended and
// the handler is removed.
QStringList g_warnings;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    // The types are named one by one because QtInfoMsg has a higher numeric value than the warning
    // and error types, so an ordered comparison would misjudge it.
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << msg;
}

} // namespace

// Receives every registered record in its own thread, by string-based queued
// invocation, the path that needs the registered names.
class Receiver : public QObject
{
    Q_OBJECT
public slots:
    void keyboard(KvmKeyboardReport r) { emit got(QStringLiteral("keyboard %1").arg(r.keys[0])); }
    void mouse(KvmMouseReport r) { emit got(QStringLiteral("mouse %1").arg(int(r.dx))); }
    void touch(KvmTouchReport r) { emit got(QStringLiteral("touch %1").arg(r.x)); }
    void size(KvmInputScreenResolutionReport r)
    {
        emit got(QStringLiteral("size %1").arg(r.width));
    }
    void touchType(KvmTouchTypeReport r)
    {
        emit got(QStringLiteral("touchType %1").arg(int(r.reportType)));
    }
    void reenumerate(KvmReenumerateReport r) { emit got(QStringLiteral("reenum %1").arg(r.dummy)); }
    void sample(KvmSamplePtr s) { emit got(QStringLiteral("sample %1").arg(s ? 1 : 0)); }
    void device(KvmDeviceInfo d) { emit got(QStringLiteral("device %1").arg(d.serial.c_str())); }
signals:
    void got(QString what);
};

// Catches a record type that is not registered under its own name: queued
// connections would then drop the call with a run-time warning.
TEST(KvmMeta, EveryRecordCrossesThreadsQueued)
{
    // The name a signal signature carries must find the type the compiler
    // declared, not a second registration.
    EXPECT_EQ(QMetaType::type("KvmDeviceInfo"), qMetaTypeId<KvmDeviceInfo>());

    int argc = 1;
    char arg0[] = "kvmmeta_test";
    char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(captureWarnings);

    QThread thread;
    Receiver receiver;
    receiver.moveToThread(&thread);
    thread.start();
    QSignalSpy spy(&receiver, &Receiver::got);

    KvmKeyboardReport kb{};
    kb.keys[0] = 4;
    KvmMouseReport mouse{};
    mouse.dx = -3;
    KvmTouchReport touch{};
    touch.x = 500;
    KvmInputScreenResolutionReport size{1920, 1080, 1};
    KvmTouchTypeReport type{KvmTouchType::TouchScreen};
    KvmReenumerateReport reenum{};
    KvmDeviceInfo info;
    info.serial = "S1";

    // Calls queued from one thread to one receiver run in posting order, which is why the expected
    // list can be compared as a sequence.
    QMetaObject::invokeMethod(&receiver, "keyboard", Qt::QueuedConnection,
                              Q_ARG(KvmKeyboardReport, kb));
    QMetaObject::invokeMethod(&receiver, "mouse", Qt::QueuedConnection,
                              Q_ARG(KvmMouseReport, mouse));
    QMetaObject::invokeMethod(&receiver, "touch", Qt::QueuedConnection,
                              Q_ARG(KvmTouchReport, touch));
    QMetaObject::invokeMethod(&receiver, "size", Qt::QueuedConnection,
                              Q_ARG(KvmInputScreenResolutionReport, size));
    QMetaObject::invokeMethod(&receiver, "touchType", Qt::QueuedConnection,
                              Q_ARG(KvmTouchTypeReport, type));
    QMetaObject::invokeMethod(&receiver, "reenumerate", Qt::QueuedConnection,
                              Q_ARG(KvmReenumerateReport, reenum));
    QMetaObject::invokeMethod(&receiver, "sample", Qt::QueuedConnection,
                              Q_ARG(KvmSamplePtr, KvmSamplePtr()));
    QMetaObject::invokeMethod(&receiver, "device", Qt::QueuedConnection,
                              Q_ARG(KvmDeviceInfo, info));

    // A wait returns early when a signal comes, so a full run ends quickly; if a call was dropped,
    // the loop gives up after at most about 5 seconds (50 x 100 ms).
    for (int i = 0; i < 50 && spy.count() < 8; ++i)
        spy.wait(100);
    // Once wait() returns no slot can still be running, so the spy and the warnings no longer
    // change while they are read.
    thread.quit();
    thread.wait();
    qInstallMessageHandler(nullptr);

    QStringList got;
    for (const auto &call : spy)
        got << call.at(0).toString();
    EXPECT_EQ(got, (QStringList{"keyboard 4", "mouse -3", "touch 500", "size 1920", "touchType 1",
                                "reenum 0", "sample 0", "device S1"}));
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join('\n').toStdString();
}

#include "kvmmeta_test.moc"
