package bridge

import (
	"bytes"
	"crypto/rand"
	"errors"
	"fmt"
	"io"
	"net"
	"runtime"
	"sync"
	"syscall"
	"testing"
	"time"
)

// dialTCP is the hand-over's dial done with Go's own sockets: what the
// Windows bridge does with a raw socket for C.
func dialTCP(port int, secret []byte) (*net.TCPConn, error) {
	c, err := net.DialTCP("tcp4", nil, &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port})
	if err != nil {
		return nil, err
	}
	if _, err := c.Write(secret); err != nil {
		c.Close()
		return nil, err
	}
	return c, nil
}

func closeTCP(c *net.TCPConn) { c.Close() }

// waitGoroutines fails the test unless the number of goroutines falls back to
// want within a few seconds.
func waitGoroutines(t *testing.T, want int) {
	t.Helper()
	deadline := time.Now().Add(5 * time.Second)
	for runtime.NumGoroutine() > want {
		if time.Now().After(deadline) {
			buf := make([]byte, 1<<16)
			t.Fatalf("%d goroutines, want %d:\n%s", runtime.NumGoroutine(), want,
				buf[:runtime.Stack(buf, true)])
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// readsEnd reports whether c reaches its end (EOF or an error) without
// handing out a byte.
func readsEnd(c net.Conn) bool {
	c.SetReadDeadline(time.Now().Add(5 * time.Second))
	n, err := c.Read(make([]byte, 1))
	var ne net.Error
	return n == 0 && err != nil && !(errors.As(err, &ne) && ne.Timeout())
}

// Other processes on the computer may find the hand-over's port and connect
// before, while and after C's socket does. None of them gets the connection,
// each is closed unread, and the port is gone once the hand-over is done.
func TestHandOverRefusesForeignConnects(t *testing.T) {
	base := runtime.NumGoroutine()
	strangers := []struct {
		name string
		send []byte
	}{
		{"silent", nil},
		{"wrong secret", bytes.Repeat([]byte{0xA5}, secretLen)},
		{"short", []byte("hallo")},
		{"long wrong secret", bytes.Repeat([]byte("x"), 3*secretLen)},
	}
	var (
		mu      sync.Mutex
		foreign []*net.TCPConn
		port    int
		wg      sync.WaitGroup
		stop    = make(chan struct{})
	)
	keep := func(c *net.TCPConn) {
		mu.Lock()
		foreign = append(foreign, c)
		mu.Unlock()
	}
	dial := func(p int, secret []byte) (*net.TCPConn, error) {
		port = p
		// Strangers that are connected and have sent their bytes first.
		for _, s := range strangers {
			c, err := net.DialTCP("tcp4", nil, &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1), Port: p})
			if err != nil {
				t.Errorf("%s: %v", s.name, err)
				continue
			}
			c.Write(s.send)
			keep(c)
		}
		// And one that keeps connecting, with a guess at the secret, while
		// C's socket connects.
		wg.Go(func() {
			for i := 0; i < 200; i++ {
				select {
				case <-stop:
					return
				default:
				}
				c, err := net.DialTCP("tcp4", nil, &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1), Port: p})
				if err != nil {
					return // the listener is gone
				}
				guess := make([]byte, secretLen)
				rand.Read(guess)
				c.Write(guess)
				keep(c)
			}
		})
		return dialTCP(p, secret)
	}
	bridgeEnd, cEnd, err := handOver(dial, closeTCP)
	close(stop)
	wg.Wait()
	if err != nil {
		t.Fatal(err)
	}
	defer bridgeEnd.Close()
	defer cEnd.Close()

	// The pair is C's socket and the bridge's end, both ways, and nothing of
	// the secret is left in the stream.
	if _, err := cEnd.Write([]byte("von C")); err != nil {
		t.Fatal(err)
	}
	got := make([]byte, 5)
	bridgeEnd.SetReadDeadline(time.Now().Add(5 * time.Second))
	if _, err := io.ReadFull(bridgeEnd, got); err != nil || string(got) != "von C" {
		t.Fatalf("bridge read %q, %v", got, err)
	}
	bridgeEnd.Write([]byte("zu C"))
	got = make([]byte, 4)
	cEnd.SetReadDeadline(time.Now().Add(5 * time.Second))
	if _, err := io.ReadFull(cEnd, got); err != nil || string(got) != "zu C" {
		t.Fatalf("C read %q, %v", got, err)
	}

	if len(foreign) < len(strangers) {
		t.Fatalf("only %d foreign connections made", len(foreign))
	}
	for i, c := range foreign {
		if !readsEnd(c) {
			t.Errorf("foreign connection %d is still open after the hand-over", i)
		}
		c.Close()
	}
	if c, err := net.DialTCP("tcp4", nil, &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port}); err == nil {
		c.Close()
		t.Error("the hand-over's port still accepts connections")
	}
	bridgeEnd.Close()
	cEnd.Close()
	waitGoroutines(t, base)
}

// A hand-over whose own connection never proves itself, or whose dial fails,
// fails cleanly: C's socket is closed and nothing is left running.
func TestHandOverFailures(t *testing.T) {
	base := runtime.NumGoroutine()
	saved := handOverWait
	handOverWait = 300 * time.Millisecond
	defer func() { handOverWait = saved }()

	var wrong *net.TCPConn
	_, _, err := handOver(func(p int, secret []byte) (*net.TCPConn, error) {
		bad := bytes.Clone(secret)
		bad[0] ^= 1
		c, err := dialTCP(p, bad)
		wrong = c
		return c, err
	}, closeTCP)
	if !errors.Is(err, errHandOver) {
		t.Errorf("wrong secret: %v, want %v", err, errHandOver)
	}
	if wrong == nil || !readsEnd(wrong) {
		t.Error("the socket with the wrong secret was not closed")
	}

	dialErr := errors.New("kein Socket")
	if _, _, err := handOver(func(int, []byte) (*net.TCPConn, error) { return nil, dialErr }, closeTCP); !errors.Is(err, dialErr) {
		t.Errorf("failed dial: %v, want %v", err, dialErr)
	}
	waitGoroutines(t, base)
}

// A mesh connection spliced to a loopback pair, as on Windows: bytes and
// half-closes pass both ways, and a C socket that is closed outright ends the
// splice at the mesh peer's next bytes.
func TestLoopbackSplice(t *testing.T) {
	base := runtime.NumGoroutine()
	// newPair gives a TCP connection standing in for the mesh connection
	// (peer end, bridge end) and the spliced C end.
	newPair := func(t *testing.T) (peer, cEnd *net.TCPConn, done <-chan struct{}) {
		ln, err := net.ListenTCP("tcp4", &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1)})
		if err != nil {
			t.Fatal(err)
		}
		defer ln.Close()
		peer, err = net.DialTCP("tcp4", nil, ln.Addr().(*net.TCPAddr))
		if err != nil {
			t.Fatal(err)
		}
		meshConn, err := ln.AcceptTCP()
		if err != nil {
			t.Fatal(err)
		}
		sock, c, err := handOver(dialTCP, closeTCP)
		if err != nil {
			t.Fatal(err)
		}
		s := newSpliceState(meshConn, sock, noSockID)
		ch := make(chan struct{})
		go func() { s.run(); close(ch) }()
		return peer, c, ch
	}
	waitDone := func(t *testing.T, done <-chan struct{}) {
		t.Helper()
		select {
		case <-done:
		case <-time.After(10 * time.Second):
			t.Fatal("the splice did not end")
		}
	}

	t.Run("BytesAndHalfClosesBothWays", func(t *testing.T) {
		peer, cEnd, done := newPair(t)
		defer peer.Close()
		defer cEnd.Close()
		big := make([]byte, 4<<20)
		rand.Read(big)
		go func() { peer.Write(big); peer.CloseWrite() }()
		got, err := io.ReadAll(cEnd)
		if err != nil || !bytes.Equal(got, big) {
			t.Fatalf("C got %d bytes (%v), want %d", len(got), err, len(big))
		}
		go func() { cEnd.Write(big[:1<<20]); cEnd.CloseWrite() }()
		got, err = io.ReadAll(peer)
		if err != nil || !bytes.Equal(got, big[:1<<20]) {
			t.Fatalf("peer got %d bytes (%v), want %d", len(got), err, 1<<20)
		}
		waitDone(t, done)
	})

	// A reset passes on as a reset, both ways, never as a clean end.
	for _, cResets := range []bool{false, true} {
		t.Run(fmt.Sprintf("ResetPassesOn/CResets=%v", cResets), func(t *testing.T) {
			if runtime.GOOS == "windows" {
				// Under Wine 8 the far end's reset of a loopback connection
				// reads as a clean end of stream, so this cannot be seen
				// there; it runs on Linux, over the same code.
				t.Skip("a loopback reset is not seen as one under Wine")
			}
			peer, cEnd, done := newPair(t)
			defer peer.Close()
			defer cEnd.Close()
			from, to := peer, cEnd
			if cResets {
				from, to = cEnd, peer
			}
			from.Write([]byte("some bytes"))
			from.SetLinger(0)
			from.Close()
			to.SetReadDeadline(time.Now().Add(10 * time.Second))
			if _, err := io.ReadAll(to); !isResetErr(err) {
				t.Fatalf("the other side's reading ended with %v, want a reset", err)
			}
			waitDone(t, done)
		})
	}

	t.Run("ClosedCEndEndsAtPeersNextBytes", func(t *testing.T) {
		peer, cEnd, done := newPair(t)
		defer peer.Close()
		cEnd.Close()
		if !readsEnd(peer) {
			t.Fatal("the peer saw no end of stream after C closed")
		}
		for range 50 {
			if _, err := peer.Write(make([]byte, 16<<10)); err != nil {
				break
			}
			select {
			case <-done:
			default:
				time.Sleep(20 * time.Millisecond)
				continue
			}
			break
		}
		waitDone(t, done)
	})
	waitGoroutines(t, base)
}

// isResetErr tells a connection reset, in Unix's and in Windows' words.
func isResetErr(err error) bool {
	var errno syscall.Errno
	return errors.Is(err, syscall.ECONNRESET) || errors.As(err, &errno) && errno == 10054 // WSAECONNRESET
}
