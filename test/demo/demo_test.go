package main

// The headless demo as a test: the whole flow runs and the agent's log shows
// every step in order; an interrupt leaves nothing behind. Needs root, and
// the programs in KUNDE_BIN and CARSIM_BIN.

import (
	"bufio"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"
)

// demoRun is one run of the demo program with its output lines.
type demoRun struct {
	t     *testing.T
	cmd   *exec.Cmd
	mu    sync.Mutex
	lines []string
	done  chan struct{}
	err   error
}

func startDemo(t *testing.T) *demoRun {
	t.Helper()
	kunde, carsim := os.Getenv("KUNDE_BIN"), os.Getenv("CARSIM_BIN")
	if kunde == "" || carsim == "" {
		t.Skip("KUNDE_BIN and CARSIM_BIN are not set (the kunde and carsim programs)")
	}
	if os.Geteuid() != 0 {
		t.Skip("the demo needs root (network namespaces)")
	}
	// The build puts the demo program beside the test (DEMO_BIN); run by
	// hand, the test builds it.
	bin := os.Getenv("DEMO_BIN")
	if bin == "" {
		bin = filepath.Join(t.TempDir(), "demo")
		if out, err := exec.Command("go", "build", "-o", bin, ".").CombinedOutput(); err != nil {
			t.Fatalf("go build: %v\n%s", err, out)
		}
	}
	r := &demoRun{t: t, done: make(chan struct{})}
	r.cmd = exec.Command(bin, "-nogui", "-kunde", kunde, "-carsim", carsim)
	out, err := r.cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	stderr, err := r.cmd.StderrPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := r.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	var readers sync.WaitGroup
	for _, p := range []interface{ Read([]byte) (int, error) }{out, stderr} {
		readers.Add(1)
		go func() {
			defer readers.Done()
			sc := bufio.NewScanner(p)
			for sc.Scan() {
				r.mu.Lock()
				r.lines = append(r.lines, sc.Text())
				r.mu.Unlock()
			}
		}()
	}
	go func() {
		readers.Wait()
		r.err = r.cmd.Wait()
		close(r.done)
	}()
	t.Cleanup(func() {
		select {
		case <-r.done:
		default:
			r.cmd.Process.Kill()
			<-r.done
		}
		t.Logf("demo output:\n%s", strings.Join(r.output(), "\n"))
	})
	return r
}

func (r *demoRun) output() []string {
	r.mu.Lock()
	defer r.mu.Unlock()
	return append([]string(nil), r.lines...)
}

// wait waits up to d for the demo to end and returns its exit code.
func (r *demoRun) wait(d time.Duration) int {
	r.t.Helper()
	select {
	case <-r.done:
	case <-time.After(d):
		r.t.Fatalf("the demo still runs after %v", d)
	}
	if ee, ok := r.err.(*exec.ExitError); ok {
		return ee.ExitCode()
	}
	if r.err != nil {
		r.t.Fatal(r.err)
	}
	return 0
}

// waitLine waits up to d for an output line that matches re.
func (r *demoRun) waitLine(re *regexp.Regexp, d time.Duration) {
	r.t.Helper()
	for end := time.Now().Add(d); time.Now().Before(end); time.Sleep(50 * time.Millisecond) {
		for _, l := range r.output() {
			if re.MatchString(l) {
				return
			}
		}
		select {
		case <-r.done:
			r.t.Fatalf("the demo ended (%v) without a line matching %q", r.err, re)
		default:
		}
	}
	r.t.Fatalf("no line matching %q within %v", re, d)
}

// namespaces are the demo run's network namespaces that still exist.
func namespaces(pid int) []string {
	var out []string
	entries, _ := os.ReadDir("/var/run/netns")
	for _, e := range entries {
		if strings.HasPrefix(e.Name(), fmt.Sprintf("%s%d-", nsTag, pid)) {
			out = append(out, e.Name())
		}
	}
	return out
}

// The agent's log lines that the flow must show, in this order.
var flow = []string{
	`Quazeno® Remote startet, Auftrag 123456`,
	`Mit Quazeno® verbunden \(100\.\d+\.\d+\.\d+\)`,
	`ENET-Kabel an "enet0" erkannt \(169\.254\.23\.45\)`,
	`Techniker von Quazeno® hat sich verbunden`,
	`Techniker sucht das Auto`,
	`Auto gefunden: FIN WBAJA9105KB123456 \(169\.254\.10\.20\)`,
	`Diagnoseverbindung zum Auto geöffnet \(169\.254\.10\.20:13400\)`,
	`Diagnoseverbindung geschlossen \(169\.254\.10\.20:13400\)`,
	`Techniker hat die Sitzung beendet`,
}

var agentLine = regexp.MustCompile(`^\d\d:\d\d:\d\d  (.*)$`)

func TestHeadlessDemo(t *testing.T) {
	r := startDemo(t)
	// The flow takes about 20 s; the mesh's bring-up alone may take longer
	// on a loaded machine.
	if rc := r.wait(3 * time.Minute); rc != 0 {
		t.Fatalf("exit code %d", rc)
	}
	var agent []string
	for _, l := range r.output() {
		if strings.HasPrefix(l, "Fehler:") {
			t.Errorf("kunde failed: %s", l)
		}
		if m := agentLine.FindStringSubmatch(l); m != nil {
			agent = append(agent, m[1])
		}
	}
	next := 0
	for _, msg := range agent {
		if next < len(flow) && regexp.MustCompile(`^`+flow[next]+`$`).MatchString(msg) {
			next++
		}
	}
	if next < len(flow) {
		t.Errorf("the agent's log lacks %q (in this order after the lines before it); it has:\n%s",
			flow[next], strings.Join(agent, "\n"))
	}
	// The car is found once: by the technician's search, not before.
	if n := strings.Count(strings.Join(agent, "\n"), "Auto gefunden"); n != 1 {
		t.Errorf("%d lines „Auto gefunden“, want 1", n)
	}
	if ns := namespaces(r.cmd.Process.Pid); len(ns) > 0 {
		t.Errorf("namespaces left behind: %v", ns)
	}
}

// TestInterruptCleansUp stops the demo in the middle, as Ctrl+C does: it
// ends, and neither its namespaces nor anything that ran in them are left.
func TestInterruptCleansUp(t *testing.T) {
	r := startDemo(t)
	r.waitLine(regexp.MustCompile(`Techniker von Quazeno® hat sich verbunden$`), 2*time.Minute)
	pid := r.cmd.Process.Pid
	var inside []int
	for _, ns := range namespaces(pid) {
		out, err := exec.Command("ip", "netns", "pids", ns).Output()
		if err != nil {
			t.Fatal(err)
		}
		for _, f := range strings.Fields(string(out)) {
			p, _ := strconv.Atoi(f)
			inside = append(inside, p)
		}
	}
	if len(inside) < 3 { // the demo's second half, kunde and the car
		t.Fatalf("processes in the namespaces: %v", inside)
	}

	r.cmd.Process.Signal(syscall.SIGINT)
	r.wait(30 * time.Second)
	if ns := namespaces(pid); len(ns) > 0 {
		t.Errorf("namespaces left behind: %v", ns)
	}
	for _, p := range inside {
		if err := syscall.Kill(p, 0); err == nil {
			t.Errorf("process %d still runs", p)
		}
	}
	// kunde was interrupted once and logged out: no hard stop, no error.
	for _, l := range r.output() {
		if strings.HasPrefix(l, "Fehler:") {
			t.Errorf("kunde failed: %s", l)
		}
	}
}
