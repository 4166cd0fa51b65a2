/*
 * Creates, maps and releases the per-device state file, and passes the serial number through it.
 * One side calls createState, which sizes and fills the file; the other calls mapState, which
 * accepts only a file of sufficient size carrying the magic. Both get a pointer that unmapState
 * must release.
 */
#include "vt_state.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>

namespace vt {

std::string statePath(const std::string &root, const std::string &videoName)
{
    if (root.empty())
        return {};
    return root + "/vtovrin/" + videoName + ".state";
}

static SharedState *mapFd(int fd)
{
    // The mapping outlives the descriptor, so both callers close fd right after this returns.
    void *p = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    return static_cast<SharedState *>(p);
}

SharedState *mapState(const std::string &path)
{
    // O_CLOEXEC: the program under test must not leak it into its children.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    SharedState *s = nullptr;
    // Touching mapped pages past the end of a shorter file would raise SIGBUS, even when reading
    // magic.
    if (fstat(fd, &st) == 0 && st.st_size >= off_t(sizeof(SharedState)))
        s = mapFd(fd);
    ::close(fd);
    if (s && s->magic != kStateMagic) {
        munmap(s, sizeof(SharedState));
        return nullptr;
    }
    return s;
}

SharedState *createState(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // Extends the truncated file with zero bytes, so the stores below have pages behind them.
    if (ftruncate(fd, sizeof(SharedState)) != 0) {
        ::close(fd);
        return nullptr;
    }
    SharedState *s = mapFd(fd);
    ::close(fd);
    if (!s)
        return nullptr;
    // The file is fresh (all zero); construct the atomics in place.
    new (s) SharedState{};
    s->present.store(1);
    s->signal.store(packSignal(1920, 1080, 0));
    // Until this value is in the file, mapState answers nullptr.
    s->magic = kStateMagic;
    return s;
}

void unmapState(SharedState *state)
{
    if (state)
        munmap(state, sizeof(SharedState));
}

void setSerial(SharedState &state, const std::string &serial)
{
    std::size_t n = 0;
    for (char c : serial) {
        if (n == kSerialCapacity)
            break;
        // Only what the screen's font can draw; anything else would leave a
        // gap that reads as a different serial.
        if (c >= ' ' && c < 0x7f)
            state.serial[n++].store(uint8_t(c), std::memory_order_relaxed);
    }
    // Stored after the characters, so a reader that loads this length also sees them; "A\tB" gives
    // A, B and length 2.
    state.serialLength.store(uint32_t(n));
}

std::string serialOf(const SharedState &state)
{
    // The clamp keeps the loop inside the array whatever length the shared file holds.
    const uint32_t n = std::min<uint32_t>(state.serialLength.load(), kSerialCapacity);
    std::string serial(n, ' ');
    for (uint32_t i = 0; i < n; ++i)
        serial[i] = char(state.serial[i].load(std::memory_order_relaxed));
    return serial;
}

} // namespace vt
