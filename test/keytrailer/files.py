#!/usr/bin/python3
"""The table of test files for the two copy makers (the workshop page and
kunde-schluessel): small Windows programs, unsigned and signed, with and
without a key, and the copy each case of cases.json must give, assembled
here from the same parts (not by reading the input), its PE checksum
computed by pefile.

    files.py DIR     writes the inputs and DIR/expect/<case number>.exe
    files.py program VERSION OUT   writes one customer program of that version
"""
import json
import os
import random
import struct
import sys

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = b"QZRKEY01"
SIGNED_DATA = 2


def trailer(key):
    k = key.encode()
    return k + struct.pack("<I", len(k)) + MAGIC


def align8(n):
    return (n + 7) // 8 * 8


def version_node(key, value=b"", text=False, children=()):
    """One node of a version resource: header, key, value, then the children,
    each at a multiple of 4 bytes."""
    k = (key + "\0").encode("utf-16-le")
    out = bytearray(6) + k
    out += bytes(-len(out) % 4) + value
    for c in children:
        out += bytes(-len(out) % 4) + c
    value_len = len(value) // 2 if text else len(value)
    struct.pack_into("<HHH", out, 0, len(out), value_len, 1 if text else 0)
    return bytes(out)


def version_info(texts, version=(1, 0, 0)):
    """A program's version information with the given texts and version."""
    strings = [version_node(k, (v + "\0").encode("utf-16-le"), True) for k, v in texts.items()]
    table = version_node("040704B0", text=True, children=strings)
    ms, ls = version[0] << 16 | version[1], version[2] << 16
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, ms, ls, ms, ls, 0x3F, 0, 0x40004, 1, 0, 0, 0)
    var = version_node("VarFileInfo", text=True, children=[version_node("Translation", struct.pack("<HH", 0x407, 1200))])
    return version_node("VS_VERSION_INFO", fixed, children=[version_node("StringFileInfo", text=True, children=[table]), var])


OURS = {"CompanyName": "Quazeno®", "FileDescription": "Quazeno® Remote – Fernverbindung zum Auto",
        "InternalName": "kunde", "OriginalFilename": "kunde.exe", "ProductName": "Quazeno® Remote"}


def resources(version, rva):
    """A resource section at rva holding one version resource (type 16,
    name 1, German)."""
    def directory(entry_id, to):
        return struct.pack("<IIHHHHII", 0, 0, 0, 0, 0, 1, entry_id, to)
    head = directory(16, 0x80000018) + directory(1, 0x80000030) + directory(0x407, 0x48)
    head += struct.pack("<IIII", rva + 0x58, len(version), 0, 0)
    return head + version


def image(texts=OURS, version=(1, 0, 0)):
    """A 64-bit GUI program of 512-byte blocks: headers, code and, with
    texts, version information."""
    rsrc = resources(version_info(texts, version), 0x2000) if texts else b""
    rsrc += bytes(-len(rsrc) % 0x200)
    sections = 2 if rsrc else 1
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, sections, 0, 0, 0, 240, 0x22)
    opt = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 2, 40, 0x200, len(rsrc), 0, 0x1000, 0x1000,
                      0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, 0x2000 + (0x1000 if rsrc else 0), 0x200, 0, 2,
                      0x60, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    dirs = bytearray(16 * 8)
    if rsrc:
        struct.pack_into("<II", dirs, 2 * 8, 0x2000, len(rsrc))
    opt += dirs
    sect = b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    if rsrc:
        sect += b".rsrc\0\0\0" + struct.pack("<IIIIIIHHI", len(rsrc), 0x2000, len(rsrc), 0x400, 0, 0, 0, 0, 0x40000040)
    head = dos + b"PE\0\0" + coff + opt + sect
    body = bytes((i * 37 + 11) & 0xFF for i in range(0x200))
    return head + bytes(0x200 - len(head)) + body + rsrc


def der(n, seed):
    """A signature's SignedData as far as the copy makers look at it: a DER
    sequence of n bytes in all; its last two bytes are zero, so only its
    length tells where it ends."""
    rnd = random.Random(seed)
    content = bytes(rnd.randrange(1, 256) for _ in range(n - 4 - 2)) + b"\0\0"
    return b"\x30\x82" + struct.pack(">H", len(content)) + content


def checksummed(b):
    pe = pefile.PE(data=bytes(b), fast_load=True)
    at = pe.OPTIONAL_HEADER.get_file_offset() + 64
    b[at:at + 4] = struct.pack("<I", pe.generate_checksum())
    return b


def entry(d, key=None):
    """One certificate entry as a signer writes it (padded to 8 bytes), or
    grown over zero padding and the trailer of key."""
    n = 8 + len(d)
    tail = bytes(align8(n) - n)
    if key:
        t = trailer(key)
        tail += bytes(align8(len(t)) - len(t)) + t
    return struct.pack("<IHH", n + len(tail), 0x200, SIGNED_DATA) + d + tail


def assemble(fx, key=None):
    """The file of fixture fx; with key, the copy that carries it."""
    key = key or fx.get("key")
    sigs = fx.get("sigs")
    if not sigs:
        return fx["image"] + (trailer(key) if key else b"")
    table = b"".join(entry(d) for d in sigs[:-1]) + entry(sigs[-1], key)
    out = bytearray(fx["image"] + table)
    sec = pefile.PE(data=bytes(out), fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[4].get_file_offset()
    out[sec:sec + 8] = struct.pack("<II", len(fx["image"]), len(table))
    out = checksummed(out) + fx.get("after", b"")
    if "poke" in fx:
        out[fx["poke"]] = 0x5A
    return bytes(out[:len(out) - fx.get("cut", 0)])


def fixtures():
    img = image()
    one = [der(1521, 1)]
    size = len(img) + 8 + 1521  # where the first signature ends
    return {
        "unsigned.exe": {"image": img},
        "unsigned-mit-schluessel.exe": {"image": img, "key": "tskey-auth-alt"},
        "signed.exe": {"image": img, "sigs": one},
        "signed-mit-schluessel.exe": {"image": img, "sigs": one, "key": "tskey-auth-alt-" + "x" * 90},
        "signed-zwei.exe": {"image": img, "sigs": [der(700, 2), der(300, 3)]},
        # Today's way on a signed program: the key behind the signature.
        "signed-angehaengt.exe": {"image": img, "sigs": one, "after": trailer("tskey-auth-alt")},
        "signed-fremde-daten.exe": {"image": img, "sigs": one, "after": b"\0" * 16},
        # Something other than zeros between the signature and the end.
        "signed-fremdes-fuellsel.exe": {"image": img, "sigs": one, "poke": size + 3},
        # The table reaches past the end of the file.
        "signed-abgeschnitten.exe": {"image": img, "sigs": one, "cut": 100},
        "kein-programm.exe": {"image": b"Dies ist kein Programm. :)\n"},
        # Windows programs, but not ours: another one's version information, none at all.
        "fremd.exe": {"image": image({"OriginalFilename": "NOTEPAD.EXE", "ProductName": "Microsoft® Windows® Operating System"})},
        "ohne-version.exe": {"image": image(None)},
        # "MZ" and "PE", but the headers behind them cut off.
        "abgeschnitten.exe": {"image": img[:0x60]},
    }


def main(out):
    fx = fixtures()
    os.makedirs(os.path.join(out, "expect"), exist_ok=True)
    for name, f in fx.items():
        with open(os.path.join(out, name), "wb") as o:
            o.write(assemble(f))
    with open(os.path.join(HERE, "cases.json"), encoding="utf-8") as c:
        cases = json.load(c)
    for i, c in enumerate(cases):
        if "copy" in c:
            with open(os.path.join(out, "expect", f"{i}.exe"), "wb") as o:
                o.write(assemble(fx[c["file"]], c["key"].strip(" \t\n\v\f\r")))


if __name__ == "__main__":
    if sys.argv[1] == "program":
        with open(sys.argv[3], "wb") as o:
            o.write(checksummed(bytearray(image(version=tuple(int(p) for p in sys.argv[2].split("."))))))
    else:
        main(sys.argv[1])
