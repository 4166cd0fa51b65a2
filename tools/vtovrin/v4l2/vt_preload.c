/* The C library functions the preload library interposes. It comes first in
 * LD_PRELOAD: a call on a simulated /dev/videoN path or descriptor is served
 * here, every other call goes on to the next definition (umockdev's, then the
 * C library's), so umockdev keeps serving /sys and the other device nodes. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "vt_sim.h"

/* Gives a definition default visibility, so the dynamic linker can bind the program's calls to it
   even if the rest of the library is built with hidden symbols. */
#define EXPORT __attribute__((visibility("default")))

/* The next definition of a symbol, looked up once; racing threads store the
 * same value. */
#define NEXT(type, name)                                                                           \
    static type next_##name;                                                                       \
    type name##_next = __atomic_load_n(&next_##name, __ATOMIC_ACQUIRE);                            \
    if (!name##_next) {                                                                            \
        name##_next = (type)dlsym(RTLD_NEXT, #name);                                               \
        __atomic_store_n(&next_##name, name##_next, __ATOMIC_RELEASE);                             \
    }

/* Fetches the optional mode only when the flags say the caller passed one, since reading a
   variadic argument that was never passed yields garbage. The caller must have started ap just
   after flags. */
static mode_t mode_arg(int flags, va_list ap)
{
    /* __O_TMPFILE also contains the O_DIRECTORY bit, so the whole mask is compared: a plain
       O_DIRECTORY open has one of its bits but carries no mode. */
    if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE)
        return va_arg(ap, mode_t);
    /* The wrappers pass this 0 on as the mode; the next definition ignores it because the flags
       create nothing. */
    return 0;
}

/* Tells whether path can be judged without looking at dirfd, as the vt_sim_ path functions take no
   directory. "/dev/video0" qualifies with any dirfd, "video0" only with AT_FDCWD. A null path
   gives 0 before path[0] is read, so the next definition reports the error. */
static int absolute_or_cwd(int dirfd, const char *path)
{
    return path && (path[0] == '/' || dirfd == AT_FDCWD);
}

/* --- open ------------------------------------------------------------------ */

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
/* The _2 entry points are what fortified callers use when they pass no mode, so these two types
   have no variadic part. */
typedef int (*open2_fn)(const char *, int);
typedef int (*openat2_fn)(int, const char *, int);

/* The simulation is asked first, and whatever it returns other than VT_NOT_OURS is final,
   including a failure. Only then is the next definition looked up and called. The mode is read
   before either call because ap has to be closed on every path. */
#define DEFINE_OPEN(name)                                                                          \
    EXPORT int name(const char *path, int flags, ...)                                              \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode_t mode = mode_arg(flags, ap);                                                         \
        va_end(ap);                                                                                \
        int fd = vt_sim_open(path, flags);                                                         \
        if (fd != VT_NOT_OURS)                                                                     \
            return fd;                                                                             \
        NEXT(open_fn, name)                                                                        \
        return name##_next(path, flags, mode);                                                     \
    }

/* As DEFINE_OPEN, except that a path relative to a real directory descriptor skips the simulation
   and goes straight to the next definition, which alone can resolve it. */
#define DEFINE_OPENAT(name)                                                                        \
    EXPORT int name(int dirfd, const char *path, int flags, ...)                                   \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode_t mode = mode_arg(flags, ap);                                                         \
        va_end(ap);                                                                                \
        if (absolute_or_cwd(dirfd, path)) {                                                        \
            int fd = vt_sim_open(path, flags);                                                     \
            if (fd != VT_NOT_OURS)                                                                 \
                return fd;                                                                         \
        }                                                                                          \
        NEXT(openat_fn, name)                                                                      \
        return name##_next(dirfd, path, flags, mode);                                              \
    }

/* The fortified form of DEFINE_OPEN. Without it, a program built with _FORTIFY_SOURCE would reach
   the C library's __open_2 directly and open the node unsimulated. */
#define DEFINE_OPEN_2(name)                                                                        \
    EXPORT int name(const char *path, int flags)                                                   \
    {                                                                                              \
        int fd = vt_sim_open(path, flags);                                                         \
        if (fd != VT_NOT_OURS)                                                                     \
            return fd;                                                                             \
        NEXT(open2_fn, name)                                                                       \
        return name##_next(path, flags);                                                           \
    }

/* The fortified form of DEFINE_OPENAT, with the same rule for relative paths. */
#define DEFINE_OPENAT_2(name)                                                                      \
    EXPORT int name(int dirfd, const char *path, int flags)                                        \
    {                                                                                              \
        if (absolute_or_cwd(dirfd, path)) {                                                        \
            int fd = vt_sim_open(path, flags);                                                     \
            if (fd != VT_NOT_OURS)                                                                 \
                return fd;                                                                         \
        }                                                                                          \
        NEXT(openat2_fn, name)                                                                     \
        return name##_next(dirfd, path, flags);                                                    \
    }

/* The plain and the 64 names share a body, but NEXT turns the name into a string, so each
   expansion caches and calls the next definition of its own symbol. The type passed to NEXT must
   match that symbol's real signature. */
DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
DEFINE_OPEN_2(__open_2)
DEFINE_OPEN_2(__open64_2)
DEFINE_OPENAT_2(__openat_2)
DEFINE_OPENAT_2(__openat64_2)

/* --- descriptor calls ------------------------------------------------------- */

typedef int (*close_fn)(int);
/* A simulated descriptor is also a real one (an eventfd), so the real close always follows the
   bookkeeping and its result is what the program sees. */
EXPORT int close(int fd)
{
    /* Released before the real close: once the kernel has freed the number, another thread may be
       given it for a new file, and a late release would then hit that file's entry. */
    if (vt_sim_fd(fd))
        vt_sim_release(fd);
    NEXT(close_fn, close)
    return close_next(fd);
}

/* Copies of a descriptor: one more reference to the same open file, as a
 * GStreamer buffer pool makes of the element's descriptor. A descriptor that
 * dup2() or dup3() replaces is closed first, as the kernel does. */
typedef int (*dup_fn)(int);
/* The kernel makes the copy first, because the registry needs the number it chose. */
EXPORT int dup(int fd)
{
    NEXT(dup_fn, dup)
    int r = dup_next(fd);
    /* A failed dup() returns -1 and leaves the registry alone, so the reference count never covers
       a descriptor that does not exist. */
    if (r >= 0 && vt_sim_fd(fd))
        vt_sim_dup(fd, r);
    return r;
}

/* Brings the registry in line after the kernel has made newfd a copy of oldfd. With 5 and 7 both
   simulated, dup2(5, 7) drops the entry of 7 and then records 7 as another reference to the file
   of 5. With only 7 simulated, it just drops 7. */
static void duplicated(int oldfd, int newfd)
{
    /* dup2() of a descriptor onto itself succeeds and changes nothing; going on would release a
       reference that is still open. */
    if (oldfd == newfd)
        return;
    /* The kernel closed the old newfd silently, without passing through close() above, so its
       reference has to be given up here. It must go before the new entry is recorded under the
       same number. */
    if (vt_sim_fd(newfd))
        vt_sim_release(newfd);
    if (vt_sim_fd(oldfd))
        vt_sim_dup(oldfd, newfd);
}

typedef int (*dup2_fn)(int, int);
/* On success r equals newfd, so r serves as the target number in the bookkeeping. */
EXPORT int dup2(int oldfd, int newfd)
{
    NEXT(dup2_fn, dup2)
    int r = dup2_next(oldfd, newfd);
    /* On failure newfd is still open on its old file, so its entry must stay. */
    if (r >= 0)
        duplicated(oldfd, r);
    return r;
}

typedef int (*dup3_fn)(int, int, int);
/* Unlike dup2(), dup3() rejects equal descriptors with EINVAL, so the equality test in
   duplicated() matters only to dup2(). The flags concern the new descriptor alone and need no
   bookkeeping. */
EXPORT int dup3(int oldfd, int newfd, int flags)
{
    NEXT(dup3_fn, dup3)
    int r = dup3_next(oldfd, newfd, flags);
    if (r >= 0)
        duplicated(oldfd, r);
    return r;
}

/* fcntl(): copies follow as with dup(); the file status flags keep the
 * program's O_NONBLOCK for DQBUF while the eventfd underneath never blocks. */
typedef int (*fcntl_fn)(int, int, ...);
/* Shared by both fcntl names; next is the caller's own next definition. The argument travels as a
   pointer-sized word whatever its real type, and only the commands below interpret it. */
static int fcntl_common(fcntl_fn next, int fd, int cmd, void *arg)
{
    /* Other descriptors are passed on untouched, before the command is even looked at. */
    if (!vt_sim_fd(fd))
        return next(fd, cmd, arg);
    switch (cmd) {
    /* These commands return a number that was free, so nothing is replaced and no release is
       needed, unlike dup2(). Without the new reference, the copy would be treated as a bare
       eventfd. */
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
        int r = next(fd, cmd, arg);
        if (r >= 0)
            vt_sim_dup(fd, r);
        return r;
    }
    /* The flags are an int carried in the pointer argument. vt_sim_setfl() gets what the program
       asked for and returns what is applied to the real descriptor, so the two may differ. */
    case F_SETFL: {
        int flags = (int)(long)arg;
        return next(fd, cmd, (void *)(long)vt_sim_setfl(fd, flags));
    }
    /* The real flags are read first and then handed to vt_sim_getfl(), which decides what the
       program sees. This is the counterpart of F_SETFL: without it the program would read back the
       eventfd's own flags. */
    case F_GETFL:
        return vt_sim_getfl(fd, next(fd, cmd, arg));
    /* The rest acts on the real descriptor, which for instance holds FD_CLOEXEC itself. */
    default:
        return next(fd, cmd, arg);
    }
}

/* The argument's type depends on cmd, so it is taken as a pointer-sized word and forwarded
   unchanged; commands that take none ignore it. */
EXPORT int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    NEXT(fcntl_fn, fcntl)
    return fcntl_common(fcntl_next, fd, cmd, arg);
}

/* Differs from fcntl() only in the symbol it continues to, so a call to fcntl64 reaches the next
   fcntl64. */
EXPORT int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    NEXT(fcntl_fn, fcntl64)
    return fcntl_common(fcntl64_next, fd, cmd, arg);
}

typedef int (*ioctl_fn)(int, unsigned long, ...);
/* A simulated descriptor's requests all go to vt_sim_ioctl(), known or not. Passing one on would
   ask an eventfd about V4L2. The argument is forwarded as a pointer, as V4L2 requests expect. */
EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (vt_sim_fd(fd))
        return vt_sim_ioctl(fd, request, arg);
    NEXT(ioctl_fn, ioctl)
    return ioctl_next(fd, request, arg);
}

typedef ssize_t (*read_fn)(int, void *, size_t);
/* Frames are taken with DQBUF only. */
EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    /* A capture node without the read() I/O method, as uvcvideo's. */
    if (vt_sim_fd(fd)) {
        /* Letting the call through would return the eventfd's counter as if it were picture data
           and could also clear the readiness that poll() and select() rely on. */
        errno = EINVAL;
        return -1;
    }
    NEXT(read_fn, read)
    return read_next(fd, buf, count);
}

typedef ssize_t (*write_fn)(int, const void *, size_t);
EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
    /* A write that got through would add to the eventfd's counter and make the node look readable
       with no frame done. */
    if (vt_sim_fd(fd)) {
        errno = EINVAL;
        return -1;
    }
    NEXT(write_fn, write)
    return write_next(fd, buf, count);
}

typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);
/* Lets the program map the node's buffers; the offset selects the buffer. */
EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    /* Anonymous mappings usually pass -1, and the first test spares them the registry lookup. */
    if (fd >= 0 && vt_sim_fd(fd))
        return vt_sim_mmap(addr, length, prot, flags, fd, offset);
    NEXT(mmap_fn, mmap)
    return mmap_next(addr, length, prot, flags, fd, offset);
}

/* On x86-64 off64_t and off_t have the same width, so the offset reaches vt_sim_mmap() unchanged. */
EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    if (fd >= 0 && vt_sim_fd(fd))
        return vt_sim_mmap(addr, length, prot, flags, fd, offset);
    NEXT(mmap_fn, mmap64)
    return mmap64_next(addr, length, prot, flags, fd, offset);
}

/* --- waiting ---------------------------------------------------------------- */

/* Room for the saved events of a poll() set: on the stack for the usual
 * small sets, else on the heap. */
#define POLL_STACK 64

typedef int (*poll_fn)(struct pollfd *, nfds_t, int);
/* Brackets the real poll() with two simulation steps: the first adjusts the set and saves what it
   needs, the second turns the real result into the one the program gets. The waiting itself is
   done by the real call, so simulated and ordinary descriptors can share one set. */
EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    NEXT(poll_fn, poll)
    short stack[POLL_STACK];
    /* Sets of up to 64 entries use the stack; 65 entries need 130 bytes from the heap. The array
       has one slot per entry, so saved[i] can belong to fds[i]. */
    short *saved = n <= POLL_STACK ? stack : malloc(n * sizeof *saved);
    /* Without room to save the events the set must not be changed, so the call goes on as it is
       and simulated descriptors are polled as plain eventfds. */
    if (!saved)
        return poll_next(fds, n, timeout);
    /* Must come before the real call, and whenever it returns nonzero vt_sim_poll_end() must
       follow with the same fds, n and saved. Zero means that no second step is needed. */
    int sim = vt_sim_poll_begin(fds, n, saved);
    int r;
    if (sim == 0)
        r = poll_next(fds, n, timeout);
    else
        r = vt_sim_poll_end(fds, n, saved, poll_next(fds, n, timeout));
    /* Only the heap array is freed; the stack one is recognised by its address. */
    if (saved != stack)
        free(saved);
    return r;
}

typedef int (*ppoll_fn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
/* The same steps as poll(). The signal mask goes only to the real call, which swaps it atomically
   with the wait; setting it separately would open a window for lost signals. */
EXPORT int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout,
                 const sigset_t *sigmask)
{
    NEXT(ppoll_fn, ppoll)
    short stack[POLL_STACK];
    /* The choice between stack and heap, and the fallback when malloc() fails, are those of
       poll(). */
    short *saved = n <= POLL_STACK ? stack : malloc(n * sizeof *saved);
    if (!saved)
        return ppoll_next(fds, n, timeout, sigmask);
    /* Pairs with vt_sim_poll_end() below, which receives the saved events and the real call's
       result. */
    int sim = vt_sim_poll_begin(fds, n, saved);
    int r;
    if (sim == 0)
        r = ppoll_next(fds, n, timeout, sigmask);
    else
        r = vt_sim_poll_end(fds, n, saved, ppoll_next(fds, n, timeout, sigmask));
    if (saved != stack)
        free(saved);
    return r;
}

typedef int (*select_fn)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
/* Needs only a step before the wait, unlike poll(): the real call's result and the sets it leaves
   go back to the program as they are. */
EXPORT int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout)
{
    /* Has to run before the wait because select() overwrites its sets with the result. exceptfds
       is not handed over, so it reaches the real call as the program built it. */
    vt_sim_select_prepare(nfds, readfds, writefds);
    NEXT(select_fn, select)
    return select_next(nfds, readfds, writefds, exceptfds, timeout);
}

typedef int (*pselect_fn)(int, fd_set *, fd_set *, fd_set *, const struct timespec *,
                          const sigset_t *);
/* As select(), with the signal mask left to the real call so that it is swapped atomically with
   the wait. */
EXPORT int pselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                   const struct timespec *timeout, const sigset_t *sigmask)
{
    vt_sim_select_prepare(nfds, readfds, writefds);
    NEXT(pselect_fn, pselect)
    return pselect_next(nfds, readfds, writefds, exceptfds, timeout, sigmask);
}

/* --- stat family ------------------------------------------------------------ */

typedef int (*stat_fn)(const char *, struct stat *);
typedef int (*fstat_fn)(int, struct stat *);
typedef int (*fstatat_fn)(int, const char *, struct stat *, int);
/* The three xstat types start with the version number of the stat layout that old binaries pass. */
typedef int (*xstat_fn)(int, const char *, struct stat *);
typedef int (*fxstat_fn)(int, int, struct stat *);
typedef int (*fxstatat_fn)(int, int, const char *, struct stat *, int);
typedef int (*statx_fn)(int, const char *, int, unsigned int, struct statx *);

/* type only makes the signature agree with the header's prototype; the cast is valid because both
   structures have one layout, which is asserted below. The stat and lstat names ask the same
   vt_sim_stat_path(), so a simulated path gets the same answer from either. */
#define DEFINE_STAT(name, type)                                                                    \
    EXPORT int name(const char *path, struct type *buf)                                            \
    {                                                                                              \
        struct stat *st = (struct stat *)buf;                                                      \
        int r = vt_sim_stat_path(path, st);                                                        \
        if (r != VT_NOT_OURS)                                                                      \
            return r;                                                                              \
        NEXT(stat_fn, name)                                                                        \
        return name##_next(path, st);                                                              \
    }

/* vt_sim_fstat() may still answer VT_NOT_OURS for a descriptor that passed vt_sim_fd(); the real
   descriptor is then asked instead of returning that marker to the program. */
#define DEFINE_FSTAT(name, type)                                                                   \
    EXPORT int name(int fd, struct type *buf)                                                      \
    {                                                                                              \
        struct stat *st = (struct stat *)buf;                                                      \
        if (vt_sim_fd(fd)) {                                                                       \
            int r = vt_sim_fstat(fd, st);                                                          \
            if (r != VT_NOT_OURS)                                                                  \
                return r;                                                                          \
        }                                                                                          \
        NEXT(fstat_fn, name)                                                                       \
        return name##_next(fd, st);                                                                \
    }

/* Resolves the "at" forms for fstatat(), __fxstatat() and statx(). It returns the simulation's
   result, or VT_NOT_OURS when the caller must go on to the next definition, as for a path relative
   to a directory descriptor. */
static int stat_at(int dirfd, const char *path, struct stat *st, int flags)
{
    /* With AT_EMPTY_PATH an empty path means dirfd itself. This is tested first because an empty
       path is not absolute, so the next test would hand a simulated descriptor to the real call,
       which would describe the eventfd. */
    if (path && path[0] == '\0' && (flags & AT_EMPTY_PATH) && vt_sim_fd(dirfd))
        return vt_sim_fstat(dirfd, st);
    if (absolute_or_cwd(dirfd, path))
        return vt_sim_stat_path(path, st);
    return VT_NOT_OURS;
}

/* stat_at() looks at AT_EMPTY_PATH alone; other flags, such as AT_SYMLINK_NOFOLLOW, take effect
   only in the next definition. */
#define DEFINE_FSTATAT(name, type)                                                                 \
    EXPORT int name(int dirfd, const char *path, struct type *buf, int flags)                      \
    {                                                                                              \
        struct stat *st = (struct stat *)buf;                                                      \
        int r = stat_at(dirfd, path, st, flags);                                                   \
        if (r != VT_NOT_OURS)                                                                      \
            return r;                                                                              \
        NEXT(fstatat_fn, name)                                                                     \
        return name##_next(dirfd, path, st, flags);                                                \
    }

/* ver is not checked for a simulated path, which gets the one layout there is; the next definition
   receives it unchanged. */
#define DEFINE_XSTAT(name)                                                                         \
    EXPORT int name(int ver, const char *path, struct stat *st)                                    \
    {                                                                                              \
        int r = vt_sim_stat_path(path, st);                                                        \
        if (r != VT_NOT_OURS)                                                                      \
            return r;                                                                              \
        NEXT(xstat_fn, name)                                                                       \
        return name##_next(ver, path, st);                                                         \
    }

/* The descriptor form with a version, falling back to the real descriptor just as DEFINE_FSTAT
   does. */
#define DEFINE_FXSTAT(name)                                                                        \
    EXPORT int name(int ver, int fd, struct stat *st)                                              \
    {                                                                                              \
        if (vt_sim_fd(fd)) {                                                                       \
            int r = vt_sim_fstat(fd, st);                                                          \
            if (r != VT_NOT_OURS)                                                                  \
                return r;                                                                          \
        }                                                                                          \
        NEXT(fxstat_fn, name)                                                                      \
        return name##_next(ver, fd, st);                                                           \
    }

/* Combines stat_at() with the version argument of the old entry points. */
#define DEFINE_FXSTATAT(name)                                                                      \
    EXPORT int name(int ver, int dirfd, const char *path, struct stat *st, int flags)              \
    {                                                                                              \
        int r = stat_at(dirfd, path, st, flags);                                                   \
        if (r != VT_NOT_OURS)                                                                      \
            return r;                                                                              \
        NEXT(fxstatat_fn, name)                                                                    \
        return name##_next(ver, dirfd, path, st, flags);                                           \
    }

/* Declared no longer by the C library's headers, still exported for old binaries. */
int __xstat(int, const char *, struct stat *);
/* The 64 names take struct stat here too, which matches their callers only while the assertion
   below holds. */
int __xstat64(int, const char *, struct stat *);
int __lxstat(int, const char *, struct stat *);
int __lxstat64(int, const char *, struct stat *);
int __fxstat(int, int, struct stat *);
int __fxstat64(int, int, struct stat *);
int __fxstatat(int, int, const char *, struct stat *, int);
int __fxstatat64(int, int, const char *, struct stat *, int);

/* x86-64: struct stat64 is struct stat under another name. */
_Static_assert(sizeof(struct stat) == sizeof(struct stat64), "one stat layout");

/* The second argument has to be the structure the header declares for that name, or the definition
   conflicts with its prototype. Each name continues to its own next symbol, as with the open
   family. */
DEFINE_STAT(stat, stat)
DEFINE_STAT(stat64, stat64)
DEFINE_STAT(lstat, stat)
DEFINE_STAT(lstat64, stat64)
DEFINE_FSTAT(fstat, stat)
DEFINE_FSTAT(fstat64, stat64)
DEFINE_FSTATAT(fstatat, stat)
DEFINE_FSTATAT(fstatat64, stat64)
DEFINE_XSTAT(__xstat)
DEFINE_XSTAT(__xstat64)
DEFINE_XSTAT(__lxstat)
DEFINE_XSTAT(__lxstat64)
DEFINE_FXSTAT(__fxstat)
DEFINE_FXSTAT(__fxstat64)
DEFINE_FXSTATAT(__fxstatat)
DEFINE_FXSTATAT(__fxstatat64)

static void to_statx(const struct stat *st, unsigned int mask, struct statx *sx)
{
    (void)mask;
    /* Clears the fields not set below, among them the size, block count, birth time and
       attributes, so the program never sees leftover memory. */
    memset(sx, 0, sizeof *sx);
    /* The basic set is reported whatever the program asked for; statx() may return more than the
       mask requests. */
    sx->stx_mask = STATX_BASIC_STATS;
    sx->stx_blksize = (unsigned int)st->st_blksize;
    sx->stx_nlink = (unsigned int)st->st_nlink;
    sx->stx_uid = st->st_uid;
    sx->stx_gid = st->st_gid;
    sx->stx_mode = (unsigned short)st->st_mode;
    sx->stx_ino = st->st_ino;
    sx->stx_atime.tv_sec = st->st_atim.tv_sec;
    sx->stx_atime.tv_nsec = (unsigned int)st->st_atim.tv_nsec;
    sx->stx_mtime = sx->stx_atime;
    sx->stx_ctime = sx->stx_atime;
    /* struct stat packs a device number into one dev_t, while statx keeps major and minor apart,
       so both the node's own number and its file system's are split. */
    sx->stx_rdev_major = major(st->st_rdev);
    sx->stx_rdev_minor = minor(st->st_rdev);
    sx->stx_dev_major = major(st->st_dev);
    sx->stx_dev_minor = minor(st->st_dev);
}

/* Reuses the stat path: the answer is built as a struct stat and converted. */
EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *sx)
{
    struct stat st;
    int r = stat_at(dirfd, path, &st, flags);
    /* st is filled only on success. On a simulated failure sx stays untouched and the error is
       returned below. */
    if (r == 0)
        to_statx(&st, mask, sx);
    if (r != VT_NOT_OURS)
        return r;
    /* The caller's flags and mask matter in full only here, where the real call answers. */
    NEXT(statx_fn, statx)
    return statx_next(dirfd, path, flags, mask, sx);
}
