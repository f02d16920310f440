package main

// kunde opens a browser with "xdg-open URL": for its page when there is no
// display, and for the review page. Inside the laptop's namespace neither
// works: its loopback is not the machine's, and it has no internet. So the
// demo puts an "xdg-open" of its own first on kunde's PATH (this program
// under that name), which hands the URL to the first half outside. There a
// page on the laptop's loopback is forwarded to the machine's loopback, and
// every URL is printed and, where there is a display, opened.

import (
	"bufio"
	"fmt"
	"io"
	"net"
	"net/url"
	"os"
	"os/exec"
	"runtime"
	"strings"
	"sync"
	"time"

	"golang.org/x/sys/unix"
)

// openSockEnv names the socket of the first half in kunde's environment.
const openSockEnv = "QZDEMO_OPEN"

// forwardOpen is "xdg-open URL" inside the laptop's namespace.
func forwardOpen(args []string) int {
	path := os.Getenv(openSockEnv)
	if path == "" || len(args) != 1 {
		fmt.Fprintln(os.Stderr, "xdg-open (demo): nowhere to send", args)
		return 1
	}
	c, err := net.DialTimeout("unix", path, 5*time.Second)
	if err != nil {
		fmt.Fprintln(os.Stderr, "xdg-open (demo):", err)
		return 1
	}
	defer c.Close()
	fmt.Fprintln(c, args[0])
	return 0
}

type opener struct {
	path   string
	laptop string // the laptop namespace's file
	ln     net.Listener
	mu     sync.Mutex
	fwd    []net.Listener
}

func startOpener(path, laptopNS string) (*opener, error) {
	ln, err := net.Listen("unix", path)
	if err != nil {
		return nil, err
	}
	o := &opener{path: path, laptop: laptopNS, ln: ln}
	go o.serve()
	return o, nil
}

func (o *opener) close() {
	o.ln.Close()
	o.mu.Lock()
	defer o.mu.Unlock()
	for _, l := range o.fwd {
		l.Close()
	}
}

func (o *opener) serve() {
	for {
		c, err := o.ln.Accept()
		if err != nil {
			return
		}
		c.SetReadDeadline(time.Now().Add(5 * time.Second))
		line, _ := bufio.NewReader(io.LimitReader(c, 8192)).ReadString('\n')
		c.Close()
		if u := strings.TrimSpace(line); u != "" {
			o.open(u)
		}
	}
}

func (o *opener) open(raw string) {
	u, err := url.Parse(raw)
	if err != nil || (u.Scheme != "http" && u.Scheme != "https") {
		say("kunde asked to open %q, which is not a web address; ignored", raw)
		return
	}
	if u.Scheme == "http" && u.Hostname() == "127.0.0.1" {
		local, err := o.forward(u.Host)
		if err != nil {
			say("cannot forward the customer page: %v", err)
			return
		}
		u.Host = local
		say("the customer page (no display here, so kunde opened its browser fallback):")
		say("    %s", u)
		say("open it in a browser on this machine (or through ssh -L %s:%s)", u.Port(), local)
	} else {
		say("kunde opens %s", u)
	}
	if os.Getenv("DISPLAY") != "" || os.Getenv("WAYLAND_DISPLAY") != "" {
		// One argument, no shell: nothing in the address can change what runs.
		cmd := exec.Command("xdg-open", u.String())
		if cmd.Start() == nil {
			go cmd.Wait()
		}
	}
}

// forward listens on the machine's 127.0.0.1 and carries every connection to
// target on the laptop's loopback; it returns the new address.
func (o *opener) forward(target string) (string, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return "", err
	}
	o.mu.Lock()
	o.fwd = append(o.fwd, ln)
	o.mu.Unlock()
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				t, err := dialIn(o.laptop, target)
				if err != nil {
					return
				}
				defer t.Close()
				go func() {
					io.Copy(t, c)
					t.(*net.TCPConn).CloseWrite()
				}()
				io.Copy(c, t)
			}()
		}
	}()
	return ln.Addr().String(), nil
}

// dialIn connects to addr from inside the network namespace nsPath. The
// socket is made on a thread that has entered the namespace for the call;
// it stays there whichever thread uses it later.
func dialIn(nsPath, addr string) (net.Conn, error) {
	runtime.LockOSThread()
	home, err := os.Open("/proc/thread-self/ns/net")
	if err != nil {
		runtime.UnlockOSThread()
		return nil, err
	}
	defer home.Close()
	target, err := os.Open(nsPath)
	if err != nil {
		runtime.UnlockOSThread()
		return nil, err
	}
	defer target.Close()
	if err := unix.Setns(int(target.Fd()), unix.CLONE_NEWNET); err != nil {
		runtime.UnlockOSThread()
		return nil, err
	}
	c, dialErr := net.DialTimeout("tcp", addr, 5*time.Second)
	if err := unix.Setns(int(home.Fd()), unix.CLONE_NEWNET); err != nil {
		// The thread stays locked and ends with this goroutine: it must
		// never serve anything else from the wrong namespace.
		if c != nil {
			c.Close()
		}
		return nil, err
	}
	runtime.UnlockOSThread()
	return c, dialErr
}
