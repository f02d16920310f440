package bridge

import (
	"io"
	"net"
	"sync"
	"time"
)

// A splice joins a mesh connection to the bridge's end of a local stream
// connection whose other end (a Sock) belongs to C: a socketpair on Unix, a
// loopback TCP connection on Windows. Each direction is copied until its end
// of stream and then half-closed on the far side, so half-closes pass through
// both ways.
type splice struct {
	mesh net.Conn
	sock net.Conn // *net.UnixConn or *net.TCPConn
	once sync.Once
}

type closeWriter interface{ CloseWrite() error }

const copyBufSize = 64 << 10

// splice starts copying between c and a new local connection, tracked by the
// node, and returns the caller's end.
func (n *Node) splice(c net.Conn) (Sock, error) {
	s, fd, err := newSplice(c)
	if err != nil {
		return noSock, err
	}
	n.mu.Lock()
	if n.ctx.Err() != nil {
		n.mu.Unlock()
		s.close()
		closeSock(fd)
		return noSock, ErrClosed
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

// Splice joins c to a new local connection outside any node and returns the
// caller's end, copied as a node's connections are: the copy path on its own,
// for measuring it.
func Splice(c net.Conn) (Sock, error) {
	s, fd, err := newSplice(c)
	if err != nil {
		return noSock, err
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

func (s *splice) close() {
	s.once.Do(func() {
		s.mesh.Close()
		s.sock.Close()
	})
}
