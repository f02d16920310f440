package e2e

import (
	"context"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"regexp"
	"strings"
	"sync/atomic"
	"testing"
	"time"

	"quazeno.de/remote/test/e2e/meshtest"
)

// page is the customer page's side of the program's local API.
type page struct {
	t     *testing.T
	base  string
	token string
}

var rePage = regexp.MustCompile(`^(http://127\.0\.0\.1:\d+)/\?t=([0-9a-f]{32})$`)

// openedPage waits until the program has handed its page to the browser (the
// recording xdg-open writes each URL as a line of record).
func openedPage(t *testing.T, k *kunde, record string) *page {
	t.Helper()
	for end := time.Now().Add(60 * time.Second); time.Now().Before(end); time.Sleep(50 * time.Millisecond) {
		b, _ := os.ReadFile(record)
		if m := rePage.FindStringSubmatch(strings.TrimSpace(string(b))); m != nil {
			return &page{t: t, base: m[1], token: m[2]}
		}
		select {
		case <-k.exit:
			t.Fatalf("kunde ended (%v) before opening its page", k.err)
		default:
		}
	}
	t.Fatal("no page opened in the browser within 60 s")
	return nil
}

func (p *page) call(method, name string) (int, map[string]any) {
	p.t.Helper()
	var body *strings.Reader
	if method == http.MethodPost {
		body = strings.NewReader("{}")
	} else {
		body = strings.NewReader("")
	}
	req, err := http.NewRequest(method, p.base+"/api/"+name, body)
	if err != nil {
		p.t.Fatal(err)
	}
	req.Header.Set("X-Token", p.token)
	req.Header.Set("Content-Type", "application/json")
	res, err := http.DefaultClient.Do(req)
	if err != nil {
		p.t.Fatalf("%s /api/%s: %v", method, name, err)
	}
	defer res.Body.Close()
	var v map[string]any
	json.NewDecoder(res.Body).Decode(&v)
	return res.StatusCode, v
}

// waitStatus polls the status, as the page does, until ok accepts it.
func (p *page) waitStatus(what string, d time.Duration, ok func(map[string]any) bool) map[string]any {
	p.t.Helper()
	var st map[string]any
	for end := time.Now().Add(d); time.Now().Before(end); time.Sleep(200 * time.Millisecond) {
		if _, st = p.call(http.MethodGet, "status"); ok(st) {
			return st
		}
	}
	p.t.Fatalf("%s: not within %v; last status %v", what, d, st)
	return nil
}

// TestRetryInWindowModeOnMesh is the customer without internet: the window
// mode (here in the browser, there is no display) cannot reach the control
// server, its bring-up fails after 90 s and the page offers to try again.
// Once the server can be reached, "wiederholen" joins the mesh without a
// restart and the technician's session is taken.
func TestRetryInWindowModeOnMesh(t *testing.T) {
	t.Parallel() // most of it is the first attempt's 90 s of waiting
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Minute)
	defer cancel()
	control := meshtest.StartControl(t)

	// The program's control URL: until reachable is set, every connection is
	// dropped at once, as by a network without internet; then the control
	// server answers there.
	var reachable atomic.Bool
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	front := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if reachable.Load() {
			control.Server.ServeHTTP(w, r)
			return
		}
		if c, _, err := http.NewResponseController(w).Hijack(); err == nil {
			c.Close()
		}
	})}
	go front.Serve(ln)
	t.Cleanup(func() { front.Close() })
	werkstatt := meshtest.StartNode(t, ctx, control, "werkstatt", meshtest.WerkstattTag)

	bin := t.TempDir()
	record := filepath.Join(bin, "opened")
	browser := fmt.Sprintf("#!/bin/sh\nprintf '%%s\\n' \"$*\" >>'%s'\n", record)
	if err := os.WriteFile(filepath.Join(bin, "xdg-open"), []byte(browser), 0o700); err != nil {
		t.Fatal(err)
	}
	tr := newTrap(t)
	k := startKundeWith(t, tr, os.Getenv("KUNDE_BIN"), "", []string{"PATH=" + bin + ":/usr/bin:/bin"},
		"-code", code, "-control", "http://"+ln.Addr().String())
	t.Cleanup(func() {
		if t.Failed() {
			b, _ := os.ReadFile(filepath.Join(k.state, "protokoll.txt"))
			t.Logf("protokoll.txt:\n%s", b)
		}
	})
	p := openedPage(t, k, record)

	// The bring-up shows that time passes.
	first := p.waitStatus("the bring-up's seconds left", 30*time.Second, func(s map[string]any) bool {
		return s["code"] == code && s["aufbauRest"] != nil
	})
	time.Sleep(2 * time.Second)
	later := p.waitStatus("the seconds left", 5*time.Second, func(s map[string]any) bool { return s["aufbauRest"] != nil })
	if a, b := first["aufbauRest"].(float64), later["aufbauRest"].(float64); a > 90 || b >= a {
		t.Errorf("seconds left of the bring-up: %v, then %v", a, b)
	}

	failed := p.waitStatus("the failed bring-up offers a retry", 120*time.Second, func(s map[string]any) bool {
		return s["wiederholen"] == true
	})
	if f, _ := failed["fehler"].(string); f != "Keine Verbindung zu Quazeno®. Internet prüfen." {
		t.Errorf("fehler %q", f)
	}
	if failed["netz"] != false || failed["aufbauRest"] != nil {
		t.Errorf("after the failure: netz %v, aufbauRest %v", failed["netz"], failed["aufbauRest"])
	}

	// The customer fixes the internet and tries again.
	reachable.Store(true)
	if st, v := p.call(http.MethodPost, "wiederholen"); st != http.StatusOK {
		t.Fatalf("wiederholen: %d %v", st, v)
	}
	up := p.waitStatus("joined the mesh after the retry", 90*time.Second, func(s map[string]any) bool {
		return s["netz"] == true
	})
	if up["fehler"] != "" || up["wiederholen"] != nil {
		t.Errorf("after the retry: fehler %q, wiederholen %v", up["fehler"], up["wiederholen"])
	}

	w := dial(t, ctx, werkstatt)
	w.write([]byte("QZR1 CTRL " + code + "\n"))
	if got := w.readExactly(3, 15*time.Second); string(got) != "OK\n" {
		t.Fatalf("answer %q", got)
	}
	p.waitStatus("the technician's session", 15*time.Second, func(s map[string]any) bool { return s["werkstatt"] == true })

	// In the browser, ending from the page ends the program.
	if st, v := p.call(http.MethodPost, "beenden"); st != http.StatusOK {
		t.Errorf("beenden: %d %v", st, v)
	}
	// The answer may not come: the program ends.
	req, _ := http.NewRequest(http.MethodPost, p.base+"/api/schliessen", strings.NewReader("{}"))
	req.Header.Set("X-Token", p.token)
	if res, err := http.DefaultClient.Do(req); err == nil {
		res.Body.Close()
	}
	select {
	case <-k.exit:
		if k.err != nil {
			t.Errorf("exit: %v", k.err)
		}
	case <-time.After(20 * time.Second):
		t.Error("the program still runs after the end from the page")
	}
	if n := tr.hits.Load(); n != 0 {
		t.Errorf("%d connections reached the proxy trap", n)
	}
}
