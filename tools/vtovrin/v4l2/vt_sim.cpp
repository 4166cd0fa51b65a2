// Registry of the simulated nodes and their open descriptors.
#include "vt_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include "vt_node.h"
#include "vt_state.h"

namespace {

constexpr int kMaxFds = 65536;
constexpr unsigned kVideoMajor = 81;

// Set while the descriptor is a simulated node: the lock-free fast path that
// lets every other descriptor call of the process pass straight through.
std::atomic<bool> g_simulated[kMaxFds];

struct Registry
{
    // Protects handles and devices.
    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<vt::Handle>> handles;
    std::map<std::string, std::weak_ptr<vt::Device>> devices;
};

// Never destroyed: other threads may still call in while the process exits.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

// "/dev/videoN": the node name "videoN" and N.
bool parseVideoPath(const char *path, std::string &name, unsigned &index)
{
    static const char prefix[] = "/dev/video";
    if (!path || std::strncmp(path, prefix, sizeof prefix - 1) != 0)
        return false;
    const char *digits = path + sizeof prefix - 1;
    if (*digits == '\0' || std::strlen(digits) > 6)
        return false;
    for (const char *p = digits; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    name = path + 5;
    index = unsigned(std::strtoul(digits, nullptr, 10));
    return true;
}

std::string stateFileOf(const std::string &name)
{
    const char *root = std::getenv("UMOCKDEV_DIR");
    return vt::statePath(root ? root : "", name);
}

// The device of a plugged node, or nullptr when the node is not simulated
// (no state file: checked at each call, so plugs and unplugs show).
std::shared_ptr<vt::Device> deviceFor(const std::string &name, unsigned index)
{
    const std::string path = stateFileOf(name);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<vt::Device> device = r.devices[name].lock();
    // A new state file is a new plug-in of the node: descriptors of the old
    // one keep their device, which stays unplugged.
    if (device && device->stateInode() == st.st_ino && device->present())
        return device;
    vt::SharedState *state = vt::mapState(path);
    if (!state)
        return nullptr;
    device = std::make_shared<vt::Device>(name, index, state, st.st_ino);
    r.devices[name] = device;
    return device;
}

std::shared_ptr<vt::Handle> handleOf(int fd)
{
    if (fd < 0 || fd >= kMaxFds || !g_simulated[fd].load(std::memory_order_acquire))
        return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(fd);
    return it == r.handles.end() ? nullptr : it->second;
}

void fillNodeStat(struct stat *st, unsigned index)
{
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 5);
    st->st_ino = 0x7674000 + index;
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_uid = 0;
    st->st_gid = 44; // video
    st->st_rdev = makedev(kVideoMajor, index);
    st->st_blksize = 4096;
    ::clock_gettime(CLOCK_REALTIME, &st->st_mtim);
    st->st_atim = st->st_mtim;
    st->st_ctim = st->st_mtim;
}

// The simulated node a path names: VT_NOT_OURS for a path of no simulated
// device, -1 with goneErrno for one that is unplugged, else 0.
int nodeFor(const char *path, int goneErrno, std::shared_ptr<vt::Device> &device, unsigned &index)
{
    std::string name;
    if (!parseVideoPath(path, name, index))
        return VT_NOT_OURS;
    device = deviceFor(name, index);
    if (!device)
        return VT_NOT_OURS;
    if (!device->present()) {
        errno = goneErrno;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int vt_sim_fd(int fd)
{
    return fd >= 0 && fd < kMaxFds && g_simulated[fd].load(std::memory_order_acquire);
}

int vt_sim_open(const char *path, int flags)
{
    std::shared_ptr<vt::Device> device;
    unsigned index = 0;
    if (const int rc = nodeFor(path, ENODEV, device, index))
        return rc;
    // The eventfd carries readiness only, so it is non-blocking always; DQBUF
    // decides by the file's own O_NONBLOCK whether to wait. The handle keeps
    // a descriptor of its own to signal through, whatever the program closes.
    const int own = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (own < 0)
        return -1;
    const int fd =
        int(::syscall(SYS_fcntl, own, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0));
    if (fd < 0 || fd >= kMaxFds) {
        const int err = fd < 0 ? errno : EMFILE;
        if (fd >= 0)
            ::syscall(SYS_close, fd);
        ::syscall(SYS_close, own);
        errno = err;
        return -1;
    }
    auto handle = std::make_shared<vt::Handle>(device, own, (flags & O_NONBLOCK) != 0);
    device->attach(*handle);
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        handle->descriptors = 1;
        r.handles[fd] = std::move(handle);
    }
    g_simulated[fd].store(true, std::memory_order_release);
    return fd;
}

int vt_sim_stat_path(const char *path, struct stat *st)
{
    std::shared_ptr<vt::Device> device;
    unsigned index = 0;
    if (const int rc = nodeFor(path, ENOENT, device, index))
        return rc;
    fillNodeStat(st, index);
    return 0;
}

int vt_sim_fstat(int fd, struct stat *st)
{
    std::shared_ptr<vt::Handle> h = handleOf(fd);
    if (!h)
        return VT_NOT_OURS;
    fillNodeStat(st, h->device().index());
    return 0;
}

void vt_sim_release(int fd)
{
    std::shared_ptr<vt::Handle> h;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.handles.find(fd);
        if (it == r.handles.end())
            return;
        h = std::move(it->second);
        r.handles.erase(it);
        g_simulated[fd].store(false, std::memory_order_release);
        // Another descriptor of the same open file keeps it open.
        if (--h->descriptors > 0)
            return;
    }
    h->release();
}

void vt_sim_dup(int oldfd, int newfd)
{
    if (newfd < 0 || newfd >= kMaxFds || oldfd == newfd)
        return;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(oldfd);
    if (it == r.handles.end())
        return;
    std::shared_ptr<vt::Handle> h = it->second;
    ++h->descriptors;
    r.handles[newfd] = std::move(h);
    g_simulated[newfd].store(true, std::memory_order_release);
}

int vt_sim_setfl(int fd, int flags)
{
    std::shared_ptr<vt::Handle> h = handleOf(fd);
    if (h)
        h->setNonBlocking((flags & O_NONBLOCK) != 0);
    return flags | O_NONBLOCK;
}

int vt_sim_getfl(int fd, int flags)
{
    std::shared_ptr<vt::Handle> h = handleOf(fd);
    if (!h || flags < 0)
        return flags;
    return h->nonBlocking() ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
}

int vt_sim_ioctl(int fd, unsigned long request, void *arg)
{
    std::shared_ptr<vt::Handle> h = handleOf(fd);
    if (!h) {
        errno = EBADF;
        return -1;
    }
    const int result = h->ioctl(request, arg);
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

void *vt_sim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    std::shared_ptr<vt::Handle> h = handleOf(fd);
    if (!h) {
        errno = EBADF;
        return MAP_FAILED;
    }
    int err = 0;
    void *p = h->device().mmap(addr, length, prot, flags, offset, err);
    if (p == MAP_FAILED)
        errno = err;
    return p;
}

int vt_sim_poll_begin(struct pollfd *fds, nfds_t n, short *saved)
{
    int result = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if (vt_sim_fd(fds[i].fd)) {
            result = 1;
            // Noticing an unplug here makes the descriptor readable before
            // the wait starts.
            if (std::shared_ptr<vt::Handle> h = handleOf(fds[i].fd))
                h->device().checkGone();
        }
    }
    if (result == 0)
        return 0;
    // Only the simulated entries are written: the rest of the set may be
    // shared with other threads of the program (libusb reads its poll set
    // while its event thread waits in it).
    for (nfds_t i = 0; i < n; ++i) {
        saved[i] = fds[i].events;
        if (vt_sim_fd(fds[i].fd))
            fds[i].events = short(fds[i].events & ~(POLLOUT | POLLWRNORM | POLLWRBAND));
    }
    return result;
}

int vt_sim_poll_end(struct pollfd *fds, nfds_t n, const short *saved, int ready)
{
    for (nfds_t i = 0; i < n; ++i)
        if (fds[i].events != saved[i])
            fds[i].events = saved[i];
    if (ready < 0)
        return ready;
    int count = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if (vt_sim_fd(fds[i].fd)) {
            // The eventfd woke the wait; what the node reports is its own
            // poll mask, as the driver's poll() gives it.
            std::shared_ptr<vt::Handle> h = handleOf(fds[i].fd);
            fds[i].revents = h && fds[i].revents ? h->device().pollMask(fds[i].events) : 0;
        }
        if (fds[i].revents)
            ++count;
    }
    return count;
}

void vt_sim_select_prepare(int nfds, const fd_set *readfds, fd_set *writefds)
{
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd) {
        if (!vt_sim_fd(fd))
            continue;
        if (writefds)
            FD_CLR(fd, writefds);
        if (readfds && FD_ISSET(fd, readfds)) {
            if (std::shared_ptr<vt::Handle> h = handleOf(fd))
                h->device().checkGone();
        }
    }
}

} // extern "C"
