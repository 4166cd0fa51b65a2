// Records that describe an attached device, the abstract video frame, and the
// base of shared platform library instances.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

// Four-character pixel codes, lowest byte first as V4L2 stores them.
enum KvmPixelCode : uint32_t
{
    KVM_PIX_FMT_YU12 = 0x32315559,
    KVM_PIX_FMT_NV12 = 0x3231564E,
    KVM_PIX_FMT_YUYV = 0x56595559,
    KVM_PIX_FMT_RGB3 = 0x33424752,
    KVM_PIX_FMT_BA24 = 0x34324142,
};

// Bits per pixel of a pixel code; 0 for a code the system does not know.
uint32_t v4l2_media_format_bpp(uint32_t fourcc);

struct KvmVideoFormat
{
    uint64_t width = 0;
    uint64_t height = 0;
    int32_t mediaFormat = -1; // -1 in a hint: no preference
    double fps = 0.0;
    uint64_t fps_den = 0; // fps = fps_num / fps_den
    uint64_t fps_num = 0;
};

struct KvmVideoInfo
{
    std::string scanPath;
    std::string path;
    std::deque<KvmVideoFormat> formats;
};

struct KvmDeviceInfo
{
    using Clock = std::chrono::system_clock;
    using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

    std::string name;
    std::string serial;
    std::string version;
    KvmVideoInfo video;
    std::string keyboard;
    std::string mouse;
    std::string touch;
    std::string feature;
    uint16_t vid = 0;
    uint16_t pid = 0;
    TimePoint discoverTime{};
};

// Identity of a record: name, serial, video scan path and the four HID
// locators. Firmware version, capture path, formats, ids and time take no part,
// so a record whose version was filled in later still equals its scan result.
bool operator==(const KvmDeviceInfo &a, const KvmDeviceInfo &b);
bool operator!=(const KvmDeviceInfo &a, const KvmDeviceInfo &b);
bool operator<(const KvmDeviceInfo &a, const KvmDeviceInfo &b);

enum class KvmSampleFormat : int32_t
{
    None = 0,
    Rgb24 = 1,
    Argb32 = 2,
};

// Which rows of a frame differ from an earlier frame of the same stream, so
// that a view showing that earlier frame repaints only those rows.
struct KvmSampleChange
{
    uint64_t sequence = 0; // this frame's number, unique in the process; 0: none
    uint64_t base = 0;     // the frame's number it was compared with; 0: none
    size_t firstRow = 0;   // rows [firstRow, endRow) differ from the base;
    size_t endRow = 0;     // an empty range: none does
};

// Memory a frame can live in that another process may map too: the X server
// reads a frame put to the screen straight from it. Frame pools give it to
// frames in KVM_PIX_FMT_BA24, the format that is shown. The block is unmapped and
// its descriptor closed when the last holder lets it go; a weak reference
// tells a user that mapped it elsewhere when to let go of its own mapping.
struct KvmSharedBlock
{
    KvmSharedBlock(int file, uint8_t *start, size_t bytes) : fd(file), base(start), size(bytes) {}
    ~KvmSharedBlock();
    KvmSharedBlock(const KvmSharedBlock &) = delete;
    KvmSharedBlock &operator=(const KvmSharedBlock &) = delete;

    const int fd;
    uint8_t *const base;
    const size_t size;
};

// One video frame. Frames travel between threads only as KvmSamplePtr.
class KvmSample
{
public:
    virtual ~KvmSample() = default;

    // Set by the maker before the frame is shared; a copy starts without it.
    const KvmSampleChange &change() const { return m_change; }
    void setChange(const KvmSampleChange &change) { m_change = change; }

    virtual const uint8_t *data() const = 0;
    virtual size_t size() const = 0;
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    virtual size_t lineSize() const = 0;
    virtual KvmSampleFormat format() = 0;
    // The shared block data() lies in, or null when the frame is in memory of
    // this process alone.
    virtual std::shared_ptr<const KvmSharedBlock> sharedBlock() const { return nullptr; }

protected:
    KvmSample() = default;
    KvmSample(const KvmSample &) {}
    KvmSample &operator=(const KvmSample &) { return *this; }

private:
    KvmSampleChange m_change;
};

using KvmSamplePtr = std::shared_ptr<KvmSample>;

// A platform library that must be initialised once and released after its
// last user; device objects hold it through a shared pointer.
class KvmDeviceSystem
{
public:
    virtual ~KvmDeviceSystem() = default;

protected:
    KvmDeviceSystem() = default;
};
