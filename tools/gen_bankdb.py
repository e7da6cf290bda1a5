#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds src/inst_db.cpp, the embedded bank database, from bank files.

Sources are bank data the project may ship:
  - the GENMIDI lump of the Freedoom IWAD (DMX "#OPL_II#" instrument format),
  - FMBK bank files ("FMBK3-BANK"),
  - the patches designed in this file ("OPL3 (korvel basic GM)").

Usage: gen_bankdb.py [--wad FILE] [--output FILE] [--fmbk FILE NAME MODEL]...
(--fmbk adds a bank set read from an FMBK bank file after the built-in ones;
MODEL is a key or number of src/models/opl_model_table.def.)
Exit code 77 when a source file is missing (so a test can skip).

Only the Python standard library is used. The output is deterministic: the
same sources give the same bytes.
"""

import argparse
import os
import re
import struct
import sys

DEFAULT_WAD = "/usr/share/games/doom/freedoom2.wad"

MODEL_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "models",
                           "opl_model_table.def")


def driver_models(path=MODEL_TABLE):
    """Key -> id of the driver models, from the table the library builds."""
    models = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*OPL_MODEL\(\s*(\d+)\s*,\s*(\w+)\s*,", line)
            if m:
                models[m.group(2)] = int(m.group(1))
    if not models:
        raise ValueError(path + ": no OPL_MODEL rows")
    return models


MODELS = driver_models()

# Public instrument flags (also those of FMBK files).
FLAG_4OP = 0x01
FLAG_PSEUDO4OP = 0x02
FLAG_BLANK = 0x04
FLAG_RHYTHM_MASK = 0x38
FLAG_FIXED_NOTE = 0x40

SKIP = 77


class SourceMissing(Exception):
    pass


# --------------------------------------------------------------------------
# Sounding-time estimates from the envelope rates.
#
# Datasheet figures: a full attack at rate 1 takes 2826.24 ms and a full
# 96 dB decay or release at rate 1 takes 39280 ms; each rate step halves the
# time. Rate 15 attacks at once; rate 0 never moves. Key scaling is ignored.
# The same integer arithmetic is used by the fmbank tool, so the two agree.

SUSTAINED_MS = 40000  # "sounds as long as the key is held"
NEVER = None


def attack_us(rate):
    if rate == 0:
        return NEVER
    if rate == 15:
        return 0
    return 2826240 >> (rate - 1)


def decay_us(rate, db):
    if db == 0:
        return 0
    if rate == 0:
        return NEVER
    return ((39280000 >> (rate - 1)) * db) // 96


def add_times(*times):
    total = 0
    for t in times:
        if t is NEVER:
            return NEVER
        total += t
    return total


def to_ms(us):
    if us is NEVER:
        return SUSTAINED_MS
    return min((us + 999) // 1000, SUSTAINED_MS)


def operator_times(reg20, reg60, reg80):
    """(key-on, key-off) sounding time of one operator, microseconds."""
    ar, dr = reg60 >> 4, reg60 & 15
    sl, rr = reg80 >> 4, reg80 & 15
    if ar == 0:
        return 0, 0
    sl_db = sl * 3
    if reg20 & 0x20:  # envelope holds at the sustain level while keyed
        held = NEVER if sl < 15 else 0
    else:  # percussive: goes on with the release rate
        held = decay_us(rr, 96 - sl_db)
    on = add_times(attack_us(ar), decay_us(dr, sl_db), held)
    off = decay_us(rr, 96)
    return on, off


def later(a, b):
    if a is NEVER or b is NEVER:
        return NEVER
    return max(a, b)


def sounding_ms(voices):
    """voices: list of (feedConn, modulator ops, carrier ops), each ops a
    tuple (reg20, reg40, reg60, reg80, regE0)."""
    on, off = 0, 0
    for fb, mod, car in voices:
        sounding = [car] + ([mod] if fb & 1 else [])
        for op in sounding:
            o_on, o_off = operator_times(op[0], op[2], op[3])
            on, off = later(on, o_on), later(off, o_off)
    return to_ms(on), to_ms(off)


# --------------------------------------------------------------------------
# Instruments in the shape of the embedded tables.

class Instrument:
    """One instrument: ops are (reg20, reg40, reg60, reg80, regE0) tuples,
    [mod1, car1, mod2, car2], None for a voice that does not exist."""

    def __init__(self, ops, fb1, fb2, note1, note2, flags, perc_key,
                 detune=0, velocity=0, delays=None):
        self.ops = ops
        self.fb1, self.fb2 = fb1, fb2
        self.note1, self.note2 = note1, note2
        self.flags = flags
        self.perc_key = perc_key
        self.detune = detune
        self.velocity = velocity
        if delays is None:
            voices = [(fb1, ops[0], ops[1])]
            if ops[2] is not None:
                voices.append((fb2, ops[2], ops[3]))
            delays = sounding_ms(voices)
        self.delays = delays


def s8(v):
    return v - 256 if v >= 128 else v


def read_wad_lump(path, lump):
    if not os.path.isfile(path):
        raise SourceMissing(path)
    with open(path, "rb") as f:
        data = f.read()
    ident, count, dir_offset = struct.unpack_from("<4sii", data, 0)
    if ident not in (b"IWAD", b"PWAD"):
        raise ValueError("%s: not a WAD file" % path)
    for i in range(count):
        pos, size, name = struct.unpack_from("<ii8s", data, dir_offset + 16 * i)
        if name.rstrip(b"\0") == lump.encode():
            return data[pos:pos + size]
    raise ValueError("%s: no %s lump" % (path, lump))


DMX_MAGIC = b"#OPL_II#"
DMX_COUNT = 175
DMX_RECORD = 36
DMX_FIRST_DRUM_KEY = 35


def dmx_voice(rec, offset):
    """A 16-byte DMX voice: six modulator bytes (0x20, 0x60, 0x80, 0xE0, key
    scale bits, output level), feedback/connection, six carrier bytes, one
    unused byte, signed 16-bit note offset."""
    v = rec[offset:offset + 16]

    def op(b):
        return (b[0], b[4] | b[5], b[1], b[2], b[3])

    mod, car = op(v[0:6]), op(v[7:13])
    # Only feedback and connection belong to the timbre; the driver sets the
    # output bits itself.
    fb = v[6] & 0x0F
    note = struct.unpack_from("<h", v, 14)[0]
    return mod, car, fb, note


def parse_dmx(lump):
    """Returns (melodic, percussion): 128 instrument lists, None for a
    missing program."""
    need = len(DMX_MAGIC) + DMX_COUNT * (DMX_RECORD + 32)
    if lump[:8] != DMX_MAGIC or len(lump) < need:
        raise ValueError("not a DMX GENMIDI lump")
    melodic, percussion = [None] * 128, [None] * 128
    for i in range(DMX_COUNT):
        rec = lump[8 + DMX_RECORD * i:8 + DMX_RECORD * (i + 1)]
        dmx_flags, fine_tune, fixed_note = struct.unpack_from("<HBB", rec, 0)
        mod1, car1, fb1, note1 = dmx_voice(rec, 4)
        mod2, car2, fb2, note2 = dmx_voice(rec, 20)
        is_drum = i >= 128
        flags, detune = 0, 0
        if dmx_flags & 0x04:  # double voice
            flags |= FLAG_4OP | FLAG_PSEUDO4OP
            detune = s8((fine_tune - 128) & 0xFF)
        else:
            mod2 = car2 = None
            fb2 = note2 = 0
        perc_key = 0
        if dmx_flags & 0x01:  # fixed pitch
            perc_key = fixed_note
            if not is_drum:
                flags |= FLAG_FIXED_NOTE
        ins = Instrument([mod1, car1, mod2, car2], fb1, fb2, note1, note2,
                         flags, perc_key, detune)
        if is_drum:
            percussion[DMX_FIRST_DRUM_KEY + i - 128] = ins
        else:
            melodic[i] = ins
    return melodic, percussion


def parse_fmbk(path):
    """Returns a list of (percussive, msb, lsb, 128 instruments)."""
    if not os.path.isfile(path):
        raise SourceMissing(path)
    with open(path, "rb") as f:
        data = f.read()
    if data[:11] != b"FMBK3-BANK\0" or len(data) < 19:
        raise ValueError("%s: not an FMBK bank file" % path)
    version = struct.unpack_from("<H", data, 11)[0]
    counts = struct.unpack_from(">HH", data, 13)
    if version not in (1, 2, 3):
        raise ValueError("%s: unsupported version %d" % (path, version))
    pos = 19
    metas = []
    for kind in (0, 1):
        for _ in range(counts[kind]):
            if version >= 2:
                lsb, msb = data[pos + 32], data[pos + 33]
                pos += 34
            else:
                lsb = msb = 0
            metas.append((kind, msb, lsb))
    size = 66 if version >= 3 else 62
    banks = []
    for kind, msb, lsb in metas:
        insts = []
        for _ in range(128):
            r = data[pos:pos + size]
            if len(r) < size:
                raise ValueError("%s: truncated" % path)
            pos += size
            insts.append(fmbk_instrument(r, version))
        banks.append((kind, msb, lsb, insts))
    return banks


def fmbk_instrument(r, version):
    note1, note2 = struct.unpack_from(">hh", r, 32)
    velocity, detune = s8(r[36]), s8(r[37])
    perc_key, flags, fb1, fb2 = r[38], r[39], r[40], r[41]
    if flags & FLAG_BLANK:
        return None

    def op(i):
        b = r[42 + 5 * i:47 + 5 * i]
        return (b[0], b[1], b[2], b[3], b[4])

    # File order: carrier 1, modulator 1, carrier 2, modulator 2.
    ops = [op(1), op(0), None, None]
    if flags & FLAG_4OP:
        ops[2], ops[3] = op(3), op(2)
    delays = None
    if version >= 3:
        delays = struct.unpack_from(">HH", r, 62)
    return Instrument(ops, fb1, fb2, note1, note2, flags, perc_key, detune,
                      velocity, delays)


# --------------------------------------------------------------------------
# "OPL3 (korvel basic GM)": a small General MIDI set designed for this
# project from FM first principles, one patch shape per GM family with a
# few program-by-program variations. Operators are
# (reg20, reg40, reg60, reg80, regE0).

def op(mult, level, attack, decay, sustain, release, wave=0, sustained=False,
       vibrato=False, tremolo=False, ksr=False, ksl=0):
    reg20 = (mult & 15) | (0x20 if sustained else 0) | (0x40 if vibrato else 0) \
        | (0x80 if tremolo else 0) | (0x10 if ksr else 0)
    return (reg20, (ksl & 3) << 6 | (level & 63), (attack & 15) << 4 | (decay & 15),
            (sustain & 15) << 4 | (release & 15), wave & 7)


def fm(mod, car, feedback, additive=False, note=0):
    return Instrument([mod, car, None, None], (feedback & 7) << 1 | (1 if additive else 0),
                      0, note, 0, 0, 0)


def melodic_family(family, k):
    """Program 8 * family + k."""
    v = k & 3  # small variations inside a family
    if family == 0:  # pianos
        return fm(op(1, 0x1A + 2 * v, 15, 2, 5, 4, ksl=1), op(1, 0, 15, 3, 7, 5), 6 - (k & 1))
    if family == 1:  # chromatic percussion: bells and mallets
        return fm(op(7 - v, 0x1C, 15, 4, 9, 5), op(1, 0, 15, 4 + (k & 1), 10, 5), 2 + (k & 1))
    if family == 2:  # organs: additive, sustained
        return fm(op(2 + (k & 1), 0x10 + v, 15, 0, 0, 7, sustained=True, tremolo=k >= 4),
                  op(1, 0, 15, 0, 0, 7, sustained=True), 3, additive=True)
    if family == 3:  # guitars
        wave = 1 if k in (5, 6) else 0
        return fm(op(3 - (k & 1), 0x1C - 2 * wave, 15, 4, 8, 6), op(1, 0, 15, 3, 8, 6, wave=wave),
                  6 + wave, note=-12 if k >= 5 else 0)
    if family == 4:  # basses
        return fm(op(0 if k < 4 else 1, 0x18 + v, 15, 4, 7, 6), op(1, 0, 15, 4, 8, 6), 4,
                  note=-12)
    if family == 5:  # strings; pizzicato and harp are plucked
        if k in (5, 6):
            return fm(op(1, 0x22, 15, 5, 9, 5), op(1 + (k & 1), 0, 15, 5, 9, 5), 3)
        return fm(op(1, 0x1E, 6 - (k & 1), 1, 2, 5, sustained=True, vibrato=True),
                  op(1, 0, 6, 1, 1, 5, sustained=True, vibrato=True), 6)
    if family == 6:  # ensembles and choirs
        level = 0x24 if 2 <= k <= 4 else 0x1E
        return fm(op(1, level, 5, 1, 2, 5, sustained=True, vibrato=True),
                  op(1, 0, 5, 1, 1, 6, sustained=True, vibrato=True), 5)
    if family == 7:  # brass
        return fm(op(1, 0x16 + v, 7, 2, 3, 6, sustained=True),
                  op(1, 0, 8, 1, 2, 6, sustained=True, vibrato=k == 1), 7)
    if family == 8:  # reeds
        return fm(op(1 + 2 * (k & 1), 0x18 + v, 9, 1, 3, 6, sustained=True),
                  op(1, 0, 9, 1, 2, 6, sustained=True, vibrato=True), 5)
    if family == 9:  # pipes
        return fm(op(1, 0x2A - v, 8, 1, 2, 6, sustained=True),
                  op(1, 0, 8, 1, 1, 6, sustained=True, vibrato=True), 0)
    if family == 10:  # synth leads
        return fm(op(1 + (k & 1), 0x12 + v, 15, 1, 2, 5, sustained=True),
                  op(1, 0, 15, 1, 2, 5, sustained=True, wave=k & 3), 7 - (k & 1))
    if family == 11:  # synth pads
        return fm(op(1 + (k & 1), 0x20, 4 - (k & 1), 1, 2, 4, sustained=True, vibrato=True),
                  op(1, 0, 4, 1, 2, 4, sustained=True, vibrato=True, tremolo=k >= 4), 4)
    if family == 12:  # synth effects
        return fm(op(1 + k, 0x1C, 10 - v, 2, 4, 4, sustained=True, vibrato=True),
                  op(1, 0, 8, 2, 3, 3, sustained=True, wave=(k >> 1) & 3), 5)
    if family == 13:  # ethnic, mostly plucked
        if k in (4, 6):  # bagpipe, shanai: reedy, sustained
            return fm(op(3, 0x18, 9, 1, 2, 6, sustained=True),
                      op(1, 0, 9, 1, 2, 6, sustained=True), 6)
        return fm(op(3 + (k & 1), 0x1C, 15, 5, 9, 5), op(1, 0, 15, 4, 9, 5, wave=k & 1), 5)
    if family == 14:  # percussive
        return fm(op(1 + 2 * v, 0x14, 15, 6, 12, 6), op(1, 0, 15, 6, 12, 6), 6 - v)
    # sound effects: noisy, high feedback
    return fm(op(15 - v, 0x0C, 12, 3, 5, 4, sustained=k >= 4), op(1 + v, 0, 12, 3, 5, 4,
                                                                   sustained=k >= 4), 7)


def drum(kind, key):
    """Percussion patch; `key` is the note it sounds at."""
    if kind == "kick":
        ins = fm(op(0, 0x0C, 15, 8, 15, 8), op(0, 0, 15, 6, 15, 8), 4)
    elif kind == "snare":
        ins = fm(op(15, 0x08, 15, 7, 15, 7), op(2, 0, 15, 6, 15, 7), 7)
    elif kind == "hat_closed":
        ins = fm(op(15, 0x04, 15, 9, 15, 9), op(15, 0, 15, 8, 15, 9, wave=3), 7)
    elif kind == "hat_open":
        ins = fm(op(15, 0x04, 15, 5, 15, 5), op(15, 0, 15, 5, 15, 5, wave=3), 7)
    elif kind == "tom":
        ins = fm(op(1, 0x14, 15, 6, 15, 6), op(1, 0, 15, 5, 15, 6), 5)
    elif kind == "cymbal":
        ins = fm(op(15, 0x06, 15, 3, 15, 3), op(13, 0, 15, 3, 15, 3, wave=2), 7)
    elif kind == "block":
        ins = fm(op(5, 0x18, 15, 8, 15, 8), op(1, 0, 15, 8, 15, 8), 3)
    elif kind == "shaker":
        ins = fm(op(15, 0x0A, 12, 7, 15, 7), op(11, 0, 12, 7, 15, 7), 7)
    else:  # bells and other pitched percussion
        ins = fm(op(7, 0x1A, 15, 4, 12, 4), op(1, 0, 15, 4, 12, 4), 2)
    ins.perc_key = key
    return ins


# GM keys 35..81: (kind, note played).
DRUM_MAP = [
    ("kick", 24), ("kick", 26), ("block", 72), ("snare", 60), ("shaker", 70),
    ("snare", 62), ("tom", 40), ("hat_closed", 84), ("tom", 43), ("hat_closed", 86),
    ("tom", 47), ("hat_open", 84), ("tom", 50), ("tom", 53), ("cymbal", 72),
    ("tom", 57), ("cymbal", 76), ("cymbal", 70), ("bell", 84), ("shaker", 80),
    ("cymbal", 74), ("bell", 88), ("cymbal", 78), ("block", 60), ("cymbal", 80),
    ("tom", 60), ("tom", 62), ("tom", 55), ("tom", 58), ("tom", 52),
    ("block", 76), ("block", 71), ("bell", 79), ("bell", 76), ("shaker", 88),
    ("shaker", 84), ("shaker", 86), ("shaker", 82), ("block", 67), ("block", 64),
    ("block", 74), ("block", 69), ("block", 66), ("block", 63), ("block", 70),
    ("bell", 96), ("bell", 92),
]


def korvel_basic_banks():
    melodic = [melodic_family(p >> 3, p & 7) for p in range(128)]
    percussion = [None] * 128
    for i, (kind, key) in enumerate(DRUM_MAP):
        percussion[DMX_FIRST_DRUM_KEY + i] = drum(kind, key)
    return [(0, 0, 0, melodic), (1, 0, 0, percussion)]


# --------------------------------------------------------------------------
# Bank sets. Number 0 is the default.

def model_id(text):
    """A driver model given by its key in the table ("DMX") or its number."""
    if text in MODELS:
        return MODELS[text]
    if text.isdigit() and int(text) in MODELS.values():
        return int(text)
    raise SystemExit("unknown driver model %r (one of %s)" % (text, ", ".join(MODELS)))


def bank_sets(wad, extra_fmbk=()):
    melodic, percussion = parse_dmx(read_wad_lump(wad, "GENMIDI"))
    banks = [(0, 0, 0, melodic), (1, 0, 0, percussion)]
    extra = [{"name": name, "volume": model_id(volume), "banks": parse_fmbk(path)}
             for path, name, volume in extra_fmbk]
    return [
        {"name": "DMX (Freedoom)", "volume": MODELS["DMX"], "banks": banks},
        {"name": "DMX (Freedoom, fixed volumes)", "volume": MODELS["DMXFixed"],
         "banks": banks},
        {"name": "OPL3 (korvel basic GM)", "volume": MODELS["Generic"],
         "banks": korvel_basic_banks()},
    ] + extra


# --------------------------------------------------------------------------
# Table building with shared entries.

class Tables:
    def __init__(self):
        self.operators, self.op_index = [], {}
        self.instruments, self.ins_index = [], {}
        self.midi, self.midi_index = [], {}
        self.midi_refs = []

    def operator(self, op):
        if op is None:
            return -1
        reg20, reg40, reg60, reg80, regE0 = op
        key = (reg20 | reg60 << 8 | reg80 << 16 | regE0 << 24, reg40)
        if key not in self.op_index:
            self.op_index[key] = len(self.operators)
            self.operators.append(key)
        return self.op_index[key]

    def instrument(self, ins):
        if ins is None:
            return -1
        ops = tuple(self.operator(o) for o in ins.ops)
        key = (ins.note1, ins.note2, ins.velocity, ins.perc_key, ins.flags,
               ins.detune, (ins.fb1 & 0xFF) | (ins.fb2 & 0xFF) << 8,
               ins.delays[0], ins.delays[1], ops)
        if key not in self.ins_index:
            self.ins_index[key] = len(self.instruments)
            self.instruments.append(key)
        return self.ins_index[key]

    def midi_bank(self, msb, lsb, insts):
        key = (msb, lsb, tuple(self.instrument(i) for i in insts))
        if key not in self.midi_index:
            self.midi_index[key] = len(self.midi)
            self.midi.append(key)
        return self.midi_index[key]


def bank_setup_word(s):
    return (s["volume"] & 0xFF) | (0x100 if s.get("tremolo") else 0) \
        | (0x200 if s.get("vibrato") else 0) | (0x400 if s.get("mt32") else 0)


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render(sets):
    t = Tables()
    entries = []
    for s in sets:
        offsets = []
        counts = []
        for kind in (0, 1):
            offsets.append(len(t.midi_refs))
            chosen = [b for b in s["banks"] if b[0] == kind]
            for _, msb, lsb, insts in chosen:
                t.midi_refs.append(t.midi_bank(msb, lsb, insts))
            counts.append(len(chosen))
        entries.append((bank_setup_word(s), counts, offsets))

    out = []
    w = out.append
    w("// SPDX-License-Identifier: MIT")
    w("// Generated by tools/gen_bankdb.py from the bank files it names; do not edit.")
    w("// Sources: the GENMIDI lump of Freedoom (BSD licence, see NOTICE) and the")
    w("// patches designed in the generator itself.")
    w("#include \"inst_db.h\"")
    w("")
    w("using namespace BanksDump;")
    w("")
    for i, s in enumerate(sets):
        w("static const char s_bankName%d[] = %s;" % (i, c_string(s["name"])))
    w("")
    w("const size_t g_embeddedBanksCount = %d;" % len(sets))
    w("")
    w("const char *const g_embeddedBankNames[%d] = {" % (len(sets) + 1))
    for i in range(len(sets)):
        w("    s_bankName%d," % i)
    w("    NULL")
    w("};")
    w("")
    w("const BankEntry g_embeddedBanks[%d] = {" % len(sets))
    for i, (setup, counts, offsets) in enumerate(entries):
        w("    {0x%04X, %d, %d, s_bankName%d, %d, %d}," %
          (setup, counts[0], counts[1], i, offsets[0], offsets[1]))
    w("};")
    w("")
    w("const size_t g_embeddedBanksMidiIndexCount = %d;" % len(t.midi_refs))
    w("const size_t g_embeddedBanksMidiIndex[%d] = {" % len(t.midi_refs))
    w("    " + ", ".join(str(r) for r in t.midi_refs))
    w("};")
    w("")
    w("const size_t g_embeddedBanksMidiCount = %d;" % len(t.midi))
    w("const MidiBankEntry g_embeddedBanksMidi[%d] = {" % len(t.midi))
    for msb, lsb, insts in t.midi:
        w("    {%d, %d, {" % (msb, lsb))
        for row in range(0, 128, 16):
            w("        " + ", ".join("%d" % v for v in insts[row:row + 16]) + ",")
        w("    }},")
    w("};")
    w("")
    w("const size_t g_embeddedBanksInstrumentsCount = %d;" % len(t.instruments))
    w("const InstrumentEntry g_embeddedBanksInstruments[%d] = {" % len(t.instruments))
    for (n1, n2, vel, pk, fl, det, fb, on, off, ops) in t.instruments:
        w("    {%d, %d, %d, %d, 0x%02X, %d, 0x%04X, %d, %d, {%d, %d, %d, %d}}," %
          (n1, n2, vel, pk, fl, det, fb, on, off, ops[0], ops[1], ops[2], ops[3]))
    w("};")
    w("")
    w("const size_t g_embeddedBanksOperatorsCount = %d;" % len(t.operators))
    w("const OperatorEntry g_embeddedBanksOperators[%d] = {" % len(t.operators))
    for e862, r40 in t.operators:
        w("    {0x%08X, 0x%02X}," % (e862, r40))
    w("};")
    return "\n".join(out) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wad", default=DEFAULT_WAD, help="Freedoom IWAD with the GENMIDI lump")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--output", default=os.path.join(here, "..", "src", "inst_db.cpp"))
    ap.add_argument("--fmbk", nargs=3, action="append", default=[],
                    metavar=("FILE", "NAME", "MODEL"), help="add a bank set from an FMBK file")
    args = ap.parse_args(argv)
    try:
        text = render(bank_sets(args.wad, args.fmbk))
    except SourceMissing as e:
        sys.stderr.write("gen_bankdb: source missing: %s\n" % e)
        return SKIP
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
