package bridge

import (
	"crypto/rand"
	"crypto/subtle"
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"time"
)

// The loopback hand-over gives C its end of a connection where there is no
// socketpair (Windows). For each connection the bridge listens on an
// ephemeral port of 127.0.0.1, connects C's socket to it and sends a fresh
// random secret from that socket first. The bridge takes the one accepted
// connection that sends this secret; every other connection to the port
// (another process on the computer that found it) is closed unread, so no
// other process can take the place of C's socket. The listener lives only
// until the hand-over ends.

const secretLen = 32

// handOverWait bounds how long the bridge waits for its own connection once
// C's socket is connected, and how long a stranger may hold an accepted
// connection without sending the secret.
var handOverWait = 10 * time.Second

var errHandOver = errors.New("tsnetbridge: loopback hand-over: the connection did not arrive")

// handOver makes the loopback connection: dial connects C's socket to
// 127.0.0.1:port and sends secret on it first, and closeS closes that socket
// when the hand-over fails. It returns the bridge's end and C's socket. Every
// goroutine it starts has ended when it returns.
func handOver[S any](dial func(port int, secret []byte) (S, error), closeS func(S)) (*net.TCPConn, S, error) {
	var zero S
	ln, err := net.ListenTCP("tcp4", &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return nil, zero, fmt.Errorf("tsnetbridge: loopback listen: %w", err)
	}
	secret := make([]byte, secretLen)
	rand.Read(secret) // never fails (crypto/rand panics rather than return short)

	var (
		mu      sync.Mutex
		ended   bool
		pending = map[*net.TCPConn]struct{}{}
		wg      sync.WaitGroup
	)
	found := make(chan *net.TCPConn, 1)
	check := func(c *net.TCPConn) {
		buf := make([]byte, secretLen)
		c.SetReadDeadline(time.Now().Add(handOverWait))
		_, err := io.ReadFull(c, buf)
		mu.Lock()
		delete(pending, c)
		mu.Unlock()
		if err == nil && subtle.ConstantTimeCompare(buf, secret) == 1 {
			select {
			case found <- c:
				return
			default:
			}
		}
		c.Close()
	}
	wg.Go(func() {
		for {
			c, err := ln.AcceptTCP()
			if err != nil {
				return // the listener is closed when the hand-over ends
			}
			mu.Lock()
			if ended {
				mu.Unlock()
				c.Close()
				continue
			}
			pending[c] = struct{}{}
			mu.Unlock()
			wg.Go(func() { check(c) })
		}
	})

	s, dialErr := dial(ln.Addr().(*net.TCPAddr).Port, secret)
	var conn *net.TCPConn
	if dialErr == nil {
		t := time.NewTimer(handOverWait)
		select {
		case conn = <-found:
		case <-t.C:
		}
		t.Stop()
	}
	ln.Close()
	mu.Lock()
	ended = true
	for c := range pending {
		c.Close() // ends their reads at once
	}
	mu.Unlock()
	wg.Wait()
	if conn == nil {
		select {
		case conn = <-found: // arrived just as the wait ended
		default:
		}
	}
	switch {
	case dialErr != nil:
		return nil, zero, fmt.Errorf("tsnetbridge: loopback hand-over: %w", dialErr)
	case conn == nil:
		closeS(s)
		return nil, zero, errHandOver
	}
	conn.SetReadDeadline(time.Time{})
	return conn, s, nil
}
