#include "KvmWidget.h"

#include <mutex>

#include <QCursor>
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

    if (QScreen *screen = QGuiApplication::primaryScreen())
        m_inputResolution = screen->size();
    qDebug() << "Screen:" << m_inputResolution;
    storeViewportSize(size());
}

KvmWidget::~KvmWidget() = default;

void KvmWidget::storeViewportSize(const QSize &s)
{
    m_viewportSize.store((uint64_t(uint32_t(s.width())) << 32) | uint32_t(s.height()),
                         std::memory_order_relaxed);
}

void KvmWidget::resizeEvent(QResizeEvent *event)
{
    storeViewportSize(event->size());
    QWidget::resizeEvent(event);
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
        m_frameRef = frame;
        QImage image(pixels, int(width), int(height), qsizetype(lineSize), format);
        QPixmap pixmap = QPixmap::fromImage(std::move(image), Qt::NoFormatConversion);
        m_frame.swap(pixmap);
    }

    // By name: the queued call is then made entirely inside Qt. A functor
    // would be built here and read in the GUI thread, handed over through
    // Qt's event-queue lock, which the thread sanitizer cannot follow.
    if (!m_updatePending.exchange(true))
        QMetaObject::invokeMethod(this, "repaintForFrame", Qt::QueuedConnection);
}

void KvmWidget::repaintForFrame()
{
    m_updatePending.store(false);
    update();
}

void KvmWidget::resetFrame()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QPixmap black(size());
    black.fill(Qt::black);
    m_frame.swap(black);
    m_frameRef.reset();
    m_imageArea = QRect();
    update();
}

void KvmWidget::setInputScreenResolution(QSize resolution)
{
    m_inputResolution = resolution;
}

QRect KvmWidget::imageArea() const
{
    return m_imageArea.isNull() ? geometry() : m_imageArea;
}

bool KvmWidget::inImageArea(int x, int y) const
{
    return imageArea().contains(x, y);
}

void KvmWidget::centerCursor()
{
    if (m_mouseGrabbing == Relative)
        QCursor::setPos(mapToGlobal(QPoint(width() / 2, height() / 2)));
    else
        m_pos = mapFromGlobal(QCursor::pos());
}

void KvmWidget::paintEvent(QPaintEvent *event)
{
    QElapsedTimer timer;
    timer.start();

    QPixmap pixmap;
    // Held with the pixmap: a new frame may replace m_frameRef while we paint,
    // and the pixmap reads the sample's memory.
    KvmSamplePtr ref;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pixmap = m_frame;
        ref = m_frameRef;
    }
    if (pixmap.isNull()) {
        QWidget::paintEvent(event);
        return;
    }

    const int W = width();
    const int H = height();
    const int w = pixmap.width();
    const int h = pixmap.height();
    const int x = W > w ? (W - w) / 2 : 0;
    const int y = H > h ? (H - h) / 2 : 0;
    const QRect source(W < w ? (w - W) / 2 : 0, H < h ? (h - H) / 2 : 0, W < w ? W : w,
                       H < h ? H : h);
    const QRect target(QPoint(x, y), source.size());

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

    m_imageArea = target;

    m_drawTime += timer.nsecsElapsed() / 1000;
    ++m_drawCount;
    if (m_drawCount == 60) {
        qDebug() << "PAINT TIME:" << double(m_drawTime) / double(m_drawCount);
        m_drawTime = 0;
        m_drawCount = 0;
    }
}
