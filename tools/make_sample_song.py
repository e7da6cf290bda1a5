#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes korvel's bundled sample song: a short original type-1 MIDI file with
a melody, chords, a bass line, drums, a pitch bend and a tempo change.

    python3 tools/make_sample_song.py examples/sample_song.mid
"""
import struct
import sys

PPQ = 96


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


class Track:
    def __init__(self):
        self.events = []  # (tick, order, bytes)

    def add(self, tick, data, order=1):
        self.events.append((tick, order, bytes(data)))

    def note(self, tick, length, ch, key, vel):
        self.add(tick, [0x90 | ch, key, vel], 1)
        self.add(tick + length, [0x80 | ch, key, 0], 0)

    def meta(self, tick, kind, payload):
        self.add(tick, bytes([0xFF, kind]) + vlq(len(payload)) + payload, 0)

    def encode(self):
        out = bytearray()
        last = 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1])):
            out += vlq(tick - last) + data
            last = tick
        out += vlq(0) + b"\xFF\x2F\x00"
        return b"MTrk" + struct.pack(">I", len(out)) + bytes(out)


def tempo_bytes(bpm):
    return struct.pack(">I", int(60000000 / bpm))[1:]


def build():
    bar = 4 * PPQ
    conductor = Track()
    conductor.meta(0, 0x03, b"korvel sample song")
    conductor.meta(0, 0x02, b"Written for korvel; free to use")
    conductor.meta(0, 0x51, tempo_bytes(112))
    conductor.meta(0, 0x58, bytes([4, 2, 24, 8]))
    conductor.meta(8 * bar, 0x06, b"faster")
    conductor.meta(8 * bar, 0x51, tempo_bytes(132))

    # A minor - F - C - G, twice, then the same a little faster.
    progression = [(57, 60, 64), (53, 57, 60), (48, 52, 55), (55, 59, 62)]
    melody_line = [
        [76, 74, 72, 74, 76, 76, 76, None],
        [77, 76, 74, 72, 74, None, 72, 69],
        [72, 74, 76, 79, 76, 74, 72, None],
        [74, 72, 71, 67, 71, 74, 79, None],
    ]
    lead = Track()
    lead.meta(0, 0x03, b"Lead")
    lead.add(0, [0xC0, 80])          # square lead
    lead.add(0, [0xB0, 7, 100])
    lead.add(0, [0xB0, 10, 48])
    chords = Track()
    chords.meta(0, 0x03, b"Chords")
    chords.add(0, [0xC1, 48])        # strings
    chords.add(0, [0xB1, 7, 80])
    chords.add(0, [0xB1, 10, 80])
    bass = Track()
    bass.meta(0, 0x03, b"Bass")
    bass.add(0, [0xC2, 33])          # finger bass
    bass.add(0, [0xB2, 7, 110])
    drums = Track()
    drums.meta(0, 0x03, b"Drums")
    drums.add(0, [0xB9, 7, 110])

    bars = 16
    for b in range(bars):
        start = b * bar
        chord = progression[b % 4]
        for key in chord:
            chords.note(start, bar - 8, 1, key, 70)
        root = chord[0] - 24
        for beat in range(4):
            bass.note(start + beat * PPQ, PPQ - 12, 2, root + (7 if beat == 2 else 0), 96)
        line = melody_line[b % 4]
        for i, key in enumerate(line):
            if key is not None:
                lead.note(start + i * (PPQ // 2), PPQ // 2 - 6, 0, key + (12 if b >= 8 else 0), 100)
        for eighth in range(8):
            t = start + eighth * (PPQ // 2)
            drums.note(t, 24, 9, 42, 70 if eighth % 2 else 90)      # closed hi-hat
            if eighth in (0, 4, 5):
                drums.note(t, 24, 9, 36, 110)                         # bass drum
            if eighth in (2, 6):
                drums.note(t, 24, 9, 38, 100)                         # snare
        if b % 4 == 3:
            # A bend up a whole tone and back on the bar's last note.
            t = start + 6 * (PPQ // 2)
            for i, v in enumerate((8192, 9216, 10240, 12288, 12288, 10240, 8192)):
                lead.add(t + i * 8, [0xE0, v & 0x7F, v >> 7])
    end = bars * bar
    drums.note(end, PPQ * 2, 9, 49, 110)                              # crash
    chords.note(end, PPQ * 2, 1, 57, 80)
    chords.note(end, PPQ * 2, 1, 64, 80)
    bass.note(end, PPQ * 2, 2, 33, 100)

    tracks = [conductor, lead, chords, bass, drums]
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), PPQ)
    return header + b"".join(t.encode() for t in tracks)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "examples/sample_song.mid"
    with open(path, "wb") as f:
        f.write(build())


if __name__ == "__main__":
    main()
