package bridge

import (
	"bytes"
	"errors"
	"io"
	"net"
	"os"
	"sync"
	"sync/atomic"
	"time"
)

// A splice joins a mesh connection to the bridge's end of a local stream
// connection whose other end (a Sock) belongs to C: a socketpair on Unix, a
// loopback TCP connection on Windows. Each direction is copied until its end
// of stream and then half-closed on the far side, so half-closes pass through
// both ways.
//
// A splice can be joined to a TCP connection of C's (Join), or to one that
// the bridge dials for C (DialJoin): from then on the bridge copies between
// the mesh connection and that connection itself, and C's socket only
// carries the result at the end.
type splice struct {
	mesh net.Conn
	sock net.Conn // *net.UnixConn or *net.TCPConn
	once sync.Once
	id   sockID // C's end, as Join finds it

	// wmu is held while the mesh's bytes are written to their destination:
	// C's socket, or the joined connection once car is set.
	wmu         sync.Mutex
	car         net.Conn // set once by Join, under wmu; carRef holds the same for close
	carRef      atomic.Value
	meshEnded   bool          // the mesh's bytes have all been passed on (destination half-closed)
	joinPending atomic.Bool   // a Join waits for the mesh's bytes to stop going to C
	joined      chan struct{} // closed when a Join has set car
	grace       time.Duration
	toCar       atomic.Int64 // bytes written to the joined connection
	fromCar     atomic.Int64 // bytes from the joined connection written to the mesh
	moved       [2]atomic.Int64
	writing     atomic.Int32     // joined copies that hold bytes read but not yet written
	ended       [2]chan struct{} // 0: the mesh's bytes, 1: C's (then the car's) bytes
	isCut       atomic.Bool      // ended from inside with a reset of both sides (cut)
	toC         int64            // bytes written to C's socket, under wmu
	lineEnd     atomic.Int64     // the offset just after the first LF written to C (0: none yet), set under wmu
	meshCut     bool             // the mesh's bytes ended with a break, not their end of stream, under wmu
	answer      []byte           // written to the mesh before the joined car's bytes (DialJoin)
	cDone       chan struct{}    // a joined splice has passed on C's last byte
	watchDone   chan struct{}    // a joined splice's end, reported to C
	runDone     chan struct{}    // both directions are over and both connections closed
}

type closeWriter interface{ CloseWrite() error }

const copyBufSize = 64 << 10

func newSpliceState(mesh, sock net.Conn, id sockID) *splice {
	return &splice{mesh: mesh, sock: sock, id: id, joined: make(chan struct{}), cDone: make(chan struct{}), watchDone: make(chan struct{}), runDone: make(chan struct{}),
		ended: [2]chan struct{}{make(chan struct{}), make(chan struct{})}}
}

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
	joinable.add(s)
	go func() {
		s.run()
		joinable.remove(s)
		n.mu.Lock()
		delete(n.splices, s)
		last := len(n.splices) == 0 && n.ctx.Err() == nil
		n.mu.Unlock()
		if last {
			// The mesh stack's buffers of the transfer are free now; give
			// them back instead of keeping the peak until the next one.
			returnMemory()
		}
	}()
	return fd, nil
}

// Splice joins c to a new local connection outside any node and returns the
// caller's end, copied as a node's connections are: the copy path on its own.
// Exported for the benchmarks of that path, a package of their own.
func Splice(c net.Conn) (Sock, error) {
	s, fd, err := newSplice(c)
	if err != nil {
		return noSock, err
	}
	joinable.add(s)
	go func() {
		s.run()
		joinable.remove(s)
	}()
	return fd, nil
}

// run copies both ways until both directions have ended, then closes both
// connections.
func (s *splice) run() {
	defer close(s.runDone)
	defer s.close()
	go s.fromMesh()
	// C's bytes to the mesh, until C's end of stream (or a join).
	rerr, werr := copyCounted(s.mesh, s.sock, nil, nil, nil)
	s.wmu.Lock()
	car := s.car
	s.wmu.Unlock()
	if car != nil {
		// Joined (the join's read deadline ended the copy): what C wrote
		// before the join goes first, then the car's bytes.
		if rest := drainConn(s.sock); len(rest) > 0 {
			s.mesh.Write(rest)
		}
		if len(s.answer) > 0 {
			s.mesh.Write(s.answer)
		}
		s.sock.SetReadDeadline(time.Time{})
		close(s.cDone)
		rerr, werr := copyCounted(s.mesh, car, &s.fromCar, &s.moved[1], &s.writing)
		s.passEnd(car, s.mesh, rerr, werr)
		close(s.ended[1])
		<-s.watchDone // the join's watcher ends the rest and reports it
		return
	}
	s.passEnd(s.sock, s.mesh, rerr, werr)
	close(s.ended[1])
	toC := s.ended[0]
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
			reset(s.mesh)
		}
	}
	<-toC
}

// passEnd passes the end of a copy from src to dst on: src's end of stream
// as a half-close of dst; src broken off (a reset) as a reset of dst; and dst
// failing as a reset of src, whose bytes did not all arrive. After a cut
// there is nothing to pass on.
func (s *splice) passEnd(src, dst net.Conn, readErr, writeErr error) {
	switch {
	case s.isCut.Load(): // both are reset already
	case writeErr != nil:
		reset(src)
	case readCut(readErr):
		reset(dst)
	default:
		closeWrite(dst)
	}
}

// fromMesh passes the mesh's bytes on until its end of stream, then
// half-closes their destination (or passes a reset on).
func (s *splice) fromMesh() {
	defer close(s.ended[0])
	buf := make([]byte, copyBufSize)
	var rerr, werr error
	for {
		n, err := s.mesh.Read(buf)
		if n > 0 {
			if werr = s.forward(buf[:n]); werr != nil {
				break
			}
		}
		if err != nil {
			rerr = err
			break
		}
	}
	s.wmu.Lock()
	defer s.wmu.Unlock()
	s.meshEnded = true
	s.meshCut = werr != nil || readCut(rerr)
	if s.car != nil {
		s.passEnd(s.mesh, s.car, rerr, werr)
	} else {
		s.passEnd(s.mesh, s.sock, rerr, werr)
	}
}

// forward writes p to C's socket, or to the joined connection; the error of
// a destination that is gone.
func (s *splice) forward(p []byte) error {
	s.wmu.Lock()
	defer s.wmu.Unlock()
	for len(p) > 0 {
		if s.car != nil {
			s.writing.Add(1)
			n, err := s.car.Write(p)
			s.writing.Add(-1)
			s.toCar.Add(int64(n))
			s.moved[0].Store(time.Now().UnixNano())
			return err
		}
		if s.lineEnd.Load() == 0 {
			if i := bytes.IndexByte(p, '\n'); i >= 0 {
				s.lineEnd.Store(s.toC + int64(i) + 1)
			}
		}
		n, err := s.sock.Write(p)
		s.toC += int64(n)
		p = p[n:]
		if err == nil {
			return nil
		}
		if !s.joinPending.Load() || !errors.Is(err, os.ErrDeadlineExceeded) {
			return err
		}
		// A join stopped this write (C reads no more): what C has not read
		// goes to the car first, then the rest of p.
		s.wmu.Unlock()
		<-s.joined
		s.wmu.Lock()
	}
	return nil
}

// copyCounted copies src to dst until src's end or an error, and gives the
// read's error (io.EOF at the end) or the write's; n counts the bytes
// written and moved their time, when given, and writing counts the write
// under way.
func copyCounted(dst io.Writer, src io.Reader, n *atomic.Int64, moved *atomic.Int64,
	writing *atomic.Int32) (readErr, writeErr error) {
	buf := make([]byte, copyBufSize)
	for {
		r, rerr := src.Read(buf)
		if r > 0 {
			if writing != nil {
				writing.Add(1)
			}
			w, werr := dst.Write(buf[:r])
			if writing != nil {
				writing.Add(-1)
			}
			if n != nil {
				n.Add(int64(w))
				moved.Store(time.Now().UnixNano())
			}
			if werr != nil {
				return nil, werr
			}
		}
		if rerr != nil {
			return rerr, nil
		}
	}
}

func closeWrite(c net.Conn) {
	if cw, ok := c.(closeWriter); ok {
		cw.CloseWrite()
	} else {
		c.Close()
	}
}

// ending tells whether one direction has ended already (C's, also while
// its last bytes are still on their way), so that the splice is on its way
// to its end by itself.
func (s *splice) ending() bool {
	if s.cEnded() {
		return true
	}
	for _, e := range s.ended {
		select {
		case <-e:
			return true
		default:
		}
	}
	return false
}

// cut ends the splice from inside: the mesh connection and a joined car
// connection end with a reset, never with a clean end, and C's socket
// closes.
func (s *splice) cut() {
	s.isCut.Store(true)
	reset(s.mesh)
	if c, ok := s.carRef.Load().(net.Conn); ok {
		reset(c)
	}
	s.close()
}

func (s *splice) close() {
	s.once.Do(func() {
		s.mesh.Close()
		s.sock.Close()
		if c, ok := s.carRef.Load().(net.Conn); ok {
			c.Close()
		}
	})
}
