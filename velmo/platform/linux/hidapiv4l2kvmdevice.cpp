#include "hidapiv4l2kvmdevice.h"

#include <iostream>

HidApiV4l2KvmDevice::HidApiV4l2KvmDevice(std::shared_ptr<KvmDeviceSystem> sys)
    : m_hid(this, std::move(sys)), m_video(&m_hid)
{}

HidApiV4l2KvmDevice::~HidApiV4l2KvmDevice() = default;

bool HidApiV4l2KvmDevice::doOpen(const KvmDeviceInfo &info, KvmVideoFormat &hint, bool skipVideo)
{
    if (!m_hid.open(info, hint)) {
        // Often the moment of a replug, which the controller's next try
        // mends: the log stream, which the viewer keeps quiet unless asked.
        std::clog << "Can't open KVM HID sub-device\n";
        return false;
    }
    if (skipVideo)
        return true;
    if (!m_video.open(info, hint)) {
        std::cerr << "Can't open KVM UVC sub-device\n";
        return false;
    }
    return true;
}

bool HidApiV4l2KvmDevice::doReopenVideo(const KvmDeviceInfo &info, KvmVideoFormat &hint)
{
    // The HID function stays open: the input line goes on sending through it
    // on its own thread while the capture stops and starts again here.
    if (!m_video.open(info, hint)) {
        std::cerr << "Can't reopen KVM UVC sub-device\n";
        return false;
    }
    return true;
}

bool HidApiV4l2KvmDevice::doSendKeyboardReport(const KvmKeyboardReport &report)
{
    return m_hid.sendKeyboardReport(report);
}

bool HidApiV4l2KvmDevice::doSendMouseReport(const KvmMouseReport &report)
{
    return m_hid.sendMouseReport(report);
}

bool HidApiV4l2KvmDevice::doSendTouchReport(const KvmTouchReport &report)
{
    return m_hid.sendTouchReport(report);
}

bool HidApiV4l2KvmDevice::doGetSizeReport(KvmInputScreenResolutionReport &report)
{
    // Through the video function, which keeps a copy for padding detection.
    return m_video.getSizeReport(report);
}

bool HidApiV4l2KvmDevice::doSendTouchTypeReport(const KvmTouchTypeReport &report)
{
    return m_hid.sendTouchTypeReport(report);
}

bool HidApiV4l2KvmDevice::doSendReenumerateSlaveReport()
{
    return m_hid.sendReenumerateSlaveReport();
}

bool HidApiV4l2KvmDevice::doGetFirmwareVersion(std::string &version)
{
    return m_hid.getFirmwareVersion(version);
}

bool HidApiV4l2KvmDevice::doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame,
                                          uint64_t viewportWidth, uint64_t viewportHeight) const
{
    return m_video.getVideoFrame(frame, viewportWidth, viewportHeight, originalFrame);
}

bool HidApiV4l2KvmDevice::doDiscardVideoFrame() const
{
    return m_video.discardVideoFrame();
}

void HidApiV4l2KvmDevice::doStopVideo()
{
    m_video.stopVideo();
}

std::string HidApiV4l2KvmDevice::doFatalError() const
{
    return m_video.fatalError();
}

KvmAccessRefusal HidApiV4l2KvmDevice::doAccessRefusal() const
{
    return m_hid.accessRefusal();
}
