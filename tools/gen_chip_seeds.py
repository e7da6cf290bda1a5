#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Seeds for fuzz/chip_writes from the project's own register traces.

Each trace becomes one seed per setup byte listed below: writes as
(bank, register, value) records, delays as records of at most 2047 frames
with a call size that varies from record to record.

    python3 tools/gen_chip_seeds.py
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRACES = os.path.join(ROOT, "tests", "data", "traces")
OUT = os.path.join(ROOT, "fuzz", "corpus", "chip_writes")
# Setups: AVX-512 kernel at 49716 Hz, 44100 Hz float; AVX2 at 96000 Hz;
# portable at 11025 Hz; the exact core.
SETUPS = {"wide": 0x00, "wide44f": 0x21, "avx2": 0x0A, "portable": 0x13, "exact": 0x18}


def records(path):
    out = bytearray()
    step = 0
    with open(path) as f:
        for line in f:
            line = line.split("#")[0].split()
            if not line:
                continue
            if line[0] == "w":
                reg, val = int(line[1], 16), int(line[2], 16)
                if reg > 0x1FF:
                    continue
                out += bytes([reg >> 8, reg & 0xFF, val])
            elif line[0] == "d":
                left = int(line[1])
                while left > 0:
                    n = min(left, 2047)
                    hi, lo = divmod(n - 1, 256)
                    out += bytes([0x80 | hi, lo, (7 + 37 * step) % 256])
                    step += 1
                    left -= n
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in sorted(os.listdir(TRACES)):
        if not name.endswith(".trace"):
            continue
        body = records(os.path.join(TRACES, name))
        for tag, setup in SETUPS.items():
            with open(os.path.join(OUT, "%s_%s" % (name[:-6], tag)), "wb") as f:
                f.write(bytes([setup]) + body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
