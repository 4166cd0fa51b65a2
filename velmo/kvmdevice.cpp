/*
 * Passes each public operation to the protected virtual that an implementation overrides and hands
 * its result back unchanged. Nothing is locked, checked or remembered on the way, so those duties
 * rest with the implementation. Both open() overloads end in doOpen(), differing in whose hint it
 * may write to and whether video can be skipped.
 */
#include "kvmdevice.h"

bool KvmDevice::open(const KvmDeviceInfo &info, bool skipVideo)
{
    // A local copy, because doOpen() takes the hint by mutable reference while info is const.
    KvmVideoFormat hint;
    if (!info.video.formats.empty())
        hint = info.video.formats.front();
    return doOpen(info, hint, skipVideo);
}

bool KvmDevice::open(const KvmDeviceInfo &info, KvmVideoFormat &hint)
{
    return doOpen(info, hint, false);
}

bool KvmDevice::reopenVideo(const KvmDeviceInfo &info, KvmVideoFormat &hint)
{
    return doReopenVideo(info, hint);
}

bool KvmDevice::sendKeyboardReport(const KvmKeyboardReport &report)
{
    return doSendKeyboardReport(report);
}

bool KvmDevice::sendMouseReport(const KvmMouseReport &report)
{
    return doSendMouseReport(report);
}

bool KvmDevice::sendTouchReport(const KvmTouchReport &report)
{
    return doSendTouchReport(report);
}

bool KvmDevice::getSizeReport(KvmInputScreenResolutionReport &report)
{
    return doGetSizeReport(report);
}

bool KvmDevice::sendTouchTypeReport(const KvmTouchTypeReport &report)
{
    return doSendTouchTypeReport(report);
}

bool KvmDevice::sendReenumerateSlaveReport()
{
    return doSendReenumerateSlaveReport();
}

bool KvmDevice::getFirmwareVersion(std::string &version)
{
    return doGetFirmwareVersion(version);
}

bool KvmDevice::getVideoFrame(KvmSamplePtr &frame, uint64_t viewportWidth, uint64_t viewportHeight,
                              KvmSamplePtr *originalFrame) const
{
    // The order changes here: originalFrame moves ahead of the two viewport sizes.
    return doGetVideoFrame(frame, originalFrame, viewportWidth, viewportHeight);
}

bool KvmDevice::discardVideoFrame() const
{
    return doDiscardVideoFrame();
}

void KvmDevice::stopVideo()
{
    doStopVideo();
}

std::string KvmDevice::fatalError() const
{
    return doFatalError();
}

KvmAccessRefusal KvmDevice::accessRefusal() const
{
    return doAccessRefusal();
}
