/*
 * Implements the socket calls on Linux directly with poll, close, fcntl, send, shutdown and errno,
 * each a thin wrapper that hands back the system's own result.
 */
#include "ui/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ui::sock {

int pollFds(pollfd* p, size_t n, int ms) { return ::poll(p, n, ms); }
void closeSock(socket_t s) { ::close(s); }
bool setNonBlocking(socket_t s) {
  int fl = ::fcntl(s, F_GETFL);
  // Each fcntl runs only if the one before succeeded, so false comes from whichever of the three
  // failed first.
  return fl >= 0 && ::fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}
// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE, which
// would end the process.
long sendBytes(socket_t s, const char* p, int n) { return ::send(s, p, static_cast<size_t>(n), MSG_NOSIGNAL); }
void shutdownSend(socket_t s) { ::shutdown(s, SHUT_WR); }

int lastError() { return errno; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
// Covers the process and system descriptor limits as well as buffer and memory shortage.
bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace ui::sock
