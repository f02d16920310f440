package main

import (
	"errors"
	"sync"
)

// errUnknownHandle answers every call with a handle that was never issued or
// has been closed.
var errUnknownHandle = errors.New("tsnetbridge: unknown handle")

// handles maps the integer handles given to C to the bridge's objects. Handles
// count up and are never reused, so a stale handle cannot reach a new object.
var handles = struct {
	sync.Mutex
	next int32
	m    map[int32]any
}{m: map[int32]any{}}

func putHandle(v any) int32 {
	handles.Lock()
	defer handles.Unlock()
	handles.next++
	handles.m[handles.next] = v
	return handles.next
}

func getHandle[T any](h int32) (T, error) {
	handles.Lock()
	defer handles.Unlock()
	v, ok := handles.m[h].(T)
	if !ok {
		return v, errUnknownHandle
	}
	return v, nil
}

// takeHandle removes the handle and returns its object (ok false when it was
// already gone).
func takeHandle[T any](h int32) (T, bool) {
	handles.Lock()
	defer handles.Unlock()
	v, ok := handles.m[h].(T)
	if ok {
		delete(handles.m, h)
	}
	return v, ok
}

// lastErr holds the message of each C thread's last failed call, the way errno
// does. An exported function runs on the calling C thread for its whole
// duration, so the thread id (threadID, per system) names the caller. Reading
// the message removes it.
var lastErr = struct {
	sync.Mutex
	m map[int]string
}{m: map[int]string{}}

func setLastErr(err error) {
	lastErr.Lock()
	defer lastErr.Unlock()
	lastErr.m[threadID()] = err.Error()
}

func takeLastErr() string {
	lastErr.Lock()
	defer lastErr.Unlock()
	tid := threadID()
	msg := lastErr.m[tid]
	delete(lastErr.m, tid)
	return msg
}

// result turns an error into the C convention: 0, or -1 with the message kept
// for qz_tsnet_errmsg.
func result(err error) int32 {
	if err != nil {
		setLastErr(err)
		return -1
	}
	return 0
}
