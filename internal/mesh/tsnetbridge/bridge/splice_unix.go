//go:build unix

package bridge

import (
	"errors"
	"net"
	"os"
	"syscall"
	"time"

	"golang.org/x/sys/unix"
)

// Sock is the caller's end of a connection: a descriptor of a socketpair.
type Sock = int

const noSock Sock = -1

// newSplice joins c to a new socketpair and returns the splice and the other
// end of the pair; the copying starts with run.
func newSplice(c net.Conn) (*splice, Sock, error) {
	fds, err := unix.Socketpair(unix.AF_UNIX, unix.SOCK_STREAM|unix.SOCK_CLOEXEC, 0)
	if err != nil {
		return nil, -1, err
	}
	f := os.NewFile(uintptr(fds[1]), "tsnetbridge")
	fc, err := net.FileConn(f) // duplicates the descriptor
	f.Close()
	if err != nil {
		unix.Close(fds[0])
		return nil, -1, err
	}
	id, err := sockIDOf(fds[0])
	if err != nil {
		id = noSockID // not joinable, copied as ever
	}
	return newSpliceState(c, fc.(*net.UnixConn), id), fds[0], nil
}

// waitHangup waits until C has closed its end of the socketpair (true), or the
// other direction has ended or the socket was closed (false). It relies on the
// socket being at end of stream already, so the poller only wakes it on a
// change of state.
func (s *splice) waitHangup(done <-chan struct{}) bool {
	rc, err := s.sock.(syscall.Conn).SyscallConn()
	if err != nil {
		return false
	}
	hup := false
	err = rc.Read(func(fd uintptr) bool {
		select {
		case <-done:
			return true
		default:
		}
		pfd := []unix.PollFd{{Fd: int32(fd), Events: unix.POLLHUP}}
		for {
			_, err := unix.Poll(pfd, 0)
			if errors.Is(err, syscall.EINTR) {
				continue
			}
			hup = err == nil && pfd[0].Revents&unix.POLLHUP != 0
			return hup || err != nil
		}
	})
	return err == nil && hup
}

// cEnded tells whether C has ended its sending (or closed its end), also
// while its last bytes still wait to be read here.
func (s *splice) cEnded() bool {
	rc, err := s.sock.(syscall.Conn).SyscallConn()
	if err != nil {
		return false
	}
	ended := false
	rc.Control(func(fd uintptr) {
		pfd := []unix.PollFd{{Fd: int32(fd), Events: unix.POLLRDHUP}}
		for {
			_, err := unix.Poll(pfd, 0)
			if errors.Is(err, syscall.EINTR) {
				continue
			}
			ended = err == nil && pfd[0].Revents&(unix.POLLRDHUP|unix.POLLHUP) != 0
			return
		}
	})
	return ended
}

// closeSock closes the caller's end when it cannot be handed over.
func closeSock(fd Sock) { unix.Close(fd) }

// sockID names a socket by its inode, which a reused descriptor number does
// not share.
type sockID struct{ dev, ino uint64 }

var noSockID sockID

func sockIDOf(fd Sock) (sockID, error) {
	var st unix.Stat_t
	if err := unix.Fstat(fd, &st); err != nil {
		return noSockID, err
	}
	if st.Mode&unix.S_IFMT != unix.S_IFSOCK {
		return noSockID, ErrNotJoinable
	}
	return sockID{uint64(st.Dev), st.Ino}, nil
}

// connOf gives a connection on a duplicate of C's descriptor fd.
func connOf(fd int) (net.Conn, error) {
	d, err := unix.FcntlInt(uintptr(fd), unix.F_DUPFD_CLOEXEC, 0)
	if err != nil {
		return nil, err
	}
	f := os.NewFile(uintptr(d), "tsnetbridge-join")
	defer f.Close()
	return net.FileConn(f)
}

// drain takes what waits unread at C's end of the socketpair.
func drain(fd Sock) []byte {
	var out []byte
	buf := make([]byte, copyBufSize)
	for {
		n, _, err := unix.Recvfrom(fd, buf, unix.MSG_DONTWAIT)
		if err == unix.EINTR {
			continue
		}
		if err != nil || n <= 0 {
			return out
		}
		out = append(out, buf[:n]...)
	}
}

// drainConn takes what waits unread on the bridge's end c, without waiting.
func drainConn(c net.Conn) []byte {
	sc, ok := c.(syscall.Conn)
	if !ok {
		return nil
	}
	rc, err := sc.SyscallConn()
	if err != nil {
		return nil
	}
	var out []byte
	rc.Control(func(fd uintptr) { out = drain(int(fd)) })
	return out
}

// stopToC stops the mesh's bytes from going to C's socket and gives, with
// wmu held, those that C has not read. A socketpair holds no bytes in
// flight: what C has not read waits at its end.
func (s *splice) stopToC(sock Sock) ([]byte, error) {
	s.sock.SetWriteDeadline(time.Now()) // a write waiting on C's full socket gives up
	s.wmu.Lock()
	return drain(sock), nil
}

// waitJoinedHangup waits until C closes its end of a joined splice (true),
// or done is closed or the socket's read deadline passes (false).
func (s *splice) waitJoinedHangup(done <-chan struct{}) bool { return s.waitHangup(done) }

// What C's dial reports when its limit passes or its run ends.
var (
	errTimedOut = int(unix.ETIMEDOUT)
	errAborted  = int(unix.ECANCELED)
)

func dialErrno(en syscall.Errno) int { return int(en) }
