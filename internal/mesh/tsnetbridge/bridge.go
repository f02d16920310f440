// Command tsnetbridge is the mesh node's C interface, built with
// -buildmode=c-archive. The exported functions below are declared and
// documented in tsnetbridge.h, which cgo checks them against.
package main

/*
#include <stdlib.h>
#include "tsnetbridge.h"
typedef const char qz_cchar; // lets Go spell the header's const char*
*/
import "C"

import (
	"context"
	"errors"
	"fmt"
	"io"
	"log"
	"strings"
	"time"
	"unsafe"

	"tailscale.com/envknob"

	"quazeno.de/remote/internal/mesh/tsnetbridge/bridge"
)

func main() {}

func init() {
	// Parts of the mesh library write to Go's standard logger; the node's
	// messages are dropped, and the program's standard output and error
	// belong to the program.
	log.SetOutput(io.Discard)
}

// copyOut writes s NUL-terminated into the caller's buffer of n bytes; false
// when it does not fit.
func copyOut(buf *C.char, n C.size_t, s string) bool {
	if buf == nil || uint64(n) < uint64(len(s))+1 {
		return false
	}
	dst := unsafe.Slice((*byte)(unsafe.Pointer(buf)), int(n))
	copy(dst, s)
	dst[len(s)] = 0
	return true
}

func goString(s *C.qz_cchar) string { return C.GoString((*C.char)(unsafe.Pointer(s))) }

func errTooSmall(what string) error {
	return fmt.Errorf("tsnetbridge: buffer too small for %s", what)
}

func millis(ms C.int) time.Duration { return time.Duration(ms) * time.Millisecond }

// optCall resolves a call handle, 0 meaning none.
func optCall(h C.int) (*bridge.Call, error) {
	if h == 0 {
		return nil, nil
	}
	return getHandle[*bridge.Call](int32(h))
}

// nodeCall resolves the node and the optional call of a blocking export and
// gives the context that bounds it: the deadline, the call's cancel and the
// node's close.
func nodeCall(h, callH, timeoutMS C.int) (*bridge.Node, context.Context, context.CancelFunc, error) {
	n, err := getHandle[*bridge.Node](int32(h))
	if err != nil {
		return nil, nil, nil, err
	}
	c, err := optCall(callH)
	if err != nil {
		return nil, nil, nil, err
	}
	ctx, cancel := n.CallContext(c, millis(timeoutMS))
	return n, ctx, cancel, nil
}

// joinTags writes tags one per line, each ended by a newline.
func joinTags(tags []string) string {
	var b strings.Builder
	for _, t := range tags {
		b.WriteString(t)
		b.WriteByte('\n')
	}
	return b.String()
}

//export qz_tsnet_errmsg
func qz_tsnet_errmsg(buf *C.char, buflen C.size_t) C.int {
	msg := takeLastErr()
	if buf != nil && buflen > 0 {
		cut := msg
		if uint64(len(cut)) >= uint64(buflen) {
			cut = cut[:buflen-1]
		}
		copyOut(buf, buflen, cut)
	}
	return C.int(len(msg))
}

//export qz_tsnet_set_log_upload_off
func qz_tsnet_set_log_upload_off() {
	envknob.SetNoLogsNoSupport() // sets TS_NO_LOGS_NO_SUPPORT for Go and its knobs
}

//export qz_tsnet_new
func qz_tsnet_new(dir, hostname, authkey, controlURL *C.qz_cchar, ephemeral C.int) C.int {
	n, err := bridge.NewNode(bridge.Settings{
		Dir:        goString(dir),
		Hostname:   goString(hostname),
		AuthKey:    goString(authkey),
		ControlURL: goString(controlURL),
		Ephemeral:  ephemeral != 0,
	})
	if err != nil {
		return C.int(result(err))
	}
	return C.int(putHandle(n))
}

//export qz_tsnet_call_new
func qz_tsnet_call_new() C.int { return C.int(putHandle(bridge.NewCall())) }

//export qz_tsnet_call_cancel
func qz_tsnet_call_cancel(h, expired C.int) C.int {
	c, err := getHandle[*bridge.Call](int32(h))
	if err != nil {
		return C.int(result(err))
	}
	if expired != 0 {
		c.Expire()
	} else {
		c.Cancel()
	}
	return 0
}

//export qz_tsnet_call_free
func qz_tsnet_call_free(h C.int) C.int {
	if c, ok := takeHandle[*bridge.Call](int32(h)); ok {
		c.Cancel()
	}
	return 0
}

//export qz_tsnet_up
func qz_tsnet_up(h, callH, timeoutMS C.int) C.int {
	n, ctx, cancel, err := nodeCall(h, callH, timeoutMS)
	if err != nil {
		return C.int(result(err))
	}
	defer cancel()
	return C.int(result(n.Up(ctx)))
}

//export qz_tsnet_ips
func qz_tsnet_ips(h C.int, ip4 *C.char, ip4len C.size_t, ip6 *C.char, ip6len C.size_t) C.int {
	n, err := getHandle[*bridge.Node](int32(h))
	if err != nil {
		return C.int(result(err))
	}
	a4, a6 := n.IPs()
	if !copyOut(ip4, ip4len, a4) || !copyOut(ip6, ip6len, a6) {
		return C.int(result(errTooSmall("an address")))
	}
	return 0
}

//export qz_tsnet_local_client
func qz_tsnet_local_client(h C.int) C.int {
	n, err := getHandle[*bridge.Node](int32(h))
	if err != nil {
		return C.int(result(err))
	}
	return C.int(result(n.LocalClient()))
}

//export qz_tsnet_listen
func qz_tsnet_listen(h, port C.int) C.int {
	n, err := getHandle[*bridge.Node](int32(h))
	if err != nil {
		return C.int(result(err))
	}
	l, err := n.Listen(int(port))
	if err != nil {
		return C.int(result(err))
	}
	return C.int(putHandle(l))
}

//export qz_tsnet_accept
func qz_tsnet_accept(h C.int, sock *C.qz_tsnet_sock, remote *C.char, remotelen C.size_t) C.int {
	l, err := getHandle[*bridge.Listener](int32(h))
	if err != nil {
		return C.int(result(err))
	}
	if sock == nil || remote == nil || remotelen < 64 {
		return C.int(result(errTooSmall("the remote address")))
	}
	s, addr, err := l.Accept()
	if err != nil {
		return C.int(result(err))
	}
	*sock = C.qz_tsnet_sock(s)
	copyOut(remote, remotelen, addr) // 64 bytes hold any "[ip6%zone]:port" the mesh uses
	return 0
}

//export qz_tsnet_join
func qz_tsnet_join(sock C.qz_tsnet_sock, car C.int, graceMS C.int) C.int {
	return C.int(result(bridge.Join(bridge.Sock(sock), int(car), millis(graceMS))))
}

//export qz_tsnet_join_dial
func qz_tsnet_join_dial(sock C.qz_tsnet_sock, callH, timeoutMS C.int, local, target, answer *C.qz_cchar,
	graceMS C.int, dialErr *C.int) C.int {
	if dialErr != nil {
		*dialErr = 0
	}
	c, err := optCall(callH)
	if err != nil {
		return C.int(result(err))
	}
	var ctx context.Context = context.Background()
	if c != nil {
		ctx = c
	}
	err = bridge.DialJoin(ctx, bridge.Sock(sock), goString(local), goString(target), millis(timeoutMS),
		[]byte(goString(answer)), millis(graceMS))
	var de *bridge.DialError
	if errors.As(err, &de) && dialErr != nil {
		*dialErr = C.int(de.Errno)
	}
	return C.int(result(err))
}

//export qz_tsnet_joined_idle
func qz_tsnet_joined_idle(sock C.qz_tsnet_sock) C.int {
	idle, err := bridge.Idle(bridge.Sock(sock))
	if err != nil {
		return C.int(result(err))
	}
	if idle {
		return 1
	}
	return 0
}

//export qz_tsnet_listener_close
func qz_tsnet_listener_close(h C.int) C.int {
	if l, ok := takeHandle[*bridge.Listener](int32(h)); ok {
		l.Close()
	}
	return 0
}

//export qz_tsnet_whois_tags
func qz_tsnet_whois_tags(h, callH, timeoutMS C.int, remote *C.qz_cchar, tags *C.char, tagslen C.size_t) C.int {
	n, ctx, cancel, err := nodeCall(h, callH, timeoutMS)
	if err != nil {
		return C.int(result(err))
	}
	defer cancel()
	list, err := n.WhoIsTags(ctx, goString(remote))
	if err != nil {
		return C.int(result(err))
	}
	if !copyOut(tags, tagslen, joinTags(list)) {
		return C.int(result(errTooSmall("the tags")))
	}
	return 0
}

//export qz_tsnet_logout
func qz_tsnet_logout(h, callH, timeoutMS C.int) C.int {
	n, ctx, cancel, err := nodeCall(h, callH, timeoutMS)
	if err != nil {
		return C.int(result(err))
	}
	defer cancel()
	return C.int(result(n.Logout(ctx)))
}

//export qz_tsnet_close
func qz_tsnet_close(h C.int) C.int {
	if n, ok := takeHandle[*bridge.Node](int32(h)); ok {
		n.Close()
	}
	return 0
}
