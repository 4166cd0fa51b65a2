// ioctl() on a V4L2 node, retried when a signal interrupts it.
#pragma once

#include <cerrno>

#include <sys/ioctl.h>

namespace kvm {

inline int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

} // namespace kvm
