//go:build unix

package bridge

import (
	"errors"
	"net"
	"os"
	"syscall"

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
	return &splice{mesh: c, sock: fc.(*net.UnixConn)}, fds[0], nil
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

// closeSock closes the caller's end when it cannot be handed over.
func closeSock(fd Sock) { unix.Close(fd) }
