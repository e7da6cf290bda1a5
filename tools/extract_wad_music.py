#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Extracts the music lumps (D_*) of Doom WAD files into a folder, one file per
lump, named WADNAME_LUMP.mid or .mus by their signature. Prints one path a line.

    python3 tools/extract_wad_music.py OUTDIR file1.wad [file2.wad ...]
"""
import os
import struct
import sys


def lumps(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] not in (b"IWAD", b"PWAD"):
        raise ValueError(path + ": not a WAD file")
    count, table = struct.unpack_from("<ii", data, 4)
    if count < 0 or table < 0 or table + 16 * count > len(data):
        raise ValueError(path + ": bad directory")
    for i in range(count):
        pos, size, raw = struct.unpack_from("<ii8s", data, table + 16 * i)
        name = raw.split(b"\0", 1)[0].decode("ascii", "replace")
        if size > 0 and 0 <= pos and pos + size <= len(data):
            yield name, data[pos:pos + size]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for wad in sys.argv[2:]:
        base = os.path.splitext(os.path.basename(wad))[0]
        for name, blob in lumps(wad):
            if not name.startswith("D_"):
                continue
            ext = ".mid" if blob[:4] == b"MThd" else ".mus" if blob[:4] == b"MUS\x1a" else ".bin"
            path = os.path.join(out, "%s_%s%s" % (base, name.lower(), ext))
            with open(path, "wb") as f:
                f.write(blob)
            print(path)


if __name__ == "__main__":
    main()
