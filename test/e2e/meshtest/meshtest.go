// Package meshtest runs a private mesh on 127.0.0.1 for tests: a test control
// server with its DERP relay and STUN server, and in-process nodes on it.
package meshtest

import (
	"context"
	"net/http/httptest"
	"os"
	"path/filepath"
	"sync/atomic"
	"testing"
	"time"

	"tailscale.com/ipn/store/mem"
	"tailscale.com/net/netns"
	"tailscale.com/tailcfg"
	"tailscale.com/tsnet"
	"tailscale.com/tstest/integration"
	"tailscale.com/tstest/integration/testcontrol"
	"tailscale.com/types/logger"
)

// WerkstattTag is the tag that marks the workshop's nodes.
const WerkstattTag = "tag:werkstatt"

// Control is a running test control server.
type Control struct {
	URL    string
	Server *testcontrol.Server
	// Registers counts register requests: a node's login, and its logout
	// (a register request that expires the node key).
	Registers atomic.Int64
}

// StartControl starts a control server, DERP and STUN on 127.0.0.1, all
// stopped when the test ends. Nodes may carry WerkstattTag.
func StartControl(t testing.TB) *Control {
	t.Helper()
	netns.SetEnabled(false) // no sockets bound to interfaces: loopback only
	derpMap := integration.RunDERPAndSTUN(t, logger.Discard, "127.0.0.1")
	c := &Control{}
	c.Server = &testcontrol.Server{
		DERPMap:   derpMap,
		DNSConfig: &tailcfg.DNSConfig{Proxied: true},
		TagOwners: map[string][]string{WerkstattTag: nil},
		Logf:      logger.Discard,
		MaybeRateLimitRegister: func() (bool, string, string) {
			c.Registers.Add(1)
			return false, "", ""
		},
	}
	hs := httptest.NewUnstartedServer(c.Server)
	hs.Start()
	t.Cleanup(hs.Close)
	c.URL = hs.URL
	return c
}

// StartNode brings up an ephemeral node with the given tags and waits until
// it is running and reaches its DERP home. It closes when the test ends.
func StartNode(t testing.TB, ctx context.Context, c *Control, hostname string, tags ...string) *tsnet.Server {
	t.Helper()
	return StartNodeOn(t, ctx, c.URL, "", hostname, tags...)
}

// StartNodeOn brings up an ephemeral node on the control server at
// controlURL, with authKey when it is not empty, as StartNode does.
func StartNodeOn(t testing.TB, ctx context.Context, controlURL, authKey, hostname string, tags ...string) *tsnet.Server {
	t.Helper()
	dir := filepath.Join(t.TempDir(), hostname)
	if err := os.MkdirAll(dir, 0o700); err != nil {
		t.Fatal(err)
	}
	s := &tsnet.Server{
		Dir:           dir,
		ControlURL:    controlURL,
		AuthKey:       authKey,
		Hostname:      hostname,
		Store:         new(mem.Store),
		Ephemeral:     true,
		AdvertiseTags: tags,
		Logf:          logger.Discard,
		UserLogf:      logger.Discard,
	}
	t.Cleanup(func() { s.Close() })
	if _, err := s.Up(ctx); err != nil {
		t.Fatalf("node %s: %v", hostname, err)
	}
	WaitDERP(t, ctx, s)
	return s
}

// WaitDERP waits until s has heard from its home DERP server, so that the
// first packets to it are not lost in the DERP handshake.
func WaitDERP(t testing.TB, ctx context.Context, s *tsnet.Server) {
	t.Helper()
	h := s.Sys().HealthTracker.Get()
	ms := s.Sys().MagicSock.Get()
	for {
		if r := ms.GetLastNetcheckReport(ctx); r != nil && r.PreferredDERP != 0 &&
			!h.GetDERPRegionReceivedTime(r.PreferredDERP).IsZero() {
			return
		}
		select {
		case <-ctx.Done():
			t.Fatalf("%s: no DERP home: %v", s.Hostname, ctx.Err())
		case <-time.After(20 * time.Millisecond):
		}
	}
}
