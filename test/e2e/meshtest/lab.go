package meshtest

import (
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"
)

// The "ENET cable" of a lab: the laptop's end and the car's end of a veth
// pair, with their link-local addresses, and the car's DoIP port.
const (
	LaptopIf   = "enet0"
	LaptopAddr = "169.254.10.1"
	CarIf      = "car0"
	CarAddr    = "169.254.20.2"
	CarTarget  = CarAddr + ":13400"
)

// Lab is a laptop's and a car's network namespace joined by the ENET
// cable. The namespaces are named "<tag><pid>-lap" and "<tag><pid>-car", so
// that a later run can tell the leftovers of a crashed one (its pid is gone)
// from a live one. Needs root.
type Lab struct {
	Laptop, Car string
	made        []string
}

// IP runs "ip ARGS" with a time limit; the error carries ip's message.
func IP(args ...string) error {
	out, err := exec.Command("timeout", append([]string{"10", "ip"}, args...)...).CombinedOutput()
	if err != nil {
		return fmt.Errorf("ip %s: %v: %s", strings.Join(args, " "), err, strings.TrimSpace(string(out)))
	}
	return nil
}

// RemoveNamespace ends what still runs in ns (all of it the lab's) and
// deletes ns.
func RemoveNamespace(ns string) {
	out, _ := exec.Command("timeout", "10", "ip", "netns", "pids", ns).Output()
	for _, f := range strings.Fields(string(out)) {
		if pid, err := strconv.Atoi(f); err == nil && pid > 1 {
			syscall.Kill(pid, syscall.SIGKILL)
		}
	}
	IP("netns", "del", ns)
}

// RemoveLeftovers deletes the namespaces named "<tag><pid>-…" whose process
// is gone and returns their names.
func RemoveLeftovers(tag string) []string {
	var removed []string
	entries, _ := os.ReadDir("/var/run/netns")
	for _, e := range entries {
		n := e.Name()
		dash := strings.IndexByte(n, '-')
		if !strings.HasPrefix(n, tag) || dash < 0 {
			continue
		}
		pid, err := strconv.Atoi(n[len(tag):dash])
		if err != nil || pid <= 0 {
			continue
		}
		if err := syscall.Kill(pid, 0); err == nil || err == syscall.EPERM {
			continue
		}
		RemoveNamespace(n)
		removed = append(removed, n)
	}
	return removed
}

// NewLab makes both namespaces with their loopback up and the cable
// plugged in on both ends.
func NewLab(tag string) (*Lab, error) {
	if os.Geteuid() != 0 {
		return nil, errors.New("needs root (network namespaces)")
	}
	RemoveLeftovers(tag)
	l := &Lab{Laptop: fmt.Sprintf("%s%d-lap", tag, os.Getpid()), Car: fmt.Sprintf("%s%d-car", tag, os.Getpid())}
	for _, ns := range []string{l.Laptop, l.Car} {
		IP("netns", "del", ns)
		if err := IP("netns", "add", ns); err != nil {
			l.Close()
			return nil, err
		}
		l.made = append(l.made, ns)
		if err := IP("-n", ns, "link", "set", "lo", "up"); err != nil {
			l.Close()
			return nil, err
		}
	}
	for _, s := range [][]string{
		{"link", "add", LaptopIf, "netns", l.Laptop, "type", "veth", "peer", "name", CarIf, "netns", l.Car},
		{"-n", l.Laptop, "addr", "add", LaptopAddr + "/16", "brd", "+", "dev", LaptopIf},
		{"-n", l.Car, "addr", "add", CarAddr + "/16", "brd", "+", "dev", CarIf},
		{"-n", l.Laptop, "link", "set", LaptopIf, "up"},
		{"-n", l.Car, "link", "set", CarIf, "up"},
	} {
		if err := IP(s...); err != nil {
			l.Close()
			return nil, err
		}
	}
	return l, nil
}

// Close removes the namespaces and what runs in them.
func (l *Lab) Close() {
	for i := len(l.made) - 1; i >= 0; i-- {
		RemoveNamespace(l.made[i])
	}
	l.made = nil
}

// ServeCar answers on ln as the car end of a tunnel test: after 'S' it
// hashes everything up to the end of the stream and answers with the
// SHA-256 and the byte count (8 bytes, big-endian); after 'E' it echoes; after
// 'F' it answers a DoIP flash session (ServeFlash).
func ServeCar(ln net.Listener) error {
	for {
		c, err := ln.Accept()
		if err != nil {
			return err
		}
		go func() {
			defer c.Close()
			mode := make([]byte, 1)
			if _, err := io.ReadFull(c, mode); err != nil {
				return
			}
			switch mode[0] {
			case 'S':
				h := sha256.New()
				n, err := io.Copy(h, c)
				if err != nil {
					return
				}
				c.Write(binary.BigEndian.AppendUint64(h.Sum(nil), uint64(n)))
			case 'E':
				io.Copy(c, c)
			case 'F':
				ServeFlash(c)
			}
		}()
	}
}

// CarMain is a test program's car: when carEnv is set (RunInLab sets it in
// the car's namespace) it listens on CarTarget, prints "ready" and serves
// (ServeCar) until it is killed. Call it first in TestMain.
func CarMain(carEnv string) {
	if os.Getenv(carEnv) == "" {
		return
	}
	ln, err := net.Listen("tcp", CarTarget)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println("ready")
	ServeCar(ln)
	os.Exit(1)
}

// RunInLab makes a lab named by tag, runs this test program as the car in
// the car's namespace (carEnv set, see CarMain), and runs its tests that
// match run in the laptop's namespace with env added; the test fails when
// they do. Needs root.
func RunInLab(t *testing.T, tag, carEnv, run string, env []string) {
	t.Helper()
	lab, err := NewLab(tag)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(lab.Close)
	self, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	car := exec.Command("ip", "netns", "exec", lab.Car, self, "-test.run=^$")
	car.Env = append(os.Environ(), carEnv+"=1")
	car.Stderr = os.Stderr
	car.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	out, err := car.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := car.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { car.Process.Kill(); car.Wait() })
	ready := make([]byte, 6)
	if _, err := io.ReadFull(out, ready); err != nil || string(ready) != "ready\n" {
		t.Fatalf("the car did not start: %q %v", ready, err)
	}

	args := []string{"netns", "exec", lab.Laptop, self, "-test.run=" + run, "-test.count=1"}
	if testing.Verbose() {
		args = append(args, "-test.v")
	}
	if d, ok := t.Deadline(); ok {
		args = append(args, "-test.timeout="+time.Until(d).Truncate(time.Second).String())
	}
	inner := exec.Command("ip", args...)
	inner.Env = append(os.Environ(), env...)
	inner.Stdout, inner.Stderr = os.Stdout, os.Stderr
	inner.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	if err := inner.Run(); err != nil {
		t.Fatalf("the tests in the laptop's namespace: %v", err)
	}
}
