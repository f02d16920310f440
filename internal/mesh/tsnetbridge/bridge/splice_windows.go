package bridge

import (
	"errors"
	"fmt"
	"io"
	"net"
	"syscall"
	"time"
	"unsafe"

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
	id := sockID{c: conn.RemoteAddr().(*net.TCPAddr).Port, b: conn.LocalAddr().(*net.TCPAddr).Port}
	return newSpliceState(c, conn, id), s, nil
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

// sockID names C's socket by the ports of its loopback connection, C's end
// and the bridge's, which no other live connection shares (a socket handle
// can be reused once closed).
type sockID struct{ c, b int }

var noSockID sockID

func sockIDOf(s Sock) (sockID, error) {
	la, err := windows.Getsockname(s)
	if err != nil {
		return noSockID, ErrNotJoinable
	}
	ra, err := windows.Getpeername(s)
	if err != nil {
		return noSockID, ErrNotJoinable
	}
	l, ok1 := la.(*windows.SockaddrInet4)
	r, ok2 := ra.(*windows.SockaddrInet4)
	if !ok1 || !ok2 || r.Addr != [4]byte{127, 0, 0, 1} {
		return noSockID, ErrNotJoinable
	}
	return sockID{c: l.Port, b: r.Port}, nil
}

// C's socket cannot be handed to the bridge (Join): the bridge dials the car
// itself (DialJoin).
func connOf(int) (net.Conn, error) { return nil, ErrNotJoinable }
func drain(Sock) []byte            { return nil }

// drainConn: C writes nothing before DialJoin.
func drainConn(net.Conn) []byte { return nil }

// fionread is Winsock's FIONREAD: the bytes that a recv would take at once.
const fionread = 0x4004667f

// unreadWait bounds the wait for bytes that the bridge has written to C's
// socket and that must arrive there.
var unreadWait = 10 * time.Second

// stopToC stops the mesh's bytes from going to C's socket and gives, with
// wmu held, those that C has not read: everything written to C after the
// first line. Over loopback TCP some may still be on their way, and a write
// waiting on C's full socket holds wmu; the bridge reads C's socket itself
// (C does not now) until that write is done and every byte has arrived.
func (s *splice) stopToC(sock Sock) ([]byte, error) {
	var rest []byte
	until := time.Now().Add(unreadWait)
	for !s.wmu.TryLock() {
		b, err := recvAvailable(sock)
		if err == nil && len(b) == 0 && time.Now().After(until) {
			err = errors.New("tsnetbridge: C's socket takes no more bytes")
		}
		if err != nil {
			s.wmu.Lock()
			return nil, err
		}
		rest = append(rest, b...)
		if len(b) == 0 {
			time.Sleep(time.Millisecond)
		}
	}
	for need := s.toC - s.lineEnd.Load() - int64(len(rest)); need > 0; {
		b, err := recvAvailable(sock)
		if err == nil && len(b) == 0 && time.Now().After(until) {
			err = errors.New("tsnetbridge: bytes written to C's socket did not arrive")
		}
		if err != nil {
			return nil, err
		}
		if int64(len(b)) > need {
			return nil, errors.New("tsnetbridge: C's socket holds more than was written to it")
		}
		rest = append(rest, b...)
		need -= int64(len(b))
		if len(b) == 0 {
			time.Sleep(time.Millisecond)
		}
	}
	return rest, nil
}

// recvAvailable takes the bytes waiting at C's socket without waiting for
// more; an error for a socket that is closed or broken.
func recvAvailable(sock Sock) ([]byte, error) {
	var avail, ret uint32
	if err := windows.WSAIoctl(sock, fionread, nil, 0, (*byte)(unsafe.Pointer(&avail)), 4, &ret, nil, 0); err != nil {
		return nil, fmt.Errorf("tsnetbridge: C's socket: %w", err)
	}
	if avail == 0 {
		return nil, nil
	}
	b := make([]byte, avail)
	buf := windows.WSABuf{Len: avail, Buf: &b[0]}
	var n, flags uint32
	if err := windows.WSARecv(sock, &buf, 1, &n, &flags, nil, nil); err != nil {
		if err == windows.WSAEWOULDBLOCK {
			return nil, nil
		}
		return nil, fmt.Errorf("tsnetbridge: C's socket: %w", err)
	}
	if n == 0 {
		return nil, errors.New("tsnetbridge: C's socket ended before its unread bytes")
	}
	return b[:n], nil
}

// waitJoinedHangup waits until C closes its end of a joined splice (true),
// or done is closed or the socket's read deadline passes (false). C writes
// nothing after the join, so any end of its stream is its close.
func (s *splice) waitJoinedHangup(done <-chan struct{}) bool {
	buf := make([]byte, 256)
	for {
		_, err := s.sock.Read(buf)
		if err == nil {
			continue
		}
		select {
		case <-done:
			return false
		default:
		}
		return err == io.EOF || readCut(err)
	}
}

// What C's dial reports when its limit passes or its run ends.
var (
	errTimedOut = int(windows.WSAETIMEDOUT)
	errAborted  = int(windows.ERROR_OPERATION_ABORTED)
)

// dialErrno gives the code that C's connect reports for a failure: the
// completion port's own codes become Winsock's, as C's event loop maps them.
func dialErrno(en syscall.Errno) int {
	switch en {
	case windows.ERROR_CONNECTION_REFUSED:
		return int(windows.WSAECONNREFUSED)
	case windows.ERROR_NETWORK_UNREACHABLE:
		return int(windows.WSAENETUNREACH)
	case windows.ERROR_HOST_UNREACHABLE:
		return int(windows.WSAEHOSTUNREACH)
	case windows.ERROR_SEM_TIMEOUT:
		return int(windows.WSAETIMEDOUT)
	}
	return int(en)
}
