// Package e2e runs the real kunde program, headless, on a private mesh on
// 127.0.0.1 and plays the workshop side against it: a test control server
// with DERP and STUN, a workshop node tagged tag:werkstatt and an untagged
// stranger. The program is given by KUNDE_BIN. No internet is used; proxies
// point at a trap that fails the test if anything reaches it.
package e2e

import (
	"bufio"
	"bytes"
	"context"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"io/fs"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"testing"
	"time"

	"tailscale.com/tsnet"

	"quazeno.de/remote/test/e2e/meshtest"
)

const (
	code     = "123456"
	hostname = "qzkunde-" + code
	port     = "7100"
)

// trap is a listener that the program's proxy settings point at. Nothing
// should ever connect to it: the program talks to the control server and
// relay directly and uploads no logs.
type trap struct {
	ln   net.Listener
	hits atomic.Int64
}

func newTrap(t *testing.T) *trap {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	tr := &trap{ln: ln}
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			tr.hits.Add(1)
			c.Close()
		}
	}()
	t.Cleanup(func() { ln.Close() })
	return tr
}

func (tr *trap) url() string { return "http://" + tr.ln.Addr().String() }

// kunde is one run of the program with its output lines.
type kunde struct {
	t     *testing.T
	cmd   *exec.Cmd
	root  string // HOME, cache, config and current folder of the run
	state string // the -state folder
	exit  chan struct{}
	err   error // after exit

	mu    sync.Mutex
	lines []line
	added chan struct{} // closed and replaced on every new line
}

type line struct {
	text string
	at   time.Time
}

func startKunde(t *testing.T, controlURL string, tr *trap) *kunde {
	t.Helper()
	return startKundeWith(t, tr, os.Getenv("KUNDE_BIN"), "", nil, "-nogui", "-code", code, "-control", controlURL)
}

// startKundeWith starts the program bin with the arguments and
// the extra environment, in the working folder state (a new one when
// state is "").
func startKundeWith(t *testing.T, tr *trap, bin, state string, env []string, args ...string) *kunde {
	t.Helper()
	if bin == "" {
		t.Skip("KUNDE_BIN is not set (the path of the kunde program to test)")
	}
	root := t.TempDir()
	if state == "" {
		state = filepath.Join(root, "arbeitsordner")
	}
	k := &kunde{t: t, root: root, state: state, exit: make(chan struct{}), added: make(chan struct{})}
	for _, d := range []string{"home", "cache", "config", "cwd"} {
		if err := os.Mkdir(filepath.Join(root, d), 0o700); err != nil {
			t.Fatal(err)
		}
	}
	k.cmd = exec.Command(bin, append([]string{"-state", k.state}, args...)...)
	k.cmd.Dir = filepath.Join(root, "cwd")
	k.cmd.Env = append([]string{
		"HOME=" + filepath.Join(root, "home"),
		"XDG_CACHE_HOME=" + filepath.Join(root, "cache"),
		"XDG_CONFIG_HOME=" + filepath.Join(root, "config"),
		"TS_ASSUME_NETWORK_UP_FOR_TEST=1", // the sandbox may have no default route
		"HTTP_PROXY=" + tr.url(), "HTTPS_PROXY=" + tr.url(), "ALL_PROXY=" + tr.url(),
		"http_proxy=" + tr.url(), "https_proxy=" + tr.url(), "all_proxy=" + tr.url(),
		"NO_PROXY=", "no_proxy=",
	}, env...) // later entries win
	for _, v := range []string{"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"} {
		if s, ok := os.LookupEnv(v); ok {
			k.cmd.Env = append(k.cmd.Env, v+"="+s)
		}
	}
	stdout, err := k.cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	var stderr bytes.Buffer
	k.cmd.Stderr = &stderr
	if err := k.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() {
		sc := bufio.NewScanner(stdout)
		for sc.Scan() {
			k.mu.Lock()
			k.lines = append(k.lines, line{sc.Text(), time.Now()})
			close(k.added)
			k.added = make(chan struct{})
			k.mu.Unlock()
		}
		k.err = k.cmd.Wait()
		close(k.exit)
	}()
	t.Cleanup(func() {
		select {
		case <-k.exit:
		default:
			k.cmd.Process.Kill()
			<-k.exit
		}
		t.Logf("kunde output:\n%s", k.output())
		if stderr.Len() > 0 {
			t.Errorf("kunde wrote to its standard error:\n%s", stderr.String())
		}
	})
	return k
}

// memory reports the program's resident and peak memory, for the log.
func (k *kunde) memory() string {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", k.cmd.Process.Pid))
	if err != nil {
		return err.Error()
	}
	var parts []string
	for _, l := range strings.Split(string(b), "\n") {
		if strings.HasPrefix(l, "VmRSS:") || strings.HasPrefix(l, "VmHWM:") || strings.HasPrefix(l, "Threads:") {
			parts = append(parts, strings.Join(strings.Fields(l), " "))
		}
	}
	return strings.Join(parts, ", ")
}

func (k *kunde) output() string {
	k.mu.Lock()
	defer k.mu.Unlock()
	var b strings.Builder
	for _, l := range k.lines {
		b.WriteString(l.text + "\n")
	}
	return b.String()
}

// waitLine waits up to d for an output line that matches re and returns its
// submatches and when it came.
func (k *kunde) waitLine(re *regexp.Regexp, d time.Duration) ([]string, time.Time) {
	k.t.Helper()
	deadline := time.After(d)
	for seen := 0; ; {
		k.mu.Lock()
		for ; seen < len(k.lines); seen++ {
			if m := re.FindStringSubmatch(k.lines[seen].text); m != nil {
				at := k.lines[seen].at
				k.mu.Unlock()
				return m, at
			}
		}
		added := k.added
		k.mu.Unlock()
		select {
		case <-added:
		case <-k.exit:
			k.mu.Lock()
			more := seen < len(k.lines)
			k.mu.Unlock()
			if !more {
				k.t.Fatalf("kunde ended (%v) without a line matching %q", k.err, re)
			}
		case <-deadline:
			k.t.Fatalf("no line matching %q within %v", re, d)
		}
	}
}

func (k *kunde) hasLine(re *regexp.Regexp) bool {
	k.mu.Lock()
	defer k.mu.Unlock()
	for _, l := range k.lines {
		if re.MatchString(l.text) {
			return true
		}
	}
	return false
}

// interrupt sends SIGINT and waits up to d for the program to end; it
// returns the exit code and when the program ended.
func (k *kunde) interrupt(d time.Duration) (int, time.Time) {
	k.t.Helper()
	if err := k.cmd.Process.Signal(syscall.SIGINT); err != nil {
		k.t.Fatal(err)
	}
	select {
	case <-k.exit:
	case <-time.After(d):
		k.t.Fatalf("kunde still runs %v after SIGINT", d)
	}
	end := time.Now()
	var ee *exec.ExitError
	if errors.As(k.err, &ee) {
		return ee.ExitCode(), end
	}
	if k.err != nil {
		k.t.Fatal(k.err)
	}
	return 0, end
}

// files lists the regular files below dir, relative to it.
func files(t *testing.T, dir string) []string {
	var out []string
	err := filepath.WalkDir(dir, func(p string, d fs.DirEntry, err error) error {
		if err != nil {
			return err
		}
		if !d.IsDir() {
			rel, _ := filepath.Rel(dir, p)
			out = append(out, rel)
		}
		return nil
	})
	if err != nil && !errors.Is(err, fs.ErrNotExist) {
		t.Fatal(err)
	}
	return out
}

// workshop is the technician's side of one connection to the agent.
type workshop struct {
	t *testing.T
	c net.Conn
}

// dial connects from node to the agent's port, retrying while the node does
// not yet know the agent's name.
func dial(t *testing.T, ctx context.Context, node *tsnet.Server) *workshop {
	t.Helper()
	return dialAddr(t, ctx, node, net.JoinHostPort(hostname, port))
}

// dialAddr connects from node to addr, retrying while the node does not yet
// know the peer.
func dialAddr(t *testing.T, ctx context.Context, node *tsnet.Server, addr string) *workshop {
	t.Helper()
	var last error
	for ctx.Err() == nil {
		dctx, cancel := context.WithTimeout(ctx, 5*time.Second)
		c, err := node.Dial(dctx, "tcp", addr)
		cancel()
		if err == nil {
			t.Cleanup(func() { c.Close() })
			return &workshop{t: t, c: c}
		}
		last = err
		time.Sleep(200 * time.Millisecond)
	}
	t.Fatalf("%s cannot reach %s: %v", node.Hostname, addr, last)
	return nil
}

func (w *workshop) write(b []byte) {
	w.t.Helper()
	w.c.SetWriteDeadline(time.Now().Add(10 * time.Second))
	if _, err := w.c.Write(b); err != nil {
		w.t.Fatal(err)
	}
}

func (w *workshop) sendFrame(typ byte, payload []byte) {
	w.t.Helper()
	b := binary.BigEndian.AppendUint32(nil, uint32(len(payload)+1))
	b = append(b, typ)
	w.write(append(b, payload...))
}

// readExactly reads n bytes within d.
func (w *workshop) readExactly(n int, d time.Duration) []byte {
	w.t.Helper()
	w.c.SetReadDeadline(time.Now().Add(d))
	b := make([]byte, n)
	if _, err := io.ReadFull(w.c, b); err != nil {
		w.t.Fatalf("reading %d bytes: %v (got %q)", n, err, b)
	}
	return b
}

func (w *workshop) readFrame(d time.Duration) (byte, []byte) {
	w.t.Helper()
	n := binary.BigEndian.Uint32(w.readExactly(4, d))
	if n == 0 || n > 1<<20 {
		w.t.Fatalf("frame length %d", n)
	}
	b := w.readExactly(int(n), d)
	return b[0], b[1:]
}

// readUntil reads frames until one of type typ arrives; others are skipped.
func (w *workshop) readUntil(typ byte, d time.Duration) []byte {
	w.t.Helper()
	end := time.Now().Add(d)
	for {
		got, payload := w.readFrame(time.Until(end))
		if got == typ {
			return payload
		}
	}
}

// readEOF expects the agent to close the connection within d and returns
// what it sent before.
func (w *workshop) readEOF(d time.Duration) []byte {
	w.t.Helper()
	w.c.SetReadDeadline(time.Now().Add(d))
	b, err := io.ReadAll(w.c)
	if err != nil && !isReset(err) {
		w.t.Fatalf("connection not closed by the agent: %v (after %q)", err, b)
	}
	return b
}

func isReset(err error) bool {
	return errors.Is(err, syscall.ECONNRESET) || strings.Contains(err.Error(), "connection reset")
}

type status struct {
	Code      string `json:"code"`
	Netz      bool   `json:"netz"`
	NetzText  string `json:"netzText"`
	Werkstatt bool   `json:"werkstatt"`
	ChatOK    bool   `json:"chatOK"`
}

var (
	reUp      = regexp.MustCompile(`^\d\d:\d\d:\d\d  Mit Quazeno® verbunden \((100\.\d+\.\d+\.\d+)\)$`)
	reStart   = regexp.MustCompile(`^\d\d:\d\d:\d\d  Quazeno® Remote startet, Auftrag ` + code + `$`)
	reFehler  = regexp.MustCompile(`^Fehler: (.*)$`)
	reNetz    = regexp.MustCompile(`^\d\d:\d\d:\d\d  Netz: (.*)$`)
	reSession = regexp.MustCompile(`Techniker von Quazeno® hat sich verbunden$`)
	reEnded   = regexp.MustCompile(`(Techniker hat die Sitzung beendet|Verbindung zum Techniker unterbrochen \(.*\))$`)
)

// TestAgentOnMesh is the whole life of a headless run on the mesh: bring-up,
// a workshop session, a stranger, a wrong job code, and the interrupt.
func TestAgentOnMesh(t *testing.T) {
	// Beside the retry test's long wait.
	t.Parallel()
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute) // the whole test
	defer cancel()
	control := meshtest.StartControl(t)
	tr := newTrap(t)
	werkstatt := meshtest.StartNode(t, ctx, control, "werkstatt", meshtest.WerkstattTag)
	fremd := meshtest.StartNode(t, ctx, control, "fremd")
	k := startKunde(t, control.URL, tr)

	// Bring-up: in practice seconds; the program's own limit is 90 s.
	m, _ := k.waitLine(reUp, 100*time.Second)
	ip4 := m[1]
	t.Logf("agent is up at %s; %s", ip4, k.memory())
	registers := control.Registers.Load()

	t.Run("Session", func(t *testing.T) {
		w := dial(t, ctx, werkstatt)
		w.write([]byte("QZR1 CTRL " + code + "\n"))
		if got := w.readExactly(3, 15*time.Second); string(got) != "OK\n" {
			t.Fatalf("answer %q", got)
		}
		// The first status comes at once, not on the next 2-second tick.
		typ, payload := w.readFrame(1500 * time.Millisecond)
		if typ != 'S' {
			t.Fatalf("first frame %q, want 'S'", typ)
		}
		var st status
		if err := json.Unmarshal(payload, &st); err != nil {
			t.Fatalf("status %q: %v", payload, err)
		}
		want := status{Code: code, Netz: true, NetzText: "Verbunden mit Quazeno®", Werkstatt: true, ChatOK: true}
		if st != want {
			t.Errorf("status %+v, want %+v", st, want)
		}
		k.waitLine(reSession, 10*time.Second)

		ping := []byte("\x00ping\xff\n" + strings.Repeat("x", 1000))
		w.sendFrame('p', ping)
		if got := w.readUntil('P', 10*time.Second); !bytes.Equal(got, ping) {
			t.Errorf("pong %q, want the ping's payload", got)
		}
		w.sendFrame('C', []byte("Guten Tag, hier ist Ihre Werkstatt."))
		// The chat goes into the customer's history, which a headless run
		// does not show; the session carries on behind it.
		w.sendFrame('p', []byte("2"))
		if got := w.readUntil('P', 10*time.Second); string(got) != "2" {
			t.Errorf("pong after chat %q", got)
		}
		if k.hasLine(reEnded) {
			t.Error("the session ended while the workshop was active")
		}
		// The periodic status keeps coming.
		w.readUntil('S', 5*time.Second)
	})

	t.Run("StrangerRefused", func(t *testing.T) {
		w := dial(t, ctx, fremd)
		remote := w.c.LocalAddr().String()
		w.write([]byte("QZR1 CTRL " + code + "\n"))
		if got := w.readEOF(15 * time.Second); len(got) != 0 {
			t.Errorf("the stranger got %q", got)
		}
		k.waitLine(regexp.MustCompile(`Fremde Verbindung abgelehnt \(`+regexp.QuoteMeta(remote)+`\)$`), 10*time.Second)
	})

	t.Run("WrongCode", func(t *testing.T) {
		w := dial(t, ctx, werkstatt)
		w.write([]byte("QZR1 CTRL 654321\n"))
		if got := w.readEOF(15 * time.Second); string(got) != "ERR falscher Auftragscode\n" {
			t.Errorf("answer %q", got)
		}
	})

	t.Run("InterruptLogsOut", func(t *testing.T) {
		rc, _ := k.interrupt(20 * time.Second)
		if rc != 0 {
			t.Errorf("exit code %d, want 0", rc)
		}
		if k.hasLine(reFehler) {
			t.Error("a Fehler line after an interrupt")
		}
		got := control.Registers.Load()
		t.Logf("register requests: %d while up, %d after the interrupt", registers, got)
		if got <= registers {
			t.Error("the control server saw no logout")
		}
	})

	t.Run("NoFilesOutsideStateFolder", func(t *testing.T) {
		for _, f := range files(t, k.state) {
			// kunde.lock: the run's hold on its folder, left in place (a lock
			// file removed at the end could be locked by a second start in
			// that moment while a third makes a new one).
			if f != "protokoll.txt" && f != "kunde.lock" && !strings.HasPrefix(f, "netz"+string(filepath.Separator)) {
				t.Errorf("file %s in the working folder", f)
			}
		}
		for _, d := range []string{"home", "cache", "config", "cwd"} {
			if got := files(t, filepath.Join(k.root, d)); len(got) > 0 {
				t.Errorf("files in %s: %q", d, got)
			}
		}
		fi, err := os.Stat(filepath.Join(k.state, "netz"))
		if err != nil || fi.Mode().Perm() != 0o700 {
			t.Errorf("netz folder: %v, %v", fi, err)
		}
	})

	if n := tr.hits.Load(); n != 0 {
		t.Errorf("%d connections reached the proxy trap", n)
	}
}

// TestInterruptDuringBringUp starts the program against a control URL where
// nothing listens and interrupts the bring-up.
func TestInterruptDuringBringUp(t *testing.T) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	dead := "http://" + ln.Addr().String()
	ln.Close()
	tr := newTrap(t)
	k := startKunde(t, dead, tr)
	k.waitLine(reStart, 30*time.Second)
	time.Sleep(2 * time.Second) // well into the bring-up

	rc, end := k.interrupt(30 * time.Second)
	if rc != 1 {
		t.Errorf("exit code %d, want 1", rc)
	}
	// The customer is told "Keine Verbindung zu Quazeno®. Internet prüfen."
	// in the status; the log and the Fehler line carry the bring-up's own
	// error.
	netz, _ := k.waitLine(reNetz, time.Second)
	m, at := k.waitLine(reFehler, time.Second)
	if m[1] != netz[1] || !strings.Contains(m[1], "context canceled") {
		t.Errorf("Fehler line %q after the log line %q", m[0], netz[0])
	}
	if pause := end.Sub(at); pause < 900*time.Millisecond {
		t.Errorf("the program ended %v after the Fehler line, want a pause of 1 s", pause)
	}
	if n := tr.hits.Load(); n != 0 {
		t.Errorf("%d connections reached the proxy trap", n)
	}
}
