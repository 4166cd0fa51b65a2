// The video view's scale modes: where the picture sits in Fit, actual size
// and Integer, the frame size each asks of the device, and the scrolling of
// actual size (scroll bars, the wheel while not grabbed, and the view
// following the grabbed pointer). The placement itself is velmo_input's
// viewscale, which the absolute pointer maps through as well.
#include <algorithm>

#include <QCoreApplication>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>

#include "KvmWidget.h"

namespace {

input::Size sizeOf(const QSize &s)
{
    return input::Size{s.width(), s.height()};
}

} // namespace

void KvmWidget::setupScale()
{
    m_hScroll = new QScrollBar(Qt::Horizontal, this);
    m_vScroll = new QScrollBar(Qt::Vertical, this);
    for (QScrollBar *bar : {m_hScroll, m_vScroll}) {
        // The view keeps the keyboard focus: a key typed for the target must
        // never move a scroll bar instead.
        bar->setFocusPolicy(Qt::NoFocus);
        bar->setCursor(Qt::ArrowCursor);
        bar->hide();
    }
    m_hScroll->setObjectName(QStringLiteral("viewScrollX"));
    m_vScroll->setObjectName(QStringLiteral("viewScrollY"));
    connect(m_hScroll, &QScrollBar::valueChanged, this, [this](int x) {
        setScroll(input::Point{x, m_scroll.y});
    });
    connect(m_vScroll, &QScrollBar::valueChanged, this, [this](int y) {
        setScroll(input::Point{m_scroll.x, y});
    });
}

void KvmWidget::setScaleMode(input::ScaleMode mode)
{
    if (mode == m_scaleMode)
        return;
    m_scaleMode = mode;
    m_scroll = input::Point();
    updateFrameRequest();
    relayout();
    update();
}

QSize KvmWidget::targetSize() const
{
    if (m_signalReport != SignalReport::Present)
        return QSize();
    // The device may capture the target's screen in a mode of another size
    // (no mode of its size offered): the pixels the view has are then the
    // capture's, and a whole factor of those is what stays sharp.
    return m_captureSize.isEmpty() ? m_inputResolution : m_captureSize;
}

void KvmWidget::setCaptureSize(QSize size)
{
    if (size == m_captureSize)
        return;
    m_captureSize = size;
    updateFrameRequest();
}

QSize KvmWidget::viewSize() const
{
    const int w = width() - (m_vScroll && !m_vScroll->isHidden() ? m_vScroll->width() : 0);
    const int h = height() - (m_hScroll && !m_hScroll->isHidden() ? m_hScroll->height() : 0);
    return QSize(std::max(w, 0), std::max(h, 0));
}

input::Placement KvmWidget::placementFor(const QSize &frame) const
{
    const QSize view = viewSize();
    const QSize target = targetSize();
    if (m_scaleMode != input::ScaleMode::Fit && !target.isEmpty()) {
        const input::Placement p =
            input::place(m_scaleMode, sizeOf(target), sizeOf(view), m_scroll);
        if (p.factor >= 1 && p.picture.width == frame.width() && p.picture.height == frame.height())
            return p;
    }
    input::Placement p;
    p.picture = input::Area{(view.width() - frame.width()) / 2,
                            (view.height() - frame.height()) / 2, frame.width(), frame.height()};
    const QRect shown = QRect(p.picture.left, p.picture.top, p.picture.width, p.picture.height)
                            .intersected(QRect(QPoint(0, 0), view));
    p.shown = input::Area{shown.left(), shown.top(), shown.width(), shown.height()};
    return p;
}

void KvmWidget::relayout()
{
    // Before the first paint (and after a reset) there is nothing placed.
    if (m_imageArea.isNull())
        return;
    QSize frame;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        frame = m_frame.size();
    }
    m_placement = placementFor(frame);
    m_placedTarget = sizeOf(targetSize());
    m_imageArea = QRect(m_placement.shown.left, m_placement.shown.top, m_placement.shown.width,
                        m_placement.shown.height);
}

void KvmWidget::updateFrameRequest()
{
    updateScrollBars();
    const QSize view = viewSize();
    QSize request = view;
    const QSize target = targetSize();
    if (m_scaleMode != input::ScaleMode::Fit && !target.isEmpty()) {
        // The device delivers the picture at its drawn size: at a whole
        // factor the scale is then exact (and unfiltered), at actual size
        // there is none. Integer where not even x1 fits falls back to Fit.
        const input::Placement p = input::place(m_scaleMode, sizeOf(target), sizeOf(view));
        if (p.factor >= 1)
            request = QSize(p.picture.width, p.picture.height);
    }
    storeViewportSize(request);
}

void KvmWidget::updateScrollBars()
{
    const QSize target = targetSize();
    bool horizontal = false, vertical = false;
    const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    if (m_scaleMode == input::ScaleMode::ActualSize && !target.isEmpty()) {
        // A bar takes room from the other axis, which may then need its own.
        for (int pass = 0; pass < 2; ++pass) {
            horizontal = target.width() > width() - (vertical ? extent : 0);
            vertical = target.height() > height() - (horizontal ? extent : 0);
        }
    }
    m_hScroll->setVisible(horizontal);
    m_vScroll->setVisible(vertical);
    const QSize view = viewSize();
    if (horizontal)
        m_hScroll->setGeometry(0, height() - extent, view.width(), extent);
    if (vertical)
        m_vScroll->setGeometry(width() - extent, 0, extent, view.height());
    const input::Point max =
        target.isEmpty() ? input::Point() : input::maxScroll(sizeOf(target), sizeOf(view));
    // The ranges move the values, whose signals set the scroll: blocked,
    // and the clamped scroll set once below.
    const QSignalBlocker hBlock(m_hScroll), vBlock(m_vScroll);
    m_hScroll->setRange(0, max.x);
    m_vScroll->setRange(0, max.y);
    m_hScroll->setPageStep(std::max(view.width(), 1));
    m_vScroll->setPageStep(std::max(view.height(), 1));
    m_hScroll->setSingleStep(std::max(view.width() / 20, 1));
    m_vScroll->setSingleStep(std::max(view.height() / 20, 1));
    m_scroll = input::Point{std::clamp(m_scroll.x, 0, max.x), std::clamp(m_scroll.y, 0, max.y)};
    m_hScroll->setValue(m_scroll.x);
    m_vScroll->setValue(m_scroll.y);
}

void KvmWidget::setScroll(input::Point scroll)
{
    if (scroll.x == m_scroll.x && scroll.y == m_scroll.y)
        return;
    m_scroll = scroll;
    {
        const QSignalBlocker hBlock(m_hScroll), vBlock(m_vScroll);
        m_hScroll->setValue(scroll.x);
        m_vScroll->setValue(scroll.y);
    }
    relayout();
    update();
}

void KvmWidget::followPointer(const QPoint &pos)
{
    const QSize target = targetSize();
    if (m_scaleMode != input::ScaleMode::ActualSize || target.isEmpty())
        return;
    setScroll(input::followScroll(sizeOf(target), sizeOf(viewSize()), {pos.x(), pos.y()}));
}
