package bridge

import (
	"math"
	"runtime"
	"runtime/debug"

	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
)

// The mesh stack's memory is bounded so that a long transfer does not keep
// hundreds of MiB of a customer's laptop: every inbound packet is copied for
// the userspace TCP stack, whose receive buffers would otherwise grow to
// 8 MiB, and the Go heap target doubles with them.
const (
	// meshRecvBufMax caps the window the userspace TCP stack advertises. At
	// a 100 ms round trip 2 MiB still carry about 168 Mbit/s, more than a
	// car's 100 Mbit/s Ethernet link.
	meshRecvBufMax = 2 << 20
	// memoryLimit is the Go runtime's soft limit: past it the collector runs
	// more often instead of letting the heap double.
	memoryLimit = 128 << 20
)

// returnMemory gives the heap's free pages back to the system; tests watch it.
var returnMemory = freeMemory

// freeMemory collects twice before it returns the free pages: the stack's
// packet buffers sit in pools that keep them for one more collection.
func freeMemory() {
	runtime.GC()
	debug.FreeOSMemory()
}

type transportOptionSetter interface {
	SetTransportProtocolOption(tcpip.TransportProtocolNumber, tcpip.SettableTransportProtocolOption) tcpip.Error
}

// boundMemory caps the started node's TCP receive buffers and sets the
// runtime's soft memory limit, unless one was given (GOMEMLIMIT). A node
// whose stack takes no options works as before, with more memory; the
// bridge's tests check that the options are taken.
func (n *Node) boundMemory() {
	if ns, ok := n.srv.Sys().Netstack.GetOK(); ok {
		if setter, ok := ns.(transportOptionSetter); ok {
			setter.SetTransportProtocolOption(tcp.ProtocolNumber, &tcpip.TCPReceiveBufferSizeRangeOption{
				Min:     tcp.MinBufferSize,
				Default: min(tcp.DefaultReceiveBufferSize, meshRecvBufMax),
				Max:     meshRecvBufMax,
			})
		}
	}
	if debug.SetMemoryLimit(-1) == math.MaxInt64 {
		debug.SetMemoryLimit(memoryLimit)
	}
}
