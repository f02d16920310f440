package main

// The technician's side: a tsnet node tagged tag:werkstatt that speaks the
// session's wire format to kunde (greeting line, then frames of a 4-byte
// big-endian length of type and payload, a type byte and the payload) and
// opens tunnels to the car.

import (
	"bufio"
	"bytes"
	"context"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"time"

	"tailscale.com/tsnet"
)

const agentPort = "7100"

var (
	// DoIP vehicle identification request: protocol version 0xFF (any), its
	// inverse, payload type 0x0001, no payload.
	identRequest = []byte{0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}
	errNoChat    = errors.New("no chat message")
	errNoFrame   = errors.New("no frame in time")
)

type frame struct {
	typ     byte
	payload []byte
}

type workshop struct {
	d    *demo
	node *tsnet.Server
	host string

	c       net.Conn
	wmu     sync.Mutex
	stop    chan struct{}
	once    sync.Once
	frames  chan frame // 'U' and 'C' frames from the agent
	readErr chan error
}

func newWorkshop(d *demo, node *tsnet.Server) *workshop {
	return &workshop{d: d, node: node, host: "qzkunde-" + d.o.code, stop: make(chan struct{}),
		frames: make(chan frame, 64), readErr: make(chan error, 1)}
}

// dial connects to the agent's port 7100, retrying while the node does not
// yet know the agent's name, and sends the greeting line.
func (w *workshop) dial(greeting string) (net.Conn, error) {
	var last error
	for end := time.Now().Add(30 * time.Second); time.Now().Before(end); {
		if err := w.d.ctx.Err(); err != nil {
			return nil, err
		}
		ctx, cancel := context.WithTimeout(w.d.ctx, 5*time.Second)
		c, err := w.node.Dial(ctx, "tcp", net.JoinHostPort(w.host, agentPort))
		cancel()
		if err == nil {
			c.SetDeadline(time.Now().Add(15 * time.Second))
			if _, err := io.WriteString(c, greeting); err != nil {
				c.Close()
				return nil, err
			}
			answer, err := bufio.NewReader(io.LimitReader(c, 256)).ReadString('\n')
			if err != nil || answer != "OK\n" {
				c.Close()
				return nil, fmt.Errorf("%q answered %q (%v)", greeting, answer, err)
			}
			c.SetDeadline(time.Time{})
			return c, nil
		}
		last = err
		time.Sleep(200 * time.Millisecond)
	}
	return nil, fmt.Errorf("cannot reach %s:%s: %v", w.host, agentPort, last)
}

// connect opens the control session and keeps it alive: the agent drops a
// session that sends nothing for 20 s.
func (w *workshop) connect(code string) error {
	c, err := w.dial("QZR1 CTRL " + code + "\n")
	if err != nil {
		return err
	}
	w.c = c
	go w.readFrames()
	go func() {
		tick := time.NewTicker(5 * time.Second)
		defer tick.Stop()
		for n := 1; ; n++ {
			select {
			case <-w.stop:
				return
			case <-tick.C:
				w.send('p', []byte(fmt.Sprint(n)))
			}
		}
	}()
	return nil
}

func (w *workshop) close() {
	w.once.Do(func() {
		close(w.stop)
		if w.c == nil {
			return
		}
		// In order, as a technician's program that is done: the end of its
		// sending first, then what the agent still sends, up to the agent's
		// end. A close with frames unread would be a reset, which the agent
		// takes for a lost link.
		if cw, ok := w.c.(interface{ CloseWrite() error }); ok && cw.CloseWrite() == nil {
			select {
			case err := <-w.readErr:
				w.readErr <- err
			case <-time.After(5 * time.Second):
			}
		}
		w.c.Close()
	})
}

func (w *workshop) send(typ byte, payload []byte) error {
	b := binary.BigEndian.AppendUint32(nil, uint32(len(payload)+1))
	b = append(append(b, typ), payload...)
	w.wmu.Lock()
	defer w.wmu.Unlock()
	w.c.SetWriteDeadline(time.Now().Add(10 * time.Second))
	_, err := w.c.Write(b)
	return err
}

func (w *workshop) chat(text string) error { return w.send('C', []byte(text)) }

// readFrames hands 'U' and 'C' frames on; status and pong frames only show
// that the session lives.
func (w *workshop) readFrames() {
	r := bufio.NewReader(w.c)
	for {
		var hdr [4]byte
		if _, err := io.ReadFull(r, hdr[:]); err != nil {
			w.readErr <- err
			return
		}
		n := binary.BigEndian.Uint32(hdr[:])
		if n == 0 || n > 1<<20 {
			w.readErr <- fmt.Errorf("frame length %d", n)
			return
		}
		b := make([]byte, n)
		if _, err := io.ReadFull(r, b); err != nil {
			w.readErr <- err
			return
		}
		if b[0] == 'U' || b[0] == 'C' {
			select {
			case w.frames <- frame{b[0], b[1:]}:
			default: // nobody is looking for frames now
			}
		}
	}
}

// next waits for the next frame of type typ.
func (w *workshop) next(typ byte, limit time.Duration) ([]byte, error) {
	deadline := time.After(limit)
	for {
		select {
		case f := <-w.frames:
			if f.typ == typ {
				return f.payload, nil
			}
		case err := <-w.readErr:
			w.readErr <- err
			return nil, fmt.Errorf("control session: %w", err)
		case <-deadline:
			return nil, fmt.Errorf("%w: no '%c' frame within %v", errNoFrame, typ, limit)
		case <-w.d.ctx.Done():
			return nil, w.d.ctx.Err()
		case <-w.d.kundeDone:
			return nil, fmt.Errorf("%w: kunde ended", errStopped)
		}
	}
}

type carFound struct{ ip, vin string }

// findCar sends the identification request from the technician's DoIP port
// 13400 as a broadcast and waits for the car's vehicle announcement.
func (w *workshop) findCar() (carFound, error) {
	// UDPToCar: SrcPort, Broadcast, DstIP, DstPort, payload.
	rec := binary.BigEndian.AppendUint16(nil, 13400)
	rec = append(rec, 1, 255, 255, 255, 255)
	rec = binary.BigEndian.AppendUint16(rec, 13400)
	rec = append(rec, identRequest...)
	if err := w.send('u', rec); err != nil {
		return carFound{}, err
	}
	for end := time.Now().Add(10 * time.Second); ; {
		p, err := w.next('U', time.Until(end))
		if err != nil {
			return carFound{}, err
		}
		// UDPFromCar: SrcIP, SrcPort, DstPort, Main, payload; the payload is
		// an announcement (type 0x0004) with the VIN in its first 17 bytes.
		if len(p) < 9+8+17 || p[8] != 1 || binary.BigEndian.Uint16(p[9+2:]) != 0x0004 {
			continue
		}
		ip := net.IP(p[0:4]).String()
		vin := string(bytes.TrimRight(p[9+8:9+8+17], "\x00"))
		return carFound{ip, vin}, nil
	}
}

// waitChat waits for the customer's chat message.
func (w *workshop) waitChat(limit time.Duration) (string, error) {
	p, err := w.next('C', limit)
	if errors.Is(err, errNoFrame) {
		return "", errNoChat
	}
	return string(p), err
}

// ---- the tunnel ----

type tunnel struct {
	c net.Conn
}

func (w *workshop) openTunnel(target string) (*tunnel, error) {
	c, err := w.dial("QZR1 TCP " + target + "\n")
	if err != nil {
		return nil, err
	}
	return &tunnel{c: c}, nil
}

type diagnosis struct {
	t      *tunnel
	quit   chan struct{}
	done   chan struct{}
	sent   int
	echoed int
	err    error
}

// doipMessage is a DoIP message of protocol version 2.
func doipMessage(typ uint16, payload []byte) []byte {
	b := []byte{0x02, 0xFD}
	b = binary.BigEndian.AppendUint16(b, typ)
	b = binary.BigEndian.AppendUint32(b, uint32(len(payload)))
	return append(b, payload...)
}

// exchange sends a routing activation and then a diagnostic request every
// 400 ms until stop, and checks that every byte comes back as sent (the
// simulated car echoes).
func (t *tunnel) exchange(ctx context.Context) *diagnosis {
	g := &diagnosis{t: t, quit: make(chan struct{}), done: make(chan struct{})}
	go func() {
		defer close(g.done)
		msgs := [][]byte{
			// routing activation request: tester 0x0E80, default activation
			doipMessage(0x0005, []byte{0x0E, 0x80, 0x00, 0, 0, 0, 0}),
			// diagnostic message to ECU 0x0010: UDS read data by identifier F190 (VIN)
			doipMessage(0x8001, []byte{0x0E, 0x80, 0x00, 0x10, 0x22, 0xF1, 0x90}),
			// ... and read DTC information, all reported codes
			doipMessage(0x8001, []byte{0x0E, 0x80, 0x00, 0x10, 0x19, 0x02, 0xFF}),
		}
		buf := make([]byte, 256)
		for i := 0; ; i++ {
			m := msgs[0]
			if i > 0 {
				m = msgs[1+i%2]
			}
			t.c.SetDeadline(time.Now().Add(10 * time.Second))
			if _, err := t.c.Write(m); err != nil {
				g.err = err
				return
			}
			g.sent += len(m)
			if _, err := io.ReadFull(t.c, buf[:len(m)]); err != nil {
				g.err = err
				return
			}
			if !bytes.Equal(buf[:len(m)], m) {
				g.err = fmt.Errorf("the car's side got % X, sent % X", buf[:len(m)], m)
				return
			}
			g.echoed += len(m)
			select {
			case <-g.quit:
				return
			case <-ctx.Done():
				return
			case <-time.After(400 * time.Millisecond):
			}
		}
	}()
	return g
}

// stop ends the exchange and closes the tunnel the way diagnostic software
// does: half-close, read to the end, close.
func (g *diagnosis) stop() (sent, echoed int, err error) {
	close(g.quit)
	<-g.done
	c := g.t.c
	defer c.Close()
	if g.err != nil {
		return g.sent, g.echoed, g.err
	}
	if cw, ok := c.(interface{ CloseWrite() error }); ok {
		cw.CloseWrite()
	}
	c.SetReadDeadline(time.Now().Add(10 * time.Second))
	rest, err := io.ReadAll(c)
	if err != nil {
		return g.sent, g.echoed, err
	}
	if len(rest) > 0 {
		return g.sent, g.echoed, fmt.Errorf("%d bytes after the end", len(rest))
	}
	return g.sent, g.echoed, nil
}
