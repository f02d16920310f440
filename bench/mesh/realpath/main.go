// Command realpath measures the whole mesh path as a technician meets it: a
// workshop tsnet node, the test mesh, kunde (its tsnet node in-process, the
// bridge, the Asio tunnel) and a car in a network namespace; beside it, in
// the same run, the same path through a plain Go program that embeds tsnet
// and relays with io.Copy. Per round and path: 100-byte round trips (p50,
// p99) and a bulk transfer of random data that the car hashes (SHA-256) and
// confirms; the paths take turns and the order rotates between rounds.
// Beside the rate, each Linux program's CPU time (user and system) during
// its transfer, per GiB, and the workshop side's: a cost that a busy
// machine does not blur as it does the rate.
//
//	go build -o /tmp/realpath ./bench/mesh/realpath && sudo /tmp/realpath -kunde build/release/cmd/kunde/kunde
//
// Everything runs in two namespaces that the command makes and removes (on
// every way out, an interrupt included): the laptop's, with the mesh's
// control server, DERP and STUN on its own 127.0.0.1, the workshop node,
// kunde and the plain relay; and the car's, joined to the laptop by a veth
// pair with 169.254.x.y/16 addresses. -carrate 100mbit shapes the laptop's
// sending to the car (a token bucket), as on a car's 100 Mbit/s Ethernet;
// -meshrtt 50ms adds that round trip to the mesh (every datagram between the
// nodes held for half of it, both ways), as an internet path would.
//
// -flash 1024 adds, per round and path, a flash as a technician's tester
// runs one (flash.go): a routing activation, then 1024 TransferData
// requests of 4 KiB, each awaiting its positive response, with a
// tester-present every 2 s; its time is set against the plain relay's and
// against the limit, one mesh round trip per request plus the bytes at the
// car link's rate.
//
// Memory: both programs' peak resident memory over the run, their idle
// memory before the first transfer and again a few seconds after the last.
//
// -wine build/windows/cmd/kunde/kunde.exe adds the Windows program under Wine
// as a third path in the same run (its own Wine prefix and session in the
// laptop's namespace, made with test/wine/prefix.sh and removed afterwards),
// compared with Linux kunde, and the plain relay built for Windows
// (bench/mesh/winrelay) under Wine as a fourth, its peer on the same
// platform.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"tailscale.com/tsnet"

	"quazeno.de/remote/bench/mesh/goplain"
	"quazeno.de/remote/test/e2e/meshtest"
)

const prefixScript = "test/wine/prefix.sh"

const (
	nsTag  = "qzmb"
	target = meshtest.CarTarget
	code   = "123456"
	chunk  = 1 << 20
)

func main() {
	var (
		mode    = flag.String("mode", "outer", "outer, inner (laptop namespace), car, relay")
		kunde   = flag.String("kunde", "build/release/cmd/kunde/kunde", "the kunde program")
		bulk    = flag.Int("bulk", 1024, "MiB per bulk transfer")
		rounds  = flag.Int("rounds", 3, "rounds")
		rtts    = flag.Int("rtts", 2000, "round trips per path and round")
		control = flag.String("control", "", "control URL (relay mode)")
		dir     = flag.String("dir", "", "working folder (inner and relay modes)")
		carRate = flag.String("carrate", "", "rate of the laptop's sending to the car, e.g. 100mbit (outer mode)")
		meshRTT = flag.Duration("meshrtt", 0, "round trip added on the mesh, e.g. 50ms")
		wineExe = flag.String("wine", "", "kunde.exe, run under Wine as a third path")
		preSh   = flag.String("prefixsh", prefixScript, "the script that makes Wine prefixes")
		wRelay  = flag.String("winrelay", "", "the plain relay built for Windows (inner mode; outer builds it)")
		blocks  = flag.Int("flash", 0, "also flash this many 4 KiB TransferData blocks per path and round, each awaiting its answer (0: no flash)")
	)
	flag.Parse()
	var err error
	switch *mode {
	case "outer":
		err = runOuter(*kunde, *wineExe, *carRate, os.Args[1:])
	case "inner":
		err = runInner(*kunde, *wineExe, *wRelay, *preSh, *dir, *bulk, *rounds, *rtts, *meshRTT, *blocks, *carRate)
	case "car":
		err = runCar()
	case "relay":
		err = goplain.Run(*control, *dir)
	default:
		err = fmt.Errorf("unknown mode %q", *mode)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "realpath (%s): %v\n", *mode, err)
		os.Exit(1)
	}
}

// ---- outside: the namespaces ----

func runOuter(kunde, wineExe, carRate string, args []string) error {
	if os.Geteuid() != 0 {
		return errors.New("needs root (network namespaces)")
	}
	kunde, err := filepath.Abs(kunde)
	if err != nil {
		return err
	}
	if _, err := os.Stat(kunde); err != nil {
		return fmt.Errorf("kunde program: %w (build the release preset first)", err)
	}
	if wineExe != "" {
		if _, err := os.Stat(wineExe); err != nil {
			return fmt.Errorf("kunde.exe: %w (scripts/build windows kunde)", err)
		}
		if _, err := os.Stat(prefixScript); err != nil {
			return fmt.Errorf("run from the repository's root: %w", err)
		}
	}
	self, err := os.Executable()
	if err != nil {
		return err
	}
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGINT, syscall.SIGTERM, syscall.SIGHUP)
	l, err := meshtest.NewLab(nsTag)
	if err != nil {
		return err
	}
	defer l.Close()
	lap, car := l.Laptop, l.Car
	if carRate != "" {
		out, err := exec.Command("tc", "-n", lap, "qdisc", "add", "dev", meshtest.LaptopIf, "root",
			"tbf", "rate", carRate, "burst", "64kb", "latency", "50ms").CombinedOutput()
		if err != nil {
			return fmt.Errorf("tc: %v: %s", err, strings.TrimSpace(string(out)))
		}
	}
	tmp, err := os.MkdirTemp("", "realpath-")
	if err != nil {
		return err
	}
	defer os.RemoveAll(tmp)

	carCmd := exec.Command("ip", "netns", "exec", car, self, "-mode", "car")
	carCmd.Stderr = os.Stderr
	carCmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	carOut, _ := carCmd.StdoutPipe()
	if err := carCmd.Start(); err != nil {
		return err
	}
	defer func() { carCmd.Process.Kill(); carCmd.Wait() }()
	if line, err := bufio.NewReader(carOut).ReadString('\n'); err != nil || line != "ready\n" {
		return fmt.Errorf("the car did not start: %q %v", line, err)
	}

	// The inner run's -kunde and -wine (flags given later win) are absolute,
	// for any working folder.
	innerArgs := append([]string{"netns", "exec", lap, self, "-mode", "inner", "-dir", tmp}, args...)
	innerArgs = append(innerArgs, "-kunde", kunde)
	if wineExe != "" {
		abs, err := filepath.Abs(wineExe)
		if err != nil {
			return err
		}
		prefix, err := filepath.Abs(prefixScript)
		if err != nil {
			return err
		}
		// The plain relay, built for Windows, runs beside it under Wine, with
		// the Windows build's overlay that lets Go open UDP sockets on Wine.
		overlay := filepath.Join(filepath.Dir(abs), "..", "..", "internal", "mesh", "tsnetbridge", "overlay", "overlay.json")
		if _, err := os.Stat(overlay); err != nil {
			return fmt.Errorf("the Windows build's Go overlay: %w", err)
		}
		relay := filepath.Join(tmp, "winrelay.exe")
		build := exec.Command("go", "build", "-overlay="+overlay, "-o", relay, "./bench/mesh/winrelay")
		build.Env = append(os.Environ(), "GOOS=windows", "GOARCH=amd64", "CGO_ENABLED=0", "GOTOOLCHAIN=local")
		if out, err := build.CombinedOutput(); err != nil {
			return fmt.Errorf("building the plain relay for Windows: %v\n%s", err, out)
		}
		innerArgs = append(innerArgs, "-wine", abs, "-prefixsh", prefix, "-winrelay", relay)
	}
	inner := exec.Command("ip", innerArgs...)
	inner.Stdout, inner.Stderr = os.Stdout, os.Stderr
	// The namespace has no default route; tsnet would wait for a network.
	inner.Env = append(os.Environ(), "TS_ASSUME_NETWORK_UP_FOR_TEST=1")
	inner.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if err := inner.Start(); err != nil {
		return err
	}
	done := make(chan error, 1)
	go func() { done <- inner.Wait() }()
	select {
	case err := <-done:
		return err
	case s := <-sigs:
		inner.Process.Signal(syscall.SIGTERM)
		select {
		case <-done:
		case <-time.After(10 * time.Second):
			inner.Process.Kill()
		}
		return fmt.Errorf("stopped by %v; namespaces removed", s)
	}
}

// ---- the car: 'S' hashes everything up to the end of stream, 'E' echoes ----

func runCar() error {
	ln, err := net.Listen("tcp", target)
	if err != nil {
		return err
	}
	fmt.Println("ready")
	return meshtest.ServeCar(ln)
}

// ---- inside the laptop's namespace: the mesh, kunde, the relay, the runs ----

// runner lets the mesh harness, written for tests, run in a program.
type runner struct {
	testing.TB
	dir      string
	mu       sync.Mutex
	cleanups []func()
}

type failure struct{ msg string }

func (r *runner) Name() string              { return "realpath" }
func (r *runner) Helper()                   {}
func (r *runner) Log(args ...any)           {}
func (r *runner) Logf(string, ...any)       {}
func (r *runner) Fatal(args ...any)         { panic(failure{fmt.Sprint(args...)}) }
func (r *runner) Fatalf(f string, a ...any) { panic(failure{fmt.Sprintf(f, a...)}) }
func (r *runner) Error(args ...any)         { r.Fatal(args...) }
func (r *runner) Errorf(f string, a ...any) { r.Fatalf(f, a...) }
func (r *runner) Cleanup(f func()) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.cleanups = append(r.cleanups, f)
}
func (r *runner) TempDir() string {
	d, err := os.MkdirTemp(r.dir, "tmp")
	if err != nil {
		r.Fatal(err)
	}
	return d
}
func (r *runner) close() {
	r.mu.Lock()
	fs := r.cleanups
	r.cleanups = nil
	r.mu.Unlock()
	for i := len(fs) - 1; i >= 0; i-- {
		fs[i]()
	}
}

// proc is a started helper program whose output lines are watched.
type proc struct {
	cmd   *exec.Cmd
	mu    sync.Mutex
	lines []string
	added chan struct{}
}

func start(name string, args []string, env []string) (*proc, error) {
	p := &proc{cmd: exec.Command(name, args...), added: make(chan struct{})}
	p.cmd.Env = append(os.Environ(), env...)
	p.cmd.Stderr = os.Stderr
	p.cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	out, err := p.cmd.StdoutPipe()
	if err != nil {
		return nil, err
	}
	if err := p.cmd.Start(); err != nil {
		return nil, err
	}
	go func() {
		sc := bufio.NewScanner(out)
		for sc.Scan() {
			p.mu.Lock()
			p.lines = append(p.lines, sc.Text())
			close(p.added)
			p.added = make(chan struct{})
			p.mu.Unlock()
		}
	}()
	return p, nil
}

func (p *proc) wait(re *regexp.Regexp, d time.Duration) ([]string, error) {
	until := time.After(d)
	for {
		p.mu.Lock()
		for _, l := range p.lines {
			if m := re.FindStringSubmatch(l); m != nil {
				p.mu.Unlock()
				return m, nil
			}
		}
		ch := p.added
		all := strings.Join(p.lines, "\n")
		p.mu.Unlock()
		select {
		case <-ch:
		case <-until:
			return nil, fmt.Errorf("no line %q within %v; output:\n%s", re, d, all)
		}
	}
}

func (p *proc) stop() {
	p.cmd.Process.Signal(syscall.SIGINT)
	done := make(chan struct{})
	go func() { p.cmd.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(20 * time.Second):
		p.cmd.Process.Kill()
		<-done
	}
}

func rssMiB(pid int) float64 { return procMiB(pid, "status", "VmRSS:") }

// peakMiB is pid's peak resident memory so far.
func peakMiB(pid int) float64 { return procMiB(pid, "status", "VmHWM:") }

// anonMiB is the resident anonymous memory of pid; the rest of its resident
// memory is pages of the program file and its libraries.
func anonMiB(pid int) float64 { return procMiB(pid, "smaps_rollup", "Anonymous:") }

// procMiB reads the line of /proc/pid/file that starts with field, in kB.
func procMiB(pid int, file, field string) float64 {
	b, _ := os.ReadFile(fmt.Sprintf("/proc/%d/%s", pid, file))
	for _, l := range strings.Split(string(b), "\n") {
		if strings.HasPrefix(l, field) {
			kb, _ := strconv.Atoi(strings.Fields(l)[1])
			return float64(kb) / 1024
		}
	}
	return 0
}

type path struct {
	name string
	addr string // mesh address:7100
	pid  int    // the relaying process, whose CPU time is counted (0: not counted)
}

// cpuSeconds is pid's user and system time so far (pid 0: this process, the
// workshop's side); /proc counts in ticks of 1/100 s.
func cpuSeconds(pid int) float64 {
	f := "/proc/self/stat"
	if pid != 0 {
		f = fmt.Sprintf("/proc/%d/stat", pid)
	}
	b, _ := os.ReadFile(f)
	// The fields after the command's name, which may hold blanks, in brackets.
	fields := strings.Fields(string(b[bytes.LastIndexByte(b, ')')+1:]))
	if len(fields) < 13 {
		return 0
	}
	u, _ := strconv.Atoi(fields[11])
	s, _ := strconv.Atoi(fields[12])
	return float64(u+s) / 100
}

// The Windows program's job code: its own, so that its host name differs
// from Linux kunde's.
const wineCode = "654321"

// startWine makes a Wine prefix in dir, starts its session here (Wine makes
// its sockets in its server and lists the adapters in a service of the
// session: both must run in the laptop's namespace), kunde.exe and the plain
// relay built for Windows in it. The returned function ends both and removes
// the prefix.
func startWine(exe, relay, prefixSh, dir, controlURL string) (*proc, *proc, func(), error) {
	prefix := filepath.Join(dir, "wineprefix")
	remove := func() { exec.Command("bash", prefixSh, "remove", prefix).Run() }
	if out, err := exec.Command("bash", prefixSh, "make", prefix).CombinedOutput(); err != nil {
		remove()
		return nil, nil, nil, fmt.Errorf("making the Wine prefix: %v\n%s", err, out)
	}
	env := []string{"WINEPREFIX=" + prefix, "WINEARCH=win64", "WINEDEBUG=-all",
		"WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d", "DISPLAY=", "TS_ASSUME_NETWORK_UP_FOR_TEST=1"}
	// The server and the session's services stay behind: they get no pipe
	// of ours, which they would hold open.
	for _, args := range [][]string{{"wineserver", "-p"}, {"wine", "cmd", "/c", "exit"}} {
		c := exec.Command(args[0], args[1:]...)
		c.Env = append(os.Environ(), env...)
		if err := c.Run(); err != nil {
			remove()
			return nil, nil, nil, fmt.Errorf("starting Wine (%s): %v", args[0], err)
		}
	}
	p, err := start("wine", []string{exe, "-nogui", "-code", wineCode, "-control", controlURL,
		"-state", `C:\realpath\kunde`}, env)
	if err != nil {
		remove()
		return nil, nil, nil, err
	}
	r, err := start("wine", []string{relay, "-control", controlURL, "-dir", `C:\realpath\relay`}, env)
	if err != nil {
		p.cmd.Process.Kill()
		p.cmd.Wait()
		remove()
		return nil, nil, nil, err
	}
	return p, r, func() {
		for _, q := range []*proc{p, r} {
			q.cmd.Process.Kill()
			q.cmd.Wait()
		}
		remove()
	}, nil
}

func runInner(kunde, wineExe, winRelay, prefixSh, dir string, bulkMiB, rounds, rtts int, meshRTT time.Duration, blocks int, carRate string) (err error) {
	r := &runner{dir: dir}
	defer r.close()
	defer func() {
		if p := recover(); p != nil {
			if f, ok := p.(failure); ok {
				err = errors.New(f.msg)
				return
			}
			panic(p)
		}
	}()
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	go func() { <-sigs; cancel() }()

	control := meshtest.StartControl(r)
	upCtx, upCancel := context.WithTimeout(ctx, 90*time.Second)
	werkstatt := meshtest.StartNode(r, upCtx, control, "werkstatt", meshtest.WerkstattTag)
	upCancel()

	home := filepath.Join(dir, "home")
	os.MkdirAll(home, 0o700)
	k, err := start(kunde, []string{"-nogui", "-code", code, "-control", control.URL, "-state", filepath.Join(dir, "kunde")},
		[]string{"HOME=" + home, "XDG_CACHE_HOME=" + home, "TS_ASSUME_NETWORK_UP_FOR_TEST=1"})
	if err != nil {
		return err
	}
	defer k.stop()
	self, _ := os.Executable()
	rl, err := start(self, []string{"-mode", "relay", "-control", control.URL, "-dir", filepath.Join(dir, "relay")},
		[]string{"TS_ASSUME_NETWORK_UP_FOR_TEST=1"})
	if err != nil {
		return err
	}
	defer rl.stop()
	km, err := k.wait(regexp.MustCompile(`Mit Quazeno® verbunden \(([0-9.]+)\)`), 100*time.Second)
	if err != nil {
		return fmt.Errorf("kunde: %w", err)
	}
	if _, err := k.wait(regexp.MustCompile(`ENET-Kabel an "`+meshtest.LaptopIf+`"`), 30*time.Second); err != nil {
		return fmt.Errorf("kunde: %w", err)
	}
	rm, err := rl.wait(regexp.MustCompile(`^ready ([0-9.]+)$`), 100*time.Second)
	if err != nil {
		return fmt.Errorf("relay: %w", err)
	}
	paths := []path{{"kunde", km[1] + ":7100", k.cmd.Process.Pid}, {"go-tsnet", rm[1] + ":7100", rl.cmd.Process.Pid}}
	var w, wr *proc
	if wineExe != "" {
		var stopWine func()
		w, wr, stopWine, err = startWine(wineExe, winRelay, prefixSh, dir, control.URL)
		if err != nil {
			return err
		}
		defer stopWine()
		wm, err := w.wait(regexp.MustCompile(`Mit Quazeno® verbunden \(([0-9.]+)\)`), 150*time.Second)
		if err != nil {
			return fmt.Errorf("kunde.exe: %w", err)
		}
		if _, err := w.wait(regexp.MustCompile(`ENET-Kabel an "`+meshtest.LaptopIf+`"`), 60*time.Second); err != nil {
			return fmt.Errorf("kunde.exe: %w", err)
		}
		wrm, err := wr.wait(regexp.MustCompile(`^ready ([0-9.]+)\r?$`), 150*time.Second)
		if err != nil {
			return fmt.Errorf("the plain relay under Wine: %w", err)
		}
		paths = append(paths, path{"kunde.exe (Wine)", wm[1] + ":7100", 0}, path{"go-tsnet.exe (Wine)", wrm[1] + ":7100", 0})
	}
	if meshRTT > 0 {
		stop, err := delayMesh(meshRTT)
		if err != nil {
			return err
		}
		defer stop()
	}

	// Idle memory once all are up and quiet.
	time.Sleep(3 * time.Second)
	idleK, idleR := rssMiB(k.cmd.Process.Pid), rssMiB(rl.cmd.Process.Pid)
	anonK := anonMiB(k.cmd.Process.Pid)
	var idleW float64
	if w != nil {
		idleW = rssMiB(w.cmd.Process.Pid)
	}

	pool := make([]byte, 64<<20)
	rand.New(rand.NewSource(20261217)).Read(pool)
	bulk := int64(bulkMiB) << 20
	want := streamHash(pool, bulk)

	// Warm-up: the first packets may go through DERP until the nodes find
	// their direct path; both paths get the same.
	for _, p := range paths {
		if _, err := roundTrips(ctx, werkstatt, p, pool, 300); err != nil {
			return fmt.Errorf("warm-up %s: %w", p.name, err)
		}
	}

	linkRate, err := rateBytes(carRate)
	if err != nil {
		return err
	}
	type res struct{ mibs, cpuGiB, senderGiB, p50, p99, flashS, flashReqMs, flashLimitS float64 }
	results := map[string][]res{}
	for rd := 0; rd < rounds; rd++ {
		fmt.Fprintf(os.Stderr, "round %d of %d\n", rd+1, rounds)
		order := append(append([]path{}, paths[rd%len(paths):]...), paths[:rd%len(paths)]...)
		for _, p := range order {
			cpu0, sender0 := cpuSeconds(p.pid), cpuSeconds(0)
			mibs, err := throughput(ctx, werkstatt, p, pool, bulk, want)
			if err != nil {
				return fmt.Errorf("%s throughput: %w", p.name, err)
			}
			gib := float64(bulkMiB) / 1024
			cpuGiB, senderGiB := (cpuSeconds(p.pid)-cpu0)/gib, (cpuSeconds(0)-sender0)/gib
			rt, err := roundTrips(ctx, werkstatt, p, pool, rtts)
			if err != nil {
				return fmt.Errorf("%s round trips: %w", p.name, err)
			}
			p50, p99 := pct(rt, 50), pct(rt, 99)
			x := res{mibs: mibs, cpuGiB: cpuGiB, senderGiB: senderGiB, p50: p50, p99: p99}
			if blocks > 0 {
				f, err := flash(ctx, werkstatt, p, pool, blocks)
				if err != nil {
					return fmt.Errorf("%s flash: %w", p.name, err)
				}
				x.flashS, x.flashReqMs = f.total.Seconds(), float64(f.perReq.Microseconds())/1e3
				// The same path's own round trip, measured just before.
				x.flashLimitS = flashLimit(blocks, time.Duration(p50*1e3), linkRate).Seconds()
			}
			results[p.name] = append(results[p.name], x)
		}
	}
	peakK, peakR := peakMiB(k.cmd.Process.Pid), peakMiB(rl.cmd.Process.Pid)
	var peakW, afterW float64
	if w != nil {
		peakW = peakMiB(w.cmd.Process.Pid)
	}
	// Idle again once the last tunnel has ended.
	time.Sleep(5 * time.Second)
	afterK, afterR := rssMiB(k.cmd.Process.Pid), rssMiB(rl.cmd.Process.Pid)
	anonAfterK := anonMiB(k.cmd.Process.Pid)
	if w != nil {
		afterW = rssMiB(w.cmd.Process.Pid)
	}

	col := func(name string, f func(res) float64) []float64 {
		var v []float64
		for _, x := range results[name] {
			v = append(v, f(x))
		}
		return v
	}
	ratioOf := func(a, b string, f func(res) float64) []float64 {
		var v []float64
		for i := range results[a] {
			v = append(v, f(results[a][i])/f(results[b][i]))
		}
		return v
	}
	ratio := func(f func(res) float64) []float64 { return ratioOf("kunde", "go-tsnet", f) }
	const wine, wineGo = "kunde.exe (Wine)", "go-tsnet.exe (Wine)"
	fmt.Printf("Mesh path: workshop tsnet node -> test mesh -> relay -> car in a namespace; %d rounds, paths in turns; min / median / max\n", rounds)
	fmt.Printf("Throughput, %d MiB of random data, SHA-256 checked by the car (MiB/s)\n", bulkMiB)
	for _, p := range paths {
		fmt.Printf("  %-36s %s\n", p.name, spread(col(p.name, func(x res) float64 { return x.mibs }), "%8.0f"))
	}
	fmt.Printf("  %-36s %s  (goal >= 0.95)\n", "kunde ÷ go-tsnet", spread(ratio(func(x res) float64 { return x.mibs }), "%8.2f"))
	if w != nil {
		fmt.Printf("  %-36s %s\n", "Wine ÷ kunde", spread(ratioOf(wine, "kunde", func(x res) float64 { return x.mibs }), "%8.2f"))
		fmt.Printf("  %-36s %s\n", "Wine: kunde.exe ÷ go-tsnet.exe", spread(ratioOf(wine, wineGo, func(x res) float64 { return x.mibs }), "%8.2f"))
	}
	// What the transfer cost, which a busy machine does not blur as it does
	// the rate: the relaying process's CPU time during it, per GiB.
	fmt.Printf("CPU seconds per GiB during the transfer (user + system of the relaying process; the workshop's side beside it)\n")
	for _, p := range paths[:2] {
		fmt.Printf("  %-36s %s\n", p.name, spread(col(p.name, func(x res) float64 { return x.cpuGiB }), "%8.2f"))
		fmt.Printf("  %-36s %s\n", "― workshop side", spread(col(p.name, func(x res) float64 { return x.senderGiB }), "%8.2f"))
	}
	fmt.Printf("  %-36s %s\n", "kunde ÷ go-tsnet", spread(ratio(func(x res) float64 { return x.cpuGiB }), "%8.2f"))
	fmt.Printf("Round trip, 100 bytes, %d times, echo checked (µs)\n", rtts)
	for _, p := range paths {
		fmt.Printf("  %-36s %s\n", p.name+" p50", spread(col(p.name, func(x res) float64 { return x.p50 }), "%8.1f"))
		fmt.Printf("  %-36s %s\n", p.name+" p99", spread(col(p.name, func(x res) float64 { return x.p99 }), "%8.1f"))
	}
	fmt.Printf("  %-36s %s  (goal <= 1.10)\n", "kunde ÷ go-tsnet p50", spread(ratio(func(x res) float64 { return x.p50 }), "%8.2f"))
	fmt.Printf("  %-36s %s\n", "kunde ÷ go-tsnet p99", spread(ratio(func(x res) float64 { return x.p99 }), "%8.2f"))
	if w != nil {
		fmt.Printf("  %-36s %s  (goal <= 1.3)\n", "Wine ÷ kunde p50", spread(ratioOf(wine, "kunde", func(x res) float64 { return x.p50 }), "%8.2f"))
		fmt.Printf("  %-36s %s\n", "Wine ÷ kunde p99", spread(ratioOf(wine, "kunde", func(x res) float64 { return x.p99 }), "%8.2f"))
		fmt.Printf("  %-36s %s\n", "Wine: kunde.exe ÷ go-tsnet.exe p50", spread(ratioOf(wine, wineGo, func(x res) float64 { return x.p50 }), "%8.2f"))
	}
	if blocks > 0 {
		limit := flashLimit(blocks, meshRTT, linkRate).Seconds()
		fmt.Printf("Flash: routing activation, %d TransferData requests of %d bytes, each awaiting its positive response, tester-present every %v; mesh round trip added %v, car link %s\n",
			blocks, flashBlockSize, flashTesterPresent, meshRTT, map[bool]string{true: carRate, false: "unlimited"}[carRate != ""])
		for _, p := range paths {
			fmt.Printf("  %-36s %s\n", p.name+" total (s)", spread(col(p.name, func(x res) float64 { return x.flashS }), "%8.2f"))
			fmt.Printf("  %-36s %s\n", p.name+" per request p50 (ms)", spread(col(p.name, func(x res) float64 { return x.flashReqMs }), "%8.2f"))
		}
		fmt.Printf("  %-36s %s  (goal <= 1.02)\n", "kunde ÷ go-tsnet time", spread(ratio(func(x res) float64 { return x.flashS }), "%8.3f"))
		fmt.Printf("  Limit: requests × round trip + bytes ÷ link rate, with the path's 100-byte round trip p50 of the same round\n")
		for _, p := range paths {
			fmt.Printf("  %-36s %s\n", p.name+" ÷ its limit", spread(col(p.name, func(x res) float64 { return x.flashS / x.flashLimitS }), "%8.3f"))
		}
		fmt.Printf("  %-36s (goal for kunde <= 1.05)\n", "")
		if meshRTT > 0 {
			fmt.Printf("  Limit with the added round trip as set (%v; the delay itself adds some): %.2f s\n", meshRTT, limit)
			for _, p := range paths {
				fmt.Printf("  %-36s %s\n", p.name+" ÷ that limit", spread(col(p.name, func(x res) float64 { return x.flashS / limit }), "%8.3f"))
			}
		}
	}
	fmt.Printf("Memory on the mesh (resident MiB): kunde idle %.1f (goal <= 45), peak %.1f (goal <= 128), idle after %.1f; go-tsnet relay idle %.1f, peak %.1f, idle after %.1f\n",
		idleK, peakK, afterK, idleR, peakR, afterR)
	fmt.Printf("  kunde idle after - idle before: %+.1f MiB anonymous memory (heaps, stacks, buffers), %+.1f MiB of the program file and libraries\n",
		anonAfterK-anonK, (afterK-anonAfterK)-(idleK-anonK))
	if w != nil {
		fmt.Printf("Memory of kunde.exe under Wine (resident MiB of its process; Wine's server and services not counted): idle %.1f, peak %.1f, idle after %.1f\n",
			idleW, peakW, afterW)
	}
	return nil
}

// chunkAt is the k-th MiB of the stream: the pool at shifting offsets.
func chunkAt(pool []byte, k int64) []byte {
	off := (k*7919*4096 + k*8) % int64(len(pool)-chunk)
	return pool[off : off+chunk]
}

func streamHash(pool []byte, n int64) [32]byte {
	h := sha256.New()
	for k, done := int64(0), int64(0); done < n; k, done = k+1, done+chunk {
		c := chunkAt(pool, k)
		if n-done < chunk {
			c = c[:n-done]
		}
		h.Write(c)
	}
	var s [32]byte
	copy(s[:], h.Sum(nil))
	return s
}

func open(ctx context.Context, node *tsnet.Server, p path, mode byte) (net.Conn, error) {
	dctx, cancel := context.WithTimeout(ctx, 20*time.Second)
	defer cancel()
	c, err := node.Dial(dctx, "tcp", p.addr)
	if err != nil {
		return nil, err
	}
	c.SetDeadline(time.Now().Add(10 * time.Second))
	if _, err := c.Write([]byte("QZR1 TCP " + target + "\n")); err != nil {
		c.Close()
		return nil, err
	}
	ok := make([]byte, 3)
	if _, err := io.ReadFull(c, ok); err != nil || string(ok) != "OK\n" {
		c.Close()
		return nil, fmt.Errorf("greeting answered %q, %v", ok, err)
	}
	if _, err := c.Write([]byte{mode}); err != nil {
		c.Close()
		return nil, err
	}
	return c, nil
}

func throughput(ctx context.Context, node *tsnet.Server, p path, pool []byte, n int64, want [32]byte) (float64, error) {
	c, err := open(ctx, node, p, 'S')
	if err != nil {
		return 0, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(5 * time.Minute))
	t0 := time.Now()
	for k, done := int64(0), int64(0); done < n; k, done = k+1, done+chunk {
		b := chunkAt(pool, k)
		if n-done < chunk {
			b = b[:n-done]
		}
		if _, err := c.Write(b); err != nil {
			return 0, err
		}
	}
	if cw, ok := c.(interface{ CloseWrite() error }); ok {
		cw.CloseWrite()
	} else {
		return 0, errors.New("the mesh connection cannot half-close")
	}
	ans := make([]byte, 40)
	if _, err := io.ReadFull(c, ans); err != nil {
		return 0, fmt.Errorf("no hash from the car: %w", err)
	}
	secs := time.Since(t0).Seconds()
	if got := int64(binary.BigEndian.Uint64(ans[32:])); got != n || !bytes.Equal(ans[:32], want[:]) {
		return 0, fmt.Errorf("the car received %d bytes with another hash (sent %d)", got, n)
	}
	return float64(n) / (1 << 20) / secs, nil
}

func roundTrips(ctx context.Context, node *tsnet.Server, p path, pool []byte, n int) ([]float64, error) {
	c, err := open(ctx, node, p, 'E')
	if err != nil {
		return nil, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(5 * time.Minute))
	in := make([]byte, 100)
	us := make([]float64, 0, n)
	for i := 0; i < n; i++ {
		req := pool[i*977 : i*977+100]
		t0 := time.Now()
		if _, err := c.Write(req); err != nil {
			return nil, err
		}
		if _, err := io.ReadFull(c, in); err != nil {
			return nil, err
		}
		us = append(us, float64(time.Since(t0).Nanoseconds())/1e3)
		if !bytes.Equal(in, req) {
			return nil, fmt.Errorf("echo %d differs", i)
		}
	}
	return us, nil
}

func pct(v []float64, p int) float64 {
	s := append([]float64{}, v...)
	sort.Float64s(s)
	return s[len(s)*p/100]
}

func spread(v []float64, f string) string {
	s := append([]float64{}, v...)
	sort.Float64s(s)
	if len(s) == 0 {
		return "-"
	}
	return fmt.Sprintf(f+" / "+f+" / "+f, s[0], s[len(s)/2], s[len(s)-1])
}
