package bridge

import (
	"context"
	"encoding/binary"
	"errors"
	"fmt"
	"net"
	"sync"
	"syscall"
	"time"
)

// ErrNotJoinable answers a Join for a socket that is no splice's C end (or a
// system where joining is not done).
var ErrNotJoinable = errors.New("tsnetbridge: not a joinable connection")

// The splices that can still be joined, by their C end.
type registry struct {
	mu sync.Mutex
	m  map[sockID]*splice
}

var joinable = registry{m: map[sockID]*splice{}}

func (j *registry) add(s *splice) {
	if s.id == noSockID {
		return
	}
	j.mu.Lock()
	j.m[s.id] = s
	j.mu.Unlock()
}

func (j *registry) remove(s *splice) {
	j.mu.Lock()
	if j.m[s.id] == s {
		delete(j.m, s.id)
	}
	j.mu.Unlock()
}

// claim finds the splice whose C end is sock and marks a join pending on it;
// ErrNotJoinable for another socket, a join under way or done, or (withLine)
// a splice whose first line has not been written to C yet.
func (j *registry) claim(sock Sock, withLine bool) (*splice, error) {
	id, err := sockIDOf(sock)
	if err != nil {
		return nil, err
	}
	j.mu.Lock()
	s := j.m[id]
	j.mu.Unlock()
	if s == nil || withLine && s.lineEnd.Load() == 0 || !s.joinPending.CompareAndSwap(false, true) {
		return nil, ErrNotJoinable
	}
	return s, nil
}

// Join hands the rest of a connection's life to the bridge: from now on it
// copies between the mesh connection whose C end is sock and the TCP
// connection car (a descriptor of C's, which the bridge duplicates; C closes
// its own), without C in between. A connection whose mesh end has already
// reached C is not joined (ErrNotJoinable); C copies it as before. The mesh's bytes that C has not read go to
// car first; what C wrote into sock before the call goes to the mesh before
// car's bytes, and C must write nothing more. Half-closes pass through both
// ways; once one direction has ended, the other ends grace after that or
// after its own last byte, whichever is later, or at its own end. When both
// have ended the bridge writes the counts into sock, 8 bytes each, little
// endian: bytes written to car, bytes from car written to the mesh; then it
// closes its end. C closing sock before that ends both connections at once.
func Join(sock Sock, car int, grace time.Duration) error {
	s, err := joinable.claim(sock, false)
	if err != nil {
		return err
	}
	c, err := connOf(car)
	if err != nil {
		s.joinPending.Store(false)
		return err
	}
	if !s.join(sock, c, grace) {
		c.Close()
		s.joinPending.Store(false)
		return ErrNotJoinable
	}
	return nil
}

// join takes over; false, with nothing changed, when the mesh's end has
// already reached C (C copies the rest itself, as before).
func (s *splice) join(sock Sock, car net.Conn, grace time.Duration) bool {
	s.grace = grace
	s.sock.SetWriteDeadline(time.Now()) // a write waiting on C's full socket gives up
	s.wmu.Lock()
	if s.meshEnded { // nothing more is written to C's socket
		s.wmu.Unlock()
		return false
	}
	// C has stopped reading: what the mesh sent and C did not read goes first.
	s.attach(car, drain(sock))
	return true
}

// attach makes car the destination of the mesh's bytes, rest (what C did
// not read) first, and starts the joined copy. wmu is held and released
// here.
func (s *splice) attach(car net.Conn, rest []byte) {
	if len(rest) > 0 {
		n, _ := car.Write(rest)
		s.toCar.Add(int64(n))
		s.moved[0].Store(time.Now().UnixNano())
	}
	s.car = car
	s.carRef.Store(car)
	close(s.joined)
	if s.meshEnded { // the mesh's end went to C's socket: it is the car's now
		if s.meshCut {
			reset(car)
		} else {
			closeWrite(car)
		}
	}
	s.wmu.Unlock()
	// C sends nothing more: run passes on what C wrote and then car's bytes.
	s.sock.SetReadDeadline(time.Now())
	go s.watch()
}

// Idle tells whether the joined tunnel whose C end is sock holds no bytes on
// their way (both copies wait for their sources, none is writing) and is
// open both ways, so that cutting it loses nothing in flight.
// ErrNotJoinable for a socket that is no joined splice's C end.
func Idle(sock Sock) (bool, error) {
	id, err := sockIDOf(sock)
	if err != nil {
		return false, err
	}
	joinable.mu.Lock()
	s := joinable.m[id]
	joinable.mu.Unlock()
	if s == nil {
		return false, ErrNotJoinable
	}
	select {
	case <-s.joined:
	default:
		return false, ErrNotJoinable
	}
	return s.writing.Load() == 0 && !s.ending(), nil
}

// DialError is a dial of the car that failed with a system error; Errno is
// the number that C's own dial would have reported (the system's errno, or
// Winsock's code), for the same text.
type DialError struct {
	Errno int
	Err   error
}

func (e *DialError) Error() string { return "tsnetbridge: dialling the car: " + e.Err.Error() }
func (e *DialError) Unwrap() error { return e.Err }

// DialJoin dials the car for C and joins it to the connection whose C end is
// sock, where C cannot hand over a socket of its own (Windows, whose sockets
// belong to C's completion port). C has checked the target; it has read the
// connection's first line up to and including its LF and nothing more, and
// written nothing. The bridge connects to target ("ip:port") from local (an
// IPv4 address, empty for any) within limit (0: no limit of its own; ctx
// ending aborts it). On success answer goes to the mesh first, then the
// car's bytes; the mesh's bytes after the first line go to the car, and the
// rest is as for Join: the same ends, the counts into sock at the end, C
// closing sock cuts the tunnel. A dial that fails with a system error gives
// a *DialError and changes nothing (C answers the workshop as for its own
// dial); ErrNotJoinable and other errors leave the connection to C, which
// dials itself.
func DialJoin(ctx context.Context, sock Sock, local, target string, limit time.Duration, answer []byte,
	grace time.Duration) error {
	s, err := joinable.claim(sock, true)
	if err != nil {
		return err
	}
	car, err := dialCar(ctx, local, target, limit)
	if err != nil {
		s.joinPending.Store(false)
		return err
	}
	s.grace = grace
	s.answer = append([]byte(nil), answer...)
	rest, err := s.stopToC(sock)
	if err != nil {
		// C's socket broke while its unread bytes were taken: the tunnel
		// cannot go on either way.
		car.Close()
		close(s.joined)
		s.wmu.Unlock()
		s.cut()
		return err
	}
	s.attach(car, rest)
	return nil
}

// dialCar connects to target from local within limit, the way C's own dial
// does; its failures as C's dial would report them.
func dialCar(ctx context.Context, local, target string, limit time.Duration) (net.Conn, error) {
	d := net.Dialer{KeepAliveConfig: net.KeepAliveConfig{Enable: true, Idle: -1, Interval: -1, Count: -1}}
	if local != "" {
		ip := net.ParseIP(local).To4()
		if ip == nil {
			return nil, fmt.Errorf("tsnetbridge: not an IPv4 address: %q", local)
		}
		d.LocalAddr = &net.TCPAddr{IP: ip}
	}
	dctx := ctx
	if limit > 0 {
		var cancel context.CancelFunc
		dctx, cancel = context.WithTimeout(ctx, limit)
		defer cancel()
	}
	c, err := d.DialContext(dctx, "tcp4", target)
	if err == nil {
		return c, nil
	}
	var en syscall.Errno
	switch {
	case ctx.Err() != nil:
		return nil, &DialError{errAborted, err}
	case dctx.Err() != nil:
		return nil, &DialError{errTimedOut, err}
	case errors.As(err, &en):
		return nil, &DialError{dialErrno(en), err}
	}
	return nil, err
}

// watch ends a joined splice: both directions at their ends, or the other
// one grace after the first end (or after its last byte), or both at once
// with a reset when C closes its end; then it reports the counts to C.
func (s *splice) watch() {
	defer close(s.watchDone)
	stop := make(chan struct{})
	hup := make(chan struct{})
	go func() {
		select { // C's bytes first: until then run reads C's socket
		case <-s.cDone:
		case <-stop:
			return
		}
		if s.waitJoinedHangup(stop) {
			close(hup)
		}
	}()
	other := -1
	select {
	case <-s.ended[0]:
		other = 1
	case <-s.ended[1]:
		other = 0
	case <-hup: // C closed its end early: the tunnel is cut
		s.cut()
	}
	firstEnd := time.Now()
wait:
	for other >= 0 {
		select {
		case <-hup:
			s.cut()
			break wait
		default:
		}
		last := time.Unix(0, s.moved[other].Load())
		if last.Before(firstEnd) {
			last = firstEnd
		}
		d := time.Until(last.Add(s.grace))
		if d <= 0 { // silent for the whole grace
			s.mesh.Close()
			s.car.Close()
			break
		}
		t := time.NewTimer(d)
		select {
		case <-s.ended[other]:
			t.Stop()
			break wait
		case <-hup:
			t.Stop()
			s.cut()
			break wait
		case <-t.C:
		}
	}
	<-s.ended[0]
	<-s.ended[1]
	close(stop)
	s.sock.SetReadDeadline(time.Unix(1, 0)) // ends waitHangup
	var res [16]byte
	binary.LittleEndian.PutUint64(res[0:], uint64(s.toCar.Load()))
	binary.LittleEndian.PutUint64(res[8:], uint64(s.fromCar.Load()))
	s.sock.SetWriteDeadline(time.Time{})
	s.sock.Write(res[:])
}
