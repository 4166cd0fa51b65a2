// The device the controller opens on Linux: the HID function (hidapi) and the
// video function (V4L2) of one attached device joined behind one facade.
//
// Threads: as KvmDevice; the worker thread opens, sends reports, reads the
// size report and destroys; the video thread only requests frames; any thread
// may stop the video.
#pragma once

#include <memory>

#include "hidapikvmdevice.h"
#include "v4l2kvmdevice.h"

class HidApiV4l2KvmDevice : public KvmDevice
{
public:
    explicit HidApiV4l2KvmDevice(std::shared_ptr<KvmDeviceSystem> sys);
    ~HidApiV4l2KvmDevice() override;

protected:
    bool doOpen(const KvmDeviceInfo &info, KvmVideoFormat &hint, bool skipVideo) override;
    bool doReopenVideo(const KvmDeviceInfo &info, KvmVideoFormat &hint) override;
    bool doSendKeyboardReport(const KvmKeyboardReport &report) override;
    bool doSendMouseReport(const KvmMouseReport &report) override;
    bool doSendTouchReport(const KvmTouchReport &report) override;
    bool doGetSizeReport(KvmInputScreenResolutionReport &report) override;
    bool doSendTouchTypeReport(const KvmTouchTypeReport &report) override;
    bool doSendReenumerateSlaveReport() override;
    bool doGetFirmwareVersion(std::string &version) override;
    bool doDiscardVideoFrame() const override;
    bool doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame, uint64_t viewportWidth,
                         uint64_t viewportHeight) const override;
    void doStopVideo() override;
    std::string doFatalError() const override;
    KvmAccessRefusal doAccessRefusal() const override;

private:
    // Declared in this order so that the video function, whose parent is
    // m_hid, is destroyed first.
    HidApiKvmDevice m_hid;
    V4l2KvmDevice m_video;
};
