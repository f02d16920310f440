package main

import (
	"context"
	"fmt"
	"os/exec"
	"strconv"
	"strings"
	"time"

	nfqueue "github.com/florianl/go-nfqueue/v2"
	"github.com/mdlayher/netlink"
)

// delayMesh adds rtt to every round trip on the mesh: the nodes of this
// namespace talk UDP over its loopback, and every such datagram is held for
// half of rtt before the kernel sends it on (a packet queue to this program,
// in the order of arrival; an iptables rule of the
// namespace queues them). This kernel has no netem; the queue stands in
// for the internet between the workshop and the laptop. The returned stop
// removes the rule and releases what is still held.
func delayMesh(rtt time.Duration) (stop func(), err error) {
	const queueNum = 7100
	nf, err := nfqueue.Open(&nfqueue.Config{
		NfQueue:      queueNum,
		MaxQueueLen:  16384, // ~0.8 s of a 100 Mbit/s link, both ways
		Copymode:     nfqueue.NfQnlCopyMeta,
		Flags:        nfqueue.NfQaCfgFlagGSO,
		WriteTimeout: time.Second,
	})
	if err != nil {
		return nil, fmt.Errorf("packet queue: %w", err)
	}
	nf.SetOption(netlink.NoENOBUFS, true)

	type held struct {
		id  uint32
		due time.Time
	}
	ctx, cancel := context.WithCancel(context.Background())
	fifo := make(chan held, 32768)
	released := make(chan struct{})
	// Every datagram is held equally long, so the queue's order is the order
	// of release.
	go func() {
		defer close(released)
		for {
			select {
			case h := <-fifo:
				if d := time.Until(h.due); d > 0 {
					time.Sleep(d)
				}
				nf.SetVerdict(h.id, nfqueue.NfAccept)
			case <-ctx.Done():
				return
			}
		}
	}()
	err = nf.RegisterWithErrorFunc(ctx, func(a nfqueue.Attribute) int {
		if a.PacketID != nil {
			select {
			case fifo <- held{*a.PacketID, time.Now().Add(rtt / 2)}:
			case <-ctx.Done():
			}
		}
		return 0
	}, func(e error) int {
		if ctx.Err() != nil {
			return 1
		}
		return 0
	})
	if err != nil {
		cancel()
		nf.Close()
		return nil, fmt.Errorf("packet queue: %w", err)
	}

	rule := []string{"OUTPUT", "-o", "lo", "-p", "udp", "-j", "NFQUEUE", "--queue-num", strconv.Itoa(queueNum), "--queue-bypass"}
	if out, err := exec.Command("iptables", append([]string{"-A"}, rule...)...).CombinedOutput(); err != nil {
		cancel()
		nf.Close()
		return nil, fmt.Errorf("iptables: %v: %s", err, strings.TrimSpace(string(out)))
	}
	return func() {
		exec.Command("iptables", append([]string{"-D"}, rule...)...).Run()
		cancel()
		<-released
		nf.Close() // what is still held goes on (the queue fails open)
	}, nil
}
