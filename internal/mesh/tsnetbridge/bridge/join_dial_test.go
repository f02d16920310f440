package bridge

import (
	"bytes"
	"context"
	"encoding/binary"
	"errors"
	"io"
	"math/rand"
	"net"
	"runtime"
	"testing"
	"time"
)

// tcpPair gives both ends of a loopback TCP connection.
func tcpPair(t *testing.T) (*net.TCPConn, *net.TCPConn) {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer ln.Close()
	acc := make(chan net.Conn, 1)
	go func() {
		c, _ := ln.Accept()
		acc <- c
	}()
	a, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		t.Fatal(err)
	}
	b := <-acc
	t.Cleanup(func() { a.Close(); b.Close() })
	return a.(*net.TCPConn), b.(*net.TCPConn)
}

func randomBytes(n int, seed int64) []byte {
	b := make([]byte, n)
	rand.New(rand.NewSource(seed)).Read(b)
	return b
}

// dialFixture is a spliced mesh connection whose first line C has read, as
// the program has when it asks the bridge to dial the car, and a car that
// accepts on loopback.
type dialFixture struct {
	meshPeer *net.TCPConn
	sock     Sock
	c        io.ReadWriter // C's end, read and written as C does
	car      *net.TCPListener
}

func newDialFixture(t *testing.T, early []byte) *dialFixture {
	t.Helper()
	meshPeer, meshConn := tcpPair(t)
	sock, err := Splice(meshConn)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { closeSock(sock) })
	car, err := net.ListenTCP("tcp4", &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { car.Close() })
	f := &dialFixture{meshPeer: meshPeer, sock: sock, c: cConn(sock), car: car}
	go func() {
		meshPeer.Write([]byte("QZR1 TCP 169.254.1.2:13400\r\n"))
		meshPeer.Write(early)
	}()
	var line []byte
	for b := make([]byte, 1); len(line) == 0 || line[len(line)-1] != '\n'; {
		if _, err := io.ReadFull(f.c, b); err != nil {
			t.Fatalf("greeting: %v", err)
		}
		line = append(line, b[0])
	}
	return f
}

// counts reads what the bridge reports into C's socket at a joined tunnel's end.
func (f *dialFixture) counts(t *testing.T) (toCar, fromCar int64) {
	t.Helper()
	var res [16]byte
	if _, err := io.ReadFull(f.c, res[:]); err != nil {
		t.Fatalf("no counts from the bridge: %v", err)
	}
	return int64(binary.LittleEndian.Uint64(res[0:])), int64(binary.LittleEndian.Uint64(res[8:]))
}

// The bridge dials the car from the given address; the answer reaches the
// workshop before the car's bytes, every byte the workshop sent after its
// greeting reaches the car in order (also more than the sockets hold, sent
// before the join), half-closes pass both ways and the counts are exact.
func TestDialJoinKeepsEveryByteInOrder(t *testing.T) {
	for _, c := range []struct {
		name  string
		early int
	}{
		{"nothing pipelined", 0},
		{"more pipelined than the sockets hold", 3 << 20},
	} {
		t.Run(c.name, func(t *testing.T) {
			early, late, answer := randomBytes(c.early, 1), randomBytes(200000, 2), randomBytes(500000, 3)
			f := newDialFixture(t, early)
			if c.early > 0 {
				time.Sleep(200 * time.Millisecond) // the early bytes fill C's socket and the bridge's write
			}
			type carEnd struct {
				got  []byte
				from string
			}
			carGot := make(chan carEnd, 1)
			go func() {
				cc, err := f.car.AcceptTCP()
				if err != nil {
					carGot <- carEnd{}
					return
				}
				defer cc.Close()
				cc.SetDeadline(time.Now().Add(60 * time.Second))
				b, _ := io.ReadAll(cc)
				carGot <- carEnd{b, cc.RemoteAddr().(*net.TCPAddr).IP.String()}
				cc.Write(answer)
				cc.CloseWrite()
			}()
			if err := DialJoin(context.Background(), f.sock, "127.0.0.2", f.car.Addr().String(), 5*time.Second,
				[]byte("OK\n"), 5*time.Second); err != nil {
				t.Fatal(err)
			}
			go func() {
				f.meshPeer.Write(late)
				f.meshPeer.CloseWrite()
			}()
			f.meshPeer.SetReadDeadline(time.Now().Add(60 * time.Second))
			meshGot, err := io.ReadAll(f.meshPeer)
			want := append(append([]byte{}, early...), late...)
			ce := <-carGot
			if ce.from != "127.0.0.2" {
				t.Errorf("the car was dialled from %q, want 127.0.0.2", ce.from)
			}
			if !bytes.Equal(ce.got, want) {
				t.Fatalf("the car got %d bytes, want %d in order", len(ce.got), len(want))
			}
			if err != nil || !bytes.Equal(meshGot, append([]byte("OK\n"), answer...)) {
				t.Fatalf("the workshop got %d bytes (%v), want OK and %d", len(meshGot), err, len(answer))
			}
			if toCar, fromCar := f.counts(t); toCar != int64(len(want)) || fromCar != int64(len(answer)) {
				t.Fatalf("counts %d/%d, want %d/%d", toCar, fromCar, len(want), len(answer))
			}
		})
	}
}

// A dial that fails changes nothing: the error carries the code that C's own
// connect gives, and C goes on with the connection (its answer reaches the
// workshop). Sockets that are no splice's C end, or whose first line has not
// reached C, or that were joined before, are left to C.
func TestDialJoinFailuresLeaveTheConnectionToC(t *testing.T) {
	cancelled, cancel := context.WithCancel(context.Background())
	cancel()
	for _, c := range []struct {
		name  string
		ctx   context.Context
		errno int
	}{
		{"refused", context.Background(), errRefused},
		{"run ended", cancelled, errAborted},
	} {
		t.Run(c.name, func(t *testing.T) {
			f := newDialFixture(t, []byte("after the greeting"))
			f.car.Close() // nobody accepts there any more
			err := DialJoin(c.ctx, f.sock, "", f.car.Addr().String(), 5*time.Second, []byte("OK\n"), time.Second)
			var de *DialError
			if !errors.As(err, &de) || de.Errno != c.errno {
				t.Fatalf("the dial's error %v, want code %d", err, c.errno)
			}
			rest := make([]byte, len("after the greeting"))
			if _, err := io.ReadFull(f.c, rest); err != nil || string(rest) != "after the greeting" {
				t.Fatalf("C reads %q (%v) after the failed dial", rest, err)
			}
			f.c.Write([]byte("ERR refused\n"))
			closeSock(f.sock)
			f.meshPeer.SetReadDeadline(time.Now().Add(10 * time.Second))
			if got, _ := io.ReadAll(f.meshPeer); string(got) != "ERR refused\n" {
				t.Fatalf("the workshop got %q", got)
			}
		})
	}

	t.Run("not joinable", func(t *testing.T) {
		f := newDialFixture(t, nil)
		target := f.car.Addr().String()
		go func() {
			for {
				c, err := f.car.Accept()
				if err != nil {
					return
				}
				defer c.Close()
			}
		}()
		_, meshConn := tcpPair(t)
		noLine, err := Splice(meshConn) // C has read no line there
		if err != nil {
			t.Fatal(err)
		}
		defer closeSock(noLine)
		other, _ := tcpPair(t)
		for name, s := range map[string]Sock{"no line yet": noLine, "a foreign socket": foreignSock(t, other)} {
			if err := DialJoin(context.Background(), s, "", target, time.Second, nil, time.Second); err != ErrNotJoinable {
				t.Errorf("%s: %v", name, err)
			}
		}
		if err := DialJoin(context.Background(), f.sock, "", target, time.Second, nil, time.Second); err != nil {
			t.Fatal(err)
		}
		if err := DialJoin(context.Background(), f.sock, "", target, time.Second, nil, time.Second); err != ErrNotJoinable {
			t.Errorf("a second join: %v", err)
		}
	})
}

// A joined tunnel whose workshop has ended goes on while the car talks and
// ends a grace after the car's last byte; C closing its socket cuts the
// tunnel at once with a reset of both sides.
func TestDialJoinEndsAfterGraceOrWhenCCloses(t *testing.T) {
	const grace, tick = time.Second, 300 * time.Millisecond
	for _, abort := range []bool{false, true} {
		f := newDialFixture(t, nil)
		accepted := make(chan *net.TCPConn, 1)
		go func() {
			cc, _ := f.car.AcceptTCP()
			accepted <- cc
		}()
		if err := DialJoin(context.Background(), f.sock, "", f.car.Addr().String(), 5*time.Second, []byte("OK\n"),
			grace); err != nil {
			t.Fatal(err)
		}
		carPeer := <-accepted
		if carPeer == nil {
			t.Fatal("the car saw no connection")
		}
		defer carPeer.Close()
		if abort {
			// Both ends are read from before C closes, as peers would be.
			ends := make(chan error, 2)
			for _, c := range []*net.TCPConn{f.meshPeer, carPeer} {
				go func(c *net.TCPConn) {
					c.SetReadDeadline(time.Now().Add(10 * time.Second))
					_, err := io.ReadAll(c)
					ends <- err
				}(c)
			}
			start := time.Now()
			closeSock(f.sock)
			errs := []error{<-ends, <-ends}
			took := time.Since(start)
			for _, err := range errs {
				// Wine 8 at times reads a loopback reset as a clean end
				// (about one run in eight, whether or not the read was
				// already waiting). Under Wine this checks the cut alone:
				// without it the tunnel would stay open, and the reads
				// would end by their deadline.
				cut := isResetErr(err) || runtime.GOOS == "windows" && err == nil
				if took > 2*time.Second || !cut {
					t.Fatalf("closing C's end: the ends read %v, after %v; want resets at once", errs, took)
				}
			}
			continue
		}
		start := time.Now()
		f.meshPeer.CloseWrite()
		for i := 0; i < 3; i++ { // the car answers slowly, over more than a grace
			time.Sleep(tick)
			carPeer.Write([]byte("tick"))
		}
		f.meshPeer.SetReadDeadline(time.Now().Add(10 * time.Second))
		got, err := io.ReadAll(f.meshPeer)
		took := time.Since(start)
		if err != nil {
			t.Fatalf("the workshop's end: %v", err)
		}
		if want := 3*tick + grace - 50*time.Millisecond; took < want {
			t.Fatalf("ended %v after the workshop's end, before the car was silent for the grace", took)
		}
		if string(got) != "OK\n"+"ticktick"+"tick" {
			t.Fatalf("the workshop got %q", got)
		}
		if _, fromCar := f.counts(t); fromCar != 12 {
			t.Fatalf("from the car %d bytes, want 12", fromCar)
		}
	}
}
