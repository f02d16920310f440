#!/usr/bin/python3
"""An independent DoIP gateway built on scapy's DoIP layer.

Waits on UDP port 13400 for vehicle identification requests, decodes each
with scapy, answers the first valid one with a vehicle announcement that
scapy builds, prints what it decoded, and exits. Exit status 0 when a request
was decoded and answered, 1 when none came in time, 2 when a datagram was not
a vehicle identification request.
"""
import argparse
import socket
import sys

from scapy.contrib.automotive.doip import DoIP


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vin", required=True)
    ap.add_argument("--logical", type=lambda s: int(s, 0), default=0x10)
    ap.add_argument("--eid", default="001A37BC4D5E")
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--ready", help="file created once the socket is bound")
    args = ap.parse_args()

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 13400))
    s.settimeout(args.timeout)
    if args.ready:
        open(args.ready, "w").close()
    try:
        data, sender = s.recvfrom(65535)
    except socket.timeout:
        print("no request", flush=True)
        return 1
    req = DoIP(data)
    print(f"request from {sender[0]}:{sender[1]} version=0x{req.protocol_version:02X} "
          f"inverse=0x{req.inverse_version:02X} type=0x{req.payload_type:04X} length={req.payload_length} "
          f"bytes={len(data)}", flush=True)
    if req.payload_type != 0x0001 or req.inverse_version != (req.protocol_version ^ 0xFF) or req.payload_length != 0:
        return 2
    eid = bytes.fromhex(args.eid)
    ann = DoIP(protocol_version=0x02, inverse_version=0xFD, payload_type=0x0004, vin=args.vin.encode(),
               logical_address=args.logical, eid=eid, gid=eid, further_action=0)
    s.sendto(bytes(ann), sender)
    print("answered", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
