// The view's share of a frame and the whole frame, capture to screen, beside
// the memory floor measured in the same run:
//  - qt: the video view takes a converted ARGB frame (handleFrame), the event
//    loop delivers the repaint, and the frame is painted and flushed to the X
//    server; against one memcpy of a window-sized ARGB frame.
//  - whole: the frame path of a capture request (copy out of the mapped
//    capture buffer, conversion, scaling, the unscaled copy) followed by the
//    qt stage; against one memcpy of a capture-sized ARGB frame (M).
// Run under an X server (xvfb-run). Usage: qt_stage_bench [frames [threads]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>

#include <QApplication>
#include <QTest>

#include "KvmWidget.h"
#include "framepipeline.h"
#include "v4l2kvmdevice.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Counts finished paints, so a measurement can end when the frame is on screen.
class CountingView : public KvmWidget
{
public:
    uint64_t paints = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        KvmWidget::paintEvent(event);
        ++paints;
    }
};

// Hands the frame to the view as the video thread does and returns once the
// event loop has painted it.
void showFrame(CountingView &view, const KvmSamplePtr &frame)
{
    const uint64_t before = view.paints;
    QSize viewport;
    view.handleFrame(frame, viewport);
    while (view.paints == before)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void fillYuyv(uint8_t *p, int w, int h)
{
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 2; ++x)
            p[size_t(y) * w * 2 + x] = uint8_t((x * 7 + y * 3) & 0xff);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const int warmup = 5;
    const int width = 1920, height = 1080;
    const size_t argbBytes = size_t(width) * height * 4;

    CountingView view;
    view.resize(width, height);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view) || view.size() != QSize(width, height)) {
        std::fprintf(stderr, "cannot show a %dx%d window (screen too small?)\n", width, height);
        return 1;
    }

    FramePipeline pipeline(argc > 2 ? unsigned(std::atoi(argv[2])) : 0u);
    std::printf("# frame path on %u thread(s), %d frames per case, medians\n", pipeline.threads(),
                frames);

    std::vector<uint8_t> memSrc(argbBytes, 1), memDst(argbBytes, 2);
    auto memcpyMs = [&] {
        const auto t = Clock::now();
        std::memcpy(memDst.data(), memSrc.data(), argbBytes);
        return msSince(t);
    };

    // Qt stage: converted frames as the device layer hands them over, two in
    // turn so that every paint shows a frame the screen has not seen.
    {
        KvmSamplePtr samples[2];
        for (auto &s : samples) {
            auto sample = std::make_shared<V4l2KvmSample>(KVM_PIX_FMT_BA24, width, height);
            std::memset(const_cast<uint8_t *>(sample->data()), 0x80, sample->size());
            s = sample;
        }
        std::vector<double> qtMs, memMs;
        for (int i = 0; i < warmup + frames; ++i) {
            const auto t0 = Clock::now();
            showFrame(view, samples[i % 2]);
            const double ms = msSince(t0);
            const double mms = memcpyMs();
            if (i >= warmup) {
                qtMs.push_back(ms);
                memMs.push_back(mms);
            }
        }
        const double ms = median(qtMs), mms = median(memMs);
        std::printf("case=qt-1080p window=%dx%d ms=%.3f window_memcpy_ms=%.3f in_window_M=%.2f\n",
                    width, height, ms, mms, ms / mms);
        std::fflush(stdout);
    }

    // Whole frame: a YUYV capture buffer at 1080p to the painted window.
    {
        const size_t yuyvBytes = size_t(width) * height * 2;
        void *mapped =
            mmap(nullptr, yuyvBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            std::perror("mmap");
            return 1;
        }
        auto *capture = static_cast<uint8_t *>(mapped);
        fillYuyv(capture, width, height);

        KvmSamplePtr original; // what the main window keeps for still images
        std::vector<double> wholeMs, memMs;
        for (int i = 0; i < warmup + frames; ++i) {
            const auto t0 = Clock::now();
            V4l2KvmSample captured =
                pipeline.copyCaptured(KVM_PIX_FMT_YUYV, width, height, capture, yuyvBytes);
            V4l2KvmSample scaled, converted;
            pipeline.process(captured, width, height, true, scaled, converted);
            captured = V4l2KvmSample();
            auto shown = std::make_shared<V4l2KvmSample>(std::move(scaled));
            original = std::make_shared<V4l2KvmSample>(std::move(converted));
            showFrame(view, shown);
            const double ms = msSince(t0);
            const double mms = memcpyMs();
            if (i >= warmup) {
                wholeMs.push_back(ms);
                memMs.push_back(mms);
            }
        }
        munmap(mapped, yuyvBytes);
        const double ms = median(wholeMs), mms = median(memMs);
        std::printf("case=whole-1080p-1080p ms=%.3f memcpy_ms=%.3f in_M=%.2f\n", ms, mms, ms / mms);
        std::fflush(stdout);
    }
    return 0;
}
