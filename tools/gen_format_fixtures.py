#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the small game-music fixtures of the format reader tests and the
seed inputs of fuzz/load_formats.cpp.

    python3 tools/gen_format_fixtures.py

Writes tests/data/formats/*.{hmi,hmp,gmf,rsx,klm,xmi,mus,cmf,imf} and
fuzz/corpus/load_formats/* (each seed is one reader-selector byte followed by
a file). The outputs are committed; run again after changing a layout here.
"""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "formats")
SEEDS = os.path.join(ROOT, "fuzz", "corpus", "load_formats")

# Reader order of the fuzz harness (first byte modulo 8).
READERS = ["xmi", "mus", "hmi", "cmf", "gmf", "rsxx", "imf", "klm"]


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def be32(v):
    return struct.pack(">I", v)


def midi_varlen(v):
    """MIDI form: most significant group first."""
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def hmp_varlen(v):
    """HMP form: least significant group first, bit 7 on the last byte."""
    out = []
    while True:
        b = v & 0x7F
        v >>= 7
        if not v:
            out.append(b | 0x80)
            return bytes(out)
        out.append(b)


# --- HMI ------------------------------------------------------------------

HMI_EVENTS_OFFSET = 176


def hmi_track(devices, events):
    head = bytearray(HMI_EVENTS_OFFSET)
    head[0:13] = b"HMI-MIDITRACK"
    head[87:91] = u32(HMI_EVENTS_OFFSET)
    for i, dev in enumerate(devices[:8]):
        head[153 + 2 * i:155 + 2 * i] = u16(dev)
    return bytes(head) + events


def hmi_song(division, tracks):
    header = bytearray(256)
    header[0:19] = b"HMI-MIDISONG061595\0"
    header[212:214] = u16(division)
    header[228:230] = u16(len(tracks))
    directory = 256
    header[232:236] = u32(directory)
    body = bytearray(header) + bytearray(4 * len(tracks))
    for i, t in enumerate(tracks):
        body[directory + 4 * i:directory + 4 * i + 4] = u32(len(body))
        body += t
    return bytes(body)


def hmi_basic():
    v = midi_varlen
    # Track 0 (OPL3 + OPL2): restore controller 7, a global loop around two
    # timed notes, a callback trigger, end.
    t0 = (v(0) + bytes([0xC0, 5]) +
          v(0) + bytes([0xB0, 103, 7]) +
          v(0) + bytes([0xB0, 110, 255]) +
          v(0) + bytes([0x90, 60, 100]) + v(10) +
          v(20) + bytes([0x90, 64, 90]) + v(10) +
          v(20) + bytes([0xB0, 119, 42]) +
          v(0) + bytes([0xB0, 111, 0]) +
          v(40) + bytes([0xFF, 0x2F]))
    # Track 1 (General MIDI only): one timed note on channel 2.
    t1 = (v(5) + bytes([0x92, 48, 80]) + v(30) +
          v(50) + bytes([0xFF, 0x2F]))
    return hmi_song(30, [hmi_track([0xA009, 0xA002], t0), hmi_track([0xA001], t1)])


# --- HMP ------------------------------------------------------------------

def hmp_song(division, tracks, new_layout=True):
    """tracks: list of (device ids, event bytes)."""
    first = 904 if new_layout else 776
    header = bytearray(max(first, 896))
    header[0:8] = b"HMIMIDIP"
    if new_layout:
        header[8:14] = b"013195"
    header[48:52] = u32(len(tracks))
    header[52:56] = u32(96)
    header[56:60] = u32(division)
    header[60:64] = u32(10)
    for i, (devices, _) in enumerate(tracks):
        for j, dev in enumerate(devices[:5]):
            at = 128 + (i * 5 + j) * 4
            header[at:at + 4] = u32(dev)
    body = bytearray(header[:first])
    for i, (_, events) in enumerate(tracks):
        body += u32(i) + u32(12 + len(events)) + u32(0) + events
    # The control bytes at 768..895 are read even when the tracks start at 776.
    if len(body) < 896:
        body += bytes(896 - len(body))
    body[32:36] = u32(len(body))
    return bytes(body)


def hmp_events_basic():
    v = hmp_varlen
    return (v(0) + bytes([0xC1, 10]) +
            v(0) + bytes([0x91, 60, 100]) +
            v(60) + bytes([0x91, 60, 0]) +
            v(0) + bytes([0x91, 62, 100]) +
            v(200) + bytes([0x81, 62, 0]) +
            v(0) + bytes([0xFF, 0x2F]))


def hmp_events_loop():
    v = hmp_varlen
    # Controller 109 carries three skipped bytes and the loop count.
    return (v(0) + bytes([0xB0, 109, 7, 1, 2, 3, 2]) +
            v(0) + bytes([0x90, 50, 90]) +
            v(30) + bytes([0x80, 50, 0]) +
            v(0) + bytes([0xB0, 111, 7]) +
            v(0) + bytes([0xFF, 0x2F]))


# --- GMF, RSXX ------------------------------------------------------------

def gmf_basic():
    v = midi_varlen
    return (b"GMF\x01" + bytes([0, 0, 0]) +
            v(0) + bytes([0xC0, 3]) +
            v(0) + bytes([0x90, 60, 100]) +
            v(192) + bytes([0x80, 60, 0]) +
            v(0) + bytes([0x90, 67, 100]) +
            v(384) + bytes([0x80, 67, 0]) +
            v(0) + bytes([0xFF, 0x2F, 0x00]))


def rsxx_basic():
    v = midi_varlen
    start = 93
    head = bytearray(start)
    head[0] = start
    head[start - 16:start - 10] = b"rsxx\x7D\x75"
    # No delay before the first event; 0xFC 0x00 ends the song.
    events = (bytes([0x90, 60, 100]) +
              v(60) + bytes([0x80, 60, 0]) +
              v(0) + bytes([0x90, 64, 100]) +
              v(120) + bytes([0x80, 64, 0]) +
              v(0) + bytes([0xFC, 0x00]))
    return bytes(head) + events


# --- KLM ------------------------------------------------------------------

def klm_basic():
    instrument = bytes([0x11, 0x22, 0xF1, 0xF2, 0x53, 0x74, 0x21, 0x31, 0x00, 0x01, 0x06])
    song = (bytes([0x30, 0]) +              # instrument 0 on channel 0
            bytes([0x20, 127]) +            # full volume
            bytes([0x10, 0x44, 0x2A]) +     # note on with pitch
            bytes([0xFD, 0x32]) +           # 100 ticks
            bytes([0x00]) +                 # note off
            bytes([0x16, 0x20, 0x31]) +     # bass drum pitch
            bytes([0x46]) +                 # bass drum on
            bytes([0xFE, 0x64, 0x00]) +     # 200 ticks
            bytes([0x06]) +                 # bass drum off
            bytes([0xFF]))
    offset = 5 + len(instrument)
    return u16(100) + bytes([1]) + u16(offset) + instrument + song


# --- seeds of the other readers -------------------------------------------

def xmi_file(songs, with_branch=True):
    """songs: list of EVNT payloads."""
    info = b"INFO" + be32(2) + u16(len(songs))
    xdir = b"XDIR" + info
    out = b"FORM" + be32(len(xdir)) + xdir
    cat = b"XMID"
    for i, evnt in enumerate(songs):
        body = b"XMID"
        if with_branch and i == 0:
            rbrn = u16(1) + u16(5) + u32(0)
            body += b"RBRN" + be32(len(rbrn)) + rbrn
        body += b"EVNT" + be32(len(evnt)) + evnt + (b"\0" if len(evnt) % 2 else b"")
        cat += b"FORM" + be32(len(body)) + body
    return out + b"CAT " + be32(len(cat)) + cat


def xmi_songs():
    tempo = bytes([0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20])
    song1 = tempo + bytes([0xC0, 5, 0x90, 60, 100, 10, 20, 0x90, 62, 90, 20, 40, 0xFF, 0x2F, 0x00])
    song2 = bytes([0xB1, 114, 3, 0x91, 50, 80, 5, 30, 0xFF, 0x2F, 0x00])
    song3 = bytes([0x92, 40, 70, 1, 2, 0xFF, 0x2F, 0x00])
    return xmi_file([song1, song2, song3])


def mus_file():
    score = bytes([0x40, 0x00, 30,          # program 30 on channel 0
                   0x10, 0x80 | 60, 100,    # note on with velocity
                   0x93, 64, 10,            # note on channel 3, delay 10
                   0x00, 60,
                   0x83, 64, 5,
                   0x60])                   # score end
    instruments = [30]
    start = 16 + 2 * len(instruments)
    head = (b"MUS\x1A" + u16(len(score)) + u16(start) + u16(2) + u16(0) +
            u16(len(instruments)) + u16(0))
    return head[:14] + u16(len(instruments)) + b"".join(u16(i) for i in instruments) + score


def cmf_file():
    instrument = bytes([0x01, 0x11, 0x4F, 0x00, 0xF1, 0xD2, 0x53, 0x74, 0x00, 0x00, 0x06] + [0] * 5)
    v = midi_varlen
    events = (v(0) + bytes([0xC0, 0]) + v(0) + bytes([0x90, 60, 100]) +
              v(120) + bytes([0x80, 60, 0]) + v(0) + bytes([0xFF, 0x2F, 0x00]))
    head = bytearray(40)
    head[0:4] = b"CTMF"
    head[4] = 1
    head[5] = 1
    head[6:8] = u16(40)
    head[8:10] = u16(40 + len(instrument))
    head[10:12] = u16(120)
    head[12:14] = u16(120)
    head[36:38] = u16(1)
    head[38:40] = u16(0x80)
    return bytes(head) + instrument + events


def imf_file():
    records = [(0x20, 0x01, 0), (0x40, 0x10, 0), (0xA0, 0x98, 0), (0xB0, 0x31, 700),
               (0xB0, 0x11, 350)]
    data = b"".join(bytes([r, v]) + u16(d) for r, v, d in records)
    return u16(len(data)) + data


FIXTURES = {
    "basic.hmi": hmi_basic,
    "basic.hmp": lambda: hmp_song(120, [([0xA009, 0xA002], hmp_events_basic()),
                                        ([0xA001], hmp_events_loop())]),
    "old_layout.hmp": lambda: hmp_song(60, [([0], hmp_events_basic())], new_layout=False),
    "basic.gmf": gmf_basic,
    "basic.rsx": rsxx_basic,
    "basic.klm": klm_basic,
    "songs.xmi": xmi_songs,
    "basic.mus": mus_file,
    "basic.cmf": cmf_file,
    "basic.imf": imf_file,
}

SEED_READER = {"hmi": "hmi", "hmp": "hmi", "gmf": "gmf", "rsx": "rsxx", "klm": "klm",
               "xmi": "xmi", "mus": "mus", "cmf": "cmf", "imf": "imf"}


def main():
    os.makedirs(OUT, exist_ok=True)
    os.makedirs(SEEDS, exist_ok=True)
    for name, build in sorted(FIXTURES.items()):
        data = build()
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        selector = READERS.index(SEED_READER[name.rsplit(".", 1)[1]])
        with open(os.path.join(SEEDS, name.replace(".", "_")), "wb") as f:
            f.write(bytes([selector]) + data)
    print("wrote %d fixtures to %s" % (len(FIXTURES), OUT))


if __name__ == "__main__":
    main()
