// The socket calls of the local server that differ between Linux and Windows
// (socket_linux.cpp, socket_windows.cpp): waiting on several sockets, closing
// one, its non-blocking mode, a send that raises no signal, the half-close,
// and what the last error means.
//
// Thread rules: no state; safe from any thread (lastError reads the calling
// thread's own error).
#pragma once

#include <httplib.h>  // socket_t, pollfd and POLLIN/POLLOUT on either system

#include <cstddef>

namespace ui::sock {

// Waits up to ms for events on the n sockets at p (poll, WSAPoll).
int pollFds(pollfd* p, size_t n, int ms);
void closeSock(socket_t s);
// Non-blocking, and (Linux) closed on exec; false on failure.
bool setNonBlocking(socket_t s);
// Sends up to n bytes without a signal for a closed peer; the system's result.
long sendBytes(socket_t s, const char* p, int n);
// Ends the sending direction (the peer reads the end of the answer).
void shutdownSend(socket_t s);

// The calling thread's last socket error, and what it means.
int lastError();
bool wouldBlock(int e);
bool interrupted(int e);
bool outOfDescriptors(int e);

}  // namespace ui::sock
