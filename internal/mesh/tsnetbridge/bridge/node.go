// Package bridge is the mesh node behind the C interface: a tsnet node with
// the listeners and connections it has handed out, each connection joined to
// a local connection whose other end C owns (see splice.go).
package bridge

import (
	"context"
	"errors"
	"fmt"
	"net"
	"os"
	"sync"
	"time"

	"tailscale.com/envknob"
	"tailscale.com/ipn/store/mem"
	"tailscale.com/tsnet"
)

// ErrClosed answers calls on a node that has been closed.
var ErrClosed = errors.New("tsnetbridge: node closed")

// Settings are what a node is created with.
type Settings struct {
	Dir        string // state folder, created 0700 when missing
	Hostname   string
	AuthKey    string // may be empty
	ControlURL string // empty: the library's default
	Ephemeral  bool   // required: the login state is kept in memory only
}

// Node is one embedded mesh node with the listeners and connections it has
// handed out, so that closing it ends them all.
type Node struct {
	srv    *tsnet.Server
	ctx    context.Context // ends when the node closes; every blocking call derives from it
	cancel context.CancelFunc

	// startMu orders start and close: tsnet must not be closed before or
	// while it starts.
	startMu sync.Mutex
	started bool
	closed  bool

	mu      sync.Mutex // guards lns and splices
	lns     map[*Listener]struct{}
	splices map[*splice]struct{}
}

func drop(string, ...any) {}

// The keepalive of the mesh connections that the node accepts (the mesh
// library's default is two hours): a workshop peer that vanished, or whose
// reset was lost on the way, is noticed within two minutes (the first probe
// after keepaliveIdle meets the peer's reset; a peer that is gone misses
// nine probes keepaliveInterval apart), so that no tunnel stays open for it.
const (
	keepaliveIdle     = 30 * time.Second
	keepaliveInterval = 10 * time.Second
)

// keepWorkshopAlive sets the mesh library's keepalive timing of accepted
// connections, unless the environment gave its own.
func keepWorkshopAlive() {
	for knob, d := range map[string]time.Duration{
		"TS_NETSTACK_KEEPALIVE_IDLE":     keepaliveIdle,
		"TS_NETSTACK_KEEPALIVE_INTERVAL": keepaliveInterval,
	} {
		if os.Getenv(knob) == "" {
			envknob.Setenv(knob, d.String())
		}
	}
}

// NewNode creates a node without starting it.
func NewNode(s Settings) (*Node, error) {
	if s.Dir == "" || s.Hostname == "" {
		return nil, errors.New("tsnetbridge: state folder and host name are required")
	}
	keepWorkshopAlive()
	if err := os.MkdirAll(s.Dir, 0o700); err != nil {
		return nil, fmt.Errorf("tsnetbridge: %w", err)
	}
	ctx, cancel := context.WithCancel(context.Background())
	return &Node{
		srv: &tsnet.Server{
			Dir:        s.Dir,
			Store:      new(mem.Store), // login state in memory only
			Hostname:   s.Hostname,
			Ephemeral:  s.Ephemeral,
			AuthKey:    s.AuthKey,
			ControlURL: s.ControlURL,
			UserLogf:   drop,
			Logf:       drop,
		},
		ctx:     ctx,
		cancel:  cancel,
		lns:     map[*Listener]struct{}{},
		splices: map[*splice]struct{}{},
	}, nil
}

// start starts the node once; it does not wait for the network.
func (n *Node) start() error {
	n.startMu.Lock()
	defer n.startMu.Unlock()
	if n.closed {
		return ErrClosed
	}
	if n.started {
		return nil
	}
	if err := n.srv.Start(); err != nil {
		return err
	}
	n.started = true
	n.boundMemory()
	return nil
}

// CallContext joins the caller's cancel handle (may be nil), the node's
// lifetime and an optional deadline. The handle is the parent, so that a call
// that the caller expires fails with the deadline error.
func (n *Node) CallContext(c *Call, timeout time.Duration) (context.Context, context.CancelFunc) {
	var parent context.Context = context.Background()
	if c != nil {
		parent = c
	}
	ctx, cancel := context.WithCancel(parent)
	stop := context.AfterFunc(n.ctx, cancel)
	if timeout > 0 {
		var cancelT context.CancelFunc
		ctx, cancelT = context.WithTimeout(ctx, timeout)
		inner := cancel
		cancel = func() { cancelT(); inner() }
	}
	return ctx, func() { stop(); cancel() }
}

// Up starts the node and waits until it is logged in and running.
func (n *Node) Up(ctx context.Context) error {
	if err := n.start(); err != nil {
		return err
	}
	_, err := n.srv.Up(ctx)
	return err
}

// IPs gives the node's own mesh addresses as text, empty when unknown.
func (n *Node) IPs() (ip4, ip6 string) {
	n.startMu.Lock()
	defer n.startMu.Unlock()
	if !n.started || n.closed {
		return "", ""
	}
	a4, a6 := n.srv.TailscaleIPs()
	if a4.IsValid() {
		ip4 = a4.String()
	}
	if a6.IsValid() {
		ip6 = a6.String()
	}
	return ip4, ip6
}

// LocalClient starts the node when needed and makes sure its local client
// is available.
func (n *Node) LocalClient() error {
	if err := n.start(); err != nil {
		return err
	}
	_, err := n.srv.LocalClient()
	return err
}

// Listen listens on a TCP port of the node's mesh addresses only.
func (n *Node) Listen(port int) (*Listener, error) {
	if port <= 0 || port > 65535 {
		return nil, fmt.Errorf("tsnetbridge: bad port %d", port)
	}
	if err := n.start(); err != nil {
		return nil, err
	}
	// tsnet listeners only ever see traffic that reaches the node's own mesh
	// addresses; the computer's interfaces are not involved.
	ln, err := n.srv.Listen("tcp", fmt.Sprintf(":%d", port))
	if err != nil {
		return nil, err
	}
	l := &Listener{n: n, ln: ln}
	n.mu.Lock()
	defer n.mu.Unlock()
	if n.ctx.Err() != nil {
		ln.Close()
		return nil, ErrClosed
	}
	n.lns[l] = struct{}{}
	return l, nil
}

// WhoIsTags gives the tags of the peer node behind remote ("ip:port"); an
// answer without a node record is an error.
func (n *Node) WhoIsTags(ctx context.Context, remote string) ([]string, error) {
	if err := n.start(); err != nil {
		return nil, err
	}
	lc, err := n.srv.LocalClient()
	if err != nil {
		return nil, err
	}
	who, err := lc.WhoIs(ctx, remote)
	if err != nil {
		return nil, err
	}
	if who == nil || who.Node == nil {
		return nil, fmt.Errorf("tsnetbridge: no node record for %s", remote)
	}
	return who.Node.Tags, nil
}

// Logout ends the node's login; a node that never started has none.
func (n *Node) Logout(ctx context.Context) error {
	n.startMu.Lock()
	started, closed := n.started, n.closed
	n.startMu.Unlock()
	if closed {
		return ErrClosed
	}
	if !started {
		return nil // never logged in
	}
	lc, err := n.srv.LocalClient()
	if err != nil {
		return err
	}
	return lc.Logout(ctx)
}

// closeDrain bounds how long a closing node lets the connections whose C
// end is over pass on the bytes they still hold.
var closeDrain = time.Second

// Close ends every blocking call, listener and connection of the node and
// stops it. Safe twice. A connection that is ending (one direction over)
// may pass on what C wrote for a moment; whatever is still open then ends
// with a reset, so that no peer takes the cut for a clean end.
func (n *Node) Close() {
	n.cancel()
	n.mu.Lock()
	lns, splices := n.lns, n.splices
	n.lns, n.splices = map[*Listener]struct{}{}, map[*splice]struct{}{}
	n.mu.Unlock()
	for l := range lns {
		l.ln.Close()
	}
	drainOrCut(splices, closeDrain)
	n.startMu.Lock()
	defer n.startMu.Unlock()
	if n.started && !n.closed {
		n.srv.Close()
	}
	n.closed = true
}

// drainOrCut cuts the splices that are open both ways at once and lets the
// others pass C's last bytes on for up to limit; a splice that has done so
// closes as usual, one that has not is cut.
func drainOrCut(splices map[*splice]struct{}, limit time.Duration) {
	deadline := time.NewTimer(limit)
	defer deadline.Stop()
	for s := range splices {
		if !s.ending() {
			s.cut()
		}
	}
	expired := false
	for s := range splices {
		if !expired {
			select {
			case <-s.ended[1]:
			case <-deadline.C:
				expired = true
			}
		}
		select {
		case <-s.ended[1]:
			s.close()
		default:
			s.cut()
		}
	}
}

// Listener is a mesh listener whose connections are handed over as sockets.
type Listener struct {
	n  *Node
	ln net.Listener
}

// Accept waits for the next mesh connection and returns the caller's end of
// its local connection with the peer's address.
func (l *Listener) Accept() (fd Sock, remote string, err error) {
	for {
		c, err := l.ln.Accept()
		if err != nil {
			return noSock, "", fmt.Errorf("tsnetbridge: accept: %w", err)
		}
		fd, err := l.n.splice(c)
		if err != nil {
			c.Close()
			if l.n.ctx.Err() != nil {
				return noSock, "", ErrClosed
			}
			// Out of descriptors or similar: this connection is lost, the
			// listener is not.
			continue
		}
		return fd, c.RemoteAddr().String(), nil
	}
}

// Close makes a waiting Accept fail. Safe twice.
func (l *Listener) Close() {
	l.ln.Close()
	l.n.mu.Lock()
	delete(l.n.lns, l)
	l.n.mu.Unlock()
}

// Call is a cancel handle for the blocking calls it is given to: a context
// that the caller ends, either as cancelled or as past its deadline, so that
// the calls fail with the error that the caller's own context has.
type Call struct {
	done chan struct{}
	once sync.Once
	mu   sync.Mutex
	err  error
}

// NewCall makes a cancel handle.
func NewCall() *Call { return &Call{done: make(chan struct{})} }

// Cancel aborts the calls that were given c, also those not begun yet.
func (c *Call) Cancel() { c.end(context.Canceled) }

// Expire aborts them like Cancel, with the deadline error.
func (c *Call) Expire() { c.end(context.DeadlineExceeded) }

func (c *Call) end(err error) {
	c.once.Do(func() {
		c.mu.Lock()
		c.err = err
		c.mu.Unlock()
		close(c.done)
	})
}

func (c *Call) Deadline() (time.Time, bool) { return time.Time{}, false }
func (c *Call) Done() <-chan struct{}       { return c.done }
func (c *Call) Value(any) any               { return nil }
func (c *Call) Err() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.err
}

// Server is the node's tsnet server. Exported for the mesh benchmarks, a
// package of their own that reaches the node's network through it.
func (n *Node) Server() *tsnet.Server { return n.srv }
