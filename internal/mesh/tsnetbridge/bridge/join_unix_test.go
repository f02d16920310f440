//go:build unix

package bridge

import (
	"bytes"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"golang.org/x/sys/unix"
)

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

// endRule is one row of the tunnel's end rules (test/tunnel/end_rules.txt),
// the table that the agent's own relay is tested against too.
type endRule struct{ first, how, other, workshop, car, ends string }

func endRules(t *testing.T) []endRule {
	t.Helper()
	b, err := os.ReadFile(filepath.Join("..", "..", "..", "..", "test", "tunnel", "end_rules.txt"))
	if err != nil {
		t.Fatal(err)
	}
	var rules []endRule
	for _, line := range strings.Split(string(b), "\n") {
		f := strings.Fields(line)
		if len(f) == 0 || strings.HasPrefix(f[0], "#") {
			continue
		}
		if len(f) != 6 {
			t.Fatalf("bad row %q", line)
		}
		rules = append(rules, endRule{f[0], f[1], f[2], f[3], f[4], f[5]})
	}
	return rules
}

// readEnd is how one outer end's reading ended, with what it got.
type readEnd struct {
	got []byte
	how string // eof, reset, another error's text, or open (nothing within the limit)
	at  time.Time
}

func readToEnd(c *net.TCPConn, limit time.Duration) readEnd {
	c.SetReadDeadline(time.Now().Add(limit))
	b, err := io.ReadAll(c)
	r := readEnd{got: b, at: time.Now()}
	switch {
	case err == nil:
		r.how = "eof"
	case errors.Is(err, syscall.ECONNRESET):
		r.how = "reset"
	case errors.Is(err, os.ErrDeadlineExceeded):
		r.how = "open"
	default:
		r.how = err.Error()
	}
	return r
}

// streamByte gives the bytes of a stream by their offset.
func streamByte(i int) byte { return byte(i*7 + i>>12) }

// sendStream sends the stream on c until stop is closed or c fails.
func sendStream(c *net.TCPConn, stop <-chan struct{}) int {
	chunk := make([]byte, 1<<16)
	sent := 0
	for {
		select {
		case <-stop:
			return sent
		default:
		}
		for k := range chunk {
			chunk[k] = streamByte(sent + k)
		}
		c.SetWriteDeadline(time.Now().Add(20 * time.Millisecond))
		n, err := c.Write(chunk)
		sent += n
		if err != nil && !errors.Is(err, os.ErrDeadlineExceeded) {
			return sent
		}
	}
}

// A joined tunnel ends as the table says: every row, after a few bytes and
// in the middle of a bulk transfer from the side that ends first.
func TestJoinEndsAsTheEndRulesSay(t *testing.T) {
	const tick = 200 * time.Millisecond
	for _, r := range endRules(t) {
		for _, bulk := range []bool{false, true} {
			t.Run(fmt.Sprintf("%s %s %s bulk=%v", r.first, r.how, r.other, bulk), func(t *testing.T) {
				// An end that comes at once must not wait for a grace; the
				// grace is long there, so that a reader still taking in a
				// bulk transfer's backlog before it sees the reset is not
				// taken for a wait.
				grace := 600 * time.Millisecond
				if r.ends == "now" {
					grace = 5 * time.Second
				}
				meshPeer, meshConn := tcpPair(t)
				car, carPeer := tcpPair(t)
				fd, err := Splice(meshConn)
				if err != nil {
					t.Fatal(err)
				}
				fdOpen := true
				defer func() {
					if fdOpen {
						unix.Close(fd)
					}
				}()
				meshPeer.Write([]byte("x\n"))
				cLine(t, fd)
				// C's own descriptor of the car, closed right after the join
				// as C does, so that the bridge's ends the car's connection.
				var cCar int
				rc, _ := car.SyscallConn()
				rc.Control(func(fd uintptr) { cCar, err = unix.Dup(int(fd)) })
				if err != nil {
					t.Fatal(err)
				}
				err = Join(fd, cCar, grace)
				unix.Close(cCar)
				car.Close()
				if err != nil {
					t.Fatal(err)
				}

				first, other := meshPeer, carPeer
				if r.first == "car" {
					first, other = carPeer, meshPeer
				}
				var wsEnd, carEnd readEnd
				var readers sync.WaitGroup
				if r.workshop != "-" {
					readers.Go(func() { wsEnd = readToEnd(meshPeer, 10*time.Second) })
				}
				if r.car != "-" {
					readers.Go(func() { carEnd = readToEnd(carPeer, 10*time.Second) })
				}

				sent := 5
				if bulk {
					stop := make(chan struct{})
					streamed := make(chan int)
					go func() { streamed <- sendStream(first, stop) }()
					time.Sleep(150 * time.Millisecond)
					close(stop)
					sent = <-streamed
				} else {
					first.Write([]byte{0, 7, 14, 21, 28})
				}
				firstEnd := time.Now()
				switch r.how {
				case "fin":
					first.CloseWrite()
				case "reset":
					first.SetLinger(0)
					first.Close()
				default: // C closes its end before the result: the tunnel is cut
					unix.Close(fd)
					fdOpen = false
				}
				talked := ""
				lastByte, otherFin := firstEnd, firstEnd
				if r.other == "talks" {
					for k := 0; k < 4; k++ { // more than one grace in all
						time.Sleep(tick)
						other.Write([]byte("tick"))
						talked += "tick"
						lastByte = time.Now()
					}
					otherFin = time.Now()
					other.CloseWrite()
				}
				readers.Wait()

				if r.workshop != "-" && wsEnd.how != r.workshop {
					t.Errorf("the workshop's end: %s, want %s", wsEnd.how, r.workshop)
				}
				if r.car != "-" && carEnd.how != r.car {
					t.Errorf("the car's end: %s, want %s", carEnd.how, r.car)
				}
				// Whoever saw a clean end got everything that was sent to it.
				firstGot, otherGot := wsEnd, carEnd
				if r.first == "car" {
					firstGot, otherGot = carEnd, wsEnd
				}
				if otherGot.how == "eof" {
					if len(otherGot.got) != sent {
						t.Errorf("a clean end after %d of %d bytes", len(otherGot.got), sent)
					}
					for i, b := range otherGot.got {
						if b != streamByte(i) {
							t.Fatalf("byte %d differs", i)
						}
					}
				}
				if firstGot.how == "eof" && string(firstGot.got) != talked {
					t.Errorf("the first side got %q, want %q", firstGot.got, talked)
				}

				var ended time.Time
				for _, e := range []readEnd{wsEnd, carEnd} {
					if e.how != "" && e.how != "open" && e.at.After(ended) {
						ended = e.at
					}
				}
				quiet := firstEnd
				if lastByte.After(quiet) {
					quiet = lastByte
				}
				switch r.ends {
				case "now":
					if d := ended.Sub(firstEnd); d >= grace/2 {
						t.Errorf("ended %v after the first end, not at once", d)
					}
				case "other":
					if d := ended.Sub(otherFin); d < 0 || d >= grace/2 {
						t.Errorf("ended %v after the other side's end", d)
					}
				default:
					if d := ended.Sub(quiet); d < grace-50*time.Millisecond || d > grace+2*time.Second {
						t.Errorf("ended %v after the last byte, want a grace of silence (%v)", d, grace)
					}
				}
			})
		}
	}
}

// A joined tunnel is idle while both directions wait for their sources, and
// holds bytes while a write waits for a car that reads nothing; once one
// direction has ended it is on its way out, not idle. A socket that is no
// joined tunnel's C end has no answer.
func TestJoinedIdleTellsBytesOnTheirWay(t *testing.T) {
	meshPeer, meshConn := tcpPair(t)
	car, carPeer := tcpPair(t)
	fd, err := Splice(meshConn)
	if err != nil {
		t.Fatal(err)
	}
	if _, err := Idle(fd); err != ErrNotJoinable {
		t.Fatalf("before the join: %v, want ErrNotJoinable", err)
	}
	meshPeer.Write([]byte("x\n"))
	cLine(t, fd)
	if err := Join(fd, carFd(t, car), time.Second); err != nil {
		t.Fatal(err)
	}
	car.Close()
	becomes := func(want bool, what string) {
		t.Helper()
		for end := time.Now().Add(10 * time.Second); time.Now().Before(end); time.Sleep(10 * time.Millisecond) {
			if idle, err := Idle(fd); err == nil && idle == want {
				return
			}
		}
		idle, err := Idle(fd)
		t.Fatalf("%s: idle %v (%v), want %v", what, idle, err, want)
	}
	becomes(true, "joined, nothing sent")

	big := make([]byte, 64<<20) // more than every buffer on the way holds
	sent := make(chan struct{})
	go func() {
		meshPeer.Write(big)
		close(sent)
	}()
	becomes(false, "the car reads nothing")
	got := 0
	buf := make([]byte, 1<<20)
	for got < len(big) {
		n, err := carPeer.Read(buf)
		if err != nil {
			t.Fatalf("the car read %d bytes: %v", got, err)
		}
		got += n
	}
	<-sent
	becomes(true, "everything delivered")

	meshPeer.CloseWrite()
	becomes(false, "the workshop has ended its sending")
	unix.Close(fd)
}
