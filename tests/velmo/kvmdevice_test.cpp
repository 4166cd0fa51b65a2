/*
 * Checks how the public calls of KvmDevice pass arguments to the protected do-operations and bring
 * results back. A recording subclass takes the place of real hardware: its overrides note the
 * call, keep some of the arguments and return a preset result. The tests call the public side,
 * then read the recorded fields, so no device or thread is involved.
 */
#include <vector>

#include <gtest/gtest.h>

#include "kvmdevice.h"

namespace {

// Records what reaches each do-operation.
class RecordingDevice : public KvmDevice
{
public:
    // Grows with every call in order, whereas the seen fields keep only the latest open or frame
    // request.
    std::vector<std::string> calls;
    KvmVideoFormat seenHint;
    bool seenSkipVideo = false;
    KvmSamplePtr *seenOriginal = nullptr;
    uint64_t seenWidth = 0;
    uint64_t seenHeight = 0;
    bool result = true;

protected:
    bool doOpen(const KvmDeviceInfo &, KvmVideoFormat &hint, bool skipVideo) override
    {
        calls.push_back("open");
        // Copied before the width is overwritten, so seenHint keeps what came in while 640 marks
        // what goes back out.
        seenHint = hint;
        seenSkipVideo = skipVideo;
        hint.width = 640; // the chosen mode
        return result;
    }
    bool doSendKeyboardReport(const KvmKeyboardReport &) override { return log("keyboard"); }
    bool doSendMouseReport(const KvmMouseReport &) override { return log("mouse"); }
    bool doSendTouchReport(const KvmTouchReport &) override { return log("touch"); }
    bool doGetSizeReport(KvmInputScreenResolutionReport &) override { return log("size"); }
    bool doSendTouchTypeReport(const KvmTouchTypeReport &) override { return log("touchType"); }
    bool doSendReenumerateSlaveReport() override { return log("reenumerate"); }
    bool doGetFirmwareVersion(std::string &) override { return log("firmware"); }
    bool doGetVideoFrame(KvmSamplePtr &, KvmSamplePtr *original, uint64_t w,
                         uint64_t h) const override
    {
        // The override must be const to match the base, yet it has to record. Casting const away
        // is defined here because the tests create their devices as non-const objects.
        auto *self = const_cast<RecordingDevice *>(this);
        self->seenOriginal = original;
        self->seenWidth = w;
        self->seenHeight = h;
        self->calls.push_back("frame");
        return result;
    }

private:
    bool log(const char *name)
    {
        calls.push_back(name);
        return result;
    }
};

// Catches open(info, skipVideo) passing a stale or default hint when the record
// lists modes, and leaking the chosen mode into the caller's record.
TEST(KvmDevice, OpenUsesFirstListedModeAsHint)
{
    RecordingDevice dev;
    KvmDeviceInfo info;
    info.video.formats = {{1920, 1080, 0x56595559, 60.0, 1, 60},
                          {1280, 720, 0x56595559, 60, 1, 60}};
    EXPECT_TRUE(dev.open(info, true));
    EXPECT_TRUE(dev.seenSkipVideo);
    EXPECT_EQ(dev.seenHint.width, 1920u);
    EXPECT_EQ(dev.seenHint.mediaFormat, 0x56595559);
    // doOpen wrote 640 into its hint, so 1920 here shows that it worked on a copy of the list
    // entry.
    EXPECT_EQ(info.video.formats.front().width, 1920u);

    // The same device still holds 1920 and skipVideo true from the first open, so the checks below
    // pass only if the second open delivers fresh defaults.
    KvmDeviceInfo empty;
    EXPECT_TRUE(dev.open(empty));
    EXPECT_FALSE(dev.seenSkipVideo);
    EXPECT_EQ(dev.seenHint.mediaFormat, -1);
    EXPECT_EQ(dev.seenHint.width, 0u);
    EXPECT_EQ(dev.seenHint.fps, 0.0);
}

// Catches the caller's hint not receiving the chosen mode.
TEST(KvmDevice, OpenWithHintReturnsChosenMode)
{
    RecordingDevice dev;
    KvmVideoFormat hint{1280, 720, -1, 30.0, 1, 30};
    EXPECT_TRUE(dev.open(KvmDeviceInfo{}, hint));
    EXPECT_FALSE(dev.seenSkipVideo);
    EXPECT_EQ(dev.seenHint.width, 1280u);
    EXPECT_EQ(hint.width, 640u);
}

// Catches the swapped argument order between getVideoFrame and doGetVideoFrame.
TEST(KvmDevice, FrameRequestReordersArguments)
{
    RecordingDevice dev;
    KvmSamplePtr frame;
    KvmSamplePtr original;
    EXPECT_TRUE(dev.getVideoFrame(frame, 800, 600, &original));
    EXPECT_EQ(dev.seenOriginal, &original);
    EXPECT_EQ(dev.seenWidth, 800u);
    EXPECT_EQ(dev.seenHeight, 600u);
    // Leaving out the last argument must arrive as null, replacing the pointer recorded by the
    // call before.
    dev.getVideoFrame(frame, 1, 2);
    EXPECT_EQ(dev.seenOriginal, nullptr);
}

// Catches an operation routed to the wrong do-operation or its result dropped.
TEST(KvmDevice, EachOperationReachesItsOwnDoOperation)
{
    // Running with both results exposes a wrapper that returns a constant.
    for (bool result : {true, false}) {
        RecordingDevice dev;
        dev.result = result;
        KvmInputScreenResolutionReport size{};
        std::string version;
        EXPECT_EQ(dev.sendKeyboardReport({}), result);
        EXPECT_EQ(dev.sendMouseReport({}), result);
        EXPECT_EQ(dev.sendTouchReport({}), result);
        EXPECT_EQ(dev.getSizeReport(size), result);
        EXPECT_EQ(dev.sendTouchTypeReport({}), result);
        EXPECT_EQ(dev.sendReenumerateSlaveReport(), result);
        EXPECT_EQ(dev.getFirmwareVersion(version), result);
        // Comparing the whole list also catches a skipped, doubled or extra call.
        EXPECT_EQ(dev.calls, (std::vector<std::string>{"keyboard", "mouse", "touch", "size",
                                                       "touchType", "reenumerate", "firmware"}));
    }
}

} // namespace
