package main

import (
	"context"
	"errors"
	"fmt"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"tailscale.com/ipn/store/mem"
	"tailscale.com/tsnet"
)

var errClosed = errors.New("tsnetbridge: node closed")

// settings are what a node is created with.
type settings struct {
	dir, hostname, authKey, controlURL string
	ephemeral                          bool
}

// node is one embedded mesh node with the listeners and connections it has
// handed out, so that closing it ends them all.
type node struct {
	srv    *tsnet.Server
	ctx    context.Context // ends when the node closes; every blocking call derives from it
	cancel context.CancelFunc

	// startMu orders start and close: tsnet must not be closed before or
	// while it starts.
	startMu sync.Mutex
	started bool
	closed  bool

	mu      sync.Mutex // guards lns and splices
	lns     map[*listener]struct{}
	splices map[*splice]struct{}
}

func drop(string, ...any) {}

func newNode(s settings) (*node, error) {
	if s.dir == "" || s.hostname == "" {
		return nil, errors.New("tsnetbridge: state folder and host name are required")
	}
	if err := os.MkdirAll(s.dir, 0o700); err != nil {
		return nil, fmt.Errorf("tsnetbridge: %w", err)
	}
	ctx, cancel := context.WithCancel(context.Background())
	return &node{
		srv: &tsnet.Server{
			Dir:        s.dir,
			Store:      new(mem.Store), // login state in memory only
			Hostname:   s.hostname,
			Ephemeral:  s.ephemeral,
			AuthKey:    s.authKey,
			ControlURL: s.controlURL,
			UserLogf:   drop,
			Logf:       drop,
		},
		ctx:     ctx,
		cancel:  cancel,
		lns:     map[*listener]struct{}{},
		splices: map[*splice]struct{}{},
	}, nil
}

// start starts the node once; it does not wait for the network.
func (n *node) start() error {
	n.startMu.Lock()
	defer n.startMu.Unlock()
	if n.closed {
		return errClosed
	}
	if err := n.srv.Start(); err != nil {
		return err
	}
	n.started = true
	return nil
}

// callContext joins the node's lifetime, the caller's cancel handle (may be
// nil) and an optional deadline.
func (n *node) callContext(c *call, timeout time.Duration) (context.Context, context.CancelFunc) {
	ctx, cancel := context.WithCancel(n.ctx)
	stop := func() bool { return false }
	if c != nil {
		stop = context.AfterFunc(c.ctx, cancel)
	}
	if timeout > 0 {
		var cancelT context.CancelFunc
		ctx, cancelT = context.WithTimeout(ctx, timeout)
		inner := cancel
		cancel = func() { cancelT(); inner() }
	}
	return ctx, func() { stop(); cancel() }
}

func (n *node) up(ctx context.Context) error {
	if err := n.start(); err != nil {
		return err
	}
	_, err := n.srv.Up(ctx)
	return err
}

func (n *node) ips() (ip4, ip6 string) {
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

func (n *node) localClient() error {
	if err := n.start(); err != nil {
		return err
	}
	_, err := n.srv.LocalClient()
	return err
}

func (n *node) listen(port int) (*listener, error) {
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
	l := &listener{n: n, ln: ln}
	n.mu.Lock()
	defer n.mu.Unlock()
	if n.ctx.Err() != nil {
		ln.Close()
		return nil, errClosed
	}
	n.lns[l] = struct{}{}
	return l, nil
}

func (n *node) whoisTags(ctx context.Context, remote string) ([]string, error) {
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

func (n *node) logout(ctx context.Context) error {
	n.startMu.Lock()
	started, closed := n.started, n.closed
	n.startMu.Unlock()
	if closed {
		return errClosed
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

// close ends every blocking call, listener and connection of the node and
// stops it. Safe twice.
func (n *node) close() {
	n.cancel()
	n.mu.Lock()
	lns, splices := n.lns, n.splices
	n.lns, n.splices = map[*listener]struct{}{}, map[*splice]struct{}{}
	n.mu.Unlock()
	for l := range lns {
		l.ln.Close()
	}
	for s := range splices {
		s.close()
	}
	n.startMu.Lock()
	defer n.startMu.Unlock()
	if n.started && !n.closed {
		n.srv.Close()
	}
	n.closed = true
}

// listener is a mesh listener whose connections are handed to C as sockets.
type listener struct {
	n  *node
	ln net.Listener
}

// accept waits for the next mesh connection and returns the caller's end of
// its socketpair with the peer's address.
func (l *listener) accept() (fd int, remote string, err error) {
	for {
		c, err := l.ln.Accept()
		if err != nil {
			return -1, "", fmt.Errorf("tsnetbridge: accept: %w", err)
		}
		fd, err := l.n.splice(c)
		if err != nil {
			c.Close()
			if l.n.ctx.Err() != nil {
				return -1, "", errClosed
			}
			// Out of descriptors or similar: this connection is lost, the
			// listener is not.
			continue
		}
		return fd, c.RemoteAddr().String(), nil
	}
}

func (l *listener) close() {
	l.ln.Close()
	l.n.mu.Lock()
	delete(l.n.lns, l)
	l.n.mu.Unlock()
}

// call is a cancel handle shared by C with the blocking calls it guards.
type call struct {
	ctx    context.Context
	cancel context.CancelFunc
}

func newCall() *call {
	ctx, cancel := context.WithCancel(context.Background())
	return &call{ctx: ctx, cancel: cancel}
}

// joinTags writes tags one per line, each ended by a newline.
func joinTags(tags []string) string {
	var b strings.Builder
	for _, t := range tags {
		b.WriteString(t)
		b.WriteByte('\n')
	}
	return b.String()
}
