#!/usr/bin/env python3
"""Register traces for chip features the public traces touch lightly.

Deterministic (no randomness): python3 gen_own_traces.py OUTDIR
Each trace starts from power-on; "w REG VALUE" hex, "d N" frames at 49716 Hz.
"""
import os
import sys


class Trace:
    def __init__(self, title):
        self.lines = ["# korvel trace: " + title]

    def w(self, reg, val):
        self.lines.append("w %03X %02X" % (reg, val & 0xFF))

    def d(self, n):
        self.lines.append("d %d" % n)

    def note(self, text):
        self.lines.append("# " + text)

    def text(self):
        return "\n".join(self.lines) + "\n"


def op_offsets(ch):
    """Register offsets of the two operators of channel ch (0..8)."""
    base = (ch // 3) * 8 + ch % 3
    return base, base + 3


def voice(t, bank, ch, mod, car, c0):
    """mod/car: (20, 40, 60, 80, E0) register values."""
    hi = 0x100 * bank
    for off, regs in zip(op_offsets(ch), (mod, car)):
        for group, v in zip((0x20, 0x40, 0x60, 0x80, 0xE0), regs):
            t.w(hi + group + off, v)
    t.w(hi + 0xC0 + ch, c0)


def key(t, bank, ch, fnum, block, on=True):
    hi = 0x100 * bank
    t.w(hi + 0xA0 + ch, fnum & 0xFF)
    t.w(hi + 0xB0 + ch, (0x20 if on else 0) | (block << 2) | (fnum >> 8))


def clip():
    t = Trace("clip: 18 additive square-wave channels in phase, full level, then fewer")
    t.w(0x105, 1)
    for bank in (0, 1):
        for ch in range(9):
            loud = (0x21, 0x00, 0xF0, 0x0F, 0x06)
            voice(t, bank, ch, loud, loud, 0x31)
    for bank in (0, 1):
        for ch in range(9):
            key(t, bank, ch, 0x200, 3)
    t.d(6000)
    t.note("half the channels off: the sum now stays inside 16 bits part of the time")
    for ch in range(9):
        key(t, 1, ch, 0x200, 3, on=False)
    t.d(6000)
    t.note("waveform 7 (log saw) on every carrier, all channels again")
    for bank in (0, 1):
        for ch in range(9):
            t.w(0x100 * bank + 0xE0 + op_offsets(ch)[1], 0x07)
            key(t, bank, ch, 0x200, 3)
    t.d(6000)
    return t


def fourop_out():
    t = Trace("fourop_out: 4-op voices with the C/D output bits, feedback and waveforms on both halves")
    t.w(0x105, 1)
    t.w(0x104, 0x3F)
    mods = [(0x21, 0x10, 0xF2, 0x24, 0x07), (0x02, 0x18, 0xF3, 0x34, 0x04),
            (0x31, 0x20, 0xE2, 0x44, 0x01), (0x01, 0x08, 0xF1, 0x14, 0x00)]
    for bank in (0, 1):
        for i in range(3):
            first, second = i, i + 3
            voice(t, bank, first, mods[i], mods[(i + 1) % 4], 0x0A | (0x10 << i))
            voice(t, bank, second, mods[(i + 2) % 4], mods[(i + 3) % 4], 0xF0 | (i & 1))
    for step, c0 in enumerate((0x1A, 0x2B, 0x38, 0x49, 0x8B, 0xF6, 0x30)):
        t.note("first halves C0 = %02X, second halves output bits set (ignored)" % c0)
        for bank in (0, 1):
            for i in range(3):
                t.w(0x100 * bank + 0xC0 + i, c0 ^ (i << 1))
                t.w(0x100 * bank + 0xC3 + i, 0xFE ^ (step & 1) ^ (i & 1))
                key(t, bank, i, 0x157 + 0x61 * i + 0x20 * step, 3 + bank)
        t.d(4000)
    return t


def trem_vib_mult():
    t = Trace("trem_vib_mult: AM/VIB on every MULT over blocks 1-7, shallow and deep, KSL 3 + TL 3F clamp")
    t.w(0x105, 1)
    for ch in range(9):
        voice(t, 0, ch, (0x00, 0x3F, 0x00, 0x0F, 0x00), (0xE0, 0x00, 0xF0, 0x0F, 0x00), 0x30)
        voice(t, 1, ch, (0x00, 0x3F, 0x00, 0x0F, 0x00), (0xE0, 0xFC, 0xF0, 0x0F, 0x00), 0x30)
    for bd in (0x00, 0xC0):
        t.w(0xBD, bd)
        for mult in range(16):
            t.note("BD=%02X MULT=%X" % (bd, mult))
            for bank in (0, 1):
                for ch in range(9):
                    t.w(0x100 * bank + 0x20 + op_offsets(ch)[1], 0xC0 | mult)
                    key(t, bank, ch, 0x080 + 0x5F * ch, 1 + ch % 7)
            t.d(1100)
    return t


def keying():
    t = Trace("keying: key on/off without a frame between, rates and KSR changed in a stage, AR 0")
    t.w(0x105, 1)
    voice(t, 0, 0, (0x01, 0x20, 0xF4, 0x26, 0x00), (0x11, 0x00, 0xA6, 0x47, 0x00), 0x3A)
    voice(t, 0, 1, (0x01, 0x3F, 0x00, 0x0F, 0x00), (0x01, 0x00, 0x05, 0x3A, 0x00), 0x31)
    voice(t, 0, 2, (0x01, 0x3F, 0x00, 0x0F, 0x00), (0x31, 0x00, 0x84, 0x58, 0x02), 0x30)
    key(t, 0, 0, 0x244, 4)
    key(t, 0, 1, 0x1A0, 5)
    key(t, 0, 2, 0x3FF, 2)
    t.d(3000)
    t.note("attack and decay rates rewritten while in those stages")
    key(t, 0, 1, 0x1A0, 5, on=False)
    t.d(200)
    key(t, 0, 1, 0x1A0, 5)
    t.d(40)
    t.w(0x64, 0x65)
    t.d(500)
    t.w(0x64, 0x6A)
    t.d(3000)
    t.note("KSR on, block raised during a held note: rates follow the new block")
    t.w(0x25, 0x11)
    for blk in range(8):
        key(t, 0, 2, 0x3FF, blk)
        t.d(700)
    t.note("AR 0: keyed but never rises; then AR written while keyed")
    t.w(0x63, 0x0F)
    key(t, 0, 0, 0x244, 4, on=False)
    t.d(3000)
    key(t, 0, 0, 0x244, 4)
    t.d(2000)
    t.w(0x63, 0x8F)
    t.d(4000)
    t.note("TL and KSL rewritten during a note, release to silence")
    t.w(0x43, 0x9A)
    t.d(1500)
    t.w(0x43, 0x40)
    t.d(1500)
    for ch in range(3):
        key(t, 0, ch, 0x100, 4, on=False)
    t.d(20000)
    t.note("last, as Nuked 1.7.4 restarts here and 1.8 does not: off and on before the next frame")
    key(t, 0, 0, 0x244, 4)
    t.d(3000)
    key(t, 0, 0, 0x244, 4, on=False)
    key(t, 0, 0, 0x244, 4)
    t.d(3000)
    return t


def rewrite_c0(t, chans):
    for bank in (0, 1):
        for i in chans:
            t.w(0x100 * bank + 0xC0 + i, 0x34 | (i & 1) if i < 3 else 0x30 | (((i - 3) >> 1) & 1))


def fourop_modes():
    t = Trace("fourop_modes: 0x104 and NEW changed under held notes, second halves written while paired, LFOs on 4-op")
    t.w(0x105, 1)
    t.w(0xBD, 0xC0)
    ops = [(0xE1, 0x12, 0xF3, 0x35, 0x00), (0x61, 0x08, 0xF4, 0x36, 0x01),
           (0xA2, 0x10, 0xF2, 0x45, 0x02), (0x21, 0x04, 0xF1, 0x25, 0x00)]
    for bank in (0, 1):
        for i in range(3):
            voice(t, bank, i, ops[i], ops[i + 1], 0x34 | (i & 1))
            voice(t, bank, i + 3, ops[(i + 2) % 4], ops[(i + 3) % 4], 0x30 | ((i >> 1) & 1))
    for bank in (0, 1):
        for i in range(6):
            key(t, bank, i, 0x120 + 0x45 * i, 3 + (i & 1))
    t.d(3000)
    t.note("pairs on while every half is keyed; the second halves keep their own pitch")
    t.note("(C0 rewritten at once: Nuked 1.7.4 reroutes only then, 1.8 at the 0x104 write)")
    t.w(0x104, 0x3F)
    rewrite_c0(t, range(6))
    t.d(3000)
    t.note("pitch and key written to first halves: copied to the second halves")
    for bank in (0, 1):
        for i in range(3):
            key(t, bank, i, 0x2A0 - 0x31 * i, 4)
    t.d(3000)
    t.note("second halves written while paired: ignored")
    for bank in (0, 1):
        for i in range(3, 6):
            key(t, bank, i, 0x3FF, 7, on=False)
    t.d(3000)
    t.note("C0 of second halves rewritten: connection changes the algorithm")
    for bank in (0, 1):
        for i in range(3, 6):
            t.w(0x100 * bank + 0xC0 + i, 0x31)
    t.d(3000)
    t.note("NEW off: routing kept until C0 is written, keys no longer reach the second halves")
    t.w(0x105, 0)
    t.d(2000)
    for bank in (0, 1):
        for i in range(3):
            key(t, bank, i, 0x1B0, 4, on=False)
    t.d(2000)
    for bank in (0, 1):
        for i in range(3):
            t.w(0x100 * bank + 0xC0 + i, 0x31)
            key(t, bank, i, 0x1B0, 4)
    t.d(3000)
    t.note("NEW on again, pairs off and on while sounding")
    t.w(0x105, 1)
    t.w(0x104, 0x00)
    rewrite_c0(t, range(6))
    t.d(2000)
    t.w(0x104, 0x2A)
    rewrite_c0(t, range(6))
    t.d(3000)
    for bank in (0, 1):
        for i in range(6):
            key(t, bank, i, 0x100, 2, on=False)
    t.d(8000)
    return t


TRACES = [clip, fourop_out, trem_vib_mult, keying, fourop_modes]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for make in TRACES:
        with open(os.path.join(out, make.__name__ + ".trace"), "w") as f:
            f.write(make().text())


if __name__ == "__main__":
    main()
