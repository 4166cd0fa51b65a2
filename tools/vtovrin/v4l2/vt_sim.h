/* Entry points of the simulated V4L2 nodes for the interposed C library
 * functions. Each function that can decline returns VT_NOT_OURS when the path
 * or descriptor is not a simulated node; the caller then passes the call on. */
#ifndef VT_SIM_H
#define VT_SIM_H

#include <poll.h>
#include <stddef.h>

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT_NOT_OURS (-2)

/* Non-zero when fd is an open simulated node. Cheap: called for every
 * descriptor call of the process. */
int vt_sim_fd(int fd);

/* A descriptor, -1 with errno set, or VT_NOT_OURS. */
int vt_sim_open(const char *path, int flags);
/* 0 with st filled, -1 with errno, or VT_NOT_OURS. */
int vt_sim_stat_path(const char *path, struct stat *st);
int vt_sim_fstat(int fd, struct stat *st);
/* Forgets fd; the caller closes the descriptor itself afterwards. The open
 * file is released with its last descriptor. */
void vt_sim_release(int fd);
/* newfd, just made by dup(), dup2(), dup3() or fcntl(F_DUPFD...) from oldfd,
 * is one more descriptor of oldfd's open file (when oldfd is simulated). */
void vt_sim_dup(int oldfd, int newfd);
/* fcntl(F_SETFL) on a simulated fd: records O_NONBLOCK for DQBUF and returns
 * the flags to pass on (the eventfd underneath stays non-blocking). */
int vt_sim_setfl(int fd, int flags);
/* fcntl(F_GETFL) on a simulated fd: the flags as the program set them. */
int vt_sim_getfl(int fd, int flags);
/* 0, -1 with errno. */
int vt_sim_ioctl(int fd, unsigned long request, void *arg);
void *vt_sim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);

/* Around a poll() on fds: a capture node is never writable, but its eventfd
 * always is, so vt_sim_poll_begin takes the write events of simulated
 * descriptors out (saving every entry's events in saved, room for n) and
 * vt_sim_poll_end puts them back and rewrites revents with the node's poll
 * mask, returning the new ready count. begin returns 0 when no descriptor is
 * simulated (end is then not needed), 1 when some are. The eventfd is
 * readable exactly while the node has something to report (a done buffer,
 * an error, an unplug), so the wait itself needs no help. */
int vt_sim_poll_begin(struct pollfd *fds, nfds_t n, short *saved);
int vt_sim_poll_end(struct pollfd *fds, nfds_t n, const short *saved, int ready);
/* Notices unplugged nodes among readfds (their descriptors become readable)
 * and takes every simulated descriptor out of writefds: a capture node is
 * never writable, its eventfd always. */
void vt_sim_select_prepare(int nfds, const fd_set *readfds, fd_set *writefds);

#ifdef __cplusplus
}
#endif

#endif
