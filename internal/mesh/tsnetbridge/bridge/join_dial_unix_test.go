//go:build unix

package bridge

import (
	"io"
	"net"
	"testing"

	"golang.org/x/sys/unix"
)

var errRefused = int(unix.ECONNREFUSED)

// fdConn reads and writes C's descriptor with plain system calls, as C does.
type fdConn int

func (c fdConn) Read(b []byte) (int, error) {
	for {
		n, err := unix.Read(int(c), b)
		if err == unix.EINTR {
			continue
		}
		if err != nil {
			return 0, err
		}
		if n == 0 {
			return 0, io.EOF
		}
		return n, nil
	}
}

func (c fdConn) Write(b []byte) (int, error) {
	for sent := 0; sent < len(b); {
		n, err := unix.Write(int(c), b[sent:])
		if err == unix.EINTR {
			continue
		}
		if err != nil {
			return sent, err
		}
		sent += n
	}
	return len(b), nil
}

func cConn(s Sock) io.ReadWriter { return fdConn(s) }

// foreignSock gives a descriptor of c, a socket that is no splice's.
func foreignSock(t *testing.T, c *net.TCPConn) Sock {
	t.Helper()
	f, err := c.File()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { f.Close() })
	return int(f.Fd())
}
