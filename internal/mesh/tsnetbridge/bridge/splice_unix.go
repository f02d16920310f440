package bridge

import (
	"errors"
	"io"
	"net"
	"os"
	"sync"
	"syscall"
	"time"

	"golang.org/x/sys/unix"
)

// A splice joins a mesh connection to the bridge's end of a socketpair whose
// other end belongs to C. Each direction is copied until its end of stream and
// then half-closed on the far side, so half-closes pass through both ways.
type splice struct {
	mesh net.Conn
	sock *net.UnixConn
	once sync.Once
}

type closeWriter interface{ CloseWrite() error }

const copyBufSize = 64 << 10

// newSplice joins c to a new socketpair and returns the splice and the other
// end of the pair; the copying starts with run.
func newSplice(c net.Conn) (*splice, int, error) {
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

// splice starts copying between c and a new socketpair, tracked by the node,
// and returns the other end.
func (n *Node) splice(c net.Conn) (int, error) {
	s, fd, err := newSplice(c)
	if err != nil {
		return -1, err
	}
	n.mu.Lock()
	if n.ctx.Err() != nil {
		n.mu.Unlock()
		s.close()
		unix.Close(fd)
		return -1, ErrClosed
	}
	n.splices[s] = struct{}{}
	n.mu.Unlock()
	go func() {
		s.run()
		n.mu.Lock()
		delete(n.splices, s)
		n.mu.Unlock()
	}()
	return fd, nil
}

// Splice joins c to a new socketpair outside any node and returns the other
// end, copied as a node's connections are: the copy path on its own, for
// measuring it.
func Splice(c net.Conn) (int, error) {
	s, fd, err := newSplice(c)
	if err != nil {
		return -1, err
	}
	go s.run()
	return fd, nil
}

// run copies both ways until both directions have ended, then closes both
// connections.
func (s *splice) run() {
	defer s.close()
	var wg sync.WaitGroup
	toC := make(chan struct{})
	wg.Go(func() {
		defer close(toC)
		copyHalf(s.sock, s.mesh)
	})
	copyHalf(s.mesh, s.sock)
	go func() {
		<-toC
		s.sock.SetReadDeadline(time.Unix(1, 0)) // ends waitHangup
	}()
	// C has finished sending. If it closed its end altogether, nobody will
	// read what the mesh peer still sends: close the mesh connection instead
	// of waiting for the peer.
	select {
	case <-toC:
	default:
		if s.waitHangup(toC) {
			s.mesh.Close()
		}
	}
	wg.Wait()
}

// copyHalf copies src to dst and then half-closes dst, so that its reader sees
// the end of stream. A failed write ends the copy too: the reader is gone.
func copyHalf(dst, src net.Conn) {
	buf := make([]byte, copyBufSize)
	io.CopyBuffer(struct{ io.Writer }{dst}, struct{ io.Reader }{src}, buf)
	if cw, ok := dst.(closeWriter); ok {
		cw.CloseWrite()
	} else {
		dst.Close()
	}
}

// waitHangup waits until C has closed its end of the socketpair (true), or the
// other direction has ended or the socket was closed (false). It relies on the
// socket being at end of stream already, so the poller only wakes it on a
// change of state.
func (s *splice) waitHangup(done <-chan struct{}) bool {
	rc, err := s.sock.SyscallConn()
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

func (s *splice) close() {
	s.once.Do(func() {
		s.mesh.Close()
		s.sock.Close()
	})
}
