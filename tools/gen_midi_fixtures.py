#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the small MIDI files of the sequencer's fuzz seed corpus.

    python3 tools/gen_midi_fixtures.py [outdir]   (default tests/data/sequencer/seeds)
"""
import os
import struct
import sys


def varlen(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


class Track:
    def __init__(self):
        self.d = bytearray()

    def raw(self, delta, *b):
        self.d += varlen(delta) + bytes(b)
        return self

    def on(self, delta, ch, note, vel=100):
        return self.raw(delta, 0x90 | ch, note, vel)

    def off(self, delta, ch, note):
        return self.raw(delta, 0x80 | ch, note, 0)

    def cc(self, delta, ch, c, v):
        return self.raw(delta, 0xB0 | ch, c, v)

    def meta(self, delta, kind, payload):
        if isinstance(payload, str):
            payload = payload.encode()
        self.d += varlen(delta) + bytes([0xFF, kind]) + varlen(len(payload)) + payload
        return self

    def tempo(self, delta, us):
        return self.meta(delta, 0x51, us.to_bytes(3, "big"))

    def sysex(self, delta, payload):
        self.d += varlen(delta) + b"\xF0" + varlen(len(payload)) + bytes(payload)
        return self

    def end(self, delta=0):
        return self.raw(delta, 0xFF, 0x2F, 0)


def smf(fmt, division, tracks):
    out = b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division)
    for t in tracks:
        out += b"MTrk" + struct.pack(">I", len(t.d)) + bytes(t.d)
    return out


def rmi(midi):
    body = b"RMID" + b"data" + struct.pack("<I", len(midi)) + midi
    return b"RIFF" + struct.pack("<I", len(body)) + body


def song_notes():
    t = Track().tempo(0, 500000).raw(0, 0xC0, 5).on(0, 0, 60).off(480, 0, 60)
    t.cc(0, 0, 7, 90).on(0, 0, 62).raw(240, 62, 0).raw(0, 0xE0, 0, 64).end()
    return t


def fixtures():
    files = {}
    files["type0.mid"] = smf(0, 480, [song_notes()])
    t0 = Track().meta(0, 3, "Title").meta(0, 2, "(c)").tempo(0, 500000).tempo(960, 250000).end(960)
    t1 = Track().meta(0, 3, "Lead").on(0, 1, 60).off(480, 1, 60).raw(0, 0xA1, 60, 10).end()
    t2 = Track().raw(0, 0xD2, 30).on(240, 2, 64).off(480, 2, 64).end()
    files["type1.mid"] = smf(1, 480, [t0, t1, t2])
    files["type2.mid"] = smf(2, 96, [t1, t2])
    files["riff.rmi"] = rmi(smf(0, 480, [song_notes()]))
    m = Track().on(0, 0, 60).off(480, 0, 60).meta(0, 6, "loopStart").on(0, 0, 62)
    m.off(480, 0, 62).meta(0, 6, "loopEnd").on(0, 0, 64).off(480, 0, 64).end()
    files["loop_markers.mid"] = smf(0, 480, [m])
    s = Track().meta(0, 6, "loopstart=2").on(0, 0, 61).off(240, 0, 61).meta(0, 6, "loopstart=0")
    s.on(0, 0, 62).off(240, 0, 62).meta(0, 6, "loopend=1").meta(0, 6, "loopend=1").end()
    files["loop_stack.mid"] = smf(0, 480, [s])
    c = Track().on(0, 0, 60).off(480, 0, 60).cc(0, 0, 110, 0).on(0, 0, 62).off(480, 0, 62)
    c.cc(0, 0, 111, 0).end()
    files["loop_cc.mid"] = smf(0, 480, [c])
    e0 = Track().tempo(0, 500000).end(960)
    e1 = Track().cc(0, 1, 110, 4).cc(0, 1, 116, 3).on(0, 1, 62).off(240, 1, 62).cc(0, 1, 117, 0).end()
    e2 = Track().cc(0, 2, 111, 7).cc(0, 2, 112, 5).cc(0, 2, 113, 90).on(0, 2, 64).off(240, 2, 64).end()
    files["emidi.mid"] = smf(1, 480, [e0, e1, e2])
    x = Track().sysex(0, [0x7E, 0x7F, 0x09, 0x01, 0xF7]).meta(0, 9, "OPL3").meta(0, 0x58, b"\x04\x02\x18\x08")
    x.raw(0, 0xF2, 0, 0).on(10, 9, 36).off(10, 9, 36).end()
    files["sysex_meta.mid"] = smf(0, 24, [x])
    return files


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "data", "sequencer", "seeds")
    os.makedirs(out, exist_ok=True)
    for name, data in fixtures().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
