package e2e

// The program on headscale, the control server a service runs itself: the
// whole chain in a laptop's network namespace (headscale with its DERP relay
// and STUN, the workshop and a stranger, kunde) joined by a veth pair to a
// car's namespace. TestHeadscale makes the namespaces and runs the
// TestOnHeadscale… tests of this program inside the laptop's; the car is this
// program too (TestMain). The headscale program is given by HEADSCALE_BIN.

import (
	"bytes"
	"context"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"sync/atomic"
	"testing"
	"time"

	"tailscale.com/tsnet"

	"quazeno.de/remote/test/e2e/meshtest"
)

const (
	labEnv = "KUNDE_E2E_LAB" // set in the laptop's namespace
	carEnv = "KUNDE_E2E_CAR" // set in the car's: this program is the car
)

func TestMain(m *testing.M) {
	meshtest.CarMain(carEnv)
	os.Exit(m.Run())
}

// TestHeadscale runs the TestOnHeadscale… tests in a laptop's namespace
// with a car on its ENET cable. Needs root.
func TestHeadscale(t *testing.T) {
	if os.Getenv("KUNDE_BIN") == "" {
		t.Skip("KUNDE_BIN is not set (the path of the kunde program to test)")
	}
	if os.Getenv("HEADSCALE_BIN") == "" {
		t.Fatal("HEADSCALE_BIN is not set (the headscale program, built by scripts/setup)")
	}
	if os.Geteuid() != 0 {
		t.Skip("needs root (network namespaces)")
	}
	// The namespace has no default route; headscale's DERP relay speaks
	// plain HTTP.
	meshtest.RunInLab(t, "qzhs", carEnv, "^TestOnHeadscale",
		append([]string{labEnv + "=1", "TS_ASSUME_NETWORK_UP_FOR_TEST=1"}, meshtest.HeadscaleEnv...))
}

// hsMesh is headscale with the strict policy, a customer user and a
// workshop user, the workshop's tagged node and a stranger: an untagged
// node of the customer user (another customer's laptop).
type hsMesh struct {
	hs                     *meshtest.Headscale
	kundeUser              uint64
	werkstatt, fremd       *tsnet.Server
	werkstattKey, fremdKey string
}

func startHSMesh(t *testing.T, ctx context.Context, port int) *hsMesh {
	t.Helper()
	if os.Getenv(labEnv) == "" {
		t.Skip("runs inside the network namespace that TestHeadscale makes")
	}
	m := &hsMesh{hs: meshtest.StartHeadscale(t, os.Getenv("HEADSCALE_BIN"), port)}
	t.Cleanup(func() {
		if t.Failed() {
			t.Logf("headscale output:\n%s", m.hs.Output())
		}
	})
	m.kundeUser = m.hs.CreateUser(t, "kunde")
	werkstattUser := m.hs.CreateUser(t, "werkstatt")
	m.hs.SetPolicy(t, meshtest.StrictPolicy("kunde"))
	var err error
	if m.werkstattKey, err = m.hs.AuthKey(werkstattUser, meshtest.WerkstattTag); err != nil {
		t.Fatal(err)
	}
	if m.fremdKey, err = m.hs.AuthKey(m.kundeUser); err != nil {
		t.Fatal(err)
	}
	m.werkstatt = meshtest.StartNodeOn(t, ctx, m.hs.URL, m.werkstattKey, "werkstatt")
	m.fremd = meshtest.StartNodeOn(t, ctx, m.hs.URL, m.fremdKey, "fremd")
	return m
}

// kundeKey makes a fresh key for the customer's program.
func (m *hsMesh) kundeKey(t *testing.T) string {
	t.Helper()
	key, err := m.hs.AuthKey(m.kundeUser)
	if err != nil {
		t.Fatal(err)
	}
	if !strings.HasPrefix(key, "hskey-") {
		t.Fatalf("headscale's key %.10q… does not start with hskey-", key)
	}
	return key
}

// agentNode is the agent's registration: the newest node that asked for
// the agent's hostname and has the address ip.
func agentNode(nodes []meshtest.HSNode, ip string) (meshtest.HSNode, bool) {
	for i := len(nodes) - 1; i >= 0; i-- {
		n := nodes[i]
		if n.Name != hostname {
			continue
		}
		for _, a := range n.IPs {
			if a == ip {
				return n, true
			}
		}
	}
	return meshtest.HSNode{}, false
}

func namedNodes(nodes []meshtest.HSNode) []meshtest.HSNode {
	var out []meshtest.HSNode
	for _, n := range nodes {
		if n.Name == hostname {
			out = append(out, n)
		}
	}
	return out
}

// procMemory is the resident and peak memory of a process, for the log.
func procMemory(pid int) string {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return err.Error()
	}
	var parts []string
	for _, l := range strings.Split(string(b), "\n") {
		if strings.HasPrefix(l, "VmRSS:") || strings.HasPrefix(l, "VmHWM:") {
			parts = append(parts, strings.Join(strings.Fields(l), " "))
		}
	}
	return strings.Join(parts, ", ")
}

var reCable = regexp.MustCompile(`ENET-Kabel an "` + meshtest.LaptopIf + `" erkannt`)

// openSession opens the workshop's control session with the job code.
func openSession(t *testing.T, w *workshop, k *kunde) {
	t.Helper()
	w.write([]byte("QZR1 CTRL " + code + "\n"))
	if got := w.readExactly(3, 15*time.Second); string(got) != "OK\n" {
		t.Fatalf("answer %q", got)
	}
	if typ, _ := w.readFrame(5 * time.Second); typ != 'S' {
		t.Fatalf("first frame %q, want 'S'", typ)
	}
	k.waitLine(reSession, 10*time.Second)
}

// tunnelToCar sends n random bytes through a tunnel from node over addr
// (the agent) to the car, which answers with their SHA-256 and count.
func tunnelToCar(t *testing.T, ctx context.Context, node *tsnet.Server, addr string, n int) {
	t.Helper()
	w := dialAddr(t, ctx, node, addr)
	w.write([]byte("QZR1 TCP " + meshtest.CarTarget + "\n"))
	if got := w.readExactly(3, 15*time.Second); string(got) != "OK\n" {
		t.Fatalf("tunnel answer %q", got)
	}
	data := make([]byte, n)
	rand.Read(data)
	w.write([]byte{'S'})
	w.write(data)
	if err := w.c.(interface{ CloseWrite() error }).CloseWrite(); err != nil {
		t.Fatal(err)
	}
	ans := w.readExactly(40, 30*time.Second)
	want := sha256.Sum256(data)
	if got := binary.BigEndian.Uint64(ans[32:]); got != uint64(n) || !bytes.Equal(ans[:32], want[:]) {
		t.Fatalf("the car received %d bytes with another hash (sent %d)", got, n)
	}
}

// TestOnHeadscale is a headless run on headscale: the join with an hskey
// key, the workshop's session and a tunnel to the car, a stranger kept out
// by the policy and then, with an open policy, by the agent's tag check,
// and the interrupt that logs the node out.
func TestOnHeadscale(t *testing.T) {
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute)
	defer cancel()
	m := startHSMesh(t, ctx, 0)
	tr := newTrap(t)
	start := time.Now()
	k := startKundeWith(t, tr, os.Getenv("KUNDE_BIN"), "", meshtest.HeadscaleEnv,
		"-nogui", "-code", code, "-control", m.hs.URL, "-authkey", m.kundeKey(t))
	up, at := k.waitLine(reUp, 100*time.Second)
	t.Logf("agent joined headscale in %v at %s; kunde: %s; headscale: %s", at.Sub(start).Round(time.Millisecond),
		up[1], k.memory(), procMemory(m.hs.Pid()))
	k.waitLine(reCable, 30*time.Second)
	if n, ok := agentNode(m.hs.Nodes(t), up[1]); !ok || len(n.Tags) != 0 || n.User.Name != "kunde" {
		t.Errorf("headscale lists the agent as %+v (found: %v), want an untagged node of user kunde", n, ok)
	}

	t.Run("SessionAndTunnel", func(t *testing.T) {
		w := dial(t, ctx, m.werkstatt)
		openSession(t, w, k)
		tunnelToCar(t, ctx, m.werkstatt, net.JoinHostPort(hostname, port), 4<<20)
		// The session carries on beside the tunnel.
		w.sendFrame('p', []byte("nach dem Tunnel"))
		if got := w.readUntil('P', 10*time.Second); string(got) != "nach dem Tunnel" {
			t.Errorf("pong %q", got)
		}
	})

	t.Run("StrangerKeptOutByPolicy", func(t *testing.T) {
		dctx, dcancel := context.WithTimeout(ctx, 5*time.Second)
		defer dcancel()
		c, err := m.fremd.Dial(dctx, "tcp", net.JoinHostPort(up[1], port))
		if err == nil {
			c.Close()
			t.Fatal("the stranger reached the agent under the strict policy")
		}
		st, err := m.fremd.Up(ctx)
		if err != nil {
			t.Fatal(err)
		}
		for _, p := range st.Peer {
			if p.HostName == hostname {
				t.Errorf("the stranger sees the agent (%s) under the strict policy", p.DNSName)
			}
		}
		if k.hasLine(regexp.MustCompile(`Fremde Verbindung`)) {
			t.Error("the stranger's connection reached the agent")
		}
	})

	t.Run("StrangerRefusedByTagCheck", func(t *testing.T) {
		m.hs.SetPolicy(t, meshtest.OpenPolicy)
		w := dial(t, ctx, m.fremd)
		remote := w.c.LocalAddr().String()
		w.write([]byte("QZR1 CTRL " + code + "\n"))
		if got := w.readEOF(15 * time.Second); len(got) != 0 {
			t.Errorf("the stranger got %q", got)
		}
		k.waitLine(regexp.MustCompile(`Fremde Verbindung abgelehnt \(`+regexp.QuoteMeta(remote)+`\)$`), 10*time.Second)
	})

	t.Run("InterruptLogsOut", func(t *testing.T) {
		rc, _ := k.interrupt(20 * time.Second)
		if rc != 0 {
			t.Errorf("exit code %d, want 0", rc)
		}
		if k.hasLine(reFehler) {
			t.Error("a Fehler line after an interrupt")
		}
		// An ephemeral node that logs out is deleted there and then.
		if left := namedNodes(m.hs.Nodes(t)); len(left) != 0 {
			t.Errorf("headscale still lists the agent after its logout: %+v", left)
		}
	})

	if n := tr.hits.Load(); n != 0 {
		t.Errorf("%d connections reached the proxy trap", n)
	}
}

// TestOnHeadscaleRestart kills the program and starts it again with the
// same job code and working folder, as a customer would after a crash. The
// dead node stays registered for minutes and keeps the name, so the new one
// gets a name with a suffix; the workshop finds it in headscale's list of
// nodes. Then the service's remedy: delete the stale node and give the new
// one its name back, after which the name leads to the new node.
func TestOnHeadscaleRestart(t *testing.T) {
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute)
	defer cancel()
	m := startHSMesh(t, ctx, 0)
	tr := newTrap(t)
	key := m.kundeKey(t)
	state := filepath.Join(t.TempDir(), "arbeitsordner")
	first := startKundeWith(t, tr, os.Getenv("KUNDE_BIN"), state, meshtest.HeadscaleEnv,
		"-nogui", "-code", code, "-control", m.hs.URL, "-authkey", key)
	up1, _ := first.waitLine(reUp, 100*time.Second)
	old, ok := agentNode(m.hs.Nodes(t), up1[1])
	if !ok {
		t.Fatalf("headscale does not list the agent at %s", up1[1])
	}
	first.cmd.Process.Kill()
	<-first.exit

	second := startKundeWith(t, tr, os.Getenv("KUNDE_BIN"), state, meshtest.HeadscaleEnv,
		"-nogui", "-code", code, "-control", m.hs.URL, "-authkey", key)
	up2, _ := second.waitLine(reUp, 100*time.Second)
	second.waitLine(reCable, 30*time.Second)
	var fresh meshtest.HSNode
	m.hs.WaitNodes(t, 10*time.Second, "the restarted agent's node", func(nodes []meshtest.HSNode) bool {
		fresh, ok = agentNode(nodes, up2[1])
		return ok
	})
	all := namedNodes(m.hs.Nodes(t))
	t.Logf("after the restart: old node %d %q at %s, new node %d %q at %s; nodes named %s: %d",
		old.ID, old.GivenName, up1[1], fresh.ID, fresh.GivenName, up2[1], hostname, len(all))

	// The workshop looks the agent up in the list: the address of the newest
	// node with the agent's hostname, as the agent reports it.
	w := dialAddr(t, ctx, m.werkstatt, net.JoinHostPort(up2[1], port))
	openSession(t, w, second)
	tunnelToCar(t, ctx, m.werkstatt, net.JoinHostPort(up2[1], port), 1<<20)
	w.c.Close()

	// The remedy: stale registrations of the hostname go, and the new node
	// takes the plain name again.
	for _, n := range all {
		if n.ID != fresh.ID {
			m.hs.DeleteNode(t, n.ID)
		}
	}
	if fresh.GivenName != hostname {
		if err := m.hs.CLI(nil, "nodes", "rename", hostname, "--identifier", strconv.FormatUint(fresh.ID, 10)); err != nil {
			t.Fatal(err)
		}
	}
	// The session above ended; the next one comes by name once the workshop
	// has the new name.
	second.waitLine(reEnded, 20*time.Second)
	w = dial(t, ctx, m.werkstatt)
	if got := w.c.RemoteAddr().String(); !strings.HasPrefix(got, up2[1]+":") {
		t.Fatalf("the name %s leads to %s, want the new node %s", hostname, got, up2[1])
	}
	openSession(t, w, second)
}

// keyService is the service's key web service as the program asks it: for
// the registered job code, a fresh headscale key of the customer user.
type keyService struct {
	asked atomic.Int64
}

func (ks *keyService) serve(t *testing.T, addr string, m *hsMesh) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		t.Fatal(err)
	}
	srv := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		var req struct {
			Aktion string `json:"aktion"`
			Code   string `json:"code"`
		}
		if r.Method != http.MethodPost || json.NewDecoder(io.LimitReader(r.Body, 4096)).Decode(&req) != nil ||
			req.Aktion != "schluessel" {
			http.Error(w, "bad request", http.StatusBadRequest)
			return
		}
		ks.asked.Add(1)
		w.Header().Set("Content-Type", "application/json")
		if req.Code != code {
			json.NewEncoder(w).Encode(map[string]any{"ok": false, "fehler": "Unbekannter Auftrag."})
			return
		}
		key, err := m.hs.AuthKey(m.kundeUser)
		if err != nil {
			t.Errorf("key service: %v", err)
			json.NewEncoder(w).Encode(map[string]any{"ok": false})
			return
		}
		json.NewEncoder(w).Encode(map[string]any{"ok": true, "key": key})
	})}
	go srv.Serve(ln)
	t.Cleanup(func() { srv.Close() })
}

// TestOnHeadscaleCodeOnly runs a program built for a service with its own
// headscale (KUNDE_HAUSNETZ_BIN: control server, key service and key prefix
// built in; their addresses in KUNDE_HAUSNETZ_CONTROL and
// KUNDE_HAUSNETZ_KEYSERVER) with nothing but the job code: key service → key
// → headscale → session → tunnel → car.
func TestOnHeadscaleCodeOnly(t *testing.T) {
	bin, controlURL, keyURL := os.Getenv("KUNDE_HAUSNETZ_BIN"), os.Getenv("KUNDE_HAUSNETZ_CONTROL"),
		os.Getenv("KUNDE_HAUSNETZ_KEYSERVER")
	if bin == "" || controlURL == "" || keyURL == "" {
		t.Skip("KUNDE_HAUSNETZ_BIN, KUNDE_HAUSNETZ_CONTROL and KUNDE_HAUSNETZ_KEYSERVER are not set")
	}
	cu, err := url.Parse(controlURL)
	if err != nil {
		t.Fatal(err)
	}
	ku, err := url.Parse(keyURL)
	if err != nil {
		t.Fatal(err)
	}
	cport, err := strconv.Atoi(cu.Port())
	if err != nil || cu.Hostname() != "127.0.0.1" || ku.Hostname() != "127.0.0.1" {
		t.Fatalf("the built-in addresses %s and %s are not on 127.0.0.1 with a port", controlURL, keyURL)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute)
	defer cancel()
	m := startHSMesh(t, ctx, cport)
	ks := &keyService{}
	ks.serve(t, ku.Host, m)
	tr := newTrap(t)
	// The key service is asked directly, as the proxy trap would catch it.
	k := startKundeWith(t, tr, bin, "", append([]string{"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"},
		meshtest.HeadscaleEnv...), "-nogui", "-code", code)
	up, _ := k.waitLine(reUp, 100*time.Second)
	k.waitLine(reCable, 30*time.Second)
	if n := ks.asked.Load(); n != 1 {
		t.Errorf("the key service was asked %d times, want once", n)
	}
	if _, ok := agentNode(m.hs.Nodes(t), up[1]); !ok {
		t.Errorf("headscale does not list the agent at %s", up[1])
	}
	w := dial(t, ctx, m.werkstatt)
	openSession(t, w, k)
	tunnelToCar(t, ctx, m.werkstatt, net.JoinHostPort(hostname, port), 1<<20)
	if rc, _ := k.interrupt(20 * time.Second); rc != 0 {
		t.Errorf("exit code %d, want 0", rc)
	}
	if left := namedNodes(m.hs.Nodes(t)); len(left) != 0 {
		t.Errorf("headscale still lists the agent after its logout: %+v", left)
	}
	if n := tr.hits.Load(); n != 0 {
		t.Errorf("%d connections reached the proxy trap", n)
	}
}
