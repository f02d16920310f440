package meshtest

import (
	"bytes"
	"context"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"tailscale.com/envknob"
)

// HeadscaleEnv is what every mesh node of a headscale mesh needs in its
// environment: the embedded DERP relay speaks plain HTTP on 127.0.0.1.
var HeadscaleEnv = []string{"TS_DEBUG_USE_DERP_HTTP=1"}

// StrictPolicy lets the workshop's tagged nodes reach the customer user's
// nodes on the agent's port, and nothing else.
func StrictPolicy(customerUser string) string {
	return `{
  // the workshop's nodes carry the tag; the service hands out their keys
  "tagOwners": {"` + WerkstattTag + `": []},
  "acls": [
    {"action": "accept", "src": ["` + WerkstattTag + `"], "dst": ["` + customerUser + `@:7100"]},
  ],
}`
}

// OpenPolicy lets every node reach every other one; only the agent's own
// tag check keeps strangers out.
const OpenPolicy = `{
  "tagOwners": {"` + WerkstattTag + `": []},
  "acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}],
}`

// Headscale is a running headscale control server with its embedded DERP
// relay and STUN server on 127.0.0.1. It is meant to run in a network
// namespace of the test's own: a node that does not see a peer asks the
// system's resolver for the peer's name.
type Headscale struct {
	URL    string
	bin    string
	config string
	cmd    *exec.Cmd
	exited chan struct{}

	mu  sync.Mutex
	log bytes.Buffer
}

// HSNode is a node as headscale lists it.
type HSNode struct {
	ID        uint64   `json:"id"`
	Name      string   `json:"name"`       // the hostname the node asked for
	GivenName string   `json:"given_name"` // its name in the mesh (MagicDNS)
	IPs       []string `json:"ip_addresses"`
	Online    bool     `json:"online"`
	Tags      []string `json:"tags"`
	User      struct {
		Name string `json:"name"`
	} `json:"user"`
}

func freePort(t testing.TB, network string) int {
	t.Helper()
	var addr net.Addr
	if network == "udp" {
		c, err := net.ListenPacket("udp", "127.0.0.1:0")
		if err != nil {
			t.Fatal(err)
		}
		addr = c.LocalAddr()
		c.Close()
	} else {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			t.Fatal(err)
		}
		addr = ln.Addr()
		ln.Close()
	}
	_, p, _ := net.SplitHostPort(addr.String())
	n, _ := strconv.Atoi(p)
	return n
}

// StartHeadscale starts the headscale program bin on 127.0.0.1 (on port,
// or a free one when port is 0) with a policy kept in its database, and
// waits until it answers. It is stopped when the test ends.
func StartHeadscale(t testing.TB, bin string, port int) *Headscale {
	t.Helper()
	if _, err := os.Stat(bin); err != nil {
		t.Fatalf("headscale program: %v (scripts/setup builds it)", err)
	}
	if port == 0 {
		port = freePort(t, "tcp")
	}
	// This process's own nodes too, while the test runs.
	old := os.Getenv("TS_DEBUG_USE_DERP_HTTP")
	envknob.Setenv("TS_DEBUG_USE_DERP_HTTP", "1")
	t.Cleanup(func() { envknob.Setenv("TS_DEBUG_USE_DERP_HTTP", old) })
	// A short folder of its own, not the test's: the CLI's socket path must
	// fit a socket address and be a plain URL path (a test's folder can be
	// long and carry "#").
	dir, err := os.MkdirTemp("", "headscale-")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	h := &Headscale{URL: fmt.Sprintf("http://127.0.0.1:%d", port), bin: bin,
		config: filepath.Join(dir, "config.yaml"), exited: make(chan struct{})}
	// Settings for a quick join on one machine: no TLS, the embedded DERP
	// relay without IPv6 (an empty address costs seconds per join), no
	// outside DERP map and no update check, short batching delays.
	config := fmt.Sprintf(`server_url: %[1]s
listen_addr: 127.0.0.1:%[2]d
metrics_listen_addr: 127.0.0.1:%[3]d
grpc_listen_addr: 127.0.0.1:%[4]d
grpc_allow_insecure: false
noise:
  private_key_path: %[5]s/noise_private.key
prefixes:
  v4: 100.64.0.0/10
  v6: fd7a:115c:a1e0::/48
  allocation: sequential
derp:
  server:
    enabled: true
    region_id: 999
    region_code: "headscale"
    region_name: "Headscale Embedded DERP"
    stun_listen_addr: "127.0.0.1:%[6]d"
    private_key_path: %[5]s/derp_server_private.key
    automatically_add_embedded_derp_region: true
    ipv4: 127.0.0.1
    ipv6: "none"
  urls: []
  paths: []
  auto_update_enabled: false
disable_check_updates: true
database:
  type: sqlite
  sqlite:
    path: %[5]s/db.sqlite
    write_ahead_log: true
policy:
  mode: database
dns:
  magic_dns: true
  base_domain: netz.test
  override_local_dns: false
unix_socket: %[5]s/headscale.sock
unix_socket_permission: "0700"
log:
  level: warn
logtail:
  enabled: false
tuning:
  batch_change_delay: 50ms
  node_store_batch_timeout: 20ms
`, h.URL, port, freePort(t, "tcp"), freePort(t, "tcp"), dir, freePort(t, "udp"))
	if err := os.WriteFile(h.config, []byte(config), 0o600); err != nil {
		t.Fatal(err)
	}
	h.cmd = exec.Command(bin, "-c", h.config, "serve")
	h.cmd.Stdout = (*lockedWriter)(h)
	h.cmd.Stderr = (*lockedWriter)(h)
	h.cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if err := h.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() { h.cmd.Wait(); close(h.exited) }()
	t.Cleanup(func() {
		h.cmd.Process.Signal(syscall.SIGTERM)
		select {
		case <-h.exited:
		case <-time.After(10 * time.Second):
			h.cmd.Process.Kill()
			<-h.exited
		}
	})
	// Ready when its HTTP server answers and the CLI's socket is there.
	deadline := time.Now().Add(30 * time.Second)
	for {
		resp, err := http.Get(h.URL + "/health")
		if err == nil {
			resp.Body.Close()
			if _, err := os.Stat(filepath.Join(dir, "headscale.sock")); err == nil && resp.StatusCode == http.StatusOK {
				return h
			}
		}
		select {
		case <-h.exited:
			t.Fatalf("headscale ended at its start:\n%s", h.Output())
		case <-time.After(20 * time.Millisecond):
		}
		if time.Now().After(deadline) {
			t.Fatalf("headscale does not answer on %s: %v\n%s", h.URL, err, h.Output())
		}
	}
}

type lockedWriter Headscale

func (w *lockedWriter) Write(b []byte) (int, error) {
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.log.Write(b)
}

// Output is what the server wrote so far.
func (h *Headscale) Output() string {
	h.mu.Lock()
	defer h.mu.Unlock()
	return h.log.String()
}

// Pid is the server's process id.
func (h *Headscale) Pid() int { return h.cmd.Process.Pid }

// CLI runs a headscale command against the server and decodes its JSON
// answer into out (when out is not nil).
func (h *Headscale) CLI(out any, args ...string) error {
	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()
	cmd := exec.CommandContext(ctx, h.bin, append([]string{"-c", h.config, "-o", "json"}, args...)...)
	var stderr bytes.Buffer
	cmd.Stderr = &stderr
	b, err := cmd.Output()
	if err != nil {
		return fmt.Errorf("headscale %s: %v: %s%s", strings.Join(args, " "), err, b, stderr.Bytes())
	}
	if out != nil {
		if err := json.Unmarshal(b, out); err != nil {
			return fmt.Errorf("headscale %s: %v in %q", strings.Join(args, " "), err, b)
		}
	}
	return nil
}

// CreateUser makes a user and returns its id.
func (h *Headscale) CreateUser(t testing.TB, name string) uint64 {
	t.Helper()
	var u struct {
		ID uint64 `json:"id"`
	}
	if err := h.CLI(&u, "users", "create", name); err != nil {
		t.Fatal(err)
	}
	return u.ID
}

// SetPolicy replaces the policy (HuJSON).
func (h *Headscale) SetPolicy(t testing.TB, policy string) {
	t.Helper()
	f := filepath.Join(t.TempDir(), "policy.hujson")
	if err := os.WriteFile(f, []byte(policy), 0o600); err != nil {
		t.Fatal(err)
	}
	if err := h.CLI(nil, "policy", "set", "-f", f); err != nil {
		t.Fatal(err)
	}
}

// AuthKey makes a reusable key for ephemeral nodes of the user, valid for a
// day, whose nodes carry the given tags. (A single-use key stays used when
// its ephemeral node is deleted, so a program started again needs a new one.)
func (h *Headscale) AuthKey(user uint64, tags ...string) (string, error) {
	args := []string{"preauthkeys", "create", "--user", strconv.FormatUint(user, 10), "--ephemeral", "--reusable",
		"-e", "24h"}
	if len(tags) > 0 {
		args = append(args, "--tags", strings.Join(tags, ","))
	}
	var k struct {
		Key string `json:"key"`
	}
	if err := h.CLI(&k, args...); err != nil {
		return "", err
	}
	if k.Key == "" {
		return "", fmt.Errorf("headscale made no key")
	}
	return k.Key, nil
}

// Nodes lists the registered nodes.
func (h *Headscale) Nodes(t testing.TB) []HSNode {
	t.Helper()
	var nodes []HSNode
	if err := h.CLI(&nodes, "nodes", "list"); err != nil {
		t.Fatal(err)
	}
	return nodes
}

// DeleteNode removes a node from the mesh.
func (h *Headscale) DeleteNode(t testing.TB, id uint64) {
	t.Helper()
	if err := h.CLI(nil, "nodes", "delete", "--force", "--identifier", strconv.FormatUint(id, 10)); err != nil {
		t.Fatal(err)
	}
}

// WaitNodes waits up to d until the list of nodes satisfies ok and returns
// that list.
func (h *Headscale) WaitNodes(t testing.TB, d time.Duration, what string, ok func([]HSNode) bool) []HSNode {
	t.Helper()
	deadline := time.Now().Add(d)
	for {
		nodes := h.Nodes(t)
		if ok(nodes) {
			return nodes
		}
		if time.Now().After(deadline) {
			t.Fatalf("headscale: %s not within %v; nodes: %+v", what, d, nodes)
		}
		time.Sleep(100 * time.Millisecond)
	}
}
