//go:build !windows

package bridge

import (
	"bytes"
	"context"
	"io"
	"net"
	"os"
	"path/filepath"
	"reflect"
	"runtime/debug"
	"slices"
	"strconv"
	"testing"
	"time"
	"unsafe"

	"golang.org/x/sys/unix"
	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/stack"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
	"tailscale.com/tsnet"
	"tailscale.com/wgengine/netstack"

	"quazeno.de/remote/test/e2e/meshtest"
)

// mesh is a control server with one bridge node listening on a port, and two
// peers that dial it: one carrying the workshop tag, one without tags.
type mesh struct {
	ctx      context.Context
	n        *Node
	ln       *Listener
	tagged   *tsnet.Server
	stranger *tsnet.Server
	addr     string // the bridge node's listening address on the mesh
}

const port = 7100

func newMesh(t *testing.T) *mesh {
	ctx, cancel := context.WithTimeout(context.Background(), 90*time.Second) // the whole test
	t.Cleanup(cancel)
	c := meshtest.StartControl(t)
	n, err := NewNode(Settings{
		Dir:        filepath.Join(t.TempDir(), "netz"),
		Hostname:   "qzkunde-123456",
		ControlURL: c.URL,
		Ephemeral:  true,
	})
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(n.Close)
	upCtx, upCancel := n.CallContext(nil, 30*time.Second)
	defer upCancel()
	if err := n.Up(upCtx); err != nil {
		t.Fatal(err)
	}
	meshtest.WaitDERP(t, ctx, n.srv)
	ln, err := n.Listen(port)
	if err != nil {
		t.Fatal(err)
	}
	ip4, _ := n.IPs()
	if ip4 == "" {
		t.Fatal("no IPv4 address after bring-up")
	}
	return &mesh{
		ctx:      ctx,
		n:        n,
		ln:       ln,
		tagged:   meshtest.StartNode(t, ctx, c, "werkstatt", meshtest.WerkstattTag),
		stranger: meshtest.StartNode(t, ctx, c, "fremd"),
		addr:     net.JoinHostPort(ip4, strconv.Itoa(port)),
	}
}

// connect dials the bridge node from peer and returns both ends: the peer's
// mesh connection and the socket that C would get, with its remote address.
func (m *mesh) connect(t *testing.T, peer *tsnet.Server) (meshEnd net.Conn, cEnd *net.UnixConn, remote string) {
	t.Helper()
	type accepted struct {
		fd     int
		remote string
		err    error
	}
	ch := make(chan accepted, 1)
	go func() {
		fd, remote, err := m.ln.Accept()
		ch <- accepted{fd, remote, err}
	}()
	dialCtx, cancel := context.WithTimeout(m.ctx, 20*time.Second)
	defer cancel()
	meshEnd, err := peer.Dial(dialCtx, "tcp", m.addr)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { meshEnd.Close() })
	a := <-ch
	if a.err != nil {
		t.Fatal(a.err)
	}
	f := os.NewFile(uintptr(a.fd), "c-end")
	fc, err := net.FileConn(f)
	f.Close()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { fc.Close() })
	return meshEnd, fc.(*net.UnixConn), a.remote
}

// within fails the test when fn does not return in d.
func within(t *testing.T, d time.Duration, what string, fn func()) {
	t.Helper()
	done := make(chan struct{})
	go func() { defer close(done); fn() }()
	select {
	case <-done:
	case <-time.After(d):
		t.Fatalf("%s: not done within %v", what, d)
	}
}

func (m *mesh) waitNoSplices(t *testing.T) {
	t.Helper()
	waitSplices(t, m.n, 0)
}

func waitSplices(t *testing.T, n *Node, want int) {
	t.Helper()
	deadline := time.Now().Add(10 * time.Second)
	for n.OpenSplices() != want {
		if time.Now().After(deadline) {
			t.Fatalf("%d connections still copied, want %d", n.OpenSplices(), want)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// netstackOf is the node's userspace TCP/IP stack, which the mesh library
// keeps to itself.
func netstackOf(t *testing.T, n *Node) *stack.Stack {
	t.Helper()
	impl, ok := n.srv.Sys().Netstack.Get().(*netstack.Impl)
	if !ok {
		t.Fatal("the node has no netstack")
	}
	f := reflect.ValueOf(impl).Elem().FieldByName("ipstack")
	if !f.IsValid() {
		t.Fatal("the mesh library's netstack has no field ipstack any more")
	}
	st, ok := reflect.NewAt(f.Type(), unsafe.Pointer(f.UnsafeAddr())).Elem().Interface().(*stack.Stack)
	if !ok || st == nil {
		t.Fatalf("netstack field ipstack is %v", f.Type())
	}
	return st
}

func TestBridge(t *testing.T) {
	m := newMesh(t)

	t.Run("PeerTagsAndRemoteAddress", func(t *testing.T) {
		for _, tc := range []struct {
			peer *tsnet.Server
			tags []string
		}{{m.tagged, []string{meshtest.WerkstattTag}}, {m.stranger, nil}} {
			meshEnd, _, remote := m.connect(t, tc.peer)
			if remote != meshEnd.LocalAddr().String() {
				t.Errorf("remote %q, the peer dialled from %q", remote, meshEnd.LocalAddr())
			}
			ctx, cancel := m.n.CallContext(nil, 5*time.Second)
			tags, err := m.n.WhoIsTags(ctx, remote)
			cancel()
			if err != nil || !slices.Equal(tags, tc.tags) {
				t.Errorf("%s: tags %q, %v; want %q", tc.peer.Hostname, tags, err, tc.tags)
			}
		}
		ctx, cancel := m.n.CallContext(nil, 5*time.Second)
		defer cancel()
		if tags, err := m.n.WhoIsTags(ctx, "100.100.1.1:7100"); err == nil {
			t.Errorf("lookup of an unknown address gave %q and no error", tags)
		}
	})

	t.Run("BytesAndHalfClosesBothWays", func(t *testing.T) {
		meshEnd, cEnd, _ := m.connect(t, m.tagged)
		big := bytes.Repeat([]byte("0123456789abcdef"), 1<<16) // 1 MiB
		within(t, 20*time.Second, "peer to C", func() {
			go func() {
				meshEnd.Write(big)
				meshEnd.(interface{ CloseWrite() error }).CloseWrite()
			}()
			got, err := io.ReadAll(cEnd) // ends with the peer's half-close
			if err != nil || !bytes.Equal(got, big) {
				t.Errorf("C got %d bytes (%v), want %d", len(got), err, len(big))
			}
		})
		within(t, 20*time.Second, "C to peer after the peer's half-close", func() {
			go func() {
				cEnd.Write(big)
				cEnd.CloseWrite()
			}()
			got, err := io.ReadAll(meshEnd)
			if err != nil || !bytes.Equal(got, big) {
				t.Errorf("peer got %d bytes (%v), want %d", len(got), err, len(big))
			}
		})
		m.waitNoSplices(t)
	})

	t.Run("ClosingCEndClosesMeshConnection", func(t *testing.T) {
		meshEnd, cEnd, _ := m.connect(t, m.stranger)
		cEnd.Close() // as when a stranger is turned away: no byte, no half-close first
		within(t, 10*time.Second, "peer sees the end", func() {
			n, err := meshEnd.Read(make([]byte, 1))
			if n != 0 || err == nil {
				t.Errorf("peer read %d bytes, %v", n, err)
			}
		})
		// The peer never closes; the bridge must not wait for it.
		m.waitNoSplices(t)
	})

	t.Run("WritesToClosedCEndRaiseNoSignal", func(t *testing.T) {
		meshEnd, cEnd, _ := m.connect(t, m.tagged)
		cEnd.Close()
		// SIGPIPE would end the test binary.
		for range 20 {
			if _, err := meshEnd.Write(make([]byte, 32<<10)); err != nil {
				break
			}
		}
		m.waitNoSplices(t)
	})

	t.Run("MemoryBounded", func(t *testing.T) {
		var rx tcpip.TCPReceiveBufferSizeRangeOption
		if err := netstackOf(t, m.n).TransportProtocolOption(tcp.ProtocolNumber, &rx); err != nil {
			t.Fatal(err)
		}
		if rx.Max != meshRecvBufMax || rx.Default > rx.Max {
			t.Errorf("TCP receive buffer %+v, want at most %d", rx, meshRecvBufMax)
		}
		if _, set := os.LookupEnv("GOMEMLIMIT"); !set {
			if got := debug.SetMemoryLimit(-1); got != memoryLimit {
				t.Errorf("memory limit %d, want %d", got, memoryLimit)
			}
		}

		// Memory goes back to the system when the last connection ends,
		// not while another one still runs.
		returned := make(chan struct{}, 4)
		returnMemory = func() { returned <- struct{}{} }
		t.Cleanup(func() { returnMemory = freeMemory })
		m.waitNoSplices(t)
		mesh1, c1, _ := m.connect(t, m.tagged)
		mesh2, c2, _ := m.connect(t, m.tagged)
		c1.Close()
		mesh1.Close()
		waitSplices(t, m.n, 1)
		select {
		case <-returned:
			t.Fatal("memory returned while a connection still runs")
		default:
		}
		c2.Close()
		mesh2.Close()
		select {
		case <-returned:
		case <-time.After(10 * time.Second):
			t.Fatal("memory not returned after the last connection ended")
		}
	})

	// A workshop peer that vanished, or whose reset was lost, is probed
	// after 30 s: the accepted connection itself carries the keepalive.
	t.Run("AcceptedConnectionsKeepAlive", func(t *testing.T) {
		meshEnd, _, _ := m.connect(t, m.tagged)
		local := meshEnd.RemoteAddr().(*net.TCPAddr)
		peer := meshEnd.LocalAddr().(*net.TCPAddr)
		found := false
		for _, te := range netstackOf(t, m.n).RegisteredEndpoints() {
			ep, ok := te.(tcpip.Endpoint)
			if !ok {
				continue
			}
			info, ok := ep.Info().(*stack.TransportEndpointInfo)
			if !ok || info.ID.LocalPort != uint16(local.Port) || info.ID.RemotePort != uint16(peer.Port) {
				continue
			}
			found = true
			var idle tcpip.KeepaliveIdleOption
			var intvl tcpip.KeepaliveIntervalOption
			if err := ep.GetSockOpt(&idle); err != nil {
				t.Fatal(err)
			}
			if err := ep.GetSockOpt(&intvl); err != nil {
				t.Fatal(err)
			}
			if !ep.SocketOptions().GetKeepAlive() || time.Duration(idle) != 30*time.Second ||
				time.Duration(intvl) != 10*time.Second {
				t.Errorf("keepalive %v, idle %v, interval %v; want on, 30s, 10s",
					ep.SocketOptions().GetKeepAlive(), time.Duration(idle), time.Duration(intvl))
			}
		}
		if !found {
			t.Fatalf("no endpoint for the connection from %v", peer)
		}
	})

	t.Run("ClosingNodeEndsEverything", func(t *testing.T) {
		meshEnd, cEnd, _ := m.connect(t, m.tagged)
		var accErr error
		within(t, 15*time.Second, "close", func() {
			go func() { time.Sleep(200 * time.Millisecond); m.n.Close() }()
			_, _, accErr = m.ln.Accept()
		})
		if accErr == nil {
			t.Error("accept succeeded on a closed node")
		}
		within(t, 10*time.Second, "C end sees the end", func() {
			if n, _ := cEnd.Read(make([]byte, 1)); n != 0 {
				t.Errorf("read %d bytes after close", n)
			}
		})
		_ = meshEnd
		m.waitNoSplices(t)
		m.n.Close() // twice
		ctx, cancel := context.WithTimeout(context.Background(), time.Second)
		defer cancel()
		if err := m.n.Logout(ctx); err == nil {
			t.Error("logout of a closed node reported success")
		}
		if _, err := m.n.Listen(port + 1); err == nil {
			t.Error("listen on a closed node succeeded")
		}
	})
}

// The socketpair's end that C gets is a plain stream socket.
func TestSpliceHandsOverStreamSocket(t *testing.T) {
	a, b := net.Pipe()
	defer b.Close()
	n := &Node{splices: map[*splice]struct{}{}}
	n.ctx, n.cancel = context.WithCancel(context.Background())
	defer n.cancel()
	fd, err := n.splice(a)
	if err != nil {
		t.Fatal(err)
	}
	defer unix.Close(fd)
	typ, err := unix.GetsockoptInt(fd, unix.SOL_SOCKET, unix.SO_TYPE)
	if err != nil || typ != unix.SOCK_STREAM {
		t.Fatalf("type %d, %v", typ, err)
	}
	dom, err := unix.GetsockoptInt(fd, unix.SOL_SOCKET, unix.SO_DOMAIN)
	if err != nil || dom != unix.AF_UNIX {
		t.Fatalf("domain %d, %v", dom, err)
	}
}
