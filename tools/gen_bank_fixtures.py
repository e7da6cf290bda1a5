#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes small bank files of every format the library reads, as fuzz seeds
(fuzz/corpus/bank_read/, first byte = reader index in the format table, as
fuzz/bank_read.cpp takes it). The unit tests build the same kinds of files
themselves (tests/test_bank_formats.cpp).

    python3 tools/gen_bank_fixtures.py [OUTDIR]
"""
import os
import struct
import sys

# Creative order: m20 c20 m40 c40 m60 c60 m80 c80 mE0 cE0 C0; a sine carrier.
SINE = bytes([0x21, 0x21, 0x3F, 0x00, 0xF0, 0xF0, 0x05, 0x05, 0, 0, 0])

# Index of each reader in the format table (src/banks/bank_formats.cpp).
READERS = ["fmbk", "op2", "bnk", "ibk", "sbi", "cmf", "ail", "o3", "sb", "tmb"]


def fmbk():
    ins = bytearray(66)
    ins[0:4] = b"Sine"
    ins[42:47] = bytes([0x21, 0x00, 0xF0, 0x05, 0])
    ins[47:52] = bytes([0x21, 0x3F, 0xF0, 0x05, 0])
    head = b"FMBK3-BANK\0" + struct.pack("<H", 3) + struct.pack(">HH", 1, 1) + bytes([0, 0])
    meta = bytes(34) * 2
    return head + meta + bytes(ins) * 256


def op2():
    voice = bytes([SINE[0], SINE[4], SINE[6], SINE[8], SINE[2] & 0xC0, SINE[2] & 0x3F, SINE[10],
                   SINE[1], SINE[5], SINE[7], SINE[9], SINE[3] & 0xC0, SINE[3] & 0x3F, 0]) + struct.pack("<h", -12)
    rec = struct.pack("<HBB", 4, 130, 0) + voice + voice
    drum = struct.pack("<HBB", 1, 128, 60) + voice + bytes(16)
    names = b"".join(n.ljust(32, b"\0") for n in [b"Sine"] * 175)
    return b"#OPL_II#" + rec * 128 + drum * 47 + names


def adlib_fields(car):
    r20, r40, r60, r80 = SINE[car], SINE[2 + car], SINE[4 + car], SINE[6 + car]
    return bytes([r40 >> 6, r20 & 15, 0, r60 >> 4, r80 >> 4, (r20 >> 5) & 1, r60 & 15, r80 & 15, r40 & 63,
                  r20 >> 7, (r20 >> 6) & 1, (r20 >> 4) & 1, 1])


def bnk():
    n = 3
    names = b"".join(struct.pack("<HB", i, 1 if i < 2 else 0) + name.ljust(9, b"\0")
                     for i, name in enumerate([b"ASINE", b"BDRUM", b"ZUNUSED"]))
    rec = bytes([0, 0]) + adlib_fields(0) + adlib_fields(1) + bytes([0, 0])
    drum = bytes([1, 7]) + adlib_fields(0) + adlib_fields(1) + bytes([0, 0])
    head = bytes([1, 0]) + b"ADLIB-" + struct.pack("<HHII", 2, n, 28, 28 + 12 * n) + bytes(8)
    return head + names + rec + drum + rec


def creative(voice=0, transpose=0, pitch=0):
    return SINE + bytes([voice, transpose & 0xFF, pitch, 0, 0])


def ibk():
    return b"IBK\x1a" + creative(0, -5) * 127 + creative(7, 0, 60) + b"SINE".ljust(9, b"\0") * 128


def sbi():
    return b"SBI\x1a" + b"Sine".ljust(32, b"\0") + creative()


def cmf():
    head = bytearray(40)
    head[0:4] = b"CTMF"
    struct.pack_into("<HHHHH", head, 4, 0x0101, 40, 72, 120, 120)
    struct.pack_into("<H", head, 36, 2)
    return bytes(head) + creative() * 2 + bytes([0x00, 0xFF, 0x2F, 0x00])


def ail():
    first = 6 * 3 + 2
    two = struct.pack("<Hb", 14, 7) + SINE[0:1] + SINE[2:3] + SINE[4:5] + SINE[6:7] + SINE[8:9] + bytes([0]) \
        + SINE[1:2] + SINE[3:4] + SINE[5:6] + SINE[7:8] + SINE[9:10]
    four = struct.pack("<H", 25) + two[2:] + two[3:8] + bytes([0]) + two[9:14]
    drum = struct.pack("<Hb", 14, 50) + two[3:]
    index = struct.pack("<BBI", 0, 0, first) + struct.pack("<BBI", 1, 0, first + 14) \
        + struct.pack("<BBI", 40, 127, first + 39) + b"\xff\xff"
    return index + two + four + drum


def sbiload(o3, drums):
    size = 60 if o3 else 52
    out = bytearray()
    for n in range(2):
        rec = bytearray(size)
        rec[0:4] = b"4OP\x1a" if o3 and n == 0 else b"2OP\x1a"
        rec[4:8] = b"Sine"
        rec[32] = 76
        rec[35] = 50 if drums else 0
        rec[36:47] = SINE
        if o3:
            rec[47:58] = SINE
        out += rec
    return bytes(out)


def tmb():
    rec = SINE + bytes([7, 0xF6])
    drum = SINE + bytes([52, 0])
    return rec * 128 + drum * 128


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "fuzz", "corpus",
                                                             "bank_read")
    os.makedirs(out, exist_ok=True)
    files = {
        "fmbk": fmbk(), "op2": op2(), "op2_lump": op2()[8:], "bnk": bnk(), "ibk": ibk(), "sbi": sbi(),
        "cmf": cmf(), "ail": ail(), "o3": sbiload(True, False), "o3_drums": sbiload(True, True),
        "sb": sbiload(False, False), "tmb": tmb(),
    }
    for name, data in files.items():
        reader = READERS.index(name.split("_")[0])
        if name == "op2_lump":
            reader = len(READERS)  # tag-less: only detection finds it
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(bytes([reader]) + data)


if __name__ == "__main__":
    main()
