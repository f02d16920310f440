package main

import (
	"context"
	"fmt"
	"sync"
	"time"

	"tailscale.com/tsnet"

	"quazeno.de/remote/test/e2e/meshtest"
)

// A flash as a technician's tester runs it: a routing activation, then
// blocks TransferData requests of blockSize bytes, each sent only once the
// previous one's positive response is in, and a tester-present (suppress
// bit set, so the car only acknowledges it) every 2 s beside them. Every
// answer is checked: the acknowledgement of each request and the block
// counter in each response.
const (
	flashBlockSize     = 4096
	flashTesterPresent = 2 * time.Second
)

type flashResult struct {
	total   time.Duration
	perReq  time.Duration // the median time of one TransferData request and its answer
	testers int           // tester-presents acknowledged
}

func flash(ctx context.Context, node *tsnet.Server, p path, pool []byte, blocks int) (flashResult, error) {
	var res flashResult
	c, err := open(ctx, node, p, 'F')
	if err != nil {
		return res, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(10 * time.Minute))

	var wmu sync.Mutex
	send := func(typ uint16, payload []byte) error {
		wmu.Lock()
		defer wmu.Unlock()
		return meshtest.WriteDoIP(c, typ, payload)
	}
	diag := func(uds []byte) []byte {
		m := []byte{meshtest.FlashTester >> 8, meshtest.FlashTester & 0xFF, meshtest.FlashGateway >> 8, meshtest.FlashGateway & 0xFF}
		return append(m, uds...)
	}

	t0 := time.Now()
	var buf []byte
	if err := send(meshtest.DoIPRoutingActivationReq, []byte{meshtest.FlashTester >> 8, meshtest.FlashTester & 0xFF, 0, 0, 0, 0, 0}); err != nil {
		return res, err
	}
	if typ, ans, err := meshtest.ReadDoIP(c, &buf); err != nil || typ != meshtest.DoIPRoutingActivationRes || len(ans) < 5 || ans[4] != 0x10 {
		return res, fmt.Errorf("routing activation answered with type %04X, %v", typ, err)
	}

	// The tester-presents go out on their own clock; the reader below
	// counts their acknowledgements.
	done := make(chan struct{})
	var testerErr error
	var tpWG sync.WaitGroup
	tpWG.Add(1)
	sentTP := 0
	go func() {
		defer tpWG.Done()
		tick := time.NewTicker(flashTesterPresent)
		defer tick.Stop()
		for {
			select {
			case <-done:
				return
			case <-tick.C:
				if err := send(meshtest.DoIPDiagnosticMessage, diag([]byte{meshtest.UDSTesterPresent, 0x80})); err != nil {
					testerErr = err
					return
				}
				sentTP++
			}
		}
	}()
	stopTP := func() {
		select {
		case <-done:
		default:
			close(done)
		}
		tpWG.Wait()
	}
	defer stopTP()

	per := make([]float64, 0, blocks)
	acks := 0
	for i := 0; i < blocks; i++ {
		off := (i * 7919) % (len(pool) - flashBlockSize)
		uds := append([]byte{meshtest.UDSTransferData, byte(i + 1)}, pool[off:off+flashBlockSize]...)
		r0 := time.Now()
		if err := send(meshtest.DoIPDiagnosticMessage, diag(uds)); err != nil {
			return res, err
		}
		// Acknowledgements (of this request and of tester-presents) until
		// the positive response of this block.
		for {
			typ, ans, err := meshtest.ReadDoIP(c, &buf)
			if err != nil {
				return res, fmt.Errorf("block %d: %w", i+1, err)
			}
			if typ == meshtest.DoIPDiagnosticAck {
				if len(ans) < 5 || ans[4] != 0 {
					return res, fmt.Errorf("block %d: negative acknowledgement", i+1)
				}
				acks++
				continue
			}
			if typ != meshtest.DoIPDiagnosticMessage || len(ans) < 6 || ans[4] != meshtest.UDSTransferData+0x40 || ans[5] != byte(i+1) {
				return res, fmt.Errorf("block %d answered with type %04X % X", i+1, typ, ans)
			}
			break
		}
		per = append(per, float64(time.Since(r0).Nanoseconds()))
	}
	res.total = time.Since(t0)
	stopTP()
	if testerErr != nil {
		return res, testerErr
	}
	// The acknowledgements of the last requests may still be on the way.
	c.SetReadDeadline(time.Now().Add(5 * time.Second))
	for acks < blocks+sentTP {
		typ, ans, err := meshtest.ReadDoIP(c, &buf)
		if err != nil {
			return res, fmt.Errorf("%d of %d acknowledgements: %w", acks, blocks+sentTP, err)
		}
		if typ != meshtest.DoIPDiagnosticAck || len(ans) < 5 || ans[4] != 0 {
			return res, fmt.Errorf("after the last block: type %04X % X", typ, ans)
		}
		acks++
	}
	res.perReq = time.Duration(pct(per, 50))
	res.testers = sentTP
	return res, nil
}

// flashLimit is the least time a flash of blocks can take on a path with
// the given round trip and link rate (bytes per second; 0: no limit): one
// round trip per request, and every byte through the link.
func flashLimit(blocks int, rtt time.Duration, rate float64) time.Duration {
	d := time.Duration(blocks) * rtt
	if rate > 0 {
		bytes := float64(blocks) * float64(8+4+2+flashBlockSize)
		d += time.Duration(bytes / rate * float64(time.Second))
	}
	return d
}

// rateBytes reads a tc rate such as 100mbit as bytes per second.
func rateBytes(s string) (float64, error) {
	if s == "" {
		return 0, nil
	}
	var n float64
	var unit string
	if _, err := fmt.Sscanf(s, "%f%s", &n, &unit); err != nil {
		return 0, fmt.Errorf("rate %q: %w", s, err)
	}
	mult := map[string]float64{"bit": 1, "kbit": 1e3, "mbit": 1e6, "gbit": 1e9}[unit]
	if mult == 0 {
		return 0, fmt.Errorf("rate %q: unit %q", s, unit)
	}
	return n * mult / 8, nil
}
