// The device facade: every part of the viewer uses a device through this
// interface. Public operations are non-virtual and forward to the protected
// do-operations that each implementation overrides.
//
// Threads: the controller's worker thread opens the object, sends every report,
// reads the size report and the firmware version, and destroys it; the video
// thread calls only getVideoFrame; stopVideo may be called from any thread.
// Open and destruction never overlap a frame request (the caller joins its
// video thread first, after stopVideo has ended a request that waits).
#pragma once

#include <cstdint>
#include <string>

#include "KvmReports.h"
#include "kvmsystem.h"

// The system refused to open the device: its node and the error number
// (errno) of the refusal. An error of 0: nothing was refused.
struct KvmAccessRefusal
{
    std::string node;
    int error = 0;
};

class KvmDevice
{
public:
    virtual ~KvmDevice() = default;

    KvmDevice(const KvmDevice &) = delete;
    KvmDevice &operator=(const KvmDevice &) = delete;

    // Opens with the first listed capture mode as the hint (or the default
    // hint when the list is empty); the chosen mode is not returned.
    bool open(const KvmDeviceInfo &info, bool skipVideo = false);
    // Opens with the caller's hint, which receives the chosen mode.
    bool open(const KvmDeviceInfo &info, KvmVideoFormat &hint);
    // Opens the capture of an open device again for another mode (the
    // caller's hint, which receives the chosen one), leaving the rest of the
    // device as it is: reports keep going out meanwhile. False when it
    // failed or when this device opens only as a whole; then the caller
    // opens it again with open(). No frame request may run meanwhile.
    bool reopenVideo(const KvmDeviceInfo &info, KvmVideoFormat &hint);

    bool sendKeyboardReport(const KvmKeyboardReport &report);
    bool sendMouseReport(const KvmMouseReport &report);
    bool sendTouchReport(const KvmTouchReport &report);
    bool getSizeReport(KvmInputScreenResolutionReport &report);
    bool sendTouchTypeReport(const KvmTouchTypeReport &report);
    bool sendReenumerateSlaveReport();
    bool getFirmwareVersion(std::string &version);
    bool getVideoFrame(KvmSamplePtr &frame, uint64_t viewportWidth, uint64_t viewportHeight,
                       KvmSamplePtr *originalFrame = nullptr) const;
    // Takes the next frame from the capture as getVideoFrame does, and drops
    // it unconverted: for a viewer with nothing to show it on, which must
    // still keep the capture flowing. Fails as getVideoFrame does.
    bool discardVideoFrame() const;
    // Thread-safe. Ends a frame request that waits for a frame at once (it
    // returns false) and makes later requests fail the same way until the
    // next open; how a video thread is stopped without waiting for the read
    // timeout.
    void stopVideo();
    // Why the last open failed, when the program cannot go on with this device
    // (the capture driver refuses the buffers it needs); empty otherwise.
    std::string fatalError() const;
    // Why the last open failed when the system would not let this user open
    // the device (its USB node's permissions): a device that needs a change
    // on the machine, not a retry. Error 0 otherwise.
    KvmAccessRefusal accessRefusal() const;

protected:
    KvmDevice() = default;

    virtual bool doOpen(const KvmDeviceInfo &info, KvmVideoFormat &hint, bool skipVideo) = 0;
    virtual bool doSendKeyboardReport(const KvmKeyboardReport &report) = 0;
    virtual bool doSendMouseReport(const KvmMouseReport &report) = 0;
    virtual bool doSendTouchReport(const KvmTouchReport &report) = 0;
    virtual bool doGetSizeReport(KvmInputScreenResolutionReport &report) = 0;
    virtual bool doSendTouchTypeReport(const KvmTouchTypeReport &report) = 0;
    virtual bool doSendReenumerateSlaveReport() = 0;
    virtual bool doGetFirmwareVersion(std::string &version) = 0;
    virtual bool doGetVideoFrame(KvmSamplePtr &frame, KvmSamplePtr *originalFrame,
                                 uint64_t viewportWidth, uint64_t viewportHeight) const = 0;
    // Implementations that cannot drop a frame more cheaply than they make
    // one keep this: it makes one at capture size.
    virtual bool doDiscardVideoFrame() const
    {
        KvmSamplePtr frame;
        return doGetVideoFrame(frame, nullptr, 0, 0);
    }
    // Implementations whose capture cannot open apart keep this.
    virtual bool doReopenVideo(const KvmDeviceInfo &, KvmVideoFormat &) { return false; }
    // Implementations without frames keep these: nothing to stop, nothing fatal.
    virtual void doStopVideo() {}
    virtual std::string doFatalError() const { return {}; }
    virtual KvmAccessRefusal doAccessRefusal() const { return {}; }
};
