package bridge

import (
	"bytes"
	"crypto/rand"
	"io"
	"net"
	"testing"
	"time"

	"golang.org/x/sys/windows"
)

// sockConn reads and writes C's raw socket with plain blocking Winsock calls,
// as C does.
type sockConn struct{ s Sock }

func (c sockConn) Read(b []byte) (int, error) {
	buf := windows.WSABuf{Len: uint32(len(b)), Buf: &b[0]}
	var n, flags uint32
	if err := windows.WSARecv(c.s, &buf, 1, &n, &flags, nil, nil); err != nil {
		return 0, err
	}
	if n == 0 {
		return 0, io.EOF
	}
	return int(n), nil
}

func (c sockConn) Write(b []byte) (int, error) {
	for sent := 0; sent < len(b); {
		buf := windows.WSABuf{Len: uint32(len(b) - sent), Buf: &b[sent]}
		var n uint32
		if err := windows.WSASend(c.s, &buf, 1, &n, 0, nil, nil); err != nil {
			return sent, err
		}
		sent += int(n)
	}
	return len(b), nil
}

// A mesh connection spliced to C's raw Winsock socket carries bytes and
// half-closes both ways.
func TestSpliceWindowsSocket(t *testing.T) {
	ln, err := net.ListenTCP("tcp4", &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	defer ln.Close()
	peer, err := net.DialTCP("tcp4", nil, ln.Addr().(*net.TCPAddr))
	if err != nil {
		t.Fatal(err)
	}
	defer peer.Close()
	meshConn, err := ln.AcceptTCP()
	if err != nil {
		t.Fatal(err)
	}
	fd, err := Splice(meshConn)
	if err != nil {
		t.Fatal(err)
	}
	defer closeSock(fd)
	c := sockConn{fd}
	big := make([]byte, 4<<20)
	rand.Read(big)

	done := make(chan struct{})
	go func() {
		defer close(done)
		peer.Write(big)
		peer.CloseWrite()
	}()
	got, err := io.ReadAll(c)
	if err != nil || !bytes.Equal(got, big) {
		t.Fatalf("C got %d bytes (%v), want %d", len(got), err, len(big))
	}
	<-done
	go func() {
		c.Write(big)
		windows.Shutdown(fd, windows.SHUT_WR)
	}()
	peer.SetReadDeadline(time.Now().Add(30 * time.Second))
	got, err = io.ReadAll(peer)
	if err != nil || !bytes.Equal(got, big) {
		t.Fatalf("peer got %d bytes (%v), want %d", len(got), err, len(big))
	}
}
