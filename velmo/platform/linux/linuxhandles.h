// Owners of the kernel handles the capture code holds: a file descriptor, a
// memory mapping, and a guard that undoes the steps of a multi-step start
// unless the start completes.
//
// Threads: none of these is thread-safe; each belongs to the object that holds it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>
#include <utility>

#include <sys/mman.h>

namespace kvm {

// A move-only file descriptor; closes it when it goes.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { close(); }

    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = other.release();
        }
        return *this;
    }

    int get() const noexcept { return m_fd; }
    bool isValid() const noexcept { return m_fd >= 0; }
    int release() noexcept { return std::exchange(m_fd, -1); }

    // 0, or the errno of a failed close(). Linux releases the descriptor even
    // then, so it is never closed twice (a retry could close a number that
    // another thread has been given meanwhile).
    int close() noexcept
    {
        const int fd = release();
        if (fd < 0)
            return 0;
        return ::close(fd) < 0 ? errno : 0;
    }

private:
    int m_fd = -1;
};

// One mapped region; unmaps it when it goes.
class MappedRegion
{
public:
    MappedRegion() = default;
    MappedRegion(void *start, size_t length) noexcept : m_start(start), m_length(length) {}
    ~MappedRegion() { unmap(); }

    MappedRegion(const MappedRegion &) = delete;
    MappedRegion &operator=(const MappedRegion &) = delete;
    MappedRegion(MappedRegion &&other) noexcept
        : m_start(std::exchange(other.m_start, nullptr)), m_length(std::exchange(other.m_length, 0))
    {}
    MappedRegion &operator=(MappedRegion &&other) noexcept
    {
        if (this != &other) {
            unmap();
            m_start = std::exchange(other.m_start, nullptr);
            m_length = std::exchange(other.m_length, 0);
        }
        return *this;
    }

    void *start() const noexcept { return m_start; }
    size_t length() const noexcept { return m_length; }
    bool isMapped() const noexcept { return m_start != nullptr; }

    // 0, or the errno of a failed munmap(); the region counts as gone either way.
    int unmap() noexcept
    {
        void *start = std::exchange(m_start, nullptr);
        const size_t length = std::exchange(m_length, 0);
        if (!start)
            return 0;
        return munmap(start, length) < 0 ? errno : 0;
    }

private:
    void *m_start = nullptr;
    size_t m_length = 0;
};

// Runs `undo` when it goes, unless released: armed at the start of a
// multi-step set-up, released once every step succeeded.
template <typename Undo> class ScopeGuard
{
public:
    explicit ScopeGuard(Undo undo) : m_undo(std::move(undo)) {}
    ~ScopeGuard()
    {
        if (m_armed)
            m_undo();
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    void release() noexcept { m_armed = false; }

private:
    Undo m_undo;
    bool m_armed = true;
};

} // namespace kvm
