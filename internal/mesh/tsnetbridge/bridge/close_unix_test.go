//go:build unix

package bridge

import (
	"bytes"
	"testing"
	"time"

	"golang.org/x/sys/unix"
)

// What C wrote toward the workshop and the bridge has not passed on yet is
// not dropped when the node closes: a connection that C has ended passes it
// on for a moment (the workshop gets every byte and then the end), and one
// that is still open, or does not finish in time, ends with a reset, never
// with a clean end.
func TestNodeCloseDrainsOrResets(t *testing.T) {
	old := closeDrain
	closeDrain = 2 * time.Second
	defer func() { closeDrain = old }()
	for _, c := range []struct {
		name      string
		cEnds     bool          // C half-closes after writing
		readAfter time.Duration // when the workshop starts reading, after the close began
		want      string
	}{
		{"ended by C, workshop reads", true, 0, "eof"},
		{"still open", false, 0, "reset"},
		{"ended by C, workshop reads too late", true, 3 * time.Second, "reset"},
	} {
		t.Run(c.name, func(t *testing.T) {
			n, err := NewNode(Settings{Dir: t.TempDir(), Hostname: "drain"})
			if err != nil {
				t.Fatal(err)
			}
			meshPeer, meshConn := tcpPair(t)
			fd, err := n.splice(meshConn)
			if err != nil {
				t.Fatal(err)
			}
			defer unix.Close(fd)
			// C writes until every buffer between it and the workshop is
			// full, so that the bridge holds bytes it cannot pass on yet.
			data := fillUp(t, fd)
			if c.cEnds {
				unix.Shutdown(fd, unix.SHUT_WR)
			}
			closed := make(chan struct{})
			go func() {
				n.Close()
				close(closed)
			}()
			time.Sleep(c.readAfter)
			got := readToEnd(meshPeer, 10*time.Second)
			<-closed
			if got.how != c.want {
				t.Fatalf("the workshop's end: %s after %d of %d bytes, want %s", got.how, len(got.got), len(data), c.want)
			}
			if got.how == "eof" && !bytes.Equal(got.got, data) {
				t.Fatalf("a clean end after %d of %d bytes", len(got.got), len(data))
			}
		})
	}
}

// fillUp writes the stream into C's end until nothing more goes in for a
// while, and gives what went.
func fillUp(t *testing.T, fd int) []byte {
	t.Helper()
	unix.SetNonblock(fd, true)
	defer unix.SetNonblock(fd, false)
	var sent []byte
	chunk := make([]byte, 1<<16)
	for idle := 0; idle < 5; {
		for k := range chunk {
			chunk[k] = streamByte(len(sent) + k)
		}
		n, err := unix.Write(fd, chunk)
		if n > 0 {
			sent = append(sent, chunk[:n]...)
			idle = 0
			continue
		}
		if err != unix.EAGAIN && err != unix.EINTR {
			t.Fatalf("writing: %v", err)
		}
		idle++
		time.Sleep(50 * time.Millisecond)
	}
	return sent
}
