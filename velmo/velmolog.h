// The viewer's diagnostic lines, by area. Their debug lines are off unless
// asked for (--verbose, or Qt's logging rules such as
// QT_LOGGING_RULES="velmo.device.debug=true"): a user who starts the viewer
// from a terminal sees only warnings and errors. Thread-safe.
#pragma once

#include <streambuf>

#include <QLoggingCategory>
#include <QStringList>

Q_DECLARE_LOGGING_CATEGORY(lcVelmoDevice) // "velmo.device": controller, device layer
Q_DECLARE_LOGGING_CATEGORY(lcVelmoView)   // "velmo.view": the video view and its input
Q_DECLARE_LOGGING_CATEGORY(lcVelmoWindow) // "velmo.window": main window, menus, tool launch
Q_DECLARE_LOGGING_CATEGORY(lcVelmoUpdate) // "velmo.update": update check, firmware download

namespace velmolog {

// The option that turns every viewer category's debug lines on.
inline constexpr char kVerboseOption[] = "--verbose";

// True when the process arguments (arguments[0] the program) hold --verbose.
bool verboseRequested(const QStringList &arguments);

// Turns the debug lines of every "velmo." category on. Rules from the
// environment (QT_LOGGING_RULES) still win, so one area can be left off.
void enableDiagnostics();

// For the life of this object, the device layer's log stream (std::clog,
// which that Qt-free layer writes its informational lines to) goes line by
// line to "velmo.device" instead of straight to the terminal. Its error
// stream (std::cerr) is left alone. Each thread assembles its own lines, so
// the video and worker threads' lines do not interleave. Construct it once,
// in main, before any device exists; it restores the stream when destroyed.
class ClogToCategory
{
public:
    ClogToCategory();
    ~ClogToCategory();
    ClogToCategory(const ClogToCategory &) = delete;
    ClogToCategory &operator=(const ClogToCategory &) = delete;

private:
    class LineBuffer : public std::streambuf
    {
    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char *s, std::streamsize n) override;
    };

    LineBuffer m_buffer;
    std::streambuf *m_previous = nullptr;
};

} // namespace velmolog
