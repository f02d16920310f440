// Package meshbench measures what the mesh bridge costs a connection:
// throughput and round-trip time of a workshop connection that reaches the
// program through the bridge's socketpair, beside the same on plain loopback
// TCP, in one run. Run with
//
//	go test -run '^$' -bench . -benchtime 2s ./bench/mesh/
//
// Paths measured:
//   - tcp: plain loopback TCP, the peer.
//   - copy: loopback TCP spliced through the bridge's socketpair (the copy
//     path alone, without the mesh).
//   - mesh: two tsnet nodes on a test control server on 127.0.0.1, a plain
//     tsnet connection between them (what the mesh costs without the bridge).
//   - bridged: the same mesh connection handed over through the bridge's
//     socketpair, as the program gets it.
//
// The program's side of each connection is Go code reading the socket here;
// in the program it is Asio. Both directions of the mesh run over the
// userspace WireGuard and netstack of two nodes in one process.
package meshbench

import (
	"bytes"
	"context"
	"encoding/binary"
	"io"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"testing"
	"time"

	"quazeno.de/remote/internal/mesh/tsnetbridge/bridge"
	"quazeno.de/remote/test/e2e/meshtest"
)

const (
	chunk   = 64 << 10 // bytes per write in the throughput runs
	message = 64       // bytes per ping in the round-trip runs
)

// serve answers one connection: 'E' echoes message-sized pings until the end
// of stream; 'S' reads an 8-byte count, swallows that many bytes and answers
// one byte.
func serve(c net.Conn) {
	defer c.Close()
	mode := make([]byte, 1)
	if _, err := io.ReadFull(c, mode); err != nil {
		return
	}
	switch mode[0] {
	case 'E':
		buf := make([]byte, message)
		for {
			if _, err := io.ReadFull(c, buf); err != nil {
				return
			}
			if _, err := c.Write(buf); err != nil {
				return
			}
		}
	case 'S':
		var n [8]byte
		if _, err := io.ReadFull(c, n[:]); err != nil {
			return
		}
		if _, err := io.CopyN(io.Discard, c, int64(binary.BigEndian.Uint64(n[:]))); err != nil {
			return
		}
		c.Write([]byte{1})
	}
}

// fdConn wraps the program's end of a socketpair as Go sees a socket.
func fdConn(b *testing.B, fd int) net.Conn {
	f := os.NewFile(uintptr(fd), "program-end")
	c, err := net.FileConn(f)
	f.Close()
	if err != nil {
		b.Fatal(err)
	}
	return c
}

// A path makes one client connection whose other end is served by serve.
type path func(b *testing.B) net.Conn

func tcpPath(splice bool) path {
	return func(b *testing.B) net.Conn {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			b.Fatal(err)
		}
		defer ln.Close()
		go func() {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			if !splice {
				serve(c)
				return
			}
			fd, err := bridge.Splice(c)
			if err != nil {
				c.Close()
				return
			}
			serve(fdConn(b, fd))
		}()
		c, err := net.Dial("tcp", ln.Addr().String())
		if err != nil {
			b.Fatal(err)
		}
		return c
	}
}

// meshPaths brings up the program's node (through the bridge package) and a
// workshop node, and returns the plain mesh path and the bridged one.
func meshPaths(b *testing.B) (plain, bridged path) {
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second) // set-up
	b.Cleanup(cancel)
	control := meshtest.StartControl(b)
	n, err := bridge.NewNode(bridge.Settings{
		Dir: filepath.Join(b.TempDir(), "netz"), Hostname: "qzkunde-123456",
		ControlURL: control.URL, Ephemeral: true,
	})
	if err != nil {
		b.Fatal(err)
	}
	b.Cleanup(n.Close)
	if err := n.Up(ctx); err != nil {
		b.Fatal(err)
	}
	meshtest.WaitDERP(b, ctx, n.Server())
	peer := meshtest.StartNode(b, ctx, control, "werkstatt", meshtest.WerkstattTag)
	ip4, _ := n.IPs()

	bl, err := n.Listen(7100)
	if err != nil {
		b.Fatal(err)
	}
	go func() {
		for {
			fd, _, err := bl.Accept()
			if err != nil {
				return
			}
			go serve(fdConn(b, fd))
		}
	}()
	pl, err := n.Server().Listen("tcp", ":7101")
	if err != nil {
		b.Fatal(err)
	}
	b.Cleanup(func() { pl.Close() })
	go func() {
		for {
			c, err := pl.Accept()
			if err != nil {
				return
			}
			go serve(c)
		}
	}()
	dialer := func(port int) path {
		return func(b *testing.B) net.Conn {
			c, err := peer.Dial(ctx, "tcp", net.JoinHostPort(ip4, strconv.Itoa(port)))
			if err != nil {
				b.Fatal(err)
			}
			return c
		}
	}
	return dialer(7101), dialer(7100)
}

// throughput sends b.N chunks one way and waits until the far end has them.
func throughput(b *testing.B, p path) {
	c := p(b)
	defer c.Close()
	data := bytes.Repeat([]byte{0x5a}, chunk)
	var hdr [9]byte
	hdr[0] = 'S'
	binary.BigEndian.PutUint64(hdr[1:], uint64(b.N)*chunk)
	b.SetBytes(chunk)
	b.ResetTimer()
	if _, err := c.Write(hdr[:]); err != nil {
		b.Fatal(err)
	}
	for range b.N {
		if _, err := c.Write(data); err != nil {
			b.Fatal(err)
		}
	}
	if _, err := io.ReadFull(c, hdr[:1]); err != nil {
		b.Fatal(err)
	}
}

// roundTrip sends b.N pings of one message each and waits for each echo.
func roundTrip(b *testing.B, p path) {
	c := p(b)
	defer c.Close()
	if _, err := c.Write([]byte{'E'}); err != nil {
		b.Fatal(err)
	}
	buf := make([]byte, message)
	b.ResetTimer()
	for range b.N {
		if _, err := c.Write(buf); err != nil {
			b.Fatal(err)
		}
		if _, err := io.ReadFull(c, buf); err != nil {
			b.Fatal(err)
		}
	}
}

func BenchmarkConnection(b *testing.B) {
	plain, bridged := meshPaths(b)
	paths := []struct {
		name string
		p    path
	}{
		{"tcp", tcpPath(false)},
		{"copy", tcpPath(true)},
		{"mesh", plain},
		{"bridged", bridged},
	}
	for _, p := range paths {
		b.Run("throughput/"+p.name, func(b *testing.B) { throughput(b, p.p) })
	}
	for _, p := range paths {
		b.Run("roundtrip/"+p.name, func(b *testing.B) { roundTrip(b, p.p) })
	}
}
