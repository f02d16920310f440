package bridge

import (
	"fmt"
	"net"

	"golang.org/x/sys/windows"
)

// Sock is the caller's end of a connection: a Winsock SOCKET of a loopback TCP
// connection (see handover.go). It is overlapped, so that C can give it to an
// I/O completion port, and not inherited by child processes.
type Sock = windows.Handle

const noSock Sock = windows.InvalidHandle

// newSplice joins c to a new loopback connection and returns the splice and
// C's end; the copying starts with run.
func newSplice(c net.Conn) (*splice, Sock, error) {
	conn, s, err := handOver(dialSock, closeSock)
	if err != nil {
		return nil, noSock, err
	}
	return newSpliceState(c, conn, noSockID), s, nil
}

// dialSock makes C's socket outside Go's poller (a socket belongs to one
// completion port, and C's event loop needs it), connects it and sends the
// secret. Both calls block briefly; the caller is a blocking bridge call.
func dialSock(port int, secret []byte) (Sock, error) {
	s, err := windows.WSASocket(windows.AF_INET, windows.SOCK_STREAM, windows.IPPROTO_TCP, nil, 0,
		windows.WSA_FLAG_OVERLAPPED|windows.WSA_FLAG_NO_HANDLE_INHERIT)
	if err != nil {
		return noSock, fmt.Errorf("socket: %w", err)
	}
	ok := false
	defer func() {
		if !ok {
			windows.Closesocket(s)
		}
	}()
	windows.SetsockoptInt(s, windows.IPPROTO_TCP, windows.TCP_NODELAY, 1)
	if err := windows.Connect(s, &windows.SockaddrInet4{Port: port, Addr: [4]byte{127, 0, 0, 1}}); err != nil {
		return noSock, fmt.Errorf("connect: %w", err)
	}
	for sent := 0; sent < len(secret); {
		buf := windows.WSABuf{Len: uint32(len(secret) - sent), Buf: &secret[sent]}
		var n uint32
		if err := windows.WSASend(s, &buf, 1, &n, 0, nil, nil); err != nil {
			return noSock, fmt.Errorf("send: %w", err)
		}
		sent += int(n)
	}
	ok = true
	return s, nil
}

// closeSock closes the caller's end when it cannot be handed over.
func closeSock(s Sock) { windows.Closesocket(s) }

// waitHangup cannot tell a closed socket from a half-closed one over TCP: both
// send the same end of stream. The mesh connection then ends when the mesh
// peer closes it or its next bytes find C's socket gone.
func (s *splice) waitHangup(done <-chan struct{}) bool { return false }

// cEnded cannot tell C's end without reading here: C's end shows once the
// copy has read it.
func (s *splice) cEnded() bool { return false }

// Joining is not done on Windows: C copies a tunnel's data itself.
type sockID struct{}

var noSockID sockID

func sockIDOf(Sock) (sockID, error) { return noSockID, ErrNotJoinable }
func connOf(int) (net.Conn, error)  { return nil, ErrNotJoinable }
func drain(Sock) []byte             { return nil }
func drainConn(net.Conn) []byte     { return nil }
