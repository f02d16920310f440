package meshtest

import (
	"encoding/binary"
	"errors"
	"io"
	"net"
)

// DoIP payload types and UDS services of a flash session, as far as the
// car of a lab answers them.
const (
	DoIPRoutingActivationReq = 0x0005
	DoIPRoutingActivationRes = 0x0006
	DoIPDiagnosticMessage    = 0x8001
	DoIPDiagnosticAck        = 0x8002
	UDSTransferData          = 0x36
	UDSTesterPresent         = 0x3E
)

// FlashGateway and FlashTester are the DoIP logical addresses of a lab's
// car and of the workshop's tester.
const (
	FlashGateway = 0x0010
	FlashTester  = 0x0E80
)

// WriteDoIP writes one DoIP message: version 2, its inverse, the payload
// type and the length, then the payload.
func WriteDoIP(w io.Writer, typ uint16, payload []byte) error {
	m := make([]byte, 8, 8+len(payload))
	m[0], m[1] = 0x02, 0xFD
	binary.BigEndian.PutUint16(m[2:], typ)
	binary.BigEndian.PutUint32(m[4:], uint32(len(payload)))
	_, err := w.Write(append(m, payload...))
	return err
}

// ReadDoIP reads one DoIP message into buf (grown as needed) and returns
// its payload type and payload.
func ReadDoIP(r io.Reader, buf *[]byte) (uint16, []byte, error) {
	var h [8]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return 0, nil, err
	}
	if h[0] != 0x02 || h[1] != 0xFD {
		return 0, nil, errors.New("not a DoIP header")
	}
	n := binary.BigEndian.Uint32(h[4:])
	if n > 1<<20 {
		return 0, nil, errors.New("DoIP message too long")
	}
	if cap(*buf) < int(n) {
		*buf = make([]byte, n)
	}
	p := (*buf)[:n]
	if _, err := io.ReadFull(r, p); err != nil {
		return 0, nil, err
	}
	return binary.BigEndian.Uint16(h[2:]), p, nil
}

// ServeFlash answers a flash session as a car's gateway does: a routing
// activation with its response; each diagnostic message with the DoIP
// acknowledgement and then, unless the request asks for none (the
// tester-present with the suppress bit), the UDS positive response (the
// service plus 0x40 and, for TransferData, the block counter).
func ServeFlash(c net.Conn) {
	var buf []byte
	for {
		typ, p, err := ReadDoIP(c, &buf)
		if err != nil {
			return
		}
		switch typ {
		case DoIPRoutingActivationReq:
			if len(p) < 2 {
				return
			}
			res := []byte{p[0], p[1], FlashGateway >> 8, FlashGateway & 0xFF, 0x10, 0, 0, 0, 0}
			if WriteDoIP(c, DoIPRoutingActivationRes, res) != nil {
				return
			}
		case DoIPDiagnosticMessage:
			if len(p) < 5 {
				return
			}
			sa, ta, uds := p[0:2], p[2:4], p[4:]
			ack := []byte{ta[0], ta[1], sa[0], sa[1], 0x00}
			if WriteDoIP(c, DoIPDiagnosticAck, ack) != nil {
				return
			}
			if uds[0] == UDSTesterPresent && len(uds) > 1 && uds[1]&0x80 != 0 {
				continue
			}
			res := []byte{ta[0], ta[1], sa[0], sa[1], uds[0] + 0x40}
			if uds[0] == UDSTransferData && len(uds) > 1 {
				res = append(res, uds[1])
			}
			if WriteDoIP(c, DoIPDiagnosticMessage, res) != nil {
				return
			}
		}
	}
}
