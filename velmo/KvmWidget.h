// The video view: shows the target's screen and, while input is grabbed,
// captures local keyboard and pointer input for the target.
//
// Threads: handleFrame runs in the video thread; everything else in the GUI
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "hidkey.h"
#include "kvmmeta.h"
#include "kvmsystem.h"

enum KvmMouseType : int32_t
{
    Relative = 0,
    Absolute = 1,
    LocalOffset = 2,
};

class KvmWidget : public QWidget
{
    Q_OBJECT
public:
    explicit KvmWidget(QWidget *parent = nullptr);
    ~KvmWidget() override;

    // The rectangle the frame covered at the last paint; the widget's geometry
    // before the first paint and after a reset.
    QRect imageArea() const;
    bool inImageArea(int x, int y) const;

    // Puts the pointer back at the centre in relative mode; in the other modes
    // only remembers where it is.
    void centerCursor();

    Hid::HidKey hostKey() const { return m_hostKey; }
    bool isGrabbingActive() const { return m_grabInput; }

public slots:
    // Video thread. Always writes the widget's size to `viewport`: it is the
    // size the device layer scales the next frame to.
    void handleFrame(const KvmSamplePtr &frame, QSize &viewport);
    void resetFrame();
    void setInputScreenResolution(QSize resolution);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private slots:
    // GUI thread: the repaint that handleFrame asks for.
    void repaintForFrame();

private:
    void storeViewportSize(const QSize &size);

    QPixmap m_frame;
    // Backs m_frame's pixels: the pixmap wraps the sample's memory, so the
    // sample must outlive every use of the pixmap.
    KvmSamplePtr m_frameRef;
    // Protects m_frame and m_frameRef. A std::mutex rather than a QMutex: the
    // thread sanitizer sees its hand-over of frames between the video and GUI
    // threads (QMutex waits on futexes it cannot follow).
    std::mutex m_mutex;

    QRect m_imageArea; // GUI thread only.
    int64_t m_drawTime = 0;
    uint64_t m_drawCount = 0;
    QSize m_inputResolution;

    // The widget's size as the video thread reads it (width << 32 | height):
    // the geometry itself belongs to the GUI thread.
    std::atomic<uint64_t> m_viewportSize{0};
    // Coalesces repaint requests from the video thread into one queued update.
    std::atomic<bool> m_updatePending{false};

    Hid::HidKey m_hostKey = Hid::KEY_RightControl;
    bool m_grabInput = false;
    KvmMouseType m_mouseGrabbing = Relative;
    QPoint m_pos;
};
