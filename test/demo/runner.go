package main

import (
	"fmt"
	"os"
	"sync"
	"testing"
)

// runner lets the mesh harness, written for tests, run in a program: it
// keeps the clean-ups and turns a fatal error into a failure that the demo
// reports. The harness (meshtest and tailscale's RunDERPAndSTUN) calls only
// the methods given here; the embedded interface stays nil.
type runner struct {
	testing.TB
	dir string

	mu       sync.Mutex
	cleanups []func()
}

// failure is what a fatal error of the harness panics with.
type failure struct{ msg string }

func (f failure) Error() string { return f.msg }

func newRunner(dir string) *runner { return &runner{dir: dir} }

func (r *runner) Name() string              { return "demo" }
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

// close runs the clean-ups, newest first.
func (r *runner) close() {
	r.mu.Lock()
	fs := r.cleanups
	r.cleanups = nil
	r.mu.Unlock()
	for i := len(fs) - 1; i >= 0; i-- {
		fs[i]()
	}
}

// catch runs f and returns a fatal error of the harness as an error.
func catch(f func()) (err error) {
	defer func() {
		if p := recover(); p != nil {
			if fl, ok := p.(failure); ok {
				err = fl
				return
			}
			panic(p)
		}
	}()
	f()
	return nil
}
