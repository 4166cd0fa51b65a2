// The virtual target screen as a capture reads it: pattern, frame counter and
// what the device received over HID, readable from the pixels after the
// viewer's own conversion.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "v4l2_capture.h"

namespace vttest {
namespace {

using Clock = std::chrono::steady_clock;

// Catches two characters drawn alike, which would make typed text ambiguous.
TEST(ScreenTest, EveryGlyphReadsBackAsItsCharacter)
{
    for (char c = ' '; c < 0x7f; ++c)
        EXPECT_EQ(vt::glyphChar(vt::glyphRows(c)), c) << "glyph of '" << c << "'";
}

class PatternTest : public ::testing::TestWithParam<uint32_t>
{
};

// Catches a wrong plane layout per pixel format, overlays that are not redrawn
// when the received input changes, and a counter that is not the frame's sequence.
TEST_P(PatternTest, PatternCounterAndTypedTextReadBack)
{
    VirtualNode node;
    node.setHid("x", 0, 0, 0);
    Capture cap(node.path());
    ASSERT_EQ(cap.setFormat(GetParam(), 1280, 720), 0);
    ASSERT_EQ(cap.format().pixelformat, GetParam());
    ASSERT_EQ(cap.requestBuffers(3), 0);
    ASSERT_EQ(cap.start(), 0);
    v4l2_buffer b{};
    for (int i = 0; i < 4; ++i) // every buffer now holds the first text
        ASSERT_EQ(cap.nextFrame(b), 0);

    const std::string typed = "Hello, Tovrin 3!";
    node.setHid(typed, 960, 540, 0x1);
    const vt::ScreenLayout l = vt::screenLayout(1280, 720, node.state().signal.load());
    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (text != typed && Clock::now() < end) {
        ASSERT_EQ(cap.nextFrame(b), 0);
        text = ArgbFrame(cap.data(b.index), cap.format())
                   .readText(l, l.textX, l.textY, int(typed.size()));
    }
    ASSERT_EQ(text, typed);
    // Another buffer that held the old text must show the new one as well.
    ASSERT_EQ(cap.nextFrame(b), 0);
    const ArgbFrame frame(cap.data(b.index), cap.format());
    EXPECT_EQ(frame.readText(l, l.textX, l.textY, int(typed.size())), typed);

    char counter[16];
    std::snprintf(counter, sizeof counter, "%08u", b.sequence);
    EXPECT_EQ(frame.readText(l, l.counterX, l.counterY, vt::kCounterDigits), counter);

    for (int i = 0; i < vt::kBarCount; ++i) {
        const vt::Rect r = vt::barRect(l, i);
        const vt::Rgb c = frame.at(r.x + r.w / 2, r.y + r.h / 2);
        EXPECT_TRUE(near(c, vt::kBarColours[i])) << "bar " << i << ": " << describe(c);
    }
    const vt::Rect p = vt::pointerRect(l, 960, 540);
    EXPECT_EQ(p.x, 640);
    EXPECT_TRUE(near(frame.at(p.x + p.w / 2, p.y + p.h / 2), vt::kPointerColour));
    EXPECT_TRUE(near(frame.at(l.buttonsX + 2, l.buttonsY + 2), vt::kButtonDownColour));
    EXPECT_TRUE(near(frame.at(l.buttonsX + l.cellWidth + 2, l.buttonsY + 2), vt::kButtonUpColour));
}

std::string formatName(const ::testing::TestParamInfo<uint32_t> &p)
{
    const uint32_t f = p.param;
    return std::string({char(f), char(f >> 8), char(f >> 16), char(f >> 24)});
}

INSTANTIATE_TEST_SUITE_P(Formats, PatternTest,
                         ::testing::Values(V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12,
                                           V4L2_PIX_FMT_YUV420),
                         formatName);

class MotionTest : public ::testing::TestWithParam<uint32_t>
{
};

// Catches a moving picture that leaves rows unchanged from one frame to the
// next (a viewer that skips unchanged rows would then look cheaper than it is
// on a video), that hides the overlays the loop measurements read, that is
// bright enough to be read as ink, or that stays after motion is turned off.
TEST_P(MotionTest, EveryRowChangesUnderReadableOverlays)
{
    VirtualNode node;
    node.state().motion.store(1);
    const std::string typed = "Moving 123";
    node.setHid(typed, 960, 540, 0x2);
    Capture cap(node.path());
    ASSERT_EQ(cap.setFormat(GetParam(), 1280, 720), 0);
    ASSERT_EQ(cap.requestBuffers(3), 0);
    ASSERT_EQ(cap.start(), 0);
    v4l2_buffer b{};
    ASSERT_EQ(cap.nextFrame(b), 0);
    const uint32_t firstSequence = b.sequence;
    const ArgbFrame first(cap.data(b.index), cap.format());
    // The picture repeats after a whole number of both periods; frames lost
    // in between under load must not land there.
    const uint32_t repeat = uint32_t(vt::kMotionPeriodX / vt::kMotionStepX) *
                            uint32_t(vt::kMotionPeriodY / vt::kMotionStepY);
    do {
        ASSERT_EQ(cap.nextFrame(b), 0);
    } while ((b.sequence - firstSequence) % repeat == 0);
    const ArgbFrame second(cap.data(b.index), cap.format());

    int unchangedRows = 0;
    for (int y = 0; y < 720; ++y) {
        bool changed = false;
        for (int x = 0; x < 1280 && !changed; ++x) {
            const vt::Rgb a = first.at(x, y), c = second.at(x, y);
            changed = a.r != c.r || a.g != c.g || a.b != c.b;
        }
        unchangedRows += changed ? 0 : 1;
    }
    EXPECT_EQ(unchangedRows, 0);

    const vt::ScreenLayout l = vt::screenLayout(1280, 720, node.state().signal.load());
    EXPECT_EQ(second.readText(l, l.textX, l.textY, int(typed.size())), typed);
    char counter[16];
    std::snprintf(counter, sizeof counter, "%08u", b.sequence);
    EXPECT_EQ(second.readText(l, l.counterX, l.counterY, vt::kCounterDigits), counter);
    const vt::Rect p = vt::pointerRect(l, 960, 540);
    EXPECT_TRUE(near(second.at(p.x + p.w / 2, p.y + p.h / 2), vt::kPointerColour));
    EXPECT_TRUE(
        near(second.at(l.buttonsX + l.cellWidth + 2, l.buttonsY + 2), vt::kButtonDownColour));
    // No ink where no glyph is: a cell past the typed text reads as a space.
    EXPECT_EQ(second.readText(l, l.textX + int(typed.size()) * l.cellWidth, l.textY, 4), "    ");

    node.state().motion.store(0);
    const vt::Rect bar = vt::barRect(l, 0);
    bool still = false;
    for (int i = 0; i < 10 && !still; ++i) { // every buffer gets the desktop back
        ASSERT_EQ(cap.nextFrame(b), 0);
        const ArgbFrame frame(cap.data(b.index), cap.format());
        still = near(frame.at(bar.x + bar.w / 2, bar.y + bar.h / 2), vt::kBarColours[0]) &&
                near(frame.at(l.textX - 2, l.textY + l.cellHeight), vt::kDesktopColour);
    }
    EXPECT_TRUE(still);
}

INSTANTIATE_TEST_SUITE_P(Formats, MotionTest,
                         ::testing::Values(V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12,
                                           V4L2_PIX_FMT_YUV420),
                         formatName);

// Catches a padded picture that is stretched over the frame instead of being
// pillarboxed where the viewer expects the bands (1280x1024 in 1920x1080:
// 285 pixels left and right).
TEST(ScreenTest, PaddingFlagPillarboxesThePicture)
{
    VirtualNode node;
    node.setSignal(1280, 1024, 1);
    Capture cap(node.path());
    ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_YUYV, 1920, 1080), 0);
    ASSERT_EQ(cap.requestBuffers(2), 0);
    ASSERT_EQ(cap.start(), 0);
    v4l2_buffer b{};
    ASSERT_EQ(cap.nextFrame(b), 0);
    const ArgbFrame frame(cap.data(b.index), cap.format());
    const vt::ScreenLayout l = vt::screenLayout(1920, 1080, node.state().signal.load());
    EXPECT_EQ(l.picture.x, 285);
    EXPECT_EQ(l.picture.w, 1350);
    for (int y : {10, 540, 1070}) {
        EXPECT_TRUE(near(frame.at(280, y), vt::kBandColour)) << y;
        EXPECT_TRUE(near(frame.at(1640, y), vt::kBandColour)) << y;
    }
    EXPECT_TRUE(near(frame.at(290, 10), vt::kBarColours[0]));
    EXPECT_TRUE(near(frame.at(1630, 10), vt::kBarColours[vt::kBarCount - 1]));
    EXPECT_TRUE(near(frame.at(960, 1070), vt::kDesktopColour));
}

struct SerialCase
{
    const char *name;
    uint32_t width; // capture size
    uint32_t height;
    uint16_t signalWidth; // the target's size, with the padding flag when it differs
    uint16_t signalHeight;
};

class SerialTest : public ::testing::TestWithParam<SerialCase>
{
};

// Catches a serial that is not drawn, drawn from another device's state (both
// pictures would read alike), drawn outside a pillarboxed picture or into the
// bands, or cut short although it fits.
TEST_P(SerialTest, EachDeviceShowsItsOwnSerial)
{
    const SerialCase &c = GetParam();
    const std::string serials[2] = {"A1B2C3D4", "A1B2C3D5"};
    VirtualNode first("video0");
    VirtualNode second("video1", first);
    VirtualNode *nodes[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        nodes[i]->setSerial(serials[i]);
        const bool padded = c.signalWidth != c.width || c.signalHeight != c.height;
        nodes[i]->setSignal(c.signalWidth, c.signalHeight, padded ? 1 : 0);
    }
    for (int i = 0; i < 2; ++i) {
        Capture cap(nodes[i]->path());
        ASSERT_EQ(cap.setFormat(V4L2_PIX_FMT_YUYV, c.width, c.height), 0);
        ASSERT_EQ(cap.format().width, c.width);
        ASSERT_EQ(cap.requestBuffers(2), 0);
        ASSERT_EQ(cap.start(), 0);
        v4l2_buffer b{};
        ASSERT_EQ(cap.nextFrame(b), 0);
        const ArgbFrame frame(cap.data(b.index), cap.format());
        const vt::ScreenLayout l =
            vt::screenLayout(int(c.width), int(c.height), nodes[i]->state().signal.load());
        ASSERT_GE(l.serialColumns, int(serials[i].size()));
        EXPECT_GE(l.serialX, l.picture.x);
        EXPECT_EQ(frame.readText(l, l.serialX, l.serialY, int(serials[i].size())), serials[i])
            << nodes[i]->path();
        // The line of its own: no typed text can reach it.
        EXPECT_LE(l.textY + l.textRows * l.cellHeight, l.serialY);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SerialTest,
                         ::testing::Values(SerialCase{"vga", 640, 480, 640, 480},
                                           SerialCase{"hd", 1280, 720, 1280, 720},
                                           SerialCase{"pillarboxed", 1920, 1080, 1280, 1024}),
                         [](const ::testing::TestParamInfo<SerialCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
} // namespace vttest
