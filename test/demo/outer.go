package main

import (
	"fmt"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"runtime"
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

// removeLeftovers deletes the namespaces of demo runs whose process is gone.
func removeLeftovers() {
	for _, n := range meshtest.RemoveLeftovers(nsTag) {
		say("removed %s, left behind by an earlier run", n)
	}
}

type lab struct {
	laptop, car string
	made        []string
}

func (l *lab) add(ns string) error {
	meshtest.IP("netns", "del", ns)
	if err := meshtest.IP("netns", "add", ns); err != nil {
		return err
	}
	l.made = append(l.made, ns)
	return meshtest.IP("-n", ns, "link", "set", "lo", "up")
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
		if err := meshtest.IP(s...); err != nil {
			return err
		}
	}
	return nil
}

func (l *lab) tearDown() {
	for i := len(l.made) - 1; i >= 0; i-- {
		meshtest.RemoveNamespace(l.made[i])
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
