// Command demo shows the whole job of the customer program on one machine,
// without the service and without a car: a private mesh (test control server,
// DERP relay and STUN on 127.0.0.1), a simulated car, the real kunde program
// and a scripted technician who finds the car, runs a diagnosis over a
// tunnel, chats and ends the session.
//
// Everything runs in two network namespaces made for the run and joined by a
// veth pair, the "ENET cable": the laptop (this program's second half, the
// mesh and kunde, with a loopback of its own) and the car. The agent's
// broadcasts therefore never reach the machine's real network. The first half
// of the program stays outside: it makes the namespaces, starts the second
// half inside the laptop's, passes Ctrl+C on, and removes everything again on
// every way out. Needs root.
//
// Usage (scripts/run starts it after building):
//
//	demo [-nogui] [-typecode] [-code 123456] [-kunde PATH] [-carsim PATH]
package main

import (
	"flag"
	"fmt"
	"os"
	"path/filepath"
)

type options struct {
	nogui    bool
	typeCode bool
	// The headscale program: the mesh runs on headscale instead of the test
	// control server.
	headscale string
	code      string
	kunde     string
	carsim    string
	// Set by the first half for the second one.
	inner    bool
	carNS    string
	openSock string
	dir      string
}

func main() {
	// kunde's browser fallback runs "xdg-open URL"; in the demo that name
	// leads back here (see browser.go).
	if filepath.Base(os.Args[0]) == "xdg-open" {
		os.Exit(forwardOpen(os.Args[1:]))
	}
	var o options
	fs := flag.NewFlagSet("demo", flag.ExitOnError)
	fs.BoolVar(&o.nogui, "nogui", false, "no window: print the agent's log lines")
	fs.BoolVar(&o.typeCode, "typecode", false, "start kunde without -code: type the job code into the page")
	fs.StringVar(&o.headscale, "headscale", "", "run the mesh on this headscale program (default: the test control server)")
	fs.StringVar(&o.code, "code", "123456", "the job code")
	fs.StringVar(&o.kunde, "kunde", "build/release/cmd/kunde/kunde", "the kunde program")
	fs.StringVar(&o.carsim, "carsim", "build/release/test/carsim/carsim", "the car simulator program")
	fs.BoolVar(&o.inner, "inner", false, "internal: the half inside the laptop's namespace")
	fs.StringVar(&o.carNS, "carns", "", "internal: the car's namespace")
	fs.StringVar(&o.openSock, "opensock", "", "internal: where xdg-open requests go")
	fs.StringVar(&o.dir, "dir", "", "internal: the run's folder, removed by the first half")
	fs.Parse(os.Args[1:])

	if o.inner {
		os.Exit(runInner(o))
	}
	if !validCode(o.code) {
		fmt.Fprintln(os.Stderr, "demo: -code must be six digits")
		os.Exit(2)
	}
	programs := []*string{&o.kunde, &o.carsim}
	if o.headscale != "" {
		programs = append(programs, &o.headscale)
	}
	for _, p := range programs {
		abs, err := filepath.Abs(*p)
		if err == nil {
			*p = abs
		}
		if fi, err := os.Stat(*p); err != nil || fi.IsDir() {
			fmt.Fprintf(os.Stderr, "demo: %s not found – build first (scripts/run does)\n", *p)
			os.Exit(2)
		}
	}
	os.Exit(runOuter(o))
}

func validCode(s string) bool {
	if len(s) != 6 {
		return false
	}
	for _, c := range []byte(s) {
		if c < '0' || c > '9' {
			return false
		}
	}
	return true
}
