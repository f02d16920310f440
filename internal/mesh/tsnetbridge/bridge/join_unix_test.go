//go:build unix

package bridge

import (
	"bytes"
	"encoding/binary"
	"io"
	"math/rand"
	"net"
	"syscall"
	"testing"
	"time"

	"golang.org/x/sys/unix"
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

// cLine reads C's end byte by byte up to the LF, as the program reads a greeting.
func cLine(t *testing.T, fd int) string {
	t.Helper()
	var line []byte
	b := make([]byte, 1)
	for {
		n, err := unix.Read(fd, b)
		if err == unix.EINTR {
			continue
		}
		if err != nil || n != 1 {
			t.Fatalf("greeting: %v", err)
		}
		if b[0] == '\n' {
			return string(line)
		}
		line = append(line, b[0])
	}
}

func cWrite(t *testing.T, fd int, p []byte) {
	t.Helper()
	for len(p) > 0 {
		n, err := unix.Write(fd, p)
		if err == unix.EINTR {
			continue
		}
		if err != nil {
			t.Fatal(err)
		}
		p = p[n:]
	}
}

// cResult reads the counts the bridge reports when a joined tunnel ends.
func cResult(t *testing.T, fd int, limit time.Duration) (toCar, fromCar int64, took time.Duration) {
	t.Helper()
	start := time.Now()
	unix.SetNonblock(fd, false)
	tv := unix.NsecToTimeval(limit.Nanoseconds())
	unix.SetsockoptTimeval(fd, unix.SOL_SOCKET, unix.SO_RCVTIMEO, &tv)
	var res [16]byte
	got := 0
	for got < 16 {
		n, err := unix.Read(fd, res[got:])
		if err == unix.EINTR {
			continue
		}
		if err != nil || n <= 0 {
			t.Fatalf("no result from the bridge after %d bytes: %v", got, err)
		}
		got += n
	}
	return int64(binary.LittleEndian.Uint64(res[0:])), int64(binary.LittleEndian.Uint64(res[8:])), time.Since(start)
}

func carFd(t *testing.T, c *net.TCPConn) int {
	t.Helper()
	// A duplicate, as C's own descriptor would be (File and Fd would switch
	// the socket to blocking mode).
	rc, err := c.SyscallConn()
	if err != nil {
		t.Fatal(err)
	}
	d := -1
	rc.Control(func(fd uintptr) { d, err = unix.Dup(int(fd)) })
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { unix.Close(d) })
	return d
}

// The workshop sends its greeting and, without waiting, more than the
// socketpair holds; C reads only the greeting, answers, and joins. Every byte
// must reach the car in order, the answer must reach the workshop before the
// car's bytes, half-closes pass both ways, and the counts are exact.
func TestJoinKeepsEveryByteInOrder(t *testing.T) {
	for _, c := range []struct {
		name  string
		early int // bytes sent right after the greeting, before the join
	}{
		{"nothing pipelined", 0},
		{"more pipelined than the socketpair holds", 3 << 20},
	} {
		t.Run(c.name, func(t *testing.T) {
			meshPeer, meshConn := tcpPair(t)
			car, carPeer := tcpPair(t)
			fd, err := Splice(meshConn)
			if err != nil {
				t.Fatal(err)
			}
			defer unix.Close(fd)
			early, late := randomBytes(c.early, 1), randomBytes(200000, 2)
			answer := randomBytes(500000, 3)
			go func() {
				meshPeer.Write([]byte("QZR1 TCP 169.254.1.2:13400\n"))
				meshPeer.Write(early)
			}()
			if got := cLine(t, fd); got != "QZR1 TCP 169.254.1.2:13400" {
				t.Fatalf("greeting %q", got)
			}
			cWrite(t, fd, []byte("OK\n"))
			if err := Join(fd, carFd(t, car), 5*time.Second); err != nil {
				t.Fatal(err)
			}
			car.Close() // C closes its own descriptor
			go func() {
				meshPeer.Write(late)
				meshPeer.CloseWrite()
			}()
			carGot := make(chan []byte, 1)
			go func() {
				b, _ := io.ReadAll(carPeer)
				carGot <- b
				carPeer.Write(answer)
				carPeer.CloseWrite()
			}()
			meshGot, _ := io.ReadAll(meshPeer)
			want := append(append([]byte{}, early...), late...)
			if b := <-carGot; !bytes.Equal(b, want) {
				t.Fatalf("the car got %d bytes, want %d in order", len(b), len(want))
			}
			if !bytes.Equal(meshGot, append([]byte("OK\n"), answer...)) {
				t.Fatalf("the workshop got %d bytes, want OK and %d", len(meshGot), len(answer))
			}
			toCar, fromCar, _ := cResult(t, fd, 10*time.Second)
			if toCar != int64(len(want)) || fromCar != int64(len(answer)) {
				t.Fatalf("counts %d/%d, want %d/%d", toCar, fromCar, len(want), len(answer))
			}
		})
	}
}

// After the workshop's end the car may go on as long as it sends; a car that
// stays silent for the grace ends the tunnel, and C closing its end ends it
// at once.
func TestJoinEndsAfterGraceOrWhenCCloses(t *testing.T) {
	// Ticks well inside the grace, so that a slow machine does not end the
	// tunnel between two of them.
	const grace, tick = time.Second, 300 * time.Millisecond
	for _, abort := range []bool{false, true} {
		meshPeer, meshConn := tcpPair(t)
		car, carPeer := tcpPair(t)
		fd, err := Splice(meshConn)
		if err != nil {
			t.Fatal(err)
		}
		meshPeer.Write([]byte("x\n"))
		cLine(t, fd)
		if err := Join(fd, carFd(t, car), grace); err != nil {
			t.Fatal(err)
		}
		car.Close()
		start := time.Now()
		if abort {
			unix.Close(fd)
		} else {
			meshPeer.CloseWrite()
			for i := 0; i < 3; i++ { // the car answers slowly, over more than a grace
				time.Sleep(tick)
				carPeer.Write([]byte("tick"))
			}
		}
		meshPeer.SetReadDeadline(time.Now().Add(10 * time.Second))
		got, _ := io.ReadAll(meshPeer) // ends when the bridge closes the mesh connection
		took := time.Since(start)
		if abort {
			if took > 2*time.Second {
				t.Fatalf("closing C's end took %v to end the tunnel", took)
			}
			continue
		}
		if want := 3*tick + grace - 50*time.Millisecond; took < want {
			t.Fatalf("ended %v after the workshop's end, before the car was silent for the grace", took)
		}
		if string(got) != "ticktick"+"tick" {
			t.Fatalf("the workshop got %q", got)
		}
		if _, fromCar, _ := cResult(t, fd, 5*time.Second); fromCar != 12 {
			t.Fatalf("from the car %d bytes, want 12", fromCar)
		}
		unix.Close(fd)
	}
}

// A workshop whose end has already reached C is not joined: C still reads
// every byte and the end, and copies on itself.
func TestJoinLeavesAnEndedWorkshopToC(t *testing.T) {
	meshPeer, meshConn := tcpPair(t)
	car, _ := tcpPair(t)
	fd, err := Splice(meshConn)
	if err != nil {
		t.Fatal(err)
	}
	defer unix.Close(fd)
	tail := randomBytes(70000, 4)
	meshPeer.Write(append([]byte("x\n"), tail...))
	meshPeer.CloseWrite()
	cLine(t, fd)
	time.Sleep(100 * time.Millisecond) // the end reaches C's socket
	if err := Join(fd, carFd(t, car), time.Second); err != ErrNotJoinable {
		t.Fatalf("join after the workshop's end: %v", err)
	}
	unix.SetNonblock(fd, false)
	var got []byte
	buf := make([]byte, 65536)
	for {
		n, err := unix.Read(fd, buf)
		if err == unix.EINTR {
			continue
		}
		if err != nil || n <= 0 {
			break
		}
		got = append(got, buf[:n]...)
	}
	if !bytes.Equal(got, tail) {
		t.Fatalf("C read %d bytes after the greeting, want %d", len(got), len(tail))
	}
}

// Only a splice's own C end can be joined, and only once.
func TestJoinRefusesOtherSockets(t *testing.T) {
	_, meshConn := tcpPair(t)
	car, _ := tcpPair(t)
	fd, err := Splice(meshConn)
	if err != nil {
		t.Fatal(err)
	}
	defer unix.Close(fd)
	other, _ := unix.Socketpair(unix.AF_UNIX, unix.SOCK_STREAM, 0)
	defer unix.Close(other[0])
	defer unix.Close(other[1])
	if err := Join(other[0], carFd(t, car), time.Second); err != ErrNotJoinable {
		t.Fatalf("a foreign socket: %v", err)
	}
	if err := Join(fd, carFd(t, car), time.Second); err != nil {
		t.Fatal(err)
	}
	if err := Join(fd, carFd(t, car), time.Second); err != ErrNotJoinable {
		t.Fatalf("a second join: %v", err)
	}
	var _ syscall.Conn = car
}
