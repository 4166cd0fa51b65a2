#include <gtest/gtest.h>

#include "paddings.h"

namespace {

using paddings::KvmPaddings;

KvmInputScreenResolutionReport report(uint16_t w, uint16_t h, bool flag)
{
    return {w, h, uint8_t(flag ? InputResolutinReportUsePaddingsFlag : 0)};
}

struct DetectCase
{
    const char *what;
    KvmInputScreenResolutionReport res;
    uint64_t srcW, srcH;
    bool described;
    KvmPaddings expected;
};

// Catches wrong band widths (odd totals, letterbox vs pillarbox) and bands
// invented for reports that do not describe the frame.
TEST(Paddings, DetectTable)
{
    const KvmPaddings untouched{7, 7, 7, 7};
    const DetectCase cases[] = {
        {"pillarbox 5:4 in 16:9", report(1280, 1024, true), 1920, 1080, true, {285, 285, 0, 0}},
        {"odd band total", report(1280, 1024, true), 1921, 1080, true, {285, 286, 0, 0}},
        {"letterbox 21:9 in 16:9", report(2560, 1080, true), 1920, 1080, true, {0, 0, 135, 135}},
        {"same aspect", report(1920, 1080, true), 1920, 1080, true, untouched},
        {"flag clear", report(1280, 1024, false), 1920, 1080, false, untouched},
        {"no signal width", report(0, 1080, true), 1920, 1080, false, untouched},
        {"no signal height", report(1920, 0, true), 1920, 1080, false, untouched},
    };
    for (const auto &c : cases) {
        KvmPaddings pads = untouched;
        EXPECT_EQ(paddings::detect_device_paddings(c.res, c.srcW, c.srcH, pads), c.described)
            << c.what;
        EXPECT_EQ(pads.left, c.expected.left) << c.what;
        EXPECT_EQ(pads.right, c.expected.right) << c.what;
        EXPECT_EQ(pads.top, c.expected.top) << c.what;
        EXPECT_EQ(pads.bottom, c.expected.bottom) << c.what;
    }
}

struct OutputCase
{
    const char *what;
    KvmInputScreenResolutionReport res;
    uint64_t srcW, srcH, viewW, viewH;
    uint64_t outW, outH;
};

// Catches a scale taken from the whole frame instead of the picture without its
// bands, the zero-viewport rules, and rounding up instead of truncating.
TEST(Paddings, OutputDimensionTable)
{
    const OutputCase cases[] = {
        {"picture fills viewport", report(1280, 1024, true), 1920, 1080, 1350, 1080, 1920, 1080},
        {"half size", report(1280, 1024, true), 1920, 1080, 675, 540, 960, 540},
        {"no flag", report(1280, 1024, false), 1920, 1080, 960, 540, 960, 540},
        {"viewport 0x0", report(0, 0, false), 1920, 1080, 0, 0, 1920, 1080},
        {"viewport 800x0", report(0, 0, false), 1920, 1080, 800, 0, 800, 1080},
        {"viewport 0x600", report(0, 0, false), 1920, 1080, 0, 600, 1920, 600},
        {"square viewport truncates", report(0, 0, false), 1920, 1080, 1000, 1000, 1000, 562},
        {"upscale", report(0, 0, false), 1280, 720, 1920, 1080, 1920, 1080},
        // A zero-sized capture must give a zero size, not an undefined one.
        {"empty capture", report(0, 0, false), 0, 0, 800, 600, 0, 0},
    };
    for (const auto &c : cases) {
        auto [w, h] = paddings::calculate_output_dimension(c.res, c.srcW, c.srcH, c.viewW, c.viewH);
        EXPECT_EQ(w, c.outW) << c.what;
        EXPECT_EQ(h, c.outH) << c.what;
    }
}

} // namespace
