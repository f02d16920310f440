// Package goplain is the plain relay that the mesh benchmark compares with:
// what a Go developer would write with tsnet, a greeting and io.Copy both
// ways, unbounded as such a program is.
package goplain

import (
	"bufio"
	"context"
	"fmt"
	"io"
	"net"
	"regexp"
	"time"

	"tailscale.com/ipn/store/mem"
	"tailscale.com/net/netns"
	"tailscale.com/tsnet"
	"tailscale.com/types/logger"
)

var reGreeting = regexp.MustCompile(`^QZR1 TCP (\S+)\r?\n$`)

// Run joins the mesh at controlURL (state in dir), prints "ready" and its
// mesh address, and relays tunnels on port 7100 until it fails.
func Run(controlURL, dir string) error {
	netns.SetEnabled(false) // the test mesh lives on this namespace's loopback
	s := &tsnet.Server{Dir: dir, ControlURL: controlURL, Hostname: "goplain", Store: new(mem.Store), Ephemeral: true,
		Logf: logger.Discard, UserLogf: logger.Discard}
	defer s.Close()
	ctx, cancel := context.WithTimeout(context.Background(), 90*time.Second)
	st, err := s.Up(ctx)
	cancel()
	if err != nil {
		return err
	}
	ln, err := s.Listen("tcp", ":7100")
	if err != nil {
		return err
	}
	fmt.Println("ready", st.TailscaleIPs[0])
	for {
		c, err := ln.Accept()
		if err != nil {
			return err
		}
		go func() {
			defer c.Close()
			br := bufio.NewReader(c)
			line, err := br.ReadString('\n')
			m := reGreeting.FindStringSubmatch(line)
			if err != nil || m == nil {
				return
			}
			car, err := net.DialTimeout("tcp", m[1], 5*time.Second)
			if err != nil {
				c.Write([]byte("ERR " + err.Error() + "\n"))
				return
			}
			defer car.Close()
			c.Write([]byte("OK\n"))
			go func() {
				io.Copy(car, br)
				car.(*net.TCPConn).CloseWrite()
			}()
			io.Copy(c, car)
			if cw, ok := c.(interface{ CloseWrite() error }); ok {
				cw.CloseWrite()
			}
		}()
	}
}
