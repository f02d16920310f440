package main

import (
	"fmt"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"syscall"

	"quazeno.de/remote/test/e2e/meshtest"
)

// The "ENET cable": the laptop's end and the car's end, with their addresses.
const (
	laptopIf   = "enet0"
	laptopAddr = "169.254.23.45"
	carIf      = "gw0"
	carAddr    = "169.254.10.20"
)

// Every namespace of a demo run is named "qzdemo<pid>-…", so that a run can
// tell the leftovers of a crashed one (its pid is gone) from a live one.
const nsTag = "qzdemo"

func say(format string, args ...any) {
	fmt.Printf("demo: "+format+"\n", args...)
}

// ip runs "ip ARGS" with a time limit; the error carries ip's message.
func ip(args ...string) error {
	cmd := exec.Command("timeout", append([]string{"10", "ip"}, args...)...)
	out, err := cmd.CombinedOutput()
	if err != nil {
		return fmt.Errorf("ip %s: %v: %s", strings.Join(args, " "), err, strings.TrimSpace(string(out)))
	}
	return nil
}

// removeNamespace ends whatever still runs in ns (all of it started by a demo
// run) and deletes ns.
func removeNamespace(ns string) {
	out, _ := exec.Command("timeout", "10", "ip", "netns", "pids", ns).Output()
	for _, f := range strings.Fields(string(out)) {
		if pid, err := strconv.Atoi(f); err == nil && pid > 1 {
			syscall.Kill(pid, syscall.SIGKILL)
		}
	}
	ip("netns", "del", ns)
}

// removeLeftovers deletes the namespaces of demo runs whose process is gone.
func removeLeftovers() {
	entries, _ := os.ReadDir("/var/run/netns")
	for _, e := range entries {
		n := e.Name()
		if !strings.HasPrefix(n, nsTag) {
			continue
		}
		dash := strings.IndexByte(n, '-')
		if dash < 0 {
			continue
		}
		pid, err := strconv.Atoi(n[len(nsTag):dash])
		if err != nil || pid <= 0 {
			continue
		}
		if err := syscall.Kill(pid, 0); err == nil || err == syscall.EPERM {
			continue
		}
		say("removing %s, left behind by an earlier run", n)
		removeNamespace(n)
	}
}

type lab struct {
	laptop, car string
	made        []string
}

func (l *lab) add(ns string) error {
	ip("netns", "del", ns)
	if err := ip("netns", "add", ns); err != nil {
		return err
	}
	l.made = append(l.made, ns)
	return ip("-n", ns, "link", "set", "lo", "up")
}

// setUp makes both namespaces and the cable. The laptop's end stays down:
// the technician's script plugs the cable in later.
func (l *lab) setUp() error {
	for _, ns := range []string{l.laptop, l.car} {
		if err := l.add(ns); err != nil {
			return err
		}
	}
	steps := [][]string{
		{"link", "add", laptopIf, "netns", l.laptop, "type", "veth", "peer", "name", carIf, "netns", l.car},
		{"-n", l.laptop, "addr", "add", laptopAddr + "/16", "brd", "+", "dev", laptopIf},
		{"-n", l.car, "addr", "add", carAddr + "/16", "brd", "+", "dev", carIf},
		{"-n", l.car, "link", "set", carIf, "up"},
	}
	for _, s := range steps {
		if err := ip(s...); err != nil {
			return err
		}
	}
	return nil
}

func (l *lab) tearDown() {
	for i := len(l.made) - 1; i >= 0; i-- {
		removeNamespace(l.made[i])
	}
	l.made = nil
}

func runOuter(o options) int {
	if os.Geteuid() != 0 {
		fmt.Fprintln(os.Stderr, "demo: needs root (it makes network namespaces); try: sudo scripts/run")
		return 1
	}
	if _, err := exec.LookPath("ip"); err != nil {
		fmt.Fprintln(os.Stderr, "demo: iproute2 ('ip') is missing; scripts/setup installs it")
		return 1
	}
	// The children are told to die with this thread (Pdeathsig), so keep it.
	runtime.LockOSThread()

	// Signals are watched before anything is made, so that no way out skips
	// the clean-up.
	sigs := make(chan os.Signal, 4)
	signal.Notify(sigs, os.Interrupt, syscall.SIGTERM, syscall.SIGHUP)
	defer signal.Stop(sigs)

	removeLeftovers()
	pid := os.Getpid()
	l := &lab{laptop: fmt.Sprintf("%s%d-laptop", nsTag, pid), car: fmt.Sprintf("%s%d-auto", nsTag, pid)}
	defer func() {
		l.tearDown()
		say("cleaned up: namespaces %s and %s removed", l.laptop, l.car)
	}()
	say("making the network namespaces %s and %s, joined by a veth pair (the ENET cable)", l.laptop, l.car)
	if err := l.setUp(); err != nil {
		fmt.Fprintf(os.Stderr, "demo: %v\n", err)
		return 1
	}

	// One folder for the whole run, removed here even when the second half
	// had to be killed.
	tmp, err := os.MkdirTemp("", "qzdemo-")
	if err != nil {
		fmt.Fprintf(os.Stderr, "demo: %v\n", err)
		return 1
	}
	defer os.RemoveAll(tmp)
	opener, err := startOpener(filepath.Join(tmp, "open.sock"), "/var/run/netns/"+l.laptop)
	if err != nil {
		fmt.Fprintf(os.Stderr, "demo: %v\n", err)
		return 1
	}
	defer opener.close()

	self, err := os.Executable()
	if err != nil {
		fmt.Fprintf(os.Stderr, "demo: %v\n", err)
		return 1
	}
	args := []string{"netns", "exec", l.laptop, self, "-inner", "-carns", l.car, "-opensock", opener.path, "-dir", filepath.Join(tmp, "run"),
		"-code", o.code, "-kunde", o.kunde, "-carsim", o.carsim}
	if o.nogui {
		args = append(args, "-nogui")
	}
	if o.typeCode {
		args = append(args, "-typecode")
	}
	if o.headscale != "" {
		args = append(args, "-headscale", o.headscale)
	}
	inner := exec.Command("ip", args...)
	inner.Stdout, inner.Stderr = os.Stdout, os.Stderr
	// The laptop's namespace has no default route; the mesh is on its loopback.
	inner.Env = append(os.Environ(), "TS_ASSUME_NETWORK_UP_FOR_TEST=1")
	if o.headscale != "" {
		inner.Env = append(inner.Env, meshtest.HeadscaleEnv...)
	}
	// Its own process group: Ctrl+C reaches it once, through this half.
	inner.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	if err := inner.Start(); err != nil {
		fmt.Fprintf(os.Stderr, "demo: %v\n", err)
		return 1
	}
	done := make(chan error, 1)
	go func() { done <- inner.Wait() }()

	interrupted := false
	for {
		select {
		case err := <-done:
			return exitCode(err)
		case s := <-sigs:
			if !interrupted {
				interrupted = true
				say("%v – stopping; once more to stop at once", s)
				inner.Process.Signal(syscall.SIGINT)
				continue
			}
			inner.Process.Kill()
			<-done
			return 130
		}
	}
}

func exitCode(err error) int {
	if err == nil {
		return 0
	}
	if ee, ok := err.(*exec.ExitError); ok && ee.ExitCode() >= 0 {
		return ee.ExitCode()
	}
	return 1
}
