// The video view: shows the target's screen and, while input is grabbed,
// captures local keyboard and pointer input for the target.
//
// The input rules themselves (key translation, the host key, the pointer
// modes) are plain classes of velmo_input that the view inherits privately:
// their state is the view's state, and the view is the adapter that turns Qt
// and X events into their calls and their answers into signals.
//
// Threads: handleFrame runs in the video thread; everything else in the GUI
// thread.
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QCursor>
#include <QElapsedTimer>
#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include "input/hidkey.h"
#include "input/hostkey.h"
#include "input/keyboard.h"
#include "input/pointer.h"
#include "input/viewscale.h"
#include "kvmmeta.h"
#include "kvmsystem.h"

class QKeyEvent;
class QMouseEvent;
class QPainter;
class QScrollBar;
class QWheelEvent;
class XShmPresenter;

class KvmWidget : public QWidget,
                  private input::Keyboard,
                  private input::HostKeys,
                  private input::Pointer
{
    Q_OBJECT
public:
    // What the current host-key press has turned into: None, Bypass, Complete.
    using input::HostKeys::Bypass;
    using input::HostKeys::Complete;
    using input::HostKeys::HostAction;
    using input::HostKeys::None;
    // A host combination: `keys` held in this order with the host key; `cb`
    // runs when the last of them is released.
    using input::HostKeys::Action;
    // Which reports one pointer event produced (bit set).
    using input::Pointer::IfaceMouse;
    using input::Pointer::IfaceNone;
    using input::Pointer::IfaceTouch;
    using input::Pointer::MouseReportFlags;

    // What the view shows. Streaming: the frames; NoSignal and Stalled: a
    // text on black instead of a picture that will not change; Idle: no
    // stream yet (a black view).
    enum class StreamState
    {
        Idle,
        Streaming,
        NoSignal, // the device reports no input (0x0) and no frames come
        Stalled,  // the device reports a signal, but no frame for a second
    };
    Q_ENUM(StreamState)

    explicit KvmWidget(QWidget *parent = nullptr);
    ~KvmWidget() override;

    StreamState streamState() const { return m_streamState; }
    // The text drawn for a state; empty for Idle and Streaming.
    static QString streamStateText(StreamState state);
    // Forgets the previous device's signal and frames: back to Idle.
    void resetStreamStatus();

    // The rectangle the frame covered at the last paint; the widget's geometry
    // before the first paint and after a reset.
    QRect imageArea() const;
    bool inImageArea(int x, int y) const;

    // How the picture is sized: Fit (the default), actual size (scrolled
    // where it does not fit, by the scroll bars or, while grabbed, by
    // following the pointer) or the largest whole factor that fits.
    void setScaleMode(input::ScaleMode mode);
    input::ScaleMode scaleMode() const { return m_scaleMode; }
    // The picture's own size, which the whole factors multiply and the window
    // can be sized to: the capture mode's frame size (the target's screen
    // when the device offers a mode of its size, as the BIOS text and
    // graphics modes), else the target's screen as the device reports it.
    // Empty while the device reports no signal or has not reported yet.
    QSize targetSize() const;
    // The capture mode of the open device; empty when none is open.
    void setCaptureSize(QSize size);
    // The part of the view the picture may take: the widget without the
    // scroll bars shown.
    QSize viewSize() const;
    // Actual size: the target pixel at the view's top left.
    QPoint scrollPosition() const { return QPoint(m_scroll.x, m_scroll.y); }

    // Puts the pointer back at the centre in relative mode; in the other modes
    // only remembers where it is.
    void centerCursor();

    using input::HostKeys::hostKey;
    using input::HostKeys::setHostKey;

    // An action whose callback emits hostAction(id).
    void addHostAction(const std::vector<Hid::HidKey> &keys, size_t id);
    using input::HostKeys::addHostAction;

    // Offers one key event to the host-key logic; true when the key belongs to
    // the host (the host key itself or a combination) and must not reach the
    // target. Called for every key that is not an auto-repeat, grabbed or not.
    bool processHostKey(uint8_t code, bool press);

    void grabInput();
    void releaseInput();
    // Release and grab again when grabbed, so a new mouse mode takes effect.
    void regrabInput();
    bool isGrabbingActive() const { return m_grabInput; }
    // Confines the X pointer to the view's window (activate and the
    // application active) or frees it.
    void clipCursor(bool activate);

    using input::Pointer::mouseType;
    void setMouseType(KvmMouseType type);
    using input::Pointer::isMouseButtonsSendsViaTouchInterface;
    using input::Pointer::sendMouseButtonsViaTouchInterface;
    void showHostCursor(bool show);
    bool isShowHostCursor() const { return m_showHostCursor; }

    // Lets go of everything the target may still hold down: one keyboard
    // report with no key, a mouse report with no button and a touch report
    // with no tip, each only when something of its kind was down. For the
    // moments when the releases themselves will never reach the target (the
    // grab ends, the focus goes, the device changes, the viewer quits).
    void releaseTargetInput();

    // The mouse report last built (the last step of a split motion).
    using input::Pointer::lastMouseReport;

    // Frames, or changed rows of them, put on the window straight from the
    // memory they were made in rather than painted through the backing store.
    uint64_t framesPutDirectly() const;

signals:
    void keyboardReport(KvmKeyboardReport report);
    void mouseReport(KvmMouseReport report);
    void touchReport(KvmTouchReport report);
    void hostAction(size_t id);
    void toggleFullScreen();
    void inputGrabbingActivated();
    void inputGrabbingDeactivated();
    void streamStateChanged(KvmWidget::StreamState state);
    // About once a second: new frames painted per second since the last one.
    void framesShownPerSecond(int fps);

public slots:
    void toggleInputGrabbing();

    // Video thread. Always writes the size the device layer is to scale the
    // next frame to into `viewport`: the view's size in Fit, the target's
    // size times the whole factor in Integer and actual size.
    void handleFrame(const KvmSamplePtr &frame, QSize &viewport);
    void resetFrame();
    void setInputScreenResolution(QSize resolution);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    // Ends the grab as the host key would, when the focus has gone elsewhere.
    void endGrabOnFocusLoss();
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;
    // Tab and Shift+Tab are keys for the target, not focus moves.
    bool focusNextPrevChild(bool next) override;

    void processKeyboardEvent(QKeyEvent *event);
    void processMouseEvent(QMouseEvent *event);
    void processMouseEvent(QWheelEvent *event);
    bool processMouseEventCommon(QMouseEvent *event);
    bool processMouseEventCommon(QWheelEvent *event);

private slots:
    // GUI thread: the repaint that handleFrame asks for.
    void repaintForFrame();
    // GUI thread, m_streamTimer: notices a stall and measures the frame rate.
    void onStreamTick();

private:
    void storeViewportSize(const QSize &size);
    // Makes the scroll bars of actual size (hidden until needed).
    void setupScale();
    // The picture's place for a frame of `frame` size: the mode's placement
    // when the frame has the size the mode asked for, else (Fit, or a frame
    // made before the mode or the view changed) centred as it is.
    input::Placement placementFor(const QSize &frame) const;
    // Places the current frame anew (the scroll moved), so that the pointer
    // maps to what the next paint shows without waiting for it.
    void relayout();
    // After a change of mode, view size or target: the scroll bars and the
    // frame size asked of the device.
    void updateFrameRequest();
    void updateScrollBars();
    void setScroll(input::Point scroll);
    // Actual size while grabbed: the view scrolls after the pointer.
    void followPointer(const QPoint &pos);
    // Puts rows [first, end) of the current frame on the window straight
    // from its memory, where the last paint placed the picture as it would
    // place it now; false when it must be painted instead.
    bool putFrameRows(const QSize &frameSize, size_t first, size_t end);
    // Counts the frame as shown, once per frame.
    void countShown(uint64_t serial);
    // Adds the time a frame took to reach the window to the diagnostics.
    void noteDrawTime(qint64 ns);
    // GUI thread: takes in frames that arrived since the last look and
    // derives the state from them and the last signal report.
    void updateStreamState();
    void paintStreamState(QPainter &painter);
    bool processMouseEventCommon(const QPoint &pos, Qt::MouseButtons buttons);
    input::PointerView pointerView(const QPoint &pos) const;
    void sendPointerReports(const input::PointerReports &reports);
    // Asks the X server for XInput2, whose events nativeEvent logs.
    void queryXInput();
    void onApplicationStateChanged(Qt::ApplicationState state);
    void onTouchResend();

    QPixmap m_frame;
    // Backs m_frame's pixels: the pixmap wraps the sample's memory, so the
    // sample must outlive every use of the pixmap.
    KvmSamplePtr m_frameRef;
    // Protects m_frame and m_frameRef. A std::mutex rather than a QMutex: the
    // thread sanitizer sees its hand-over of frames between the video and GUI
    // threads (QMutex waits on futexes it cannot follow).
    std::mutex m_mutex;
    // Rows of m_frame not painted yet, [m_dirtyFirst, m_dirtyEnd) in frame
    // rows, or all of it: a frame that follows the one before it (the device
    // compared the two) repaints only the rows that changed. Guarded by m_mutex.
    bool m_dirtyAll = true;
    size_t m_dirtyFirst = 0;
    size_t m_dirtyEnd = 0;

    // Bumped with each new m_frame, under m_mutex: a paint tells a new
    // frame from a repeat of the last one by it.
    uint64_t m_frameSerial = 0;
    // Frames handed to the view; written by the video thread, read by the
    // GUI thread's checks without the frame lock.
    std::atomic<uint64_t> m_framesArrived{0};

    // Stream status (GUI thread only).
    enum class SignalReport
    {
        Unknown,
        Present,
        Absent
    };
    SignalReport m_signalReport = SignalReport::Unknown;
    StreamState m_streamState = StreamState::Idle;
    QTimer m_streamTimer;
    uint64_t m_framesSeen = 0;    // m_framesArrived at the last look
    QElapsedTimer m_sinceFrame;   // since the last frame arrived; invalid: none yet
    QElapsedTimer m_sinceChange;  // since the reset or the last change of the signal
    uint64_t m_paintedSerial = 0; // m_frameSerial of the last painted frame
    uint32_t m_framesShown = 0;   // new frames painted since m_rateClock started
    QElapsedTimer m_rateClock;
    QFont m_statusFont; // sized to the view on resize, not per paint

    QRect m_imageArea; // GUI thread only.
    // Scale mode, scroll position and the placement of the last paint, with
    // the target size it was made for. GUI thread only.
    input::ScaleMode m_scaleMode = input::ScaleMode::Fit;
    input::Point m_scroll;
    input::Placement m_placement;
    input::Size m_placedTarget;
    QScrollBar *m_hScroll = nullptr;
    QScrollBar *m_vScroll = nullptr;
    std::unique_ptr<XShmPresenter> m_presenter; // GUI thread only.
    int64_t m_drawTime = 0;
    uint64_t m_drawCount = 0;
    QSize m_inputResolution;
    QSize m_captureSize;

    // The frame size asked of the device as the video thread reads it
    // (width << 32 | height): the geometry itself belongs to the GUI thread.
    std::atomic<uint64_t> m_viewportSize{0};
    // Coalesces repaint requests from the video thread into one queued update.
    std::atomic<bool> m_updatePending{false};

    // Keyboard (m_kbdReport, m_keys), host key (m_hostKey, m_hostPressed,
    // m_hostAction, m_hostSequence, m_hostActionId, m_hostActions) and
    // pointer state (m_mouseGrabbing, m_mouseReport, m_touchReport,
    // m_miceReportFlags, m_pos, m_mousePressedButtons,
    // m_sendMouseButtonsViaTouchIface, the m_skipMouse* flags) are those of
    // the input bases. GUI thread only, like all below.

    // Grabbing.
    bool m_grabInput = false;
    QCursor m_default;

    // Pointer: what only a window has.
    bool m_showHostCursor = false;
    QTimer m_touchResendTimer;
    // A pointer grab the server refused (frozen, not viewable) is tried
    // again from this timer, never by waiting in the GUI thread; the count
    // of tries left before giving up until the next call.
    QTimer m_clipRetryTimer;
    int m_clipRetriesLeft = 0;

    // XInput2 diagnostics: the extension's major opcode, -1 without it.
    int m_xiMajorOpcode = -1;
    bool m_xiavail = false;
    // The X server reports a held key as repeated presses without releases
    // (detectable auto-repeat): every release is real, and a press of a key
    // already down is a repeat. m_keysDown holds what the server said, by
    // X keycode.
    bool m_detectableAutoRepeat = false;
    std::bitset<256> m_keysDown;
};
