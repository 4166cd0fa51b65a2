// What the view must show for a frame of the virtual target: the device's
// picture for one frame counter, converted whole from YU12 and scaled to
// the view's size in one call each, as the frame path claims to do in parts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/videodev2.h>

#include <libyuv/convert_argb.h>

#include <QImage>
#include <QSize>

#include "velmo/reference_scale.h"
#include "vt_screen.h"
#include "vt_state.h"

class WholeConversion
{
public:
    // The device's present signal and what it received over HID (typed
    // text, pointer, buttons), as its frames draw them.
    WholeConversion(const vt::SharedState &state, int width, int height, bool motion)
        : m_width(width), m_height(height), m_motion(motion),
          m_renderer(V4L2_PIX_FMT_YUV420, width, height, vt::serialOf(state)),
          m_frame(m_renderer.frameBytes()), m_argb(std::size_t(width) * height * 4)
    {
        const uint32_t length = std::min<uint32_t>(state.textLength.load(), vt::kTextCapacity);
        for (uint32_t i = 0; i < length; ++i)
            m_hid.text.push_back(char(state.text[i].load()));
        m_hid.pointerX = state.pointerX.load();
        m_hid.pointerY = state.pointerY.load();
        m_hid.buttons = state.buttons.load();
        m_signal = state.signal.load();
    }

    QImage frame(uint32_t counter, QSize size)
    {
        vt::FrameRenderer::Memo memo;
        m_renderer.render(m_frame.data(), memo, m_signal, counter, m_hid, m_motion);
        const uint8_t *y = m_frame.data();
        const uint8_t *u = y + std::size_t(m_width) * m_height;
        const uint8_t *v = u + std::size_t(m_width) * m_height / 4;
        libyuv::I420ToARGB(y, m_width, u, m_width / 2, v, m_width / 2, m_argb.data(), m_width * 4,
                           m_width, m_height);
        QImage out(size, QImage::Format_RGB32);
        reference::scaleArgb(m_argb.data(), m_width, m_height, out.bits(), int(out.bytesPerLine()),
                             size.width(), size.height());
        return out;
    }

    uint64_t signal() const { return m_signal; }

private:
    int m_width, m_height;
    bool m_motion;
    vt::FrameRenderer m_renderer;
    std::vector<uint8_t> m_frame;
    std::vector<uint8_t> m_argb;
    vt::HidView m_hid;
    uint64_t m_signal = 0;
};
