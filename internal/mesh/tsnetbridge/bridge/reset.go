package bridge

import (
	"errors"
	"io"
	"net"
	"os"
	"reflect"
	"unsafe"

	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/adapters/gonet"
)

// reset ends c with a connection reset instead of a clean end of stream, so
// that its peer cannot take a cut transfer for a finished one. A connection
// that has no reset (a socketpair's end) is closed.
func reset(c net.Conn) {
	switch c := c.(type) {
	case *net.TCPConn:
		c.SetLinger(0)
	case *gonet.TCPConn:
		if ep := gonetEndpoint(c); ep != nil {
			ep.SocketOptions().SetLinger(tcpip.LingerOption{Enabled: true})
		}
	}
	c.Close()
}

// gonetEndpoint is the mesh connection's TCP endpoint, which gonet keeps to
// itself; nil should a later gonet keep it elsewhere (then a reset is a
// close).
func gonetEndpoint(c *gonet.TCPConn) tcpip.Endpoint {
	f := reflect.ValueOf(c).Elem().FieldByName("ep")
	if !f.IsValid() || f.Type() != reflect.TypeFor[tcpip.Endpoint]() {
		return nil
	}
	ep, _ := reflect.NewAt(f.Type(), unsafe.Pointer(f.UnsafeAddr())).Elem().Interface().(tcpip.Endpoint)
	return ep
}

// readCut tells whether a read's error means that the sender's connection
// broke off (a reset, or any failure but the end of stream), as opposed to
// its end of stream or this bridge closing the connection itself.
func readCut(err error) bool {
	return err != nil && err != io.EOF && !errors.Is(err, net.ErrClosed) && !errors.Is(err, os.ErrDeadlineExceeded)
}
