// The frame path of a capture request (copy out of the mapped capture buffer,
// conversion to ARGB, scaling, the unscaled copy) against two baselines
// measured in the same run on the same frames: one memcpy of an ARGB frame at
// capture size (the memory floor, M) and libswscale doing conversion and
// scaling in one sws_scale call.
//
// Lines starting with "#" are notes: that the output is byte for byte one
// whole-frame conversion and scale, and the same path as first written
// (fresh buffers, one thread) for comparison.
//
// Fairness lines, added after the main ones:
//   case=<name> fair=one-thread ...   the path on one thread against swscale,
//                                     which is single-threaded too;
//   case=<name> fair=paced ...        both sides fed at the capture rate (60
//                                     frames a second, sleeping until the next
//                                     frame time) and measured in CPU time per
//                                     frame (the process's, helper included),
//                                     as in the running viewer, where the
//                                     path's second thread seldom joins.
//
// Usage: framepath_bench [frames per case [threads]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include "argbscale.h"
#include "framepipeline.h"
#include "v4l2kvmdevice.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case
{
    const char *name;
    int srcWidth, srcHeight, outWidth, outHeight;
};

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

long minorFaults()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// A shared mapping stands in for the driver's capture buffer.
struct Mapped
{
    explicit Mapped(size_t n) : size(n)
    {
        data = static_cast<uint8_t *>(
            mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (data == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
    }
    ~Mapped() { munmap(data, size); }
    uint8_t *data;
    size_t size;
};

// A YUYV picture with edges and gradients, so every filter tap matters.
void fillYuyv(uint8_t *p, int w, int h)
{
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; x += 2) {
            seed = seed * 1103515245u + 12345u;
            uint8_t *q = p + (size_t(y) * w + x) * 2;
            q[0] = uint8_t((x + y) & 0xff) ^ uint8_t((seed >> 16) & 0x1f);
            q[1] = uint8_t(128 + ((x / 64) % 2 ? 40 : -40));
            q[2] = uint8_t(((x + 1) * 3 + y) & 0xff);
            q[3] = uint8_t(128 + ((y / 48) % 2 ? 30 : -30));
        }
    }
}

bool sameAsOneCall(const uint8_t *yuyv, const Case &c, const V4l2KvmSample &scaled,
                   const V4l2KvmSample &converted)
{
    std::vector<uint8_t> argb(size_t(c.srcWidth) * c.srcHeight * 4);
    libyuv::YUY2ToARGB(yuyv, c.srcWidth * 2, argb.data(), c.srcWidth * 4, c.srcWidth, c.srcHeight);
    if (converted.size() != argb.size() ||
        std::memcmp(converted.data(), argb.data(), argb.size()) != 0)
        return false;
    if (c.outWidth == c.srcWidth && c.outHeight == c.srcHeight)
        return std::memcmp(scaled.data(), argb.data(), argb.size()) == 0;
    std::vector<uint8_t> out(size_t(c.outWidth) * c.outHeight * 4);
    kvm::scaleArgb(argb.data(), c.srcWidth * 4, c.srcWidth, c.srcHeight, out.data(), c.outWidth * 4,
                   c.outWidth, c.outHeight, 0, c.outHeight);
    return scaled.size() == out.size() && std::memcmp(scaled.data(), out.data(), out.size()) == 0;
}

// The frame path as first written: three fresh allocations per frame, one
// thread, separate passes. Only for comparison in the same run.
struct AsWritten
{
    KvmSamplePtr shown, original;

    void frame(const uint8_t *mapped, size_t count, const Case &c)
    {
        V4l2KvmSample captured(KVM_PIX_FMT_YUYV, uint64_t(c.srcWidth), uint64_t(c.srcHeight),
                               mapped, count);
        V4l2KvmSample converted(KVM_PIX_FMT_BA24, uint64_t(c.srcWidth), uint64_t(c.srcHeight));
        V4l2KvmSample scaled(KVM_PIX_FMT_BA24, uint64_t(c.outWidth), uint64_t(c.outHeight));
        libyuv::YUY2ToARGB(captured.data(), c.srcWidth * 2, converted.data(0), c.srcWidth * 4,
                           c.srcWidth, c.srcHeight);
        if (c.outWidth == c.srcWidth && c.outHeight == c.srcHeight)
            scaled = converted;
        else
            libyuv::ARGBScale(converted.data(), c.srcWidth * 4, c.srcWidth, c.srcHeight,
                              scaled.data(0), c.outWidth * 4, c.outWidth, c.outHeight,
                              libyuv::kFilterBox);
        shown = std::make_shared<V4l2KvmSample>(std::move(scaled));
        original = std::make_shared<V4l2KvmSample>(std::move(converted));
    }
};

// Where a downscale's time goes, one thread, the same frames: the path's
// order (convert every captured pixel to ARGB, then box-scale the ARGB frame)
// against scaling the YUV planes first and converting only the shown pixels,
// which is what swscale's area filter does. A note: the shown picture of the
// two orders differs by rounding.
// A third order scales down the rows only, in the captured format (a
// vertical filter works on packed bytes as on planes), converts the fewer
// rows and scales across in ARGB: it leaves the horizontal filter, the part
// that costs most, where libyuv's ARGB column filter does it.
void orderNote(const Case &c, const uint8_t *yuyv, int frames, double swscaleMs)
{
    const int w = c.srcWidth, h = c.srcHeight, ow = c.outWidth, oh = c.outHeight;
    std::vector<uint8_t> argb(size_t(w) * h * 4), out(size_t(ow) * oh * 4);
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * h), v(size_t(w / 2) * h);
    std::vector<uint8_t> sy(size_t(ow) * oh), su(size_t((ow + 1) / 2) * oh),
        sv(size_t((ow + 1) / 2) * oh);
    const int ocw = (ow + 1) / 2;
    std::vector<uint8_t> rows(size_t(w) * 2 * oh), rowsArgb(size_t(w) * oh * 4);
    std::vector<double> convertFirst, scaleFirst, rowsFirst;
    for (int i = 0; i < 10 + frames; ++i) {
        auto t0 = Clock::now();
        libyuv::YUY2ToARGB(yuyv, w * 2, argb.data(), w * 4, w, h);
        libyuv::ARGBScale(argb.data(), w * 4, w, h, out.data(), ow * 4, ow, oh, libyuv::kFilterBox);
        const double a = msSince(t0);
        t0 = Clock::now();
        libyuv::YUY2ToI422(yuyv, w * 2, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
        libyuv::I422Scale(y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h, sy.data(), ow,
                          su.data(), ocw, sv.data(), ocw, ow, oh, libyuv::kFilterBox);
        libyuv::I422ToARGB(sy.data(), ow, su.data(), ocw, sv.data(), ocw, out.data(), ow * 4, ow,
                           oh);
        const double b = msSince(t0);
        t0 = Clock::now();
        libyuv::ScalePlane(yuyv, w * 2, w * 2, h, rows.data(), w * 2, w * 2, oh,
                           libyuv::kFilterBilinear);
        libyuv::YUY2ToARGB(rows.data(), w * 2, rowsArgb.data(), w * 4, w, oh);
        libyuv::ARGBScale(rowsArgb.data(), w * 4, w, oh, out.data(), ow * 4, ow, oh,
                          libyuv::kFilterBilinear);
        const double r = msSince(t0);
        if (i >= 10) {
            convertFirst.push_back(a);
            scaleFirst.push_back(b);
            rowsFirst.push_back(r);
        }
    }
    // What the path cannot leave out at this size: the copy out of the
    // capture buffer (the driver gets it back at once) and the conversion of
    // every captured pixel (the unscaled frame, for still images and for
    // bringing the next scaled frame up to date). Their sum bounds the
    // one-thread ratio against swscale, which does neither.
    std::vector<uint8_t> copy(size_t(w) * h * 2);
    std::vector<double> copyMs, convertMs;
    for (int i = 0; i < 10 + frames; ++i) {
        auto t0 = Clock::now();
        std::memcpy(copy.data(), yuyv, copy.size());
        const double cm = msSince(t0);
        t0 = Clock::now();
        libyuv::YUY2ToARGB(copy.data(), w * 2, argb.data(), w * 4, w, h);
        const double vm = msSince(t0);
        if (i >= 10) {
            copyMs.push_back(cm);
            convertMs.push_back(vm);
        }
    }
    const double floorMs = median(copyMs) + median(convertMs);
    std::printf("# floor case=%s one-thread copy_ms=%.3f convert_ms=%.3f swscale_ms=%.3f "
                "best_speedup=%.2f\n",
                c.name, median(copyMs), median(convertMs), swscaleMs, swscaleMs / floorMs);

    const double a = median(convertFirst), b = median(scaleFirst), r = median(rowsFirst);
    std::printf("# order case=%s one-thread convert_then_scale_ms=%.3f scale_then_convert_ms=%.3f "
                "rows_then_convert_then_across_ms=%.3f swscale_ms=%.3f speedup_convert_first=%.2f "
                "speedup_scale_first=%.2f speedup_rows_first=%.2f\n",
                c.name, a, b, r, swscaleMs, swscaleMs / a, swscaleMs / b, swscaleMs / r);
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    // Enough frames for the pool, the helper thread and its malloc arena to
    // settle, so the figures are those of a stream that has been running.
    const int warmup = 30;
    const Case cases[] = {
        {"1080p-720p", 1920, 1080, 1280, 720},
        {"1080p-1080p", 1920, 1080, 1920, 1080},
        {"4K-1080p", 3840, 2160, 1920, 1080},
        {"4K-1440p", 3840, 2160, 2560, 1440}, // a 4K target full screen on a 1440p monitor
        {"4K-4K", 3840, 2160, 3840, 2160},
    };

    // One pipeline for the whole run, as one open device keeps one: the size
    // changes between cases are part of what is measured.
    FramePipeline pipeline(argc > 2 ? unsigned(std::atoi(argv[2])) : 0u);
    std::printf("# frame path on %u thread(s), %d frames per case, medians\n", pipeline.threads(),
                frames);

    for (const Case &c : cases) {
        const size_t yuyvBytes = size_t(c.srcWidth) * c.srcHeight * 2;
        const size_t argbBytes = size_t(c.srcWidth) * c.srcHeight * 4;
        Mapped mapped(yuyvBytes);
        fillYuyv(mapped.data, c.srcWidth, c.srcHeight);

        // Baselines get their buffers up front and touched, so they measure
        // work, not page faults.
        std::vector<uint8_t> memSrc(argbBytes, 1), memDst(argbBytes, 2);
        std::vector<uint8_t> swsDst(size_t(c.outWidth) * c.outHeight * 4, 0);
        const bool scaling = c.outWidth != c.srcWidth || c.outHeight != c.srcHeight;
        SwsContext *sws = sws_getContext(
            c.srcWidth, c.srcHeight, AV_PIX_FMT_YUYV422, c.outWidth, c.outHeight, AV_PIX_FMT_BGRA,
            scaling ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) {
            std::fprintf(stderr, "sws_getContext failed for %s\n", c.name);
            return 1;
        }

        // What the view and the main window hold between frames.
        KvmSamplePtr shown, original;
        std::vector<double> pathMs, swsMs, memMs, writtenMs;
        long writtenFaults = 0;
        static AsWritten asWritten; // keeps its frames across cases, as a device would
        long faults = 0;
        bool identical = true;
        for (int i = 0; i < warmup + frames; ++i) {
            const long f0 = minorFaults();
            const auto t0 = Clock::now();
            V4l2KvmSample captured =
                pipeline.copyCaptured(KVM_PIX_FMT_YUYV, uint32_t(c.srcWidth), uint32_t(c.srcHeight),
                                      mapped.data, mapped.size);
            V4l2KvmSample scaled, converted;
            pipeline.process(captured, uint64_t(c.outWidth), uint64_t(c.outHeight), true, scaled,
                             converted);
            captured = V4l2KvmSample();
            auto nextShown = std::make_shared<V4l2KvmSample>(std::move(scaled));
            auto nextOriginal = std::make_shared<V4l2KvmSample>(std::move(converted));
            const double ms = msSince(t0);
            const long f1 = minorFaults();
            if (i == 0) {
                identical = sameAsOneCall(mapped.data, c, static_cast<V4l2KvmSample &>(*nextShown),
                                          static_cast<V4l2KvmSample &>(*nextOriginal));
            }
            shown = std::move(nextShown);
            original = std::move(nextOriginal);

            const uint8_t *srcPlanes[1] = {mapped.data};
            const int srcStrides[1] = {c.srcWidth * 2};
            uint8_t *dstPlanes[1] = {swsDst.data()};
            const int dstStrides[1] = {c.outWidth * 4};
            const auto t1 = Clock::now();
            sws_scale(sws, srcPlanes, srcStrides, 0, c.srcHeight, dstPlanes, dstStrides);
            const double sms = msSince(t1);

            const auto t2 = Clock::now();
            std::memcpy(memDst.data(), memSrc.data(), argbBytes);
            const double mms = msSince(t2);

            const long f2 = minorFaults();
            const auto t3 = Clock::now();
            asWritten.frame(mapped.data, mapped.size, c);
            const double wms = msSince(t3);
            const long f3 = minorFaults();

            if (i >= warmup) {
                writtenMs.push_back(wms);
                writtenFaults += f3 - f2;
                pathMs.push_back(ms);
                swsMs.push_back(sms);
                memMs.push_back(mms);
                faults += f1 - f0;
            }
        }
        // Like with like: one thread on each side, back to back; then both
        // paced at the capture rate, in CPU time per frame.
        static FramePipeline single(1);
        std::vector<double> singleMs, pacedPathCpu, pacedSwsCpu;
        const auto period = std::chrono::microseconds(16667);
        auto next = Clock::now();
        for (int i = 0; i < warmup + frames; ++i) {
            const auto t0 = Clock::now();
            V4l2KvmSample captured =
                single.copyCaptured(KVM_PIX_FMT_YUYV, uint32_t(c.srcWidth), uint32_t(c.srcHeight),
                                    mapped.data, mapped.size);
            V4l2KvmSample scaled, converted;
            single.process(captured, uint64_t(c.outWidth), uint64_t(c.outHeight), true, scaled,
                           converted);
            if (i >= warmup)
                singleMs.push_back(msSince(t0));
        }
        const uint8_t *srcPlanes[1] = {mapped.data};
        const int srcStrides[1] = {c.srcWidth * 2};
        uint8_t *dstPlanes[1] = {swsDst.data()};
        const int dstStrides[1] = {c.outWidth * 4};
        const int pacedFrames = std::min(frames, 120);
        for (int i = 0; i < warmup + pacedFrames; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            const double c0 = processCpuMs();
            V4l2KvmSample captured =
                pipeline.copyCaptured(KVM_PIX_FMT_YUYV, uint32_t(c.srcWidth), uint32_t(c.srcHeight),
                                      mapped.data, mapped.size);
            V4l2KvmSample scaled, converted;
            pipeline.process(captured, uint64_t(c.outWidth), uint64_t(c.outHeight), true, scaled,
                             converted);
            captured = V4l2KvmSample();
            const double c1 = processCpuMs();
            next += period;
            std::this_thread::sleep_until(next);
            const double c2 = processCpuMs();
            sws_scale(sws, srcPlanes, srcStrides, 0, c.srcHeight, dstPlanes, dstStrides);
            const double c3 = processCpuMs();
            if (i >= warmup) {
                pacedPathCpu.push_back(c1 - c0);
                pacedSwsCpu.push_back(c3 - c2);
            }
        }
        sws_freeContext(sws);

        const double ms = median(pathMs), sms = median(swsMs), mms = median(memMs);
        std::printf("# check case=%s identical_to_one_call=%s\n", c.name, identical ? "yes" : "NO");
        std::printf("# as-first-written case=%s ms=%.3f speedup=%.2f in_M=%.2f "
                    "faults_per_frame=%.1f\n",
                    c.name, median(writtenMs), sms / median(writtenMs), median(writtenMs) / mms,
                    double(writtenFaults) / frames);
        std::printf("case=%s format=YUYV ms=%.3f swscale_ms=%.3f speedup=%.2f memcpy_ms=%.3f "
                    "in_M=%.2f faults_per_frame=%.1f\n",
                    c.name, ms, sms, sms / ms, mms, ms / mms, double(faults) / frames);
        const double one = median(singleMs);
        std::printf("case=%s fair=one-thread ms=%.3f swscale_ms=%.3f speedup=%.2f\n", c.name, one,
                    sms, sms / one);
        const double pp = median(pacedPathCpu), ps = median(pacedSwsCpu);
        std::printf("case=%s fair=paced-60fps cpu_ms=%.3f swscale_cpu_ms=%.3f speedup=%.2f\n",
                    c.name, pp, ps, ps / pp);
        if (scaling)
            orderNote(c, mapped.data, frames, sms);
        std::fflush(stdout);
    }
    return 0;
}
