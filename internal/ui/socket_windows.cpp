/*
 * Implements the socket calls on Windows with Winsock: WSAPoll, closesocket, ioctlsocket, send and
 * shutdown, and error codes from WSAGetLastError.
 */
#include "ui/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace ui::sock {

int pollFds(pollfd* p, size_t n, int ms) { return WSAPoll(p, static_cast<ULONG>(n), ms); }
void closeSock(socket_t s) { closesocket(s); }
bool setNonBlocking(socket_t s) {
  u_long on = 1;
  // FIONBIO with a non-zero value turns non-blocking mode on.
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
// No flag is needed here because Winsock raises no signal for a closed peer.
long sendBytes(socket_t s, const char* p, int n) { return ::send(s, p, n, 0); }
void shutdownSend(socket_t s) { ::shutdown(s, SD_SEND); }

int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
// Only these two Winsock codes count as running out of descriptors.
bool outOfDescriptors(int e) { return e == WSAEMFILE || e == WSAENOBUFS; }

}  // namespace ui::sock
