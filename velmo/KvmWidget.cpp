// The video view's display half: frames from the video thread, painting,
// the stream status. The input half is KvmWidgetInput.cpp.
#include "KvmWidget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <QColor>
#include <QDebug>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QRegion>
#include <QResizeEvent>
#include <QScreen>

#include "velmolog.h"
#include "viewvisibility.h"
#include "xshmpresenter.h"

namespace {

// A device that reports a signal but has sent no frame for this long has
// stalled; the resolution poll runs once a second, so a lost signal shows as
// a 0x0 report within about the same time.
constexpr qint64 kStallMs = 1000;
// Frames that still come while the device reports no input are shown: the
// report may lag behind the picture. Only once they have stopped for this
// long does the view say "No signal".
constexpr qint64 kNoSignalQuietMs = 300;
// Often enough to notice a stall soon after kStallMs; the rate is sampled
// on the tick that completes a second.
constexpr int kStreamTickMs = 250;
constexpr qint64 kRateSampleMs = 1000 - kStreamTickMs / 2;

} // namespace

KvmWidget::KvmWidget(QWidget *parent) : QWidget(parent)
{
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NativeWindow);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::black));
    setPalette(pal);
    setFocusPolicy(Qt::StrongFocus);
    setFocus();
    m_default = cursor();

    m_touchResendTimer.setInterval(30);
    connect(&m_touchResendTimer, &QTimer::timeout, this, &KvmWidget::onTouchResend,
            Qt::DirectConnection);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            &KvmWidget::onApplicationStateChanged);
    m_clipRetryTimer.setSingleShot(true);
    m_clipRetryTimer.setInterval(100);
    connect(&m_clipRetryTimer, &QTimer::timeout, this, [this] {
        if (m_grabInput)
            clipCursor(true);
    });

    if (QScreen *screen = QGuiApplication::primaryScreen())
        m_inputResolution = screen->size();
    qCDebug(lcVelmoView) << "Screen:" << m_inputResolution;
    setupScale();
    storeViewportSize(size());
    m_presenter = std::make_unique<XShmPresenter>();

    m_statusFont = font();
    m_statusFont.setBold(true);
    m_statusFont.setPixelSize(14);
    m_streamTimer.setInterval(kStreamTickMs);
    connect(&m_streamTimer, &QTimer::timeout, this, &KvmWidget::onStreamTick);
    m_streamTimer.start();
    m_sinceChange.start();
    m_rateClock.start();

    queryXInput();

    addHostAction({Hid::KEY_F}, [this] {
        qCDebug(lcVelmoView) << "-> toggleFullScreen";
        emit toggleFullScreen();
    });
}

KvmWidget::~KvmWidget()
{
    // A view that goes while grabbed must not leave the pointer confined.
    if (m_grabInput)
        clipCursor(false);
}

void KvmWidget::storeViewportSize(const QSize &s)
{
    m_viewportSize.store((uint64_t(uint32_t(s.width())) << 32) | uint32_t(s.height()),
                         std::memory_order_relaxed);
}

void KvmWidget::resizeEvent(QResizeEvent *event)
{
    updateFrameRequest();
    // Large enough to read across the room on a big view, never below a
    // size that small views still show clearly.
    m_statusFont = font();
    m_statusFont.setBold(true);
    m_statusFont.setPixelSize(std::clamp(event->size().height() / 14, 14, 48));
    QWidget::resizeEvent(event);
    if (m_grabInput)
        clipCursor(true);
}

void KvmWidget::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    if (m_grabInput)
        clipCursor(true);
}

void KvmWidget::handleFrame(const KvmSamplePtr &frame, QSize &viewport)
{
    const uint64_t packed = m_viewportSize.load(std::memory_order_relaxed);
    viewport = QSize(int(packed >> 32), int(packed & 0xffffffffu));
    if (!frame)
        return;

    const size_t width = frame->width();
    const size_t height = frame->height();
    const size_t bytes = frame->size();
    const size_t lineSize = frame->lineSize();
    const uint8_t *pixels = frame->data();
    if (width == 0 || height == 0 || bytes == 0 || !pixels)
        return;

    QImage::Format format = QImage::Format_Invalid;
    switch (frame->format()) {
    case KvmSampleFormat::Argb32:
        // The converter writes alpha 255. Declared as RGB32 the raster pixmap
        // adopts the memory as it is; as ARGB32 it would scan for alpha and copy.
        format = QImage::Format_RGB32;
        break;
    case KvmSampleFormat::Rgb24:
        format = QImage::Format_RGB888;
        break;
    case KvmSampleFormat::None:
        break;
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const KvmSampleChange &change = frame->change();
        const bool follows = !m_frame.isNull() && m_frameRef && change.base != 0 &&
                             m_frameRef->change().sequence == change.base &&
                             m_frameRef->width() == width && m_frameRef->height() == height;
        if (!follows) {
            m_dirtyAll = true;
        } else if (change.firstRow < change.endRow) {
            const bool none = m_dirtyFirst >= m_dirtyEnd;
            m_dirtyFirst = none ? change.firstRow : std::min(m_dirtyFirst, change.firstRow);
            m_dirtyEnd = none ? change.endRow : std::max(m_dirtyEnd, change.endRow);
        }
        m_frameRef = frame;
        QImage image(pixels, int(width), int(height), qsizetype(lineSize), format);
        QPixmap pixmap = QPixmap::fromImage(std::move(image), Qt::NoFormatConversion);
        m_frame.swap(pixmap);
        ++m_frameSerial;
    }
    m_framesArrived.fetch_add(1, std::memory_order_relaxed);

    // By name: the queued call is then made entirely inside Qt. A functor
    // would be built here and read in the GUI thread, handed over through
    // Qt's event-queue lock, which the thread sanitizer cannot follow.
    if (!m_updatePending.exchange(true))
        QMetaObject::invokeMethod(this, "repaintForFrame", Qt::QueuedConnection);
}

void KvmWidget::repaintForFrame()
{
    m_updatePending.store(false);
    // Frames are back: the state text goes with this paint, not a tick later,
    // and the whole view is painted over it.
    bool all = false;
    bool paintAll = false;
    if (m_streamState != StreamState::Streaming) {
        updateStreamState();
        all = paintAll = true;
    }
    size_t first = 0, end = 0;
    QSize frameSize;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        serial = m_frameSerial;
        all = all || m_dirtyAll;
        first = m_dirtyFirst;
        end = m_dirtyEnd;
        frameSize = m_frame.size();
        m_dirtyAll = false;
        m_dirtyFirst = m_dirtyEnd = 0;
    }
    if (all) {
        if (paintAll || !putFrameRows(frameSize, 0, size_t(std::max(0, frameSize.height()))))
            update();
        return;
    }
    // Only rows that changed since the frame painted last: on a desktop that
    // mostly stands still, a frame costs a few rows instead of a full copy
    // into the window and a full upload to the X server. The rectangle is
    // placed as paintEvent places the frame. A frame that changed nothing is
    // on screen already, and counts as shown.
    if (first >= end) {
        countShown(serial);
        return;
    }
    if (putFrameRows(frameSize, first, end))
        return;
    const input::Placement p = placementFor(frameSize);
    const QRect shown(p.shown.left, p.shown.top, p.shown.width, p.shown.height);
    update(QRect(p.picture.left, p.picture.top + int(first), p.picture.width, int(end - first))
               .intersected(shown));
}

bool KvmWidget::putFrameRows(const QSize &frameSize, size_t first, size_t end)
{
    // The bands around the picture and the picture's place are the paint's:
    // only rows of a picture already painted where it belongs are put.
    if (m_streamState != StreamState::Streaming || m_imageArea.isNull() || !m_presenter)
        return false;
    const input::Placement p = placementFor(frameSize);
    const auto same = [](const input::Area &a, const input::Area &b) {
        return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
    };
    if (!same(p.picture, m_placement.picture) || !same(p.shown, m_placement.shown))
        return false;

    // Held while the X server reads it: put() returns once it has.
    KvmSamplePtr ref;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ref = m_frameRef;
        serial = m_frameSerial;
    }
    if (!ref || ref->format() != KvmSampleFormat::Argb32 ||
        QSize(int(ref->width()), int(ref->height())) != frameSize)
        return false;
    QElapsedTimer timer;
    timer.start();
    const QRect shown(p.shown.left, p.shown.top, p.shown.width, p.shown.height);
    const QRect rows =
        QRect(p.picture.left, p.picture.top + int(first), p.picture.width, int(end - first))
            .intersected(shown);
    if (!rows.isEmpty() && !m_presenter->put(*ref, rows.translated(-p.picture.left, -p.picture.top),
                                             rows.topLeft(), winId()))
        return false;
    countShown(serial);
    noteDrawTime(timer.nsecsElapsed());
    return true;
}

void KvmWidget::countShown(uint64_t serial)
{
    if (serial != m_paintedSerial) {
        m_paintedSerial = serial;
        ++m_framesShown;
    }
}

uint64_t KvmWidget::framesPutDirectly() const
{
    return m_presenter ? m_presenter->puts() : 0;
}

QString KvmWidget::streamStateText(StreamState state)
{
    switch (state) {
    case StreamState::NoSignal:
        return tr("No signal");
    case StreamState::Stalled:
        return tr("Video stalled");
    case StreamState::Idle:
    case StreamState::Streaming:
        break;
    }
    return QString();
}

void KvmWidget::resetStreamStatus()
{
    m_signalReport = SignalReport::Unknown;
    m_framesSeen = m_framesArrived.load(std::memory_order_relaxed);
    m_sinceFrame.invalidate();
    m_sinceChange.restart();
    m_framesShown = 0;
    m_rateClock.restart();
    if (m_streamState != StreamState::Idle) {
        m_streamState = StreamState::Idle;
        update();
        emit streamStateChanged(m_streamState);
    }
}

void KvmWidget::updateStreamState()
{
    const uint64_t arrived = m_framesArrived.load(std::memory_order_relaxed);
    if (arrived != m_framesSeen) {
        m_framesSeen = arrived;
        m_sinceFrame.start();
    }
    const qint64 sinceFrame =
        m_sinceFrame.isValid() ? m_sinceFrame.elapsed() : std::numeric_limits<qint64>::max();

    StreamState next = m_streamState;
    if (m_signalReport == SignalReport::Absent && sinceFrame >= kNoSignalQuietMs)
        next = StreamState::NoSignal;
    else if (sinceFrame < kStallMs)
        next = StreamState::Streaming;
    else if (m_signalReport == SignalReport::Present && m_sinceChange.elapsed() >= kStallMs)
        // A signal that has just come back, or changed size, reopens the
        // capture first: it gets a second before it counts as stalled.
        next = StreamState::Stalled;
    // Otherwise the view keeps what it shows until frames or the device
    // say otherwise: the text does not flicker while a capture reopens.

    if (next == m_streamState)
        return;
    m_streamState = next;
    update();
    emit streamStateChanged(m_streamState);
}

void KvmWidget::onStreamTick()
{
    // Hidden or minimised, the view may not be given frames at all (nothing
    // converts them for a picture nobody sees): that is no stall, and once
    // shown again the stream gets its second to resume.
    if (!ViewVisibility::canBeSeen(this))
        m_sinceChange.restart();
    updateStreamState();
    if (m_rateClock.elapsed() >= kRateSampleMs) {
        const qint64 ms = std::max<qint64>(1, m_rateClock.restart());
        emit framesShownPerSecond(int(std::lround(double(m_framesShown) * 1000.0 / double(ms))));
        m_framesShown = 0;
    }
}

void KvmWidget::resetFrame()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QPixmap black(size());
    black.fill(Qt::black);
    m_frame.swap(black);
    m_frameRef.reset();
    m_dirtyAll = true;
    m_imageArea = QRect();
    m_placement = input::Placement();
    update();
}

void KvmWidget::setInputScreenResolution(QSize resolution)
{
    const SignalReport report = resolution.width() > 0 && resolution.height() > 0
                                    ? SignalReport::Present
                                    : SignalReport::Absent;
    const bool changed = report != m_signalReport || resolution != m_inputResolution;
    if (changed)
        m_sinceChange.restart();
    m_signalReport = report;
    updateStreamState();
    m_inputResolution = resolution;
    // Integer and actual size ask for a frame of the target's size.
    if (changed)
        updateFrameRequest();
}

QRect KvmWidget::imageArea() const
{
    return m_imageArea.isNull() ? geometry() : m_imageArea;
}

bool KvmWidget::inImageArea(int x, int y) const
{
    return imageArea().contains(x, y);
}

void KvmWidget::paintEvent(QPaintEvent *event)
{
    QElapsedTimer timer;
    timer.start();

    if (m_streamState == StreamState::NoSignal || m_streamState == StreamState::Stalled) {
        QPainter painter(this);
        paintStreamState(painter);
        painter.end();
        // The confinement is renewed with every paint, picture or not.
        if (m_grabInput)
            clipCursor(true);
        return;
    }

    QPixmap pixmap;
    // Held with the pixmap: a new frame may replace m_frameRef while we paint,
    // and the pixmap reads the sample's memory.
    KvmSamplePtr ref;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pixmap = m_frame;
        ref = m_frameRef;
        serial = m_frameSerial;
    }
    if (pixmap.isNull()) {
        QWidget::paintEvent(event);
        return;
    }

    // The shown part of the picture: all of it, or in actual size the part
    // the scroll position brings into the view.
    const input::Placement placement = placementFor(pixmap.size());
    const QRect target(placement.shown.left, placement.shown.top, placement.shown.width,
                       placement.shown.height);
    const QRect source = target.translated(-placement.picture.left, -placement.picture.top);

    QPainter painter(this);
    // Qt 5.15 folds the high-quality antialiasing hint into Antialiasing.
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // Black where the frame does not reach. Filling the whole view first and
    // then drawing the frame over it gives the same picture but writes every
    // covered pixel twice, a full frame's worth of memory traffic per paint.
    for (const QRect &band : QRegion(rect()).subtracted(QRegion(target)))
        painter.fillRect(band, Qt::black);
    painter.drawPixmap(target.topLeft(), pixmap, source);
    painter.end();
    countShown(serial);

    m_imageArea = target;
    m_placement = placement;
    const QSize placedTarget = targetSize();
    m_placedTarget = input::Size{placedTarget.width(), placedTarget.height()};
    // The confinement follows the picture; the X server also drops it when
    // the window is unmapped or reparented, so it is renewed with each paint.
    if (m_grabInput)
        clipCursor(true);

    noteDrawTime(timer.nsecsElapsed());
}

void KvmWidget::noteDrawTime(qint64 ns)
{
    m_drawTime += ns / 1000;
    ++m_drawCount;
    if (m_drawCount == 60) {
        qCDebug(lcVelmoView) << "PAINT TIME:" << double(m_drawTime) / double(m_drawCount);
        m_drawTime = 0;
        m_drawCount = 0;
    }
}

void KvmWidget::paintStreamState(QPainter &painter)
{
    painter.fillRect(rect(), Qt::black);
    painter.setFont(m_statusFont);
    // Distinct at a glance: no input in white, a device that stopped
    // sending in amber.
    painter.setPen(m_streamState == StreamState::Stalled ? QColor(0xff, 0xc1, 0x07)
                                                         : QColor(0xf0, 0xf0, 0xf0));
    painter.drawText(rect(), Qt::AlignCenter, streamStateText(m_streamState));
}
