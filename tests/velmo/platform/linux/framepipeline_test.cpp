// The pixel work of a frame request on synthetic captured frames: the result
// must be byte for byte libyuv's one-call conversion and the scale of the
// whole frame at once (tests/velmo/reference_scale.h), however the work is
// split, and a steady stream must not allocate.
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "argbscale.h"
#include "framepipeline.h"
#include "guardedframe.h"
#include "syntheticframes.h"
#include "velmo/reference_scale.h"

namespace {

using synthetic::randomFrame;
using synthetic::referenceConvert;
using synthetic::sameBytes;

struct ScaleCase
{
    const char *name;
    uint32_t code;
    uint64_t w, h, ow, oh;
};

class PipelineOutput : public ::testing::TestWithParam<std::tuple<ScaleCase, unsigned>>
{
};

// Catches split points that shift, drop or double a row or a chroma row, and
// bands that scale a destination row before every source row it reads has
// been converted (the output would differ from one whole-frame call).
TEST_P(PipelineOutput, IsByteForByteTheWholeFrameReference)
{
    const auto &[c, threads] = GetParam();
    FramePipeline pipeline(threads);
    const V4l2KvmSample captured = randomFrame(c.code, c.w, c.h, uint32_t(c.w * 31 + c.oh));
    const auto converted = referenceConvert(captured);
    const bool same = c.ow == c.w && c.oh == c.h;
    const auto expected =
        same ? converted
             : reference::scaleArgb(converted, int(c.w), int(c.h), int(c.ow), int(c.oh));

    // Twice: the second frame runs on recycled (dirty) buffers.
    for (int round = 0; round < 2; ++round) {
        V4l2KvmSample scaled, original;
        ASSERT_GE(pipeline.process(captured, c.ow, c.oh, true, scaled, original), 0);
        EXPECT_EQ(scaled.width(), c.ow);
        EXPECT_EQ(scaled.height(), c.oh);
        EXPECT_EQ(scaled.pixelFormat(), uint32_t(KVM_PIX_FMT_BA24));
        EXPECT_TRUE(sameBytes(scaled, expected)) << "scaled frame, round " << round;
        EXPECT_TRUE(sameBytes(original, converted)) << "unscaled frame, round " << round;
        EXPECT_NE(scaled.data(), original.data());
    }
    // Without the unscaled frame the displayed one is the same.
    V4l2KvmSample scaled, original;
    ASSERT_GE(pipeline.process(captured, c.ow, c.oh, false, scaled, original), 0);
    EXPECT_TRUE(sameBytes(scaled, expected));
    EXPECT_EQ(original.data(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineOutput,
    ::testing::Combine(
        ::testing::Values(ScaleCase{"Yuyv1080To720", KVM_PIX_FMT_YUYV, 1920, 1080, 1280, 720},
                          ScaleCase{"Yuyv1080Half", KVM_PIX_FMT_YUYV, 1920, 1080, 960, 540},
                          ScaleCase{"Yuyv1080Quarter", KVM_PIX_FMT_YUYV, 1920, 1080, 480, 270},
                          ScaleCase{"Yuyv1080Tiny", KVM_PIX_FMT_YUYV, 1920, 1080, 100, 56},
                          ScaleCase{"Yuyv1080Same", KVM_PIX_FMT_YUYV, 1920, 1080, 1920, 1080},
                          ScaleCase{"YuyvUpscale", KVM_PIX_FMT_YUYV, 640, 480, 1000, 750},
                          ScaleCase{"YuyvOddSizes", KVM_PIX_FMT_YUYV, 642, 362, 321, 181},
                          ScaleCase{"YuyvWidthOnly", KVM_PIX_FMT_YUYV, 1280, 720, 1000, 720},
                          ScaleCase{"Nv12To480", KVM_PIX_FMT_NV12, 1280, 720, 853, 480},
                          ScaleCase{"Nv12Same", KVM_PIX_FMT_NV12, 1280, 720, 1280, 720},
                          ScaleCase{"Yu12Upscale", KVM_PIX_FMT_YU12, 1280, 720, 1920, 1080},
                          ScaleCase{"Yu12Down", KVM_PIX_FMT_YU12, 1920, 1080, 1366, 768},
                          ScaleCase{"Yu12Same", KVM_PIX_FMT_YU12, 800, 600, 800, 600}),
        ::testing::Values(1u, 2u)),
    [](const auto &param) {
        return std::string(std::get<0>(param.param).name) + "_" +
               std::to_string(std::get<1>(param.param)) + "threads";
    });

// Catches a code outside the conversion table that is scaled from garbage or
// delivered at the viewport size instead of a defined frame at capture size.
TEST(FramePipeline, UnconvertibleCodeGivesMinusOneAndZeros)
{
    FramePipeline pipeline(2);
    const V4l2KvmSample captured = randomFrame(KVM_PIX_FMT_RGB3, 320, 240, 7);
    for (auto [ow, oh] : {std::pair<uint64_t, uint64_t>{160, 120}, {320, 240}}) {
        V4l2KvmSample scaled, original;
        EXPECT_EQ(pipeline.process(captured, ow, oh, true, scaled, original), -1);
        ASSERT_EQ(scaled.width(), 320u);
        ASSERT_EQ(scaled.height(), 240u);
        const std::vector<uint8_t> zeros(scaled.size(), 0);
        EXPECT_TRUE(sameBytes(scaled, zeros));
        EXPECT_NE(scaled.data(), original.data());
    }
}

// Catches a scale that reaches libyuv's 1/4 box path with a step down that
// is no multiple of 4: libyuv asserts there and the whole viewer aborts (found
// by the frame path's fuzz target on a 4x234 frame scaled to 1x1).
TEST(FramePipeline, TinyFrameScalesWithoutAbort)
{
    for (auto [w, h, ow, oh] :
         {std::array<uint64_t, 4>{4, 6, 1, 1}, {4, 234, 1, 1}, {8, 4, 2, 2}, {16, 24, 4, 4}}) {
        const V4l2KvmSample captured = randomFrame(KVM_PIX_FMT_YUYV, w, h, 5);
        for (unsigned threads : {1u, 2u}) {
            FramePipeline pipeline(threads);
            V4l2KvmSample scaled, original;
            EXPECT_GE(pipeline.process(captured, ow, oh, true, scaled, original), 0);
            EXPECT_EQ(scaled.width(), ow);
            EXPECT_EQ(scaled.height(), oh);
        }
    }
}

// Catches a whole-factor enlargement that is filtered: a BIOS text screen at
// x2 or x3 must show every target pixel as a block of identical pixels, not
// blurred across its neighbours. Also a block shifted by one (the point
// sampling's start), with the work split over two threads as well.
TEST(FramePipeline, WholeFactorEnlargementIsSharp)
{
    const V4l2KvmSample captured = randomFrame(KVM_PIX_FMT_YUYV, 720, 400, 11);
    const std::vector<uint8_t> converted = referenceConvert(captured);
    for (uint64_t f : {2u, 3u}) {
        for (unsigned threads : {1u, 2u}) {
            FramePipeline pipeline(threads);
            V4l2KvmSample scaled, original;
            ASSERT_GE(pipeline.process(captured, 720 * f, 400 * f, false, scaled, original), 0);
            ASSERT_EQ(scaled.width(), 720 * f);
            ASSERT_EQ(scaled.height(), 400 * f);
            size_t wrong = 0;
            for (size_t y = 0; y < 400 * f; ++y) {
                const uint8_t *row = scaled.data() + y * scaled.lineSize();
                const uint8_t *src = converted.data() + (y / f) * 720 * 4;
                for (size_t x = 0; x < 720 * f; ++x)
                    wrong += std::memcmp(row + x * 4, src + (x / f) * 4, 4) != 0;
            }
            EXPECT_EQ(wrong, 0u) << "x" << f << ", " << threads << " threads";
        }
    }
}

// Catches the two-thirds area filter going wrong where its vector steps end
// (widths leaving every kind of remainder), at padded strides, when a frame
// is scaled in pieces in any order, or where sums of bright pixels overflow:
// every row must be the plain reference's.
TEST(ArgbScale, TwoThirdsMatchesThePlainAreaFilter)
{
    std::mt19937 rng(3);
    for (int w : {3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 45, 1920}) {
        const int h = 9, ow = w * 2 / 3, oh = h * 2 / 3;
        const int srcStride = w * 4 + 12, dstStride = ow * 4 + 8;
        for (bool bright : {false, true}) {
            std::vector<uint8_t> packed(size_t(w) * h * 4), src(size_t(srcStride) * h, 0xaa);
            for (uint8_t &b : packed)
                b = bright ? uint8_t(255 - rng() % 2) : uint8_t(rng());
            for (int y = 0; y < h; ++y)
                std::memcpy(&src[size_t(y) * srcStride], &packed[size_t(y) * w * 4], size_t(w) * 4);
            const std::vector<uint8_t> expected = reference::scaleArgb(packed, w, h, ow, oh);

            std::vector<uint8_t> whole(size_t(dstStride) * oh, 0), pieces(whole.size(), 0);
            ASSERT_EQ(
                kvm::scaleArgb(src.data(), srcStride, w, h, whole.data(), dstStride, ow, oh, 0, oh),
                0);
            for (int y = oh; y-- > 0;)
                ASSERT_EQ(kvm::scaleArgb(src.data(), srcStride, w, h, pieces.data(), dstStride, ow,
                                         oh, y, y + 1),
                          0);
            int wrong = 0;
            for (int y = 0; y < oh; ++y) {
                const uint8_t *want = &expected[size_t(y) * ow * 4];
                wrong += std::memcmp(&whole[size_t(y) * dstStride], want, size_t(ow) * 4) != 0;
                wrong += std::memcmp(&pieces[size_t(y) * dstStride], want, size_t(ow) * 4) != 0;
            }
            EXPECT_EQ(wrong, 0) << "width " << w << (bright ? " bright" : "");
        }
    }
}

// Catches a pool that allocates (and so faults pages in) for every frame, or
// that loses the buffers of one size when the stream switches to another and
// back: glibc returns freed multi-megabyte blocks to the kernel.
TEST(FramePipeline, SteadyStreamReusesBuffersAcrossSizeChanges)
{
    FramePipeline pipeline(2);
    const V4l2KvmSample big = randomFrame(KVM_PIX_FMT_YUYV, 1280, 720, 1);
    const V4l2KvmSample small = randomFrame(KVM_PIX_FMT_YUYV, 640, 360, 2);
    KvmSamplePtr shown, kept; // what the view and the main window hold
    auto frames = [&](const V4l2KvmSample &src, uint64_t ow, uint64_t oh, int n) {
        for (int i = 0; i < n; ++i) {
            V4l2KvmSample c = pipeline.copyCaptured(src.pixelFormat(), uint32_t(src.width()),
                                                    uint32_t(src.height()), src.data(), src.size());
            V4l2KvmSample scaled, original;
            pipeline.process(c, ow, oh, true, scaled, original);
            shown = std::make_shared<V4l2KvmSample>(std::move(scaled));
            kept = std::make_shared<V4l2KvmSample>(std::move(original));
        }
    };
    frames(big, 800, 450, 4);
    const size_t warm = pipeline.pool()->allocations();
    frames(big, 800, 450, 20);
    EXPECT_EQ(pipeline.pool()->allocations(), warm) << "steady state allocated";
    frames(small, 640, 360, 4);
    const size_t afterSwitch = pipeline.pool()->allocations();
    frames(small, 640, 360, 20);
    frames(big, 800, 450, 20);
    EXPECT_EQ(pipeline.pool()->allocations(), afterSwitch)
        << "switching back to the first size allocated again";
}

// Catches a pool that hoards the buffers of a size no longer streamed.
TEST(FrameBufferPool, GivesBackBuffersLeftIdle)
{
    auto pool = FrameBufferPool::create();
    {
        V4l2KvmSample big = pool->acquire(KVM_PIX_FMT_BA24, 3840, 2160);
    }
    EXPECT_EQ(pool->freeBuffers(), 1u);
    for (int i = 0; i < 1000; ++i) {
        V4l2KvmSample a = pool->acquire(KVM_PIX_FMT_BA24, 64, 64);
        V4l2KvmSample b = pool->acquire(KVM_PIX_FMT_BA24, 64, 64);
    }
    // Only the two small buffers in use each round remain.
    EXPECT_EQ(pool->freeBuffers(), 2u);
}

// Catches a sample released after its pipeline is gone touching a dead pool.
TEST(FrameBufferPool, SampleOutlivesPipeline)
{
    V4l2KvmSample survivor;
    {
        FramePipeline pipeline(2);
        const V4l2KvmSample src = randomFrame(KVM_PIX_FMT_YUYV, 64, 64, 3);
        V4l2KvmSample original;
        pipeline.process(src, 32, 32, true, survivor, original);
    }
    ASSERT_EQ(survivor.size(), 32u * 32u * 4u);
    survivor = V4l2KvmSample();
}

struct GeometryCase
{
    const char *name;
    uint32_t code;
    uint64_t w, h;
    size_t bytes; // what the conversion reads: ceil(w/2) x ceil(h/2) chroma, whole YUYV pairs
};

class OddGeometry : public ::testing::TestWithParam<GeometryCase>
{
};

// Catches a frame sized w x h x bpp / 8 while libyuv reads ceil(h/2) chroma
// rows of ceil(w/2) samples (and a whole last YUYV pair): the conversion then
// reads past the captured buffer, here into a guard page.
TEST_P(OddGeometry, ConversionStaysInsideTheFrame)
{
    const GeometryCase &c = GetParam();
    const size_t bytes = V4l2KvmSample::frameSize(c.code, c.w, c.h);
    EXPECT_EQ(bytes, c.bytes);
    GuardedFrame frame(bytes);
    ASSERT_TRUE(frame.valid());
    std::mt19937 rng(uint32_t(c.w * 7 + c.h));
    for (size_t i = 0; i < bytes; ++i)
        frame.data()[i] = uint8_t(rng());
    const V4l2KvmSample captured = frame.sample(c.code, c.w, c.h, 0);
    EXPECT_EQ(captured.size(), bytes);
    for (unsigned threads : {1u, 2u}) {
        FramePipeline pipeline(threads);
        for (auto [ow, oh] : {std::pair<uint64_t, uint64_t>{c.w, c.h},
                              {std::max<uint64_t>(1, c.w / 2), std::max<uint64_t>(1, c.h / 2)},
                              {c.w + 3, c.h + 5}}) {
            V4l2KvmSample scaled, original;
            EXPECT_GE(pipeline.process(captured, ow, oh, true, scaled, original), 0);
            EXPECT_EQ(scaled.width(), ow);
            EXPECT_EQ(original.height(), c.h);
        }
        // The copy out of a capture buffer is sized the same way.
        const V4l2KvmSample copy =
            pipeline.copyCaptured(c.code, uint32_t(c.w), uint32_t(c.h), frame.data(), bytes);
        ASSERT_EQ(copy.size(), bytes);
        EXPECT_EQ(0, std::memcmp(copy.data(), frame.data(), bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OddGeometry,
    ::testing::Values(GeometryCase{"Yu12_1920x1081", KVM_PIX_FMT_YU12, 1920, 1081, 3114240},
                      GeometryCase{"Yu12_720x487", KVM_PIX_FMT_YU12, 720, 487, 526320},
                      GeometryCase{"Yu12_1x1", KVM_PIX_FMT_YU12, 1, 1, 3},
                      GeometryCase{"Nv12_641x480", KVM_PIX_FMT_NV12, 641, 480, 461760},
                      GeometryCase{"Yuyv_1365x767", KVM_PIX_FMT_YUYV, 1365, 767, 2095444},
                      GeometryCase{"Yuyv_1x1", KVM_PIX_FMT_YUYV, 1, 1, 4},
                      GeometryCase{"Yu12_1920x1080", KVM_PIX_FMT_YU12, 1920, 1080, 3110400}),
    [](const ::testing::TestParamInfo<GeometryCase> &p) { return std::string(p.param.name); });

struct StrideCase
{
    const char *name;
    uint32_t code;
    uint64_t w, h, stride;
};

class PaddedStride : public ::testing::TestWithParam<StrideCase>
{
};

// Catches a driver's bytesperline that is ignored: the rows of a padded frame
// are then read as if packed, and the picture is sheared (and read past its
// end when the padding is not counted in its size).
TEST_P(PaddedStride, ConvertsAsThePackedFrame)
{
    const StrideCase &c = GetParam();
    const V4l2KvmSample packed = randomFrame(c.code, c.w, c.h, uint32_t(c.stride));
    const auto from = V4l2KvmSample::layout(c.code, c.w, c.h);
    const auto to = V4l2KvmSample::layout(c.code, c.w, c.h, c.stride);
    ASSERT_EQ(to.stride[0], c.stride);
    GuardedFrame frame(to.bytes);
    ASSERT_TRUE(frame.valid());
    std::memset(frame.data(), 0xE5, to.bytes);
    for (size_t p = 0; p < from.planes; ++p) {
        const size_t rows = p == 0 ? c.h : (c.h + 1) / 2;
        for (size_t r = 0; r < rows; ++r) {
            const size_t n = std::min(from.stride[p], to.bytes - (to.offset[p] + r * to.stride[p]));
            std::memcpy(frame.data() + to.offset[p] + r * to.stride[p],
                        packed.data() + from.offset[p] + r * from.stride[p], n);
        }
    }

    FramePipeline pipeline(2);
    V4l2KvmSample expected, unused;
    ASSERT_GE(pipeline.process(packed, c.w / 2, c.h / 2, false, expected, unused), 0);
    const V4l2KvmSample lent = frame.sample(c.code, c.w, c.h, c.stride);
    const V4l2KvmSample copied = pipeline.copyCaptured(c.code, uint32_t(c.w), uint32_t(c.h),
                                                       frame.data(), to.bytes, uint32_t(c.stride));
    for (const V4l2KvmSample *captured : {&lent, &copied}) {
        EXPECT_EQ(captured->lineSize(0), c.stride);
        V4l2KvmSample scaled, original;
        ASSERT_GE(pipeline.process(*captured, c.w / 2, c.h / 2, false, scaled, original), 0);
        ASSERT_EQ(scaled.size(), expected.size());
        EXPECT_EQ(0, std::memcmp(scaled.data(), expected.data(), expected.size()))
            << (captured == &lent ? "lent" : "copied") << " frame differs from the packed one";
    }
}

INSTANTIATE_TEST_SUITE_P(Strides, PaddedStride,
                         ::testing::Values(StrideCase{"Yuyv", KVM_PIX_FMT_YUYV, 640, 360, 1344},
                                           StrideCase{"Yu12", KVM_PIX_FMT_YU12, 640, 360, 704},
                                           StrideCase{"Nv12", KVM_PIX_FMT_NV12, 640, 360, 704},
                                           StrideCase{"Yu12Odd", KVM_PIX_FMT_YU12, 641, 361, 704},
                                           StrideCase{"Nv12Odd", KVM_PIX_FMT_NV12, 641, 361, 704}),
                         [](const ::testing::TestParamInfo<StrideCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
