package main

// The half inside the laptop's namespace: the mesh, the car, kunde and the
// technician's script.

import (
	"bufio"
	"context"
	"errors"
	"fmt"
	"io"
	"log"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"regexp"
	"runtime"
	"strings"
	"sync"
	"syscall"
	"time"

	"quazeno.de/remote/test/e2e/meshtest"
)

// errStopped ends the script when the user stops the demo or closes the window.
var errStopped = errors.New("stopped")

type demo struct {
	o     options
	ctx   context.Context
	r     *runner
	dir   string // everything of this run; removed at the end
	state string // kunde's working folder

	kunde     *exec.Cmd
	kundeDone chan struct{}
	kundeErr  error

	car        *exec.Cmd
	carIn      io.WriteCloser
	carDone    chan struct{}
	mu         sync.Mutex
	agentLog   []string // the agent's log lines so far
	carEvents  []string // the car's reports so far
	logChanged chan struct{}
}

func runInner(o options) int {
	// Pdeathsig of kunde and the car refers to the thread that starts them.
	runtime.LockOSThread()
	// The mesh library's own messages are not the demo's.
	log.SetOutput(io.Discard)
	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM, syscall.SIGHUP)
	defer stop()
	dir := o.dir
	if err := os.MkdirAll(dir, 0o700); err != nil {
		fmt.Fprintln(os.Stderr, "demo:", err)
		return 1
	}
	d := &demo{o: o, ctx: ctx, r: newRunner(dir), dir: dir, state: filepath.Join(dir, "arbeitsordner"),
		logChanged: make(chan struct{})}
	defer d.r.close()

	var err, scriptErr error
	if err = catch(func() { scriptErr = d.script() }); err == nil {
		err = scriptErr
	}
	switch {
	case err == nil:
		return 0
	case errors.Is(err, errStopped):
		say("%v", err)
		return 0
	case ctx.Err() != nil:
		say("stopping: kunde logs out of the mesh (a few seconds), then everything is removed")
		return 130
	default:
		fmt.Fprintln(os.Stderr, "demo: FAILED:", err)
		return 1
	}
}

// script is the whole flow, step by step.
func (d *demo) script() error {
	controlURL, werkstattKey, kundeKey, tags := d.startMesh()

	if err := d.startCar(); err != nil {
		return err
	}
	say("the car waits at %s in its own namespace: ignition off, cable not plugged in", carAddr)

	// The technician's node comes up while kunde starts.
	type nodeResult struct {
		w   *workshop
		err error
	}
	nodeCh := make(chan nodeResult, 1)
	go func() {
		var w *workshop
		err := catch(func() {
			w = newWorkshop(d, meshtest.StartNodeOn(d.r, d.ctx, controlURL, werkstattKey, "werkstatt", tags...))
		})
		nodeCh <- nodeResult{w, err}
	}()

	if err := d.startKunde(controlURL, kundeKey); err != nil {
		return err
	}
	if d.o.typeCode {
		say("type the job code %s into the window and press „Verbinden“", d.o.code)
		if _, err := d.waitLog("Quazeno® Remote startet, Auftrag", 10*time.Minute); err != nil {
			return err
		}
	}
	say("kunde joins the mesh as qzkunde-%s …", d.o.code)
	if _, err := d.waitLog("Mit Quazeno® verbunden (", 100*time.Second); err != nil {
		return err
	}

	d.pause(3 * time.Second) // the page shows „ENET-Kabel einstecken“
	say("plugging the ENET cable in: %s (%s) comes up", laptopIf, laptopAddr)
	if err := run("ip", "link", "set", laptopIf, "up"); err != nil {
		return err
	}
	if _, err := d.waitLog("ENET-Kabel an ", 15*time.Second); err != nil {
		return err
	}

	var nr nodeResult
	select {
	case nr = <-nodeCh:
	case <-d.ctx.Done():
		return d.ctx.Err()
	}
	if nr.err != nil {
		return fmt.Errorf("the technician's node: %w", nr.err)
	}
	w := nr.w
	say("the technician's node (tag:werkstatt) connects: QZR1 CTRL %s", d.o.code)
	if err := w.connect(d.o.code); err != nil {
		return err
	}
	defer w.close()
	say("kunde answered OK; the technician pings every 5 s and gets the status every 2 s")
	if _, err := d.waitLog("Techniker von Quazeno® hat sich verbunden", 15*time.Second); err != nil {
		return err
	}

	// The ignition goes on right after one of the agent's own requests, so
	// that the technician's request is the one the car answers first.
	if err := d.waitCar("request ", 15*time.Second); err != nil {
		return err
	}
	say("the demo switches the car's ignition on, as the customer would; the technician looks for the car: a 'u' frame with the DoIP vehicle identification request (broadcast)")
	if err := d.carCommand("on"); err != nil {
		return err
	}
	car, err := w.findCar()
	if err != nil {
		return err
	}
	say("the car answered as a 'U' frame from %s: FIN %s", car.ip, car.vin)
	if _, err := d.waitLog("Auto gefunden: FIN ", 10*time.Second); err != nil {
		return err
	}
	d.pause(4 * time.Second) // the car is found on the page

	target := car.ip + ":13400"
	say("the technician opens a diagnostic tunnel: QZR1 TCP %s", target)
	t, err := w.openTunnel(target)
	if err != nil {
		return err
	}
	if _, err := d.waitLog("Diagnoseverbindung zum Auto geöffnet (", 10*time.Second); err != nil {
		return err
	}
	if d.o.nogui {
		say("DoIP data flows through the tunnel (the simulated car echoes it)")
	} else {
		say("DoIP data flows through the tunnel (the simulated car echoes it); the page shows „Diagnose läuft“")
	}
	diag := t.exchange(d.ctx)

	const hello = "Hallo, hier ist Ihr Techniker. Ich beginne jetzt mit der Diagnose."
	d.pause(2 * time.Second)
	say("the technician writes: %s", hello)
	w.chat(hello)
	if d.o.nogui {
		d.pause(4 * time.Second)
		say("(no window: the customer's chat box is in the window, so nobody answers here)")
	} else {
		say("type a message into the chat box on the page and press „Senden“ – the technician answers it (waiting up to 2 minutes)")
		text, err := w.waitChat(2 * time.Minute)
		switch {
		case err == nil:
			say("the customer wrote: %s", text)
			d.pause(2 * time.Second)
			answer := "Danke für Ihre Nachricht! Die Diagnose ist gleich fertig – bitte lassen Sie die Zündung noch eingeschaltet."
			say("the technician answers: %s", answer)
			w.chat(answer)
			d.pause(6 * time.Second)
		case errors.Is(err, errNoChat):
			say("no message came; the technician carries on")
		default:
			return err
		}
	}

	sent, echoed, err := diag.stop()
	if err != nil {
		return fmt.Errorf("diagnosis: %w", err)
	}
	say("diagnosis done: %d bytes to the car, %d bytes back, every byte as sent; the tunnel closes", sent, echoed)
	if _, err := d.waitLog("Diagnoseverbindung geschlossen (", 10*time.Second); err != nil {
		return err
	}
	d.pause(2 * time.Second)

	say("the technician ends the session (closes the control connection)")
	w.close()
	if _, err := d.waitLog("Techniker hat die Sitzung beendet", 15*time.Second); err != nil {
		return err
	}

	if d.o.nogui {
		say("stopping kunde (interrupt): it logs out of the mesh and ends")
		d.kunde.Process.Signal(syscall.SIGINT)
		select {
		case <-d.kundeDone:
		case <-time.After(20 * time.Second):
			return errors.New("kunde did not end within 20 s of the interrupt")
		}
		if d.kundeErr != nil {
			return fmt.Errorf("kunde ended with %v", d.kundeErr)
		}
		say("done: the whole flow ran; kunde ended with exit code 0")
		return nil
	}
	say("in about 9 s the page shows „Fertig – vielen Dank!“ and the review card")
	say("done. Close the program's window (or press Ctrl+C) to end the demo")
	select {
	case <-d.kundeDone:
		say("the window was closed")
	case <-d.ctx.Done():
	}
	return nil
}

// pause waits for a moment so that a step can be seen on the page. It is
// cut short by the end of the demo; what follows notices that.
func (d *demo) pause(t time.Duration) {
	select {
	case <-time.After(t):
	case <-d.ctx.Done():
	case <-d.kundeDone:
	}
}

func run(name string, args ...string) error {
	out, err := exec.Command(name, args...).CombinedOutput()
	if err != nil {
		return fmt.Errorf("%s %s: %v: %s", name, strings.Join(args, " "), err, strings.TrimSpace(string(out)))
	}
	return nil
}

// ---- the car ----

func (d *demo) startCar() error {
	cmd := exec.Command("ip", "netns", "exec", d.o.carNS, d.o.carsim, "-off")
	cmd.Stderr = os.Stderr
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	in, err := cmd.StdinPipe()
	if err != nil {
		return err
	}
	out, err := cmd.StdoutPipe()
	if err != nil {
		return err
	}
	if err := cmd.Start(); err != nil {
		return fmt.Errorf("the car: %w", err)
	}
	d.car, d.carIn, d.carDone = cmd, in, make(chan struct{})
	go func() {
		sc := bufio.NewScanner(out)
		for sc.Scan() {
			d.addLine(&d.carEvents, sc.Text())
		}
		cmd.Wait()
		close(d.carDone)
	}()
	d.r.Cleanup(func() {
		in.Close() // the car ends at the end of its input
		select {
		case <-d.carDone:
		case <-time.After(5 * time.Second):
			cmd.Process.Kill()
			<-d.carDone
		}
	})
	_, err = d.waitLine(&d.carEvents, 0, func(l string) bool { return l == "ready" }, "report of the car „ready“", 10*time.Second)
	return err
}

// ---- kunde ----

// startMesh starts the mesh's control server: the test control server, where
// the workshop's node asks for its tag, or headscale with a customer user
// and a workshop user, the policy that lets only the workshop's tagged nodes
// reach the customer's on the agent's port, and keys for both.
func (d *demo) startMesh() (controlURL, werkstattKey, kundeKey string, tags []string) {
	if d.o.headscale == "" {
		say("starting the mesh's test control server, DERP relay and STUN on 127.0.0.1 (in the laptop's namespace)")
		return meshtest.StartControl(d.r).URL, "", "", []string{meshtest.WerkstattTag}
	}
	say("starting headscale with its DERP relay and STUN on 127.0.0.1 (in the laptop's namespace)")
	hs := meshtest.StartHeadscale(d.r, d.o.headscale, 0)
	kunde, werkstatt := hs.CreateUser(d.r, "kunde"), hs.CreateUser(d.r, "werkstatt")
	hs.SetPolicy(d.r, meshtest.StrictPolicy("kunde"))
	var err error
	if werkstattKey, err = hs.AuthKey(werkstatt, meshtest.WerkstattTag); err != nil {
		d.r.Fatal(err)
	}
	if kundeKey, err = hs.AuthKey(kunde); err != nil {
		d.r.Fatal(err)
	}
	say("headscale: users kunde and werkstatt, a policy that lets only %s reach kunde's nodes on port 7100, a key for each",
		meshtest.WerkstattTag)
	return hs.URL, werkstattKey, kundeKey, nil
}

func (d *demo) startKunde(controlURL, authKey string) error {
	shims := filepath.Join(d.dir, "bin")
	self, err := os.Executable()
	if err != nil {
		return err
	}
	if err := os.MkdirAll(shims, 0o700); err != nil {
		return err
	}
	if err := os.Symlink(self, filepath.Join(shims, "xdg-open")); err != nil {
		return err
	}
	home := filepath.Join(d.dir, "home")
	if err := os.MkdirAll(home, 0o700); err != nil {
		return err
	}

	args := []string{"-state", d.state, "-control", controlURL}
	if !d.o.typeCode {
		args = append(args, "-code", d.o.code)
	}
	if d.o.nogui {
		args = append(args, "-nogui")
	}
	say("starting: kunde %s", strings.Join(args, " "))
	if authKey != "" {
		args = append(args, "-authkey", authKey) // not shown: a secret
	}
	cmd := exec.Command(d.o.kunde, args...)
	cmd.Env = append(os.Environ(),
		"PATH="+shims+":"+os.Getenv("PATH"),
		openSockEnv+"="+d.o.openSock,
		"HOME="+home, "XDG_CACHE_HOME="+filepath.Join(home, "cache"),
		"XDG_CONFIG_HOME="+filepath.Join(home, "config"), "XDG_DATA_HOME="+filepath.Join(home, "data"),
		// The laptop's namespace has no default route; the mesh is on its loopback.
		"TS_ASSUME_NETWORK_UP_FOR_TEST=1",
	)
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	var out io.ReadCloser
	if d.o.nogui {
		cmd.Stderr = os.Stderr
		if out, err = cmd.StdoutPipe(); err != nil {
			return err
		}
	} else {
		// The window's toolkit talks on stderr; it goes to a file, shown on failure.
		f, err := os.Create(filepath.Join(d.dir, "kunde-stderr.txt"))
		if err != nil {
			return err
		}
		defer f.Close()
		cmd.Stderr = f
	}
	if err := cmd.Start(); err != nil {
		return fmt.Errorf("kunde: %w", err)
	}
	d.kunde, d.kundeDone = cmd, make(chan struct{})
	if d.o.nogui {
		// The agent's log lines, printed as kunde writes them.
		go func() {
			sc := bufio.NewScanner(out)
			for sc.Scan() {
				fmt.Println(sc.Text())
				d.addLine(&d.agentLog, sc.Text())
			}
			d.kundeErr = cmd.Wait()
			close(d.kundeDone)
		}()
	} else {
		go func() {
			d.kundeErr = cmd.Wait()
			close(d.kundeDone)
		}()
		go d.tailLog(filepath.Join(d.state, "protokoll.txt"))
	}
	d.r.Cleanup(d.stopKunde)
	return nil
}

// stopKunde interrupts kunde once, gives it the time to log out, and kills
// it only when it does not end.
func (d *demo) stopKunde() {
	select {
	case <-d.kundeDone:
		return
	default:
	}
	d.kunde.Process.Signal(syscall.SIGINT)
	select {
	case <-d.kundeDone:
	case <-time.After(10 * time.Second):
		d.kunde.Process.Kill()
		<-d.kundeDone
	}
}

// tailLog follows the agent's log file, which the window mode writes without
// printing it.
func (d *demo) tailLog(path string) {
	var pending []byte
	var off int64
	for {
		select {
		case <-d.kundeDone:
			return
		case <-time.After(100 * time.Millisecond):
		}
		f, err := os.Open(path)
		if err != nil {
			continue
		}
		f.Seek(off, io.SeekStart)
		b, _ := io.ReadAll(f)
		f.Close()
		off += int64(len(b))
		pending = append(pending, b...)
		for {
			i := strings.IndexByte(string(pending), '\n')
			if i < 0 {
				break
			}
			d.addLine(&d.agentLog, strings.TrimRight(string(pending[:i]), "\r"))
			pending = pending[i+1:]
		}
	}
}

func (d *demo) addLine(to *[]string, line string) {
	d.mu.Lock()
	defer d.mu.Unlock()
	*to = append(*to, line)
	close(d.logChanged)
	d.logChanged = make(chan struct{})
}

var logTime = regexp.MustCompile(`^\d\d:\d\d:\d\d  `)

// waitLog waits for an agent log line whose message starts with prefix.
func (d *demo) waitLog(prefix string, limit time.Duration) (string, error) {
	return d.waitLine(&d.agentLog, 0, func(l string) bool {
		loc := logTime.FindStringIndex(l)
		return loc != nil && strings.HasPrefix(l[loc[1]:], prefix)
	}, "the agent's log line „"+prefix+"…“", limit)
}

// waitCar waits for a new report of the car that starts with prefix; the
// reports so far do not count, since the car repeats itself.
func (d *demo) waitCar(prefix string, limit time.Duration) error {
	_, err := d.waitLine(&d.carEvents, d.carReports(), func(l string) bool { return strings.HasPrefix(l, prefix) },
		"report of the car „"+prefix+"…“", limit)
	return err
}

// carCommand gives the car a command and waits until it has carried it out.
func (d *demo) carCommand(cmd string) error {
	from := d.carReports()
	if _, err := fmt.Fprintln(d.carIn, cmd); err != nil {
		return fmt.Errorf("the car: %w", err)
	}
	_, err := d.waitLine(&d.carEvents, from, func(l string) bool { return l == cmd }, "report of the car „"+cmd+"“", 5*time.Second)
	return err
}

func (d *demo) carReports() int {
	d.mu.Lock()
	defer d.mu.Unlock()
	return len(d.carEvents)
}

// waitLine waits for a line, from index from on, that matches.
func (d *demo) waitLine(lines *[]string, from int, match func(string) bool, what string, limit time.Duration) (string, error) {
	deadline := time.After(limit)
	for i := from; ; {
		d.mu.Lock()
		for ; i < len(*lines); i++ {
			if match((*lines)[i]) {
				l := (*lines)[i]
				d.mu.Unlock()
				return l, nil
			}
		}
		changed := d.logChanged
		d.mu.Unlock()
		select {
		case <-changed:
		case <-deadline:
			return "", fmt.Errorf("no %s within %v%s", what, limit, d.kundeStderr())
		case <-d.kundeDone:
			if d.ctx.Err() != nil {
				return "", d.ctx.Err()
			}
			if !d.o.nogui && d.kundeErr == nil {
				return "", fmt.Errorf("%w: the window was closed", errStopped)
			}
			return "", fmt.Errorf("kunde ended (%v) while waiting for the %s%s", d.kundeErr, what, d.kundeStderr())
		case <-d.ctx.Done():
			return "", d.ctx.Err()
		}
	}
}

// kundeStderr is the end of what the window mode wrote to its error output.
func (d *demo) kundeStderr() string {
	b, err := os.ReadFile(filepath.Join(d.dir, "kunde-stderr.txt"))
	if err != nil || len(b) == 0 {
		return ""
	}
	if len(b) > 2000 {
		b = b[len(b)-2000:]
	}
	return "\nkunde's error output ends with:\n" + string(b)
}
