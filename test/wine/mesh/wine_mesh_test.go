// Package winemesh runs the Windows build under Wine against a private mesh
// on Linux: the e2e harness's test control server with DERP and STUN on
// 127.0.0.1, a workshop node tagged tag:werkstatt and an untagged stranger.
// Wine's network is the host's, so the Linux nodes reach the Windows
// programs directly.
//
// KUNDE_WINDOWS_BUILD names the Windows build folder; without it the tests
// are skipped. Each test run makes its own Wine prefix (test/wine/prefix.sh)
// and removes it.
package winemesh

import (
	"bufio"
	"bytes"
	"context"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"io/fs"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"testing"
	"time"

	"tailscale.com/tsnet"

	"quazeno.de/remote/test/e2e/meshtest"
)

var (
	prefix  string   // the Wine prefix of this run
	wineEnv []string // the environment that runs programs in it
)

const (
	labEnv = "KUNDE_WINE_LAB" // set in the laptop's namespace
	carEnv = "KUNDE_WINE_CAR" // set in the car's: this program is the car
)

func TestMain(m *testing.M) {
	meshtest.CarMain(carEnv)
	if os.Getenv("KUNDE_WINDOWS_BUILD") == "" {
		fmt.Println("KUNDE_WINDOWS_BUILD is not set (the Windows build folder); skipping")
		os.Exit(m.Run())
	}
	tmp, err := os.MkdirTemp("", "wine-mesh-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	code := func() int {
		defer os.RemoveAll(tmp)
		prefix = filepath.Join(tmp, "prefix")
		defer exec.Command("bash", prefixScript(), "remove", prefix).Run()
		if out, err := exec.Command("bash", prefixScript(), "make", prefix).CombinedOutput(); err != nil {
			fmt.Fprintf(os.Stderr, "making the Wine prefix: %v\n%s", err, out)
			return 1
		}
		out, err := exec.Command("bash", "-c", `eval "$("$0" env "$1")" && env`, prefixScript(), prefix).Output()
		if err != nil {
			fmt.Fprintf(os.Stderr, "the Wine prefix's environment: %v\n", err)
			return 1
		}
		for _, l := range strings.Split(string(out), "\n") {
			if strings.HasPrefix(l, "WINE") {
				wineEnv = append(wineEnv, l)
			}
		}
		return m.Run()
	}()
	os.Exit(code)
}

func prefixScript() string {
	wd, _ := os.Getwd() // the package folder, test/wine/mesh
	return filepath.Join(wd, "..", "prefix.sh")
}

// winExe gives the path of a program of the Windows build, skipping the test
// when the build folder is not given.
func winExe(t *testing.T, rel string) string {
	t.Helper()
	dir := os.Getenv("KUNDE_WINDOWS_BUILD")
	if dir == "" {
		t.Skip("KUNDE_WINDOWS_BUILD is not set")
	}
	p := filepath.Join(dir, rel)
	if _, err := os.Stat(p); err != nil {
		t.Fatalf("the Windows build has no %s: %v", rel, err)
	}
	return p
}

// trap is a listener that proxy settings point at; nothing may reach it.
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
	t.Cleanup(func() {
		ln.Close()
		if n := tr.hits.Load(); n != 0 {
			t.Errorf("%d connections reached the proxy trap", n)
		}
	})
	return tr
}

// program is one run of a Windows program under Wine with its output lines.
type program struct {
	t     *testing.T
	cmd   *exec.Cmd
	env   []string // more environment
	exit  chan struct{}
	err   error
	mu    sync.Mutex
	lines []string
	added chan struct{}
	win   string // the program's Windows path, when started through cmd
}

func start(t *testing.T, tr *trap, exe string, args ...string) *program {
	t.Helper()
	p := &program{t: t, exit: make(chan struct{}), added: make(chan struct{})}
	p.cmd = exec.Command("wine", append([]string{exe}, args...)...)
	p.startWith(tr, exe)
	return p
}

// startFed is start with a pipe to the program's standard input.
func startFed(t *testing.T, tr *trap, exe string, args ...string) (*program, io.WriteCloser) {
	t.Helper()
	p := &program{t: t, exit: make(chan struct{}), added: make(chan struct{})}
	p.cmd = exec.Command("wine", append([]string{exe}, args...)...)
	in, err := p.cmd.StdinPipe()
	if err != nil {
		t.Fatal(err)
	}
	p.startWith(tr, exe)
	return p, in
}

// startConsole runs exe through "cmd /c" in a process group of its own, so
// that interrupt reaches it as Ctrl+C in the console it attaches to.
func startConsole(t *testing.T, tr *trap, exe string, args ...string) *program {
	t.Helper()
	return startConsoleEnv(t, tr, nil, exe, args...)
}

// startConsoleEnv is startConsole with more environment.
func startConsoleEnv(t *testing.T, tr *trap, env []string, exe string, args ...string) *program {
	t.Helper()
	p := &program{t: t, env: env, exit: make(chan struct{}), added: make(chan struct{})}
	win := `Z:` + strings.ReplaceAll(exe, "/", `\`)
	p.cmd = exec.Command("wine", append([]string{"cmd", "/c", win}, args...)...)
	p.cmd.SysProcAttr = &syscall.SysProcAttr{Setsid: true}
	p.win = win
	p.startWith(tr, exe)
	return p
}

// interrupt sends SIGINT to the program's own Wine process, where it becomes
// the program's Ctrl+C. Not to the whole group: cmd would take it too, and
// under load it could end (or be ended) before the program, with an exit
// code of its own. The program's process is the first started in the group
// whose command line starts with the program's path (a fork Wine makes for a
// helper carries that command line for a moment).
func (p *program) interrupt(t *testing.T) {
	t.Helper()
	if p.win == "" {
		t.Fatal("interrupt needs a program started through cmd")
	}
	group := p.cmd.Process.Pid
	target, first := 0, uint64(0)
	entries, _ := os.ReadDir("/proc")
	for _, e := range entries {
		pid, err := strconv.Atoi(e.Name())
		if err != nil {
			continue
		}
		if pg, err := syscall.Getpgid(pid); err != nil || pg != group {
			continue
		}
		cmdline, _ := os.ReadFile(filepath.Join("/proc", e.Name(), "cmdline"))
		if !strings.HasPrefix(string(cmdline), p.win) {
			continue
		}
		stat, _ := os.ReadFile(filepath.Join("/proc", e.Name(), "stat"))
		i := bytes.LastIndexByte(stat, ')')
		if i < 0 {
			continue
		}
		fields := strings.Fields(string(stat[i+1:]))
		if len(fields) < 20 {
			continue
		}
		started, _ := strconv.ParseUint(fields[19], 10, 64) // starttime, field 22
		if target == 0 || started < first || started == first && pid < target {
			target, first = pid, started
		}
	}
	if target == 0 {
		t.Fatalf("no process of %s in the program's group", p.win)
	}
	if err := syscall.Kill(target, syscall.SIGINT); err != nil {
		t.Fatal(err)
	}
}

func (p *program) startWith(tr *trap, exe string) {
	t := p.t
	p.cmd.Dir = t.TempDir()
	url := "http://" + tr.ln.Addr().String()
	p.cmd.Env = append([]string{
		"PATH=" + os.Getenv("PATH"), "HOME=" + os.Getenv("HOME"), "DISPLAY=",
		"HTTP_PROXY=" + url, "HTTPS_PROXY=" + url, "ALL_PROXY=" + url,
		"http_proxy=" + url, "https_proxy=" + url, "all_proxy=" + url, "NO_PROXY=", "no_proxy=",
	}, append(append([]string{}, wineEnv...), p.env...)...)
	stdout, err := p.cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	var stderr bytes.Buffer
	p.cmd.Stderr = &stderr
	if err := p.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() {
		sc := bufio.NewScanner(stdout)
		for sc.Scan() {
			p.mu.Lock()
			p.lines = append(p.lines, strings.TrimRight(sc.Text(), "\r"))
			close(p.added)
			p.added = make(chan struct{})
			p.mu.Unlock()
		}
		p.err = p.cmd.Wait()
		close(p.exit)
	}()
	t.Cleanup(func() {
		select {
		case <-p.exit:
		default:
			p.cmd.Process.Kill()
			<-p.exit
		}
		t.Logf("%s output:\n%s", filepath.Base(exe), p.output())
		if stderr.Len() > 0 {
			t.Logf("%s standard error:\n%s", filepath.Base(exe), stderr.String())
		}
	})
}

func (p *program) output() string {
	p.mu.Lock()
	defer p.mu.Unlock()
	return strings.Join(p.lines, "\n")
}

// waitLine waits up to d for a line matching re and returns its submatches.
func (p *program) waitLine(re *regexp.Regexp, d time.Duration) []string {
	p.t.Helper()
	deadline := time.After(d)
	for seen := 0; ; {
		p.mu.Lock()
		for ; seen < len(p.lines); seen++ {
			if m := re.FindStringSubmatch(p.lines[seen]); m != nil {
				p.mu.Unlock()
				return m
			}
		}
		added := p.added
		p.mu.Unlock()
		select {
		case <-added:
		case <-p.exit:
			p.mu.Lock()
			more := seen < len(p.lines)
			p.mu.Unlock()
			if !more {
				p.t.Fatalf("the program ended (%v) without a line matching %q", p.err, re)
			}
		case <-deadline:
			p.t.Fatalf("no line matching %q within %v", re, d)
		}
	}
}

// wait waits up to d for the program to end and returns its exit code.
func (p *program) wait(t *testing.T, d time.Duration) int {
	t.Helper()
	select {
	case <-p.exit:
	case <-time.After(d):
		t.Fatalf("still running after %v", d)
	}
	if p.err != nil {
		if ee, ok := p.err.(*exec.ExitError); ok {
			return ee.ExitCode()
		}
		t.Fatal(p.err)
	}
	return 0
}

// newFiles lists the files below the prefix's drive C that are not in
// before, leaving out the folder keep and Wine's own windows folder.
func driveFiles(t *testing.T) map[string]bool {
	t.Helper()
	out := map[string]bool{}
	root := filepath.Join(prefix, "drive_c")
	err := filepath.WalkDir(root, func(p string, d fs.DirEntry, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(root, p)
		if d.IsDir() && rel == "windows" {
			return filepath.SkipDir
		}
		if !d.IsDir() {
			out[filepath.ToSlash(rel)] = true
		}
		return nil
	})
	if err != nil {
		t.Fatal(err)
	}
	return out
}

// dialMesh connects from node to addr, retrying while the peer is not yet
// known to it.
func dialMesh(t *testing.T, ctx context.Context, node *tsnet.Server, addr string) net.Conn {
	t.Helper()
	var last error
	for ctx.Err() == nil {
		dctx, cancel := context.WithTimeout(ctx, 5*time.Second)
		c, err := node.Dial(dctx, "tcp", addr)
		cancel()
		if err == nil {
			t.Cleanup(func() { c.Close() })
			return c
		}
		last = err
		time.Sleep(200 * time.Millisecond)
	}
	t.Fatalf("%s cannot reach %s: %v", node.Hostname, addr, last)
	return nil
}

// The bridge's own tests of the loopback hand-over and the Windows data path,
// built for Windows and run under Wine: strangers racing for the hand-over's
// port, C's raw Winsock socket carrying 4 MiB each way with half-closes, and
// the bridge dialling the car for C and carrying the tunnel itself.
func TestBridgePackageUnderWine(t *testing.T) {
	// Built for Windows by the Windows build, beside the bridge's archive.
	bin := winExe(t, "internal/mesh/tsnetbridge/bridge_test.exe")
	p := start(t, newTrap(t), bin, "-test.v", "-test.count=1", "-test.run", "HandOver|Loopback|SpliceWindows|DialJoin")
	if rc := p.wait(t, 3*time.Minute); rc != 0 {
		t.Fatalf("exit code %d", rc)
	}
	out := p.output()
	for _, name := range []string{"TestHandOverRefusesForeignConnects", "TestHandOverFailures", "TestLoopbackSplice",
		"TestSpliceWindowsSocket", "TestDialJoinKeepsEveryByteInOrder", "TestDialJoinFailuresLeaveTheConnectionToC",
		"TestDialJoinEndsAfterGraceOrWhenCCloses"} {
		if !strings.Contains(out, "--- PASS: "+name+" ") {
			t.Errorf("%s did not pass", name)
		}
	}
}

// C++ exceptions thrown and caught after the Go runtime has started, on the
// main thread and on others.
func TestExceptionsWithGoRuntime(t *testing.T) {
	exe := winExe(t, "test/wine/programs/tsnet_exceptions_test.exe")
	p := start(t, newTrap(t), exe, `C:\exceptions-node`)
	if rc := p.wait(t, 2*time.Minute); rc != 0 {
		t.Fatalf("exit code %d", rc)
	}
	if out := p.output(); !strings.HasSuffix(out, "\nok") || strings.Contains(out, "FAIL") {
		t.Errorf("output:\n%s", out)
	}
}

// The bridge's Windows data path through the node the program uses, on one
// thread: a stranger is refused by its tags, two workshop connections at
// once carry 1 MiB each way byte for byte with half-closes in both
// directions, and the logout reaches the control server. The node writes no
// file outside its folder and no connection reaches a proxy (the mesh
// library's log upload, which must be off, would go through it).
//
// The probe's writes complete long before the bridge has copied the bytes
// into the mesh (Wine's loopback buffers take the whole echo), so the probe
// keeps its node until the test has read everything and tells it so.
func TestBridgeOnMesh(t *testing.T) {
	const echoBytes = 1 << 20
	exe := winExe(t, "test/wine/programs/tsnet_bridge_probe.exe")
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute)
	defer cancel()
	control := meshtest.StartControl(t)
	werkstatt := meshtest.StartNode(t, ctx, control, "werkstatt", meshtest.WerkstattTag)
	fremd := meshtest.StartNode(t, ctx, control, "fremd")
	before := driveFiles(t)

	p, in := startFed(t, newTrap(t), exe, control.URL, `C:\quazeno\knoten`, "3")
	defer in.Close()
	ip := p.waitLine(regexp.MustCompile(`^up (100\.\d+\.\d+\.\d+)$`), 2*time.Minute)[1]
	addr := net.JoinHostPort(ip, "7100")
	registers := control.Registers.Load()

	c := dialMesh(t, ctx, fremd, addr)
	c.SetReadDeadline(time.Now().Add(30 * time.Second))
	if b, err := io.ReadAll(c); len(b) != 0 {
		t.Errorf("the stranger got %q (%v)", b, err)
	}
	p.waitLine(regexp.MustCompile(`^refused `+regexp.QuoteMeta(c.LocalAddr().String())+`$`), 10*time.Second)

	var wg sync.WaitGroup
	for i := range 2 {
		wg.Go(func() {
			c := dialMesh(t, ctx, werkstatt, addr)
			data := make([]byte, echoBytes)
			rand.Read(data)
			errc := make(chan error, 1)
			go func() {
				_, err := c.Write(data)
				if err == nil {
					err = c.(interface{ CloseWrite() error }).CloseWrite()
				}
				errc <- err
			}()
			c.SetReadDeadline(time.Now().Add(90 * time.Second))
			got, err := io.ReadAll(c) // ends with the probe's half-close
			if werr := <-errc; werr != nil {
				t.Errorf("connection %d: sending: %v", i, werr)
			}
			if err != nil || !bytes.Equal(got, data) {
				t.Errorf("connection %d: %d bytes back (%v), want the %d sent", i, len(got), err, echoBytes)
			}
			c.Close()
		})
	}
	wg.Wait()
	p.waitLine(regexp.MustCompile(`^served$`), 10*time.Second)
	if _, err := io.WriteString(in, "end\n"); err != nil {
		t.Fatalf("telling the probe to end: %v", err)
	}
	if rc := p.wait(t, time.Minute); rc != 0 {
		t.Fatalf("exit code %d", rc)
	}
	out := p.output()
	if n := strings.Count(out, fmt.Sprintf(" %d\n", echoBytes)); n != 2 {
		t.Errorf("%d connections echoed in full, want 2", n)
	}
	if !strings.Contains(out, "\nlogout ok\nclosed") {
		t.Error("no clean logout and close")
	}
	if got := control.Registers.Load(); got <= registers {
		t.Error("the control server saw no logout")
	}
	for f := range driveFiles(t) {
		if !before[f] && !strings.HasPrefix(f, "quazeno/knoten/") {
			t.Errorf("file outside the node's folder: C:/%s", f)
		}
	}
}

const (
	code     = "123456"
	hostname = "qzkunde-" + code
)

var (
	reUp      = regexp.MustCompile(`^\d\d:\d\d:\d\d  Mit Quazeno® verbunden \((100\.\d+\.\d+\.\d+)\)$`)
	reSession = regexp.MustCompile(`Techniker von Quazeno® hat sich verbunden$`)
	reFehler  = regexp.MustCompile(`^Fehler: `)
)

func writeFrame(t *testing.T, c net.Conn, typ byte, payload []byte) {
	t.Helper()
	b := binary.BigEndian.AppendUint32(nil, uint32(len(payload)+1))
	b = append(append(b, typ), payload...)
	c.SetWriteDeadline(time.Now().Add(10 * time.Second))
	if _, err := c.Write(b); err != nil {
		t.Fatal(err)
	}
}

// readUntil reads frames until one of type typ arrives within d.
func readUntil(t *testing.T, c net.Conn, typ byte, d time.Duration) []byte {
	t.Helper()
	c.SetReadDeadline(time.Now().Add(d))
	for {
		var hdr [4]byte
		if _, err := io.ReadFull(c, hdr[:]); err != nil {
			t.Fatalf("waiting for frame %q: %v", typ, err)
		}
		n := binary.BigEndian.Uint32(hdr[:])
		if n == 0 || n > 1<<20 {
			t.Fatalf("frame length %d", n)
		}
		b := make([]byte, n)
		if _, err := io.ReadFull(c, b); err != nil {
			t.Fatalf("waiting for frame %q: %v", typ, err)
		}
		if b[0] == typ {
			return b[1:]
		}
	}
}

// kunde.exe headless on the mesh: it joins, the workshop's session works
// (greeting, status at once, ping and pong byte for byte, chat), a stranger
// is refused by its tags, and an interrupt logs out before the program ends.
func TestKundeOnMesh(t *testing.T) {
	exe := winExe(t, "cmd/kunde/kunde.exe")
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute)
	defer cancel()
	control := meshtest.StartControl(t)
	werkstatt := meshtest.StartNode(t, ctx, control, "werkstatt", meshtest.WerkstattTag)
	fremd := meshtest.StartNode(t, ctx, control, "fremd")
	before := driveFiles(t)

	k := startConsole(t, newTrap(t), exe, "-nogui", "-code", code, "-control", control.URL,
		"-state", `C:\quazeno\arbeitsordner`)
	k.waitLine(reUp, 2*time.Minute)
	registers := control.Registers.Load()
	addr := net.JoinHostPort(hostname, "7100")

	t.Run("Session", func(t *testing.T) {
		w := dialMesh(t, ctx, werkstatt, addr)
		w.SetWriteDeadline(time.Now().Add(10 * time.Second))
		w.Write([]byte("QZR1 CTRL " + code + "\n"))
		ok := make([]byte, 3)
		w.SetReadDeadline(time.Now().Add(15 * time.Second))
		if _, err := io.ReadFull(w, ok); err != nil || string(ok) != "OK\n" {
			t.Fatalf("answer %q, %v", ok, err)
		}
		var st struct {
			Code      string `json:"code"`
			Netz      bool   `json:"netz"`
			Werkstatt bool   `json:"werkstatt"`
		}
		if err := json.Unmarshal(readUntil(t, w, 'S', 5*time.Second), &st); err != nil ||
			st.Code != code || !st.Netz || !st.Werkstatt {
			t.Errorf("status %+v, %v", st, err)
		}
		k.waitLine(reSession, 10*time.Second)
		ping := []byte("\x00ping\xff\n" + strings.Repeat("x", 1000))
		writeFrame(t, w, 'p', ping)
		if got := readUntil(t, w, 'P', 10*time.Second); !bytes.Equal(got, ping) {
			t.Errorf("pong %q, want the ping's payload", got)
		}
		writeFrame(t, w, 'C', []byte("Guten Tag, hier ist Ihre Werkstatt."))
		writeFrame(t, w, 'p', []byte("2"))
		if got := readUntil(t, w, 'P', 10*time.Second); string(got) != "2" {
			t.Errorf("pong after chat %q", got)
		}
		readUntil(t, w, 'S', 5*time.Second) // the periodic status keeps coming
	})

	t.Run("StrangerRefused", func(t *testing.T) {
		c := dialMesh(t, ctx, fremd, addr)
		c.Write([]byte("QZR1 CTRL " + code + "\n"))
		c.SetReadDeadline(time.Now().Add(15 * time.Second))
		if b, err := io.ReadAll(c); len(b) != 0 {
			t.Errorf("the stranger got %q (%v)", b, err)
		}
		k.waitLine(regexp.MustCompile(`Fremde Verbindung abgelehnt \(`+regexp.QuoteMeta(c.LocalAddr().String())+`\)$`),
			10*time.Second)
	})

	t.Run("InterruptLogsOut", func(t *testing.T) {
		k.interrupt(t)
		if rc := k.wait(t, 30*time.Second); rc != 0 {
			t.Errorf("exit code %d, want 0", rc)
		}
		for _, l := range strings.Split(k.output(), "\n") {
			if reFehler.MatchString(l) {
				t.Errorf("after the interrupt: %s", l)
			}
		}
		if got := control.Registers.Load(); got <= registers {
			t.Error("the control server saw no logout")
		}
	})

	t.Run("NoFilesOutsideWorkingFolder", func(t *testing.T) {
		for f := range driveFiles(t) {
			if !before[f] && !strings.HasPrefix(f, "quazeno/arbeitsordner/") {
				t.Errorf("file outside the working folder: C:/%s", f)
			}
		}
	})
}

// TestKundeOnHeadscale is the headless program on headscale (HEADSCALE_BIN;
// skipped without it): the join with headscale's key, the workshop's
// session, a stranger kept out by the policy, and the logout at the
// interrupt, after which headscale lists the node no more. Wine's network is
// the host's, and a node sends what is not for a peer it knows to the
// host's resolver and network: the workshop dials the agent's address once
// the agent is its peer, and the stranger's view of the mesh is checked, not
// a connection.
func TestKundeOnHeadscale(t *testing.T) {
	exe := winExe(t, "cmd/kunde/kunde.exe")
	bin := os.Getenv("HEADSCALE_BIN")
	if bin == "" {
		t.Skip("HEADSCALE_BIN is not set (the headscale program, built by scripts/setup)")
	}
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute)
	defer cancel()
	hs := meshtest.StartHeadscale(t, bin, 0)
	kunde, werkstatt := hs.CreateUser(t, "kunde"), hs.CreateUser(t, "werkstatt")
	hs.SetPolicy(t, meshtest.StrictPolicy("kunde"))
	keys := map[string]string{}
	for name, args := range map[string][]string{"kunde": nil, "fremd": nil, "werkstatt": {meshtest.WerkstattTag}} {
		user := kunde
		if name == "werkstatt" {
			user = werkstatt
		}
		k, err := hs.AuthKey(user, args...)
		if err != nil {
			t.Fatal(err)
		}
		keys[name] = k
	}
	w := meshtest.StartNodeOn(t, ctx, hs.URL, keys["werkstatt"], "werkstatt")
	fremd := meshtest.StartNodeOn(t, ctx, hs.URL, keys["fremd"], "fremd")

	k := startConsoleEnv(t, newTrap(t), meshtest.HeadscaleEnv, exe, "-nogui", "-code", code, "-control", hs.URL,
		"-authkey", keys["kunde"], "-state", `C:\quazeno\arbeitsordner`)
	up := k.waitLine(reUp, 2*time.Minute)
	addr := net.JoinHostPort(up[1], "7100")

	waitPeer(t, ctx, w, up[1])
	c := dialMesh(t, ctx, w, addr)
	c.SetDeadline(time.Now().Add(15 * time.Second))
	c.Write([]byte("QZR1 CTRL " + code + "\n"))
	ok := make([]byte, 3)
	if _, err := io.ReadFull(c, ok); err != nil || string(ok) != "OK\n" {
		t.Fatalf("answer %q, %v", ok, err)
	}
	readUntil(t, c, 'S', 5*time.Second)
	k.waitLine(reSession, 10*time.Second)

	// The workshop sees the agent; the stranger, a node of the same user,
	// does not.
	if hasPeer(t, ctx, fremd, up[1]) {
		t.Error("the stranger sees the agent under the strict policy")
	}

	k.interrupt(t)
	if rc := k.wait(t, 30*time.Second); rc != 0 {
		t.Errorf("exit code %d, want 0", rc)
	}
	var nodes []meshtest.HSNode
	if err := hs.CLI(&nodes, "nodes", "list"); err != nil {
		t.Fatal(err)
	}
	for _, n := range nodes {
		if n.Name == hostname {
			t.Errorf("headscale still lists the agent after its logout: %+v", n)
		}
	}
}

// hasPeer tells whether node knows a peer with the address ip.
func hasPeer(t *testing.T, ctx context.Context, node *tsnet.Server, ip string) bool {
	t.Helper()
	lc, err := node.LocalClient()
	if err != nil {
		t.Fatal(err)
	}
	st, err := lc.Status(ctx)
	if err != nil {
		t.Fatal(err)
	}
	for _, p := range st.Peer {
		for _, a := range p.TailscaleIPs {
			if a.String() == ip {
				return true
			}
		}
	}
	return false
}

// waitPeer waits until node knows a peer with the address ip.
func waitPeer(t *testing.T, ctx context.Context, node *tsnet.Server, ip string) {
	t.Helper()
	for !hasPeer(t, ctx, node, ip) {
		select {
		case <-ctx.Done():
			t.Fatalf("%s never saw a peer at %s", node.Hostname, ip)
		case <-time.After(50 * time.Millisecond):
		}
	}
}

// TestTunnelOnLab runs TestInLab… in a laptop's namespace with a car on its
// ENET cable: the Wine session (its server and its adapter list) and the
// mesh start there. Needs root.
func TestTunnelOnLab(t *testing.T) {
	winExe(t, "cmd/kunde/kunde.exe")
	if os.Geteuid() != 0 {
		t.Skip("needs root (network namespaces)")
	}
	meshtest.RunInLab(t, "qzwm", carEnv, "^TestInLab", []string{labEnv + "=1"})
}

// tunnel opens a tunnel to target through the agent at addr and gives the
// connection and the agent's answer line.
func tunnel(t *testing.T, ctx context.Context, node *tsnet.Server, addr, target string) (net.Conn, string) {
	t.Helper()
	c := dialMesh(t, ctx, node, addr)
	c.SetDeadline(time.Now().Add(60 * time.Second))
	if _, err := c.Write([]byte("QZR1 TCP " + target + "\n")); err != nil {
		t.Fatal(err)
	}
	var line []byte
	for b := make([]byte, 1); len(line) == 0 || line[len(line)-1] != '\n'; {
		if _, err := io.ReadFull(c, b); err != nil {
			t.Fatalf("the answer to the greeting: %q, %v", line, err)
		}
		line = append(line, b[0])
	}
	return c, string(line)
}

// kunde.exe on the mesh relays a tunnel to the car on its ENET cable, the
// mesh bridge dialling the car and carrying the tunnel itself: 8 MiB of
// random data reach the car whole (its SHA-256 and count), an echo comes
// back byte for byte, and a dial the car refuses is answered with the
// system's text, as the program's own dial answers it.
func TestInLabTunnel(t *testing.T) {
	if os.Getenv(labEnv) == "" {
		t.Skip("runs inside TestTunnelOnLab")
	}
	exe := winExe(t, "cmd/kunde/kunde.exe")
	ctx, cancel := context.WithTimeout(context.Background(), 4*time.Minute)
	defer cancel()
	control := meshtest.StartControl(t)
	werkstatt := meshtest.StartNode(t, ctx, control, "werkstatt", meshtest.WerkstattTag)
	k := startConsoleEnv(t, newTrap(t), []string{"TS_ASSUME_NETWORK_UP_FOR_TEST=1"}, exe, "-nogui", "-code", code,
		"-control", control.URL, "-state", `C:\quazeno\arbeitsordner`)
	up := k.waitLine(reUp, 2*time.Minute)
	k.waitLine(regexp.MustCompile(`ENET-Kabel an "`+meshtest.LaptopIf+`"`), time.Minute)
	addr := net.JoinHostPort(up[1], "7100")

	t.Run("Bulk", func(t *testing.T) {
		data := make([]byte, 8<<20)
		rand.Read(data)
		c, answer := tunnel(t, ctx, werkstatt, addr, meshtest.CarTarget)
		if answer != "OK\n" {
			t.Fatalf("answer %q", answer)
		}
		go func() {
			c.Write([]byte{'S'})
			c.Write(data)
			c.(interface{ CloseWrite() error }).CloseWrite()
		}()
		got, err := io.ReadAll(c)
		sum := sha256.Sum256(data)
		want := binary.BigEndian.AppendUint64(sum[:], uint64(len(data)))
		if err != nil || !bytes.Equal(got, want) {
			t.Fatalf("the car's hash and count %x (%v), want %x", got, err, want)
		}
	})

	t.Run("Echo", func(t *testing.T) {
		c, answer := tunnel(t, ctx, werkstatt, addr, meshtest.CarTarget)
		if answer != "OK\n" {
			t.Fatalf("answer %q", answer)
		}
		c.Write([]byte{'E'})
		in := make([]byte, 1000)
		for i := range 50 {
			req := make([]byte, 1000)
			rand.Read(req)
			if _, err := c.Write(req); err != nil {
				t.Fatal(err)
			}
			if _, err := io.ReadFull(c, in); err != nil || !bytes.Equal(in, req) {
				t.Fatalf("echo %d: %v", i, err)
			}
		}
	})

	t.Run("Refused", func(t *testing.T) {
		c, answer := tunnel(t, ctx, werkstatt, addr, meshtest.CarAddr+":3496")
		c.Close()
		text, ok := strings.CutPrefix(strings.TrimSuffix(answer, "\n"), "ERR ")
		if !ok || text == "" || strings.Contains(text, "tsnetbridge") || strings.Contains(text, "dial tcp") {
			t.Fatalf("answer %q, want ERR and the system's text", answer)
		}
		k.waitLine(regexp.MustCompile(`Auto nimmt Verbindung nicht an \(`+regexp.QuoteMeta(meshtest.CarAddr)+
			`:3496\): `+regexp.QuoteMeta(text)+`$`), 10*time.Second)
	})

	// The program ends by itself, so that nothing of its Wine session is
	// left holding its output.
	k.interrupt(t)
	if rc := k.wait(t, 30*time.Second); rc != 0 {
		t.Errorf("exit code %d, want 0", rc)
	}
}
