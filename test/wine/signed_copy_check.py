#!/usr/bin/python3
"""A keyed copy of a signed program, read with pefile: the certificate table
ends the file, its size in the security directory and its last entry's
length cover the key, and apart from those two fields and the PE checksum
(osslsigncode checks that) the copy is the signed program followed by zeros
and the key.

    signed_copy_check.py SIGNED.exe COPY.exe KEY
"""
import struct
import sys

import pefile


def table(pe):
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return d.VirtualAddress, d.Size, d.get_file_offset()


def last_entry(data, off, size):
    p, last = off, off
    while p < off + size:
        last = p
        p += (struct.unpack_from("<I", data, p)[0] + 7) // 8 * 8
    return last


def main(signed_path, copy_path, key):
    signed, copy = open(signed_path, "rb").read(), open(copy_path, "rb").read()
    ps, pc = pefile.PE(data=signed, fast_load=True), pefile.PE(data=copy, fast_load=True)
    (off, size0, dir_at), (off2, size, _) = table(ps), table(pc)
    trailer = key.encode() + struct.pack("<I", len(key)) + b"QZRKEY01"
    last = last_entry(copy, off2, size)
    length = struct.unpack_from("<I", copy, last)[0]
    checksum_at = pc.OPTIONAL_HEADER.get_file_offset() + 64
    problems = [what for what, ok in [
        ("the table does not start where the signed program's does", off2 == off and off + size0 == len(signed)),
        ("the table does not end the file", off + size == len(copy)),
        ("the table's size is no multiple of 8", size % 8 == 0),
        ("the last entry does not reach the end", last + length == len(copy)),
        ("the last entry is not the signed program's last entry", last == last_entry(signed, off, size0)),
        ("the file does not end with the key", copy.endswith(trailer)),
        ("only zeros may lie between signature and key", not any(copy[len(signed):len(copy) - len(trailer)])),
    ] if not ok]
    # Everything of the signed program, but the three fields that grew.
    fields = [(checksum_at, 4), (dir_at + 4, 4), (last, 4)]
    a, b = bytearray(signed), bytearray(copy[:len(signed)])
    for at, n in fields:
        a[at:at + n] = b[at:at + n] = bytes(n)
    if a != b:
        problems.append("bytes of the signed program changed")
    for p in problems:
        print(f"{copy_path}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
