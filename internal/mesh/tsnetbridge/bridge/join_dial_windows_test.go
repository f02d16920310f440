package bridge

import (
	"io"
	"net"
	"testing"

	"golang.org/x/sys/windows"
)

var errRefused = int(windows.WSAECONNREFUSED)

func cConn(s Sock) io.ReadWriter { return sockConn{s} }

// foreignSock gives the handle of c, a loopback socket that is no splice's.
func foreignSock(t *testing.T, c *net.TCPConn) Sock {
	t.Helper()
	rc, err := c.SyscallConn()
	if err != nil {
		t.Fatal(err)
	}
	var s Sock
	rc.Control(func(fd uintptr) { s = Sock(fd) })
	return s
}
