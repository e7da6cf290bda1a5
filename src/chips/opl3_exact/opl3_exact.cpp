// SPDX-License-Identifier: MIT
// Sample-exact YMF262 model. The chip visits its 36 operator slots in a fixed
// order once per 49716 Hz frame; the order decides which operator outputs a
// channel sum sees, so it is kept exactly. Everything that only changes on a
// register write (phase steps, envelope rates, TL/KSL attenuation) is worked
// out at the write, so a frame is mostly table lookups.
#include "opl3_exact.h"

#include <cmath>
#include <cstring>

#include "../opl_pan_law.h"
#include "../opl_registers.h"
#include "opl3_exact_chain.h"
#include "opl3_exact_simd.h"

namespace
{

const unsigned kShiftRow = 72;
const unsigned kRowCount = 2 * 4 * 14;
// A block's frame masks (Opl3Exact::kBlock frames in kWords words).
const unsigned kMaskFrames = kExactBlock, kMaskWords = kExactMaskWords;
// Noise jumps of 1, 2, 4, .. 512 frames: any block length in a few.
const unsigned kNoiseJumps = 10;

// The LFSR shifts right and feeds bit0 ^ bit14 into bit 22; up to nine steps
// only use bits that are still the original ones.
inline uint32_t noiseSteps(uint32_t n, unsigned k)
{
    uint32_t fresh = (n ^ (n >> 14)) & ((1u << k) - 1);
    return (n >> k) | (fresh << (23 - k));
}

// One frame is 36 clocks of the noise LFSR.
inline uint32_t noiseFrame(uint32_t n)
{
    return noiseSteps(noiseSteps(noiseSteps(noiseSteps(n, 9), 9), 9), 9);
}

// Constant tables, built once (function-local statics are thread-safe).
struct ExactTables
{
    // Wave stage: for each waveform and 10-bit phase, the log attenuation
    // (from the -log2(sin) ROM, 4.8 fixed point) in bits 0-12, and bit 15
    // when the chip inverts the result.
    uint16_t wave[8 * 1024];
    // 2 * 2^(-x/256) in 1.11 fixed point: the exponent ROM with its leading bit.
    uint16_t exp2x[256];
    // The quarter-wave -log2(sin) ROM.
    uint16_t logSin[256];
    // The feedback chains' wave stage: the attenuation in bits 0-12 (at most
    // 0x1000) and the inversion in bit 13, so that an entry plus the
    // envelope (<< 3, at most 0xFF8) indexes expSigned directly.
    uint16_t chainWave[8 * 1024];
    // The exponent stage and the inversion for every such index.
    int16_t expSigned[0x4000];
    // exp2x[255 - i] / 2 as the float product (big[i >> 6] * mid[(i >> 3) & 7])
    // * small[i & 7] rounded to nearest, for kernels that compute rather than
    // look up: 24 entries, three in-register permutes. Null unless every one
    // of the 256 products was checked to round to the ROM entry.
    float expSplit[3][8];
    const float *expSplitExact;
    // Envelope step per rate index (0..63, 64 = no step), for every state of
    // the envelope clock: [egState][timer low bits][egAdd 0..13][rate].
    // Rows are padded to whole 64-bit words.
    uint8_t shift[2][4][14][kShiftRow];
    // The LFSR is linear: a jump of 2^d frames ([d]) is the XOR of the
    // jumps of its six nibbles.
    uint32_t noiseJump[kNoiseJumps][6][16];
    // Per rate, the shift rows (bit st*56 + tl*14 + add) in which it steps.
    uint64_t stepRows[kShiftRow][2];

    ExactTables()
    {
        const double pi = 3.14159265358979323846;
        for(int i = 0; i < 256; ++i)
        {
            logSin[i] = (uint16_t)std::lround(-std::log2(std::sin((i + 0.5) * pi / 512.0)) * 256.0);
            double up = (255 - i) / 256.0;
            exp2x[i] = (uint16_t)((std::lround((std::pow(2.0, up) - 1.0) * 1024.0) + 1024) << 1);
        }
        for(unsigned w = 0; w < 8; ++w)
            for(unsigned p = 0; p < 1024; ++p)
                wave[w * 1024 + p] = waveEntry(logSin, w, p);
        for(unsigned i = 0; i < 8 * 1024; ++i)
            chainWave[i] = (uint16_t)((wave[i] & 0x1FFF) | ((wave[i] >> 15) << 13));
        for(unsigned a = 0; a < 0x4000; ++a)
        {
            const int mag = exp2x[a & 0xFF] >> ((a & 0x1FFF) >> 8);
            expSigned[a] = (int16_t)(a & 0x2000 ? ~mag : mag);
        }
        buildExpSplit();
        buildShift();
        for(unsigned r = 0; r < kShiftRow; ++r)
        {
            stepRows[r][0] = stepRows[r][1] = 0;
            for(unsigned row = 0; row < kRowCount; ++row)
                if((&shift[0][0][0][0])[row * kShiftRow + r])
                    stepRows[r][row >> 6] |= 1ull << (row & 63);
        }
        for(unsigned d = 0; d < kNoiseJumps; ++d)
            for(unsigned j = 0; j < 6; ++j)
                for(unsigned v = 0; v < 16; ++v)
                {
                    uint32_t n = (uint32_t)v << (4 * j);
                    for(unsigned f = 0; f < (1u << d); ++f)
                        n = noiseFrame(n);
                    noiseJump[d][j][v] = n;
                }
    }

    static uint16_t waveEntry(const uint16_t *logSin, unsigned w, unsigned p)
    {
        const uint16_t silent = 0x1000;
        unsigned quarter = (p & 0x100) ? (~p & 0xFF) : (p & 0xFF);
        unsigned doubled = (p & 0x80) ? ((~p << 1) & 0xFF) : ((p << 1) & 0xFF);
        bool neg = false;
        unsigned att = 0;
        switch(w)
        {
        case 0: neg = p & 0x200; att = logSin[quarter]; break;                 // sine
        case 1: att = (p & 0x200) ? silent : logSin[quarter]; break;            // half sine
        case 2: att = logSin[quarter]; break;                                   // absolute sine
        case 3: att = (p & 0x100) ? silent : logSin[p & 0xFF]; break;           // rising quarters
        case 4:                                                                 // fast sine, 1st half
            if(p & 0x200)
                att = silent;
            else
            {
                neg = p & 0x100;
                att = logSin[doubled];
            }
            break;
        case 5: att = (p & 0x200) ? silent : logSin[doubled]; break;            // fast |sine|
        case 6: neg = p & 0x200; att = 0; break;                                // square
        default:                                                                // log sawtooth
            if(p & 0x200)
            {
                neg = true;
                att = ((p & 0x1FF) ^ 0x1FF) << 3;
            }
            else
                att = (p & 0x1FF) << 3;
            break;
        }
        return (uint16_t)(att | (neg ? 0x8000 : 0));
    }

    void buildShift()
    {
        // Extra increments of the fast rates, by rate low bits and timer phase.
        static const uint8_t step[4][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}};
        for(unsigned st = 0; st < 2; ++st)
            for(unsigned tl = 0; tl < 4; ++tl)
                for(unsigned add = 0; add < 14; ++add)
                {
                    uint8_t *row = shift[st][tl][add];
                    for(unsigned r = 0; r < 64; ++r)
                    {
                        unsigned hi = r >> 2, lo = r & 3, s = 0;
                        if(hi < 12)
                        {
                            if(st)
                            {
                                switch(hi + add)
                                {
                                case 12: s = 1; break;
                                case 13: s = (lo >> 1) & 1; break;
                                case 14: s = lo & 1; break;
                                default: break;
                                }
                            }
                        }
                        else
                        {
                            s = (hi & 3) + step[lo][tl];
                            if(s & 4)
                                s = 3;
                            if(!s)
                                s = st;
                        }
                        row[r] = (uint8_t)s;
                    }
                    row[64] = 0;
                    row[65] = 1; // never taken as "no step": forces the full envelope step
                    row[66] = 0; // held at full attenuation
                    for(unsigned r = 67; r < kShiftRow; ++r)
                        row[r] = 0;
                }
    }

    void buildExpSplit()
    {
        for(int j = 0; j < 8; ++j)
        {
            expSplit[0][j] = (float)(1024.0 * std::pow(2.0, 64.0 * j / 256.0));
            expSplit[1][j] = (float)std::pow(2.0, 8.0 * j / 256.0);
            expSplit[2][j] = (float)std::pow(2.0, j / 256.0);
        }
        expSplitExact = &expSplit[0][0];
        for(int i = 0; i < 256; ++i)
        {
            // volatile: each product rounded to float, as the kernel's are.
            volatile float p = expSplit[0][i >> 6] * expSplit[1][(i >> 3) & 7];
            p = p * expSplit[2][i & 7];
            if(std::lrint(p) * 2 != exp2x[255 - i])
                expSplitExact = nullptr;
        }
    }

    static const ExactTables &get()
    {
        static const ExactTables tables;
        return tables;
    }
};

const uint8_t kMultX2[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
// KSL attenuation per top four F-number bits at block 7, in 0.1875 dB units / 4.
const uint8_t kKslBase[16] = {0, 32, 40, 45, 48, 51, 53, 55, 56, 58, 59, 60, 61, 62, 63, 64};
// KSL 0, 3, 1.5, 6 dB per octave as right shifts of the full attenuation.
const uint8_t kKslShift[4] = {8, 1, 2, 0};
const unsigned kNoRate = 64;
// fastRate value of an envelope that must take the full step.
const uint8_t kSlowPath = 65;
// fastRate value of an envelope held at full attenuation (0x1FF).
const uint8_t kHeldSilent = 66;
// From this attenuation on the output is 0 or -1: (att << 3) >> 8 is at least
// 12 and the exponent ROM stays below 2^12.
const unsigned kInaudibleAtt = 0x180;

// Operator slot of register offsets 0x00-0x15 (-1 for the gaps).
int slotOfOffset(unsigned off)
{
    if(off >= 0x16 || (off & 7) >= 6)
        return -1;
    return (int)((off >> 3) * 6 + (off & 7));
}

// First operator of a channel (0..17); the second is 3 further on.
unsigned firstOpOf(unsigned ch)
{
    unsigned local = ch % 9;
    return (ch / 9) * 18 + (local / 3) * 6 + local % 3;
}

int16_t clip16(int32_t v)
{
    return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Shift-table index of an envelope rate register with key scaling.
uint8_t rateIndex(unsigned reg, unsigned ks)
{
    if(!reg)
        return (uint8_t)kNoRate;
    unsigned rate = ks + (reg << 2);
    if(rate >= 64)
        rate = 60 | (rate & 3); // the top rate keeps its low bits
    return (uint8_t)rate;
}


// Index of the lowest set bit, 64 for 0.
inline unsigned lowestSetBit(uint64_t v)
{
#if defined(__GNUC__) || defined(__clang__)
    return v ? (unsigned)__builtin_ctzll(v) : 64u;
#else
    unsigned t = 0;
    while(t < 64 && !((v >> t) & 1))
        ++t;
    return t;
#endif
}

// The first frame at or after k whose bit is set in a block mask of
// kWords words, mask[0], mask[stride], ..., or n.
inline size_t nextStep(const uint64_t *mask, size_t stride, size_t k, size_t n)
{
    for(size_t w = k >> 6; w < kMaskWords; ++w)
    {
        const uint64_t v = mask[w * stride] >> (w == (k >> 6) ? (k & 63) : 0);
        if(v)
        {
            const size_t at = (w == (k >> 6) ? k : w << 6) + lowestSetBit(v);
            return at < n ? at : n;
        }
    }
    return n;
}

// The first set bit at or after k of a block mask, or kBlock.
inline size_t nextSet(const uint64_t *mask, size_t k)
{
    for(size_t w = k >> 6; w < kMaskWords; ++w)
    {
        const uint64_t v = w == (k >> 6) ? mask[w] >> (k & 63) << (k & 63) : mask[w];
        if(v)
            return (w << 6) + lowestSetBit(v);
    }
    return kMaskFrames;
}

// The fastest kernels this CPU runs.
uint8_t bestVectorPath()
{
    if(kvlCpuHasAvx512bw())
        return Opl3Exact::VectorAvx512;
    return kvlCpuHasAvx2() ? Opl3Exact::VectorAvx2 : Opl3Exact::VectorNone;
}

} // namespace

Opl3Exact::Opl3Exact() : m_opl2(false), m_vector(bestVectorPath())
{
    const ExactTables &t = ExactTables::get();
    m_waveTab = t.wave;
    m_shiftTab = &t.shift[0][0][0][0];
    m_expTab = t.exp2x;
    reset();
}

void Opl3Exact::reset()
{
    bool opl2 = m_opl2;
    std::memset(m_op, 0, sizeof(m_op));
    std::memset(m_ch, 0, sizeof(m_ch));
    std::memset(m_out, 0, sizeof(m_out));
    for(unsigned i = 0; i < 36; ++i)
    {
        Operator &o = m_op[i];
        unsigned local = i % 18;
        o.chan = (uint8_t)((i / 18) * 9 + (local / 6) * 3 + (local % 6) % 3);
        o.level = 0x1FF;
        o.envOut = 0x1FF;
        o.stage = EnvRelease;
        o.modSource = kZeroOut;
    }
    for(unsigned c = 0; c < 18; ++c)
    {
        Channel &ch = m_ch[c];
        ch.mask[0] = ch.mask[1] = -1;
        ch.kind = KindTwoOp;
        ch.gainL = ch.gainR = 65535;
    }
    m_opl2 = opl2;
    m_newMode = m_nts = m_reg01 = m_regBD = m_reg104 = 0;
    m_tremShift = 4;
    m_vibShift = 1;
    m_clock.tremPos = m_clock.tremVal = m_clock.vibPos = 0;
    m_clock.egState = m_clock.egAdd = m_clock.egCarry = m_clock.egTimerLow = 0;
    m_hhPhase = m_tcPhase = 0;
    m_anyPanned = false;
    m_clock.timer = 0;
    m_noise = 1;
    m_noiseAt13 = m_noiseAt16 = 0;
    m_clock.egTimer = 0;
    m_pendingRight = 0;
    m_asleep = false;
    for(unsigned i = 0; i < 36; ++i)
    {
        updateRates(i);
        updateAtten(i);
        updateWave(i);
    }
    for(unsigned ch = 0; ch < 18; ++ch)
        setupRouting(ch, RouteTwoOp);
    updateMixWeights();
    m_clock.selectRow(m_shiftTab);
}

void Opl3Exact::setOpl2Mode(bool on)
{
    m_asleep = false;
    if(on && !m_opl2)
    {
        // A YM3812 has no second bank: drop what was set there.
        m_newMode = 0;
        writeFourOp(0);
    }
    m_opl2 = on;
    for(unsigned i = 0; i < 36; ++i)
        updateWave(i);
}

// ---------------------------------------------------------------- registers

void Opl3Exact::writeReg(uint16_t reg, uint8_t value)
{
    if(reg > 0x1FF)
        return;
    m_asleep = false;
    unsigned bank = reg >> 8;
    if(bank && m_opl2)
        return;
    unsigned r = reg & 0xFF;
    switch(r & 0xF0)
    {
    case 0x00:
        writeBankCommon(bank, r, value);
        return;
    case 0x20: case 0x30: case 0x40: case 0x50:
    case 0x60: case 0x70: case 0x80: case 0x90:
    case 0xE0: case 0xF0:
    {
        int slot = slotOfOffset(r & 0x1F);
        if(slot >= 0)
            writeOperator(bank * 18 + (unsigned)slot, r & opl_reg::kOperatorGroupMask, value);
        return;
    }
    case 0xA0:
    case 0xB0:
        if(r == opl_reg::kRhythm)
        {
            if(!bank)
                writeRhythm(value);
            return;
        }
        if((r & 0x0F) < 9)
            writeFreq(bank * 9 + (r & 0x0F), r & opl_reg::kChannelGroupMask, value);
        return;
    case 0xC0:
        if((r & 0x0F) < 9)
            writeFeedback(bank * 9 + (r & 0x0F), value);
        return;
    default:
        return;
    }
}

void Opl3Exact::writeBankCommon(unsigned bank, unsigned reg, uint8_t value)
{
    if(bank)
    {
        if(reg == opl_reg::kFourOpOffset)
            writeFourOp(value);
        else if(reg == opl_reg::kNewOffset)
            m_newMode = value & 1;
        return;
    }
    if(reg == opl_reg::kTest)
    {
        m_reg01 = value;
        if(m_opl2)
            for(unsigned i = 0; i < 36; ++i)
                updateWave(i);
    }
    else if(reg == opl_reg::kNoteSelect)
        m_nts = (value >> 6) & 1; // used from the next A0/B0 write on
}

void Opl3Exact::writeOperator(unsigned op, unsigned group, uint8_t value)
{
    Operator &o = m_op[op];
    switch(group)
    {
    case opl_reg::kAmVibEgtKsrMult:
        o.amMask = (value & 0x80) ? 0xFF : 0;
        o.vib = (value >> 6) & 1;
        o.egt = (value >> 5) & 1;
        o.ksr = (value >> 4) & 1;
        o.mult = value & 0x0F;
        updateRates(op);
        updateInc(op);
        break;
    case opl_reg::kKslTl:
        o.kslSel = (value >> 6) & 3;
        o.tl = value & 0x3F;
        updateAtten(op);
        break;
    case opl_reg::kArDr:
        o.ar = value >> 4;
        o.dr = value & 0x0F;
        updateRates(op);
        break;
    case opl_reg::kSlRr:
        o.sl = value >> 4;
        o.rr = value & 0x0F;
        updateRates(op);
        break;
    case opl_reg::kWave:
        o.waveReg = value & 7;
        // Without NEW the top waveform bit is dropped as the value is stored.
        if(!m_newMode)
            o.waveReg &= 3;
        updateWave(op);
        break;
    }
}

void Opl3Exact::updateRates(unsigned op)
{
    Operator &o = m_op[op];
    unsigned ks = m_ch[o.chan].ksv >> ((o.ksr ^ 1) << 1);
    o.rate[EnvAttack] = rateIndex(o.ar, ks);
    o.rate[EnvDecay] = rateIndex(o.dr, ks);
    o.rate[EnvRelease] = rateIndex(o.rr, ks);
    // A sustaining (EGT) envelope holds its level.
    o.rate[EnvSustain] = o.egt ? (uint8_t)kNoRate : o.rate[EnvRelease];
    o.fastRate = kSlowPath;
}

void Opl3Exact::updateAtten(unsigned op)
{
    Operator &o = m_op[op];
    o.baseAtt = (uint16_t)((o.tl << 2) + (m_ch[o.chan].kslAtten >> kKslShift[o.kslSel]));
    o.steadyAtt = (uint16_t)(o.level + o.baseAtt);
}

void Opl3Exact::updateInc(unsigned op)
{
    Operator &o = m_op[op];
    const Channel &c = m_ch[o.chan];
    uint32_t base = ((uint32_t)c.fnum << c.block) >> 1;
    o.inc = (base * kMultX2[o.mult]) >> 1;
}

void Opl3Exact::updateWave(unsigned op)
{
    Operator &o = m_op[op];
    unsigned w = o.waveReg;
    if(m_opl2)
        w = (m_reg01 & 0x20) ? (w & 3) : 0;
    o.waveBase = (uint16_t)(w * 1024);
}

void Opl3Exact::writeFreq(unsigned ch, unsigned reg, uint8_t value)
{
    Channel &c = m_ch[ch];
    // The second half of a four-operator pair takes its pitch from the first.
    if(m_newMode && c.kind == KindFourOpSecond)
        return;
    if(reg == opl_reg::kFnumLow)
        c.fnum = (uint16_t)((c.fnum & 0x300) | value);
    else
    {
        c.fnum = (uint16_t)((c.fnum & 0xFF) | ((value & 3) << 8));
        c.block = (value >> 2) & 7;
    }
    updateFreqDerived(ch);
    if(m_newMode && c.kind == KindFourOpFirst)
    {
        Channel &p = m_ch[ch + 3];
        p.fnum = c.fnum;
        p.block = c.block;
        updateFreqDerived(ch + 3);
    }
    if(reg == 0xB0)
        keyChannel(ch, (value & 0x20) != 0);
}

void Opl3Exact::updateFreqDerived(unsigned ch)
{
    Channel &c = m_ch[ch];
    c.ksv = (uint8_t)((c.block << 1) | ((c.fnum >> (9 - m_nts)) & 1));
    int ksl = ((int)kKslBase[c.fnum >> 6] << 2) - ((8 - c.block) << 5);
    c.kslAtten = (uint16_t)(ksl < 0 ? 0 : ksl);
    unsigned first = firstOpOf(ch);
    for(unsigned op = first; op <= first + 3; op += 3)
    {
        updateRates(op);
        updateAtten(op);
        updateInc(op);
    }
}

void Opl3Exact::keyChannel(unsigned ch, bool on)
{
    unsigned first = firstOpOf(ch);
    setKey(first, 1, on);
    setKey(first + 3, 1, on);
    if(m_newMode && m_ch[ch].kind == KindFourOpFirst)
    {
        setKey(first + 6, 1, on);
        setKey(first + 9, 1, on);
    }
}

// Key bits only; the envelope notices a key-on at its next step.
void Opl3Exact::setKey(unsigned op, uint8_t bit, bool on)
{
    Operator &o = m_op[op];
    if(on)
        o.keyBits |= bit;
    else
        o.keyBits &= (uint8_t)~bit;
    o.fastRate = kSlowPath;
}

void Opl3Exact::writeFeedback(unsigned ch, uint8_t value)
{
    Channel &c = m_ch[ch];
    c.fb = (value >> 1) & 7;
    c.con = value & 1;
    if(m_newMode)
    {
        for(unsigned k = 0; k < 4; ++k)
            c.mask[k] = (int16_t)(((value >> (4 + k)) & 1) ? -1 : 0);
    }
    else
    {
        c.mask[0] = c.mask[1] = -1;
        c.mask[2] = c.mask[3] = 0;
    }
    unsigned first = firstOpOf(ch);
    m_op[first].fb = c.fb;
    m_op[first + 3].fb = c.fb;
    routeChannel(ch);
    updateMixWeights();
}

void Opl3Exact::writeRhythm(uint8_t value)
{
    m_regBD = value;
    m_tremShift = (value & 0x80) ? 2 : 4;
    m_vibShift = (value & 0x40) ? 0 : 1;
    bool rhythm = (value & 0x20) != 0;
    for(unsigned ch = 6; ch < 9; ++ch)
    {
        m_ch[ch].kind = rhythm ? KindDrum : KindTwoOp;
        routeChannel(ch);
    }
    setKey(12, 2, rhythm && (value & 0x10)); // bass drum: both operators
    setKey(15, 2, rhythm && (value & 0x10));
    setKey(16, 2, rhythm && (value & 0x08)); // snare
    setKey(14, 2, rhythm && (value & 0x04)); // tom
    setKey(17, 2, rhythm && (value & 0x02)); // cymbal
    setKey(13, 2, rhythm && (value & 0x01)); // hi-hat
    updateMixWeights();
}

void Opl3Exact::writeFourOp(uint8_t value)
{
    m_reg104 = value & 0x3F;
    for(unsigned bit = 0; bit < 6; ++bit)
    {
        unsigned ch = (bit / 3) * 9 + bit % 3;
        bool paired = (m_reg104 >> bit) & 1;
        m_ch[ch].kind = paired ? KindFourOpFirst : KindTwoOp;
        m_ch[ch + 3].kind = paired ? KindFourOpSecond : KindTwoOp;
        routeChannel(ch);
        if(!paired)
            routeChannel(ch + 3);
    }
    updateMixWeights();
}

// Connections are rebuilt only when C0, 0x104 or 0xBD is written, with the
// NEW bit of that moment: a later 0x105 write leaves them as they are.
void Opl3Exact::routeChannel(unsigned ch)
{
    Channel &c = m_ch[ch];
    if(m_newMode && c.kind == KindFourOpFirst)
        setupRouting(ch, RouteFourOp);
    else if(m_newMode && c.kind == KindFourOpSecond)
        setupRouting(ch - 3, RouteFourOp);
    else if(c.kind == KindDrum)
        setupRouting(ch, RouteDrum);
    else
        setupRouting(ch, RouteTwoOp);
}

void Opl3Exact::setupRouting(unsigned ch, unsigned route)
{
    Channel &c = m_ch[ch];
    const uint8_t a = (uint8_t)firstOpOf(ch), b = (uint8_t)(a + 3);
    for(unsigned k = 0; k < 4; ++k)
        c.outs[k] = kZeroOut;
    m_op[a].modSource = kSelfFeedback;
    switch(route)
    {
    case RouteTwoOp:
        m_op[b].modSource = c.con ? (uint8_t)kZeroOut : a;
        c.outs[0] = b;
        if(c.con)
            c.outs[1] = a;
        break;
    case RouteFourOp:
    {
        // The voice is heard through the second half, with its C0 outputs.
        Channel &second = m_ch[ch + 3];
        uint8_t *outs = second.outs;
        for(unsigned k = 0; k < 4; ++k)
            outs[k] = kZeroOut;
        const uint8_t cc = (uint8_t)(a + 6), d = (uint8_t)(a + 9);
        // FM-FM, FM-AM, AM-FM, AM-AM by the two halves' connection bits.
        unsigned alg = (c.con << 1) | second.con;
        m_op[b].modSource = (alg & 2) ? (uint8_t)kZeroOut : a;
        m_op[cc].modSource = (alg == 1) ? (uint8_t)kZeroOut : b;
        m_op[d].modSource = (alg == 3) ? (uint8_t)kZeroOut : cc;
        switch(alg)
        {
        case 0: outs[0] = d; break;
        case 1: outs[0] = b; outs[1] = d; break;
        case 2: outs[0] = a; outs[1] = d; break;
        default: outs[0] = a; outs[1] = cc; outs[2] = d; break;
        }
        break;
    }
    default:
        if(ch == 6)
        {
            // Bass drum: a two-operator voice heard at double level.
            m_op[b].modSource = c.con ? (uint8_t)kZeroOut : a;
            c.outs[0] = c.outs[1] = b;
        }
        else
        {
            // HH + SD, TOM + CYM: each operator on its own, double level,
            // without feedback.
            m_op[a].modSource = kZeroOut;
            m_op[b].modSource = kZeroOut;
            c.outs[0] = c.outs[1] = a;
            c.outs[2] = c.outs[3] = b;
        }
        break;
    }
}

void Opl3Exact::writePan(uint16_t addr, uint8_t pan)
{
    m_asleep = false;
    unsigned ch = oplPanChannel(addr);
    if(ch >= 18)
        return;
    m_ch[ch].panned = true;
    m_ch[ch].gainL = (int32_t)OplPanLaw::left(pan);
    m_ch[ch].gainR = (int32_t)OplPanLaw::right(pan);
    m_anyPanned = true;
}

// ---------------------------------------------------------------- synthesis

inline void Opl3Exact::ChipClock::selectRow(const uint8_t *shiftTab)
{
    shiftRow = shiftTab + ((egState * 4u + egTimerLow) * 14u + egAdd) * kShiftRow;
}

void Opl3Exact::stepEnvelope(Operator &o, const uint8_t *shiftRow, unsigned tremVal,
                                    bool &restart)
{
    // The attenuation used this frame is the level before this frame's step.
    unsigned att = o.level + o.baseAtt + (tremVal & o.amMask);
    o.envOut = (uint16_t)(att > 0x1FF ? 0x1FF : att);

    bool keyed = o.keyBits != 0;
    unsigned stage = o.stage;
    restart = keyed && stage == EnvRelease;
    unsigned rate = restart ? o.rate[EnvAttack] : o.rate[stage];
    unsigned shift = shiftRow[rate];
    bool top = (rate >> 2) == 15;

    unsigned level = o.level;
    unsigned inc = 0;
    bool off = (level & 0x1F8) == 0x1F8;
    if(restart && top)
        level = 0; // the fastest attack reaches full level at once
    if(stage != EnvAttack && !restart && off)
        level = 0x1FF;
    switch(stage)
    {
    case EnvAttack:
        if(o.level == 0)
            o.stage = EnvDecay;
        else if(keyed && shift && !top)
            inc = (unsigned)((~(int)o.level) >> (4 - shift));
        break;
    case EnvDecay:
        if((o.level >> 4) == (o.sl == 15 ? 31u : o.sl))
            o.stage = EnvSustain;
        else if(!off && !restart && shift)
            inc = 1u << (shift - 1);
        break;
    default:
        if(!off && !restart && shift)
            inc = 1u << (shift - 1);
        break;
    }
    o.level = (uint16_t)((level + inc) & 0x1FF);
    if(restart)
        o.stage = EnvAttack;
    if(!keyed)
        o.stage = EnvRelease;
    o.fastRate = steadyRate(o);
    o.steadyAtt = (uint16_t)(o.level + o.baseAtt);
}

// The rate whose zero step leaves this envelope exactly as it is (only the
// tremolo part of the attenuation moves), or kSlowPath while a stage change,
// a key change or the snap to silence is pending.
uint8_t Opl3Exact::steadyRate(const Operator &o)
{
    bool keyed = o.keyBits != 0;
    unsigned st = o.stage, level = o.level;
    if(st == EnvAttack || keyed == (st == EnvRelease))
        return kSlowPath;
    if(level >= 0x1F8)
        return (level == 0x1FF && st != EnvDecay) ? kHeldSilent : kSlowPath;
    if(st == EnvDecay && (level >> 4) == (o.sl == 15 ? 31u : o.sl))
        return kSlowPath;
    return o.rate[st];
}

#if defined(__GNUC__) || defined(__clang__)
#define KVL_EXACT_INLINE inline __attribute__((always_inline))
#else
#define KVL_EXACT_INLINE inline
#endif

template <bool RhythmSlot>
KVL_EXACT_INLINE void Opl3Exact::stepOperator(unsigned op)
{
    Operator &o = m_op[op];
    int16_t out = m_out[op];
    int16_t prev = o.prevOut;
    o.prevOut = out;
    if(!RhythmSlot && o.fastRate == kHeldSilent)
    {
        // Fully attenuated and held there: the output is 0 or -1, only the
        // waveform's sign at the current phase is left to find.
        unsigned phase = (o.phase >> 9) & 0x3FF;
        o.phase += o.vib ? vibratoInc(o, m_clock.vibPos) : o.inc;
        int mod = m_out[o.modIndex] + (((prev + out) >> o.fbShift) & o.fbMask);
        m_out[op] = (int16_t)-(int16_t)(m_waveTab[o.waveBase + ((phase + (unsigned)mod) & 0x3FF)] >> 15);
        return;
    }

    bool restart = false;
    if(!m_clock.shiftRow[o.fastRate])
    {
        // Nothing but the attenuation sum can change this frame.
        unsigned att = o.steadyAtt + (m_clock.tremVal & o.amMask);
        o.envOut = (uint16_t)(att > 0x1FF ? 0x1FF : att);
    }
    else
        stepEnvelope(o, m_clock.shiftRow, m_clock.tremVal, restart);

    // The wave stage sees the accumulator as it was before this frame's step.
    unsigned phase = (o.phase >> 9) & 0x3FF;
    uint32_t inc = o.inc;
    if(o.vib)
        inc = vibratoInc(o, m_clock.vibPos);
    if(restart)
        o.phase = 0;
    o.phase += inc;

    int mod = m_out[o.modIndex] + (((prev + out) >> o.fbShift) & o.fbMask);
    if(RhythmSlot)
    {
        if(op == 13)
            m_hhPhase = (uint16_t)phase;
        if(m_regBD & 0x20)
            phase = rhythmPhase(op, phase);
    }

    unsigned entry = m_waveTab[o.waveBase + ((phase + (unsigned)mod) & 0x3FF)];
    unsigned a = (entry & 0x1FFF) + ((unsigned)o.envOut << 3);
    int16_t mag = (int16_t)(m_expTab[a & 0xFF] >> (a >> 8));
    // The chip negates by inverting the bits.
    m_out[op] = (int16_t)(mag ^ -(int16_t)(entry >> 15));
}

uint32_t Opl3Exact::vibratoInc(const Operator &o, unsigned pos) const
{
    const Channel &c = m_ch[o.chan];
    int range = (c.fnum >> 7) & 7;
    if(!(pos & 3))
        range = 0;
    else if(pos & 1)
        range >>= 1;
    range >>= m_vibShift;
    if(pos & 4)
        range = -range;
    uint32_t base = ((uint32_t)(c.fnum + range) << c.block) >> 1;
    return (base * kMultX2[o.mult]) >> 1;
}

// Rhythm mode replaces the phases of HH, SD and CYM by bits of the HH and
// CYM accumulators mixed with the noise generator.
unsigned Opl3Exact::rhythmPhase(unsigned op, unsigned phase)
{
    if(op == 17)
        m_tcPhase = (uint16_t)phase;
    unsigned hh = m_hhPhase, tc = m_tcPhase;
    unsigned x = (((hh >> 2) ^ (hh >> 7)) | ((hh >> 3) ^ (tc >> 5)) | ((tc >> 3) ^ (tc >> 5))) & 1;
    switch(op)
    {
    case 13:
        return (x << 9) | ((x ^ (m_noiseAt13 & 1)) ? 0xD0 : 0x34);
    case 16:
    {
        unsigned hh8 = (hh >> 8) & 1;
        return (hh8 << 9) | ((hh8 ^ (m_noiseAt16 & 1)) << 8);
    }
    default:
        return (x << 9) | 0x80;
    }
}

// The noise LFSR is clocked once per operator slot: HH reads it after 13
// clocks of the frame, SD after 16.
void Opl3Exact::advanceNoise()
{
    uint32_t n = noiseSteps(noiseSteps(m_noise, 9), 4);
    m_noiseAt13 = n;
    n = noiseSteps(n, 3);
    m_noiseAt16 = n;
    m_noise = noiseSteps(noiseSteps(noiseSteps(n, 9), 9), 2);
}

// Without panning the channel sums are plain sums (four operator outputs
// cannot overflow 16 bits), so each side is a weighted sum of the operators.
void Opl3Exact::updateMixWeights()
{
    // Feedback and modulation inputs in a form the frame loop uses without
    // branches: mod = m_out[modIndex] + ((prev + out) >> fbShift & fbMask).
    for(unsigned i = 0; i < 36; ++i)
    {
        Operator &o = m_op[i];
        bool self = o.modSource == kSelfFeedback;
        o.modIndex = self ? (uint8_t)kZeroOut : o.modSource;
        o.fbMask = (int16_t)(self && o.fb ? -1 : 0);
        o.fbShift = (uint8_t)(o.fb ? 9 - o.fb : 0);
    }
    std::memset(m_weight, 0, sizeof(m_weight));
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const Channel &c = m_ch[ch];
        for(unsigned k = 0; k < 4; ++k)
        {
            if(c.outs[k] == kZeroOut)
                continue;
            m_weight[0][c.outs[k]] = (int16_t)(m_weight[0][c.outs[k]] + (c.mask[0] & 1));
            m_weight[1][c.outs[k]] = (int16_t)(m_weight[1][c.outs[k]] + (c.mask[1] & 1));
        }
    }
}

int32_t Opl3Exact::mixSide(int side) const
{
    int32_t sum = 0;
    if(!m_anyPanned)
    {
        const int16_t *w = m_weight[side];
        for(unsigned i = 0; i < kMixSlots; ++i)
            sum += (int32_t)m_out[i] * w[i];
        return sum;
    }
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const Channel &c = m_ch[ch];
        int16_t accm = (int16_t)(m_out[c.outs[0]] + m_out[c.outs[1]] + m_out[c.outs[2]] +
                                 m_out[c.outs[3]]);
        int16_t part = (int16_t)(accm & c.mask[side]);
        if(c.panned)
            part = (int16_t)((part * (side ? c.gainR : c.gainL)) >> 16);
        sum += part;
    }
    return sum;
}

// One frame of the chip-wide counters: LFO positions and the envelope clock.
KVL_EXACT_INLINE void Opl3Exact::ChipClock::step(unsigned tremShift, const uint8_t *shiftTab)
{
    if((timer & 0x3F) == 0x3F && ++tremPos == 210)
        tremPos = 0;
    tremVal = (uint8_t)((tremPos < 105 ? tremPos : 210 - tremPos) >> tremShift);
    if((timer & 0x3FF) == 0x3FF)
        vibPos = (vibPos + 1) & 7;
    timer++;

    // The envelope clock: a 36-bit counter advanced every other frame; the
    // position of its lowest set bit picks which slow rates step.
    if(egState)
    {
        unsigned t = lowestSetBit(egTimer);
        egAdd = (uint8_t)(t > 12 ? 0 : t + 1);
        egTimerLow = (uint8_t)(egTimer & 3);
    }
    if(egCarry || egState)
    {
        if(egTimer == 0xFFFFFFFFFull)
        {
            egTimer = 0;
            egCarry = 1;
        }
        else
        {
            egTimer++;
            egCarry = 0;
        }
    }
    egState ^= 1;
    selectRow(shiftTab);
}

KVL_EXACT_INLINE void Opl3Exact::stepGlobal()
{
    m_clock.step(m_tremShift, m_shiftTab);
}

void Opl3Exact::generate(int16_t frame[2])
{
    // The left sum is taken after slot 14, the right one after slot 32 and
    // sent out a frame later.
    int16_t right = clip16(m_pendingRight);
    m_asleep = false;
    advanceNoise();
    for(unsigned i = 0; i < 13; ++i)
        stepOperator<false>(i);
    stepOperator<true>(13);
    stepOperator<false>(14);
    int32_t left = mixSide(0);
    stepOperator<false>(15);
    stepOperator<true>(16);
    stepOperator<true>(17);
    for(unsigned i = 18; i < 33; ++i)
        stepOperator<false>(i);
    m_pendingRight = mixSide(1);
    for(unsigned i = 33; i < 36; ++i)
        stepOperator<false>(i);
    stepGlobal();
    frame[0] = clip16(left);
    frame[1] = m_opl2 ? frame[0] : right;
}

int Opl3Exact::setVectorPath(int level)
{
    int best = bestVectorPath();
    m_vector = (uint8_t)(level < 0 ? 0 : (level > best ? best : level));
    return m_vector;
}

void Opl3Exact::generateFrames(int16_t *frames, size_t count)
{
    for(size_t i = 0; i < count; ++i)
        generate(frames + 2 * i);
}

void Opl3Exact::generateN(int16_t *frames, size_t count)
{
    // Rhythm mode ties HH, SD and CYM to each other's phases within a frame:
    // it keeps the frame-by-frame order.
    if(m_regBD & 0x20)
    {
        generateFrames(frames, count);
        return;
    }
    // Blocks of even length: a short last block costs as much as a full one.
    const size_t blocks = (count + kBlock - 1) / kBlock;
    const size_t even = blocks ? (count + blocks - 1) / blocks : 0;
    while(count)
    {
        size_t n = count < even ? count : even;
        if(m_asleep)
        {
            skipClock(n);
            uint32_t f;
            std::memcpy(&f, m_sleepFrame, 4);
            for(size_t k = 0; k < n; ++k)
                std::memcpy(frames + 2 * k, &f, 4);
        }
        else
            renderBlock(frames, n);
        frames += 2 * n;
        count -= n;
    }
}

// ---------------------------------------------------------------- blocks

// The chip-wide counters for n frames, as each frame sees them, one frame at
// a time.
void Opl3Exact::advanceClockReference(BlockClock &clk, size_t n)
{
    // A local copy stays in registers.
    ChipClock c = m_clock;
    m_noise = blockNoise(m_noise, n);
    uint8_t slotOfRow[kRowCount];
    uint64_t seen[2] = {0, 0};
    unsigned rowCount = 0;
    const uint8_t *rowPtr[kBlock];
    auto note = [&](unsigned row, const uint8_t *ptr, size_t k) {
        uint64_t bit = 1ull << (row & 63);
        if(!(seen[row >> 6] & bit))
        {
            seen[row >> 6] |= bit;
            slotOfRow[row] = (uint8_t)rowCount;
            clk.rows[rowCount] = (uint8_t)row;
            rowPtr[rowCount] = ptr;
            for(unsigned w = 0; w < kWords; ++w)
                clk.rowFrames[w][rowCount] = 0;
            ++rowCount;
        }
        clk.rowFrames[k >> 6][slotOfRow[row]] |= 1ull << (k & 63);
    };
    if(!c.egCarry && c.egTimer < 0xFFFFFFFFFull - 2 * kBlock)
    {
        // The 36-bit envelope timer cannot wrap within the block: its
        // carry needs no care, and the counters stay in registers.
        uint64_t egTimer = c.egTimer;
        unsigned st = c.egState, add = c.egAdd, tl = c.egTimerLow;
        unsigned timer = c.timer, tremPos = c.tremPos, tremVal = c.tremVal, vibPos = c.vibPos;
        const unsigned tremShift = m_tremShift;
        for(size_t k = 0; k < n; ++k)
        {
            clk.trem[k] = (uint8_t)tremVal;
            clk.vibPos[k] = (uint8_t)vibPos;
            const unsigned row = (st * 4u + tl) * 14u + add;
            const uint8_t *ptr = m_shiftTab + row * kShiftRow;
            clk.shiftRow[k] = ptr;
            note(row, ptr, k);
            if((timer & 0x3F) == 0x3F && ++tremPos == 210)
                tremPos = 0;
            tremVal = (tremPos < 105 ? tremPos : 210 - tremPos) >> tremShift;
            if((timer & 0x3FF) == 0x3FF)
                vibPos = (vibPos + 1) & 7;
            timer = (timer + 1) & 0xFFFF;
            if(st)
            {
                unsigned t = lowestSetBit(egTimer);
                add = t > 12 ? 0 : t + 1;
                tl = (unsigned)(egTimer & 3);
                ++egTimer;
            }
            st ^= 1;
        }
        c.egTimer = egTimer;
        c.egState = (uint8_t)st;
        c.egAdd = (uint8_t)add;
        c.egTimerLow = (uint8_t)tl;
        c.timer = (uint16_t)timer;
        c.tremPos = (uint8_t)tremPos;
        c.tremVal = (uint8_t)tremVal;
        c.vibPos = (uint8_t)vibPos;
        c.selectRow(m_shiftTab);
    }
    else
        for(size_t k = 0; k < n; ++k)
        {
            clk.shiftRow[k] = c.shiftRow;
            clk.trem[k] = c.tremVal;
            clk.vibPos[k] = c.vibPos;
            note((c.egState * 4u + c.egTimerLow) * 14u + c.egAdd, c.shiftRow, k);
            c.step(m_tremShift, m_shiftTab);
        }
    clk.rowCount = clk.fullRows = rowCount;
    clk.rowsFilled = true;
    m_clock = c;
    clk.vibSplit = n;
    for(size_t k = 1; k < n; ++k)
        if(clk.vibPos[k] != clk.vibPos[0])
        {
            clk.vibSplit = k;
            break;
        }
    finishClock(clk, rowPtr, n);
}

// The step masks, where the vector path works them out for every rate.
void Opl3Exact::finishClock(BlockClock &clk, const uint8_t *const *rowPtr, size_t n)
{
    clk.byClass = false;
    clk.stepRows = ExactTables::get().stepRows;
    clk.known[0] = clk.known[1] = 0;
    clk.n = n;
#if KVL_HAVE_AVX2_PATH
    if(m_vector == VectorAvx512)
    {
        // Every rate at once: cheaper than asking rate by rate.
        for(unsigned w = 0; w < kWords; w += 2)
        {
            // An odd last word is done twice.
            const unsigned v = w + 1 < kWords ? w + 1 : w;
            exactStepMasksAvx512(clk.stepMask[w], clk.stepMask[v], rowPtr, clk.rowFrames[w], clk.rowFrames[v],
                                 clk.fullRows, clk.rowCount);
        }
        clk.known[0] = clk.known[1] = ~0ull;
    }
#else
    (void)rowPtr;
#endif
}

namespace
{

// An update of the envelope timer from value e selects the shift rows of
// timer phase e & 3 and of the position of e's lowest set bit (add 1..13,
// 0 past bit 12). Updates fall in 15 classes by that pair: odd e by bit 1
// (0, 1), then by the lowest set bit (2 for bit 1, ..., 13 for bit 12), and
// 14 for the rest.
enum { kClockClasses = 15 };
const uint8_t kClassTimerLow[kClockClasses] = {1, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kClassAdd[kClockClasses] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0};

// Index of the shift row of a class in envelope clock state st.
inline unsigned classRow(unsigned st, unsigned cl)
{
    return (st * 4u + kClassTimerLow[cl]) * 14u + kClassAdd[cl];
}

inline unsigned clockClass(uint64_t e)
{
    const unsigned t = lowestSetBit(e);
    if(!t)
        return (unsigned)(e >> 1) & 1;
    return t > 12 ? 14u : t + 1;
}

// The class of a timer phase and add pair, or -1 if no update gives it.
inline int classOfRow(unsigned tl, unsigned add)
{
    for(unsigned c = 0; c < kClockClasses; ++c)
        if(kClassTimerLow[c] == tl && kClassAdd[c] == add)
            return (int)c;
    return -1;
}

inline unsigned tremoloValue(unsigned pos, unsigned shift)
{
    return (pos < 105 ? pos : 210 - pos) >> shift;
}

} // namespace

// The noise LFSR after n frames. Only rhythm mode reads its taps, so it
// jumps the block.
uint32_t Opl3Exact::blockNoise(uint32_t noise, size_t n)
{
    static_assert(kBlock < (1u << kNoiseJumps), "a block's length takes the jumps of its bits");
    const ExactTables &tables = ExactTables::get();
    for(unsigned d = 0; d < kNoiseJumps; ++d)
    {
        if(!((n >> d) & 1))
            continue;
        const uint32_t(*jump)[16] = tables.noiseJump[d];
        noise = jump[0][noise & 15] ^ jump[1][(noise >> 4) & 15] ^ jump[2][(noise >> 8) & 15] ^
                jump[3][(noise >> 12) & 15] ^ jump[4][(noise >> 16) & 15] ^ jump[5][(noise >> 20) & 15];
    }
    return noise;
}

// The chip-wide counters for n frames, as each frame sees them. The tremolo
// moves every 64 frames and the vibrato every 1024, so both are filled in
// runs. The envelope clock alternates: a frame of state 0, then one of state
// 1 after which the timer is updated, and both frames after an update use
// the rows of its class; so a class's frames are its state-0 frames and the
// frames after them.
void Opl3Exact::advanceClock(BlockClock &clk, size_t n)
{
    ChipClock c = m_clock;
    const int first = classOfRow(c.egTimerLow, c.egAdd);
    if(c.egCarry || c.egTimer >= 0xFFFFFFFFFull - 2 * kBlock || first < 0 || !n)
    {
        advanceClockReference(clk, n);
        return;
    }
    m_noise = blockNoise(m_noise, n);

    // Tremolo: frame 0 sees the value last taken, later frames the value of
    // the position, which moves after the frames whose timer ends in 0x3F:
    // kWords times a block at most. Fills of fixed sizes (so they compile to
    // a few vector stores) into a buffer with room past the block.
    const size_t move = 63 - (c.timer & 63);
    unsigned pos[kWords + 1];
    uint8_t value[kWords + 1];
    pos[0] = c.tremPos;
    for(unsigned i = 0; i <= kWords; ++i)
    {
        if(i)
            pos[i] = pos[i - 1] + 1u == 210 ? 0u : pos[i - 1] + 1u;
        value[i] = (uint8_t)tremoloValue(pos[i], m_tremShift);
    }
    uint8_t trem[kBlock + 64];
    std::memset(trem, value[0], kBlock);
    for(unsigned i = 1; i <= kWords; ++i)
        std::memset(trem + move + 1 + 64 * (i - 1), value[i], 64);
    std::memcpy(clk.trem, trem, kBlock);
    clk.trem[0] = c.tremVal;
    unsigned moves = 0;
    while(moves < kWords && move + 64 * moves < n)
        ++moves;
    if(moves)
    {
        c.tremPos = (uint8_t)pos[moves];
        c.tremVal = value[moves];
    }
    else
        c.tremVal = value[0];

    // Vibrato: moves once at most.
    const size_t vibMove = 1023 - (c.timer & 1023);
    const uint8_t vib0 = c.vibPos, vib1 = (uint8_t)((vib0 + 1) & 7);
    std::memset(clk.vibPos, vib0, kBlock);
    for(size_t k = vibMove + 1; k < kBlock; ++k)
        clk.vibPos[k] = vib1;
    clk.vibSplit = vibMove + 1 < n ? vibMove + 1 : n;
    if(vibMove < n)
        c.vibPos = vib1;
    c.timer = (uint16_t)(c.timer + n);

    // Envelope clock. The frames before the first timer update take the
    // rows last selected; update i's rows are at frames a1 + 2i and the next.
    const unsigned st = c.egState;
    const size_t a1 = st ? 1 : 2;
    const uint64_t egTimer = c.egTimer;
    clk.shiftTab = m_shiftTab;
    clk.firstRows[0] = m_shiftTab + (classRow(0, (unsigned)first)) * kShiftRow;
    clk.firstRows[1] = m_shiftTab + (classRow(1, (unsigned)first)) * kShiftRow;
    clk.firstUpdate = a1;
    clk.egTimer = egTimer;
    clk.rowsFilled = m_vector == VectorNone;
    if(clk.rowsFilled)
        fillShiftRows(clk, n);

    // State-0 frames per class, by word. The classes up to 5 recur with a
    // period of at most 32 updates (64 frames): every word after the first
    // is the same.
    uint64_t zero[kClockClasses][kWords];
    static const uint64_t kPattern[6] = {0x0101010101010101ull, 0x0101010101010101ull, 0x0101010101010101ull,
                                         0x0001000100010001ull, 0x0000000100000001ull, 0x0000000000000001ull};
    static const uint8_t kResidue[6] = {1, 3, 2, 4, 8, 16};
    for(unsigned cl = 0; cl < 6; ++cl)
    {
        const unsigned period = cl < 3 ? 4u : 4u << (cl - 2); // in updates
        const size_t s = a1 + 2 * ((kResidue[cl] - egTimer) & (period - 1));
        zero[cl][0] = s < 64 ? kPattern[cl] << s : 0;
        const uint64_t later = s < 64 ? (kPattern[cl] << s) | (s ? kPattern[cl] >> (64 - s) : 0)
                                      : kPattern[cl] << (s - 64);
        for(unsigned w = 1; w < kWords; ++w)
            zero[cl][w] = later;
    }
    for(unsigned cl = 6; cl < kClockClasses; ++cl)
        for(unsigned w = 0; w < kWords; ++w)
            zero[cl][w] = 0;
    // The rest come at most once a word: every 32nd update.
    for(size_t a = a1 + 2 * ((0 - egTimer) & 31); a < n; a += 64)
    {
        const unsigned cl = clockClass(egTimer + (a - a1) / 2);
        zero[cl][a >> 6] |= 1ull << (a & 63);
    }
    uint64_t extraOne = 0;
    if(st)
        extraOne = 1;
    else
        zero[first][0] |= 1;
    // Timer updates: one after each state-1 frame.
    const uint64_t updates = st ? (n + 1) / 2 : n / 2;
    if(updates)
    {
        const uint64_t last = c.egTimer + updates - 1;
        const unsigned cl = clockClass(last);
        c.egTimerLow = kClassTimerLow[cl];
        c.egAdd = kClassAdd[cl];
        c.egTimer = last + 1;
    }
    c.egState = (uint8_t)(st ^ (n & 1));
    c.selectRow(m_shiftTab);
    m_clock = c;

    // The step frames by class.
    uint64_t keep[kWords];
    for(unsigned w = 0; w < kWords; ++w)
        keep[w] = n >= 64 * w + 64 ? ~0ull : n > 64 * w ? (1ull << (n - 64 * w)) - 1 : 0;
    // State-0 and state-1 frames per class and word.
    uint64_t z[kWords][kClockClasses], o[kWords][kClockClasses];
    for(unsigned cl = 0; cl < kClockClasses; ++cl)
        for(unsigned w = 0; w < kWords; ++w)
        {
            z[w][cl] = zero[cl][w] & keep[w];
            o[w][cl] = ((z[w][cl] << 1) | (w ? z[w - 1][cl] >> 63 : 0)) & keep[w];
        }
    o[0][first] |= extraOne;
    // Classes 2-13 have add values of their own, 0 and 1 share add 1, and
    // 14 has add 0; 0, 1 and 2 have timer phases 1, 3 and 2 of their own.
    for(unsigned w = 0; w < kWords; ++w)
    {
        clk.addFrames[w][0] = o[w][14];
        clk.addFrames[w][1] = o[w][0] | o[w][1];
        for(unsigned cl = 2; cl < 14; ++cl)
            clk.addFrames[w][cl] = o[w][cl];
        clk.addFrames[w][14] = 0;
        clk.phaseFrames[w][1] = z[w][0] | o[w][0];
        clk.phaseFrames[w][3] = z[w][1] | o[w][1];
        clk.phaseFrames[w][2] = z[w][2] | o[w][2];
        uint64_t rest = 0, all = 0;
        for(unsigned cl = 3; cl < kClockClasses; ++cl)
            rest |= z[w][cl] | o[w][cl];
        for(unsigned cl = 0; cl < kClockClasses; ++cl)
            all |= o[w][cl];
        clk.phaseFrames[w][0] = rest;
        clk.oneFrames[w] = all;
        clk.allFrames[w] = keep[w];
    }
    clk.byClass = true;
    clk.rowCount = clk.fullRows = 0;
    clk.stepRows = ExactTables::get().stepRows;
    clk.known[0] = clk.known[1] = 0;
    clk.n = n;
}

// advanceClock's counters without the block's per-frame data.
void Opl3Exact::skipClock(size_t n)
{
    ChipClock c = m_clock;
    const int first = classOfRow(c.egTimerLow, c.egAdd);
    if(c.egCarry || c.egTimer >= 0xFFFFFFFFFull - 2 * kBlock || first < 0 || !n)
    {
        BlockClock clk;
        advanceClock(clk, n);
        return;
    }
    m_noise = blockNoise(m_noise, n);
    // The tremolo position moves after each frame whose timer ends in 0x3F.
    const size_t move = 63 - (c.timer & 63);
    const unsigned moves = n > move ? (unsigned)((n - move - 1) / 64 + 1) : 0;
    c.tremPos = (uint8_t)((c.tremPos + moves) % 210);
    c.tremVal = (uint8_t)tremoloValue(c.tremPos, m_tremShift);
    if(1023 - (c.timer & 1023) < n)
        c.vibPos = (uint8_t)((c.vibPos + 1) & 7);
    c.timer = (uint16_t)(c.timer + n);
    const uint64_t updates = c.egState ? (n + 1) / 2 : n / 2;
    if(updates)
    {
        const uint64_t last = c.egTimer + updates - 1;
        const unsigned cl = clockClass(last);
        c.egTimerLow = kClassTimerLow[cl];
        c.egAdd = kClassAdd[cl];
        c.egTimer = last + 1;
    }
    c.egState = (uint8_t)(c.egState ^ (n & 1));
    c.selectRow(m_shiftTab);
    m_clock = c;
}

// The shift row of every frame, as advanceClock left the block.
void Opl3Exact::fillShiftRows(BlockClock &clk, size_t n)
{
    const uint8_t *ptrOf[2][kClockClasses];
    for(unsigned cl = 0; cl < kClockClasses; ++cl)
    {
        ptrOf[0][cl] = clk.shiftTab + classRow(0, cl) * kShiftRow;
        ptrOf[1][cl] = clk.shiftTab + classRow(1, cl) * kShiftRow;
    }
    const size_t a1 = clk.firstUpdate;
    clk.shiftRow[0] = clk.firstRows[a1 == 1 ? 1 : 0];
    if(a1 == 2 && n > 1)
        clk.shiftRow[1] = clk.firstRows[1];
    // The class of an update by its low five bits, for all but every 32nd.
    static const uint8_t kClassOfLow[32] = {0, 0, 2, 1, 3, 0, 2, 1, 4, 0, 2, 1, 3, 0, 2, 1,
                                            5, 0, 2, 1, 3, 0, 2, 1, 4, 0, 2, 1, 3, 0, 2, 1};
    uint64_t e = clk.egTimer;
    size_t a = a1;
    for(; a + 1 < n; a += 2, ++e)
    {
        const unsigned low = (unsigned)e & 31;
        const unsigned cl = low ? kClassOfLow[low] : clockClass(e);
        clk.shiftRow[a] = ptrOf[0][cl];
        clk.shiftRow[a + 1] = ptrOf[1][cl];
    }
    if(a < n)
        clk.shiftRow[a] = ptrOf[0][clockClass(e)];
}

const uint8_t *Opl3Exact::BlockClock::rowAt(size_t k) const
{
    if(rowsFilled)
        return shiftRow[k];
    if(k < firstUpdate)
        return firstRows[k + 2 - firstUpdate];
    const size_t i = (k - firstUpdate) >> 1;
    return shiftTab + classRow((unsigned)(k - firstUpdate) & 1, clockClass(egTimer + i)) * kShiftRow;
}

// A rate's step frames from the update classes, after the shift table: below
// rate 48 a rate of high bits hi steps in state 1 where hi + add is 12, or 13
// or 14 with the low bit 1 or 0 set; from 52 on in every frame, and 48-51
// in state 1 and in the timer phases where the fast-rate increments fall.
inline void Opl3Exact::BlockClock::classSteps(unsigned rate, uint64_t *m) const
{
    for(unsigned w = 0; w < kWords; ++w)
    {
        uint64_t v = 0;
        if(rate < 48)
        {
            const unsigned add = 12 - (rate >> 2);
            v = addFrames[w][add];
            if(rate & 2)
                v |= addFrames[w][add + 1];
            if(rate & 1)
                v |= addFrames[w][add + 2];
        }
        else if(rate < 52)
        {
            v = oneFrames[w];
            if(rate >= 49)
                v |= phaseFrames[w][0];
            if(rate >= 50)
                v |= phaseFrames[w][2];
            if(rate >= 51)
                v |= phaseFrames[w][1];
        }
        else if(rate < 64 || rate == 65)
            v = allFrames[w];
        m[w] = v;
    }
}

const uint64_t *Opl3Exact::BlockClock::findSteps(unsigned rate) const
{
    uint64_t m[kWords] = {};
    if(byClass)
        classSteps(rate, m);
    else
    {
        const uint64_t *steps = stepRows[rate];
        for(unsigned i = 0; i < rowCount; ++i)
        {
            unsigned row = rows[i];
            const uint64_t take = 0 - ((steps[row >> 6] >> (row & 63)) & 1);
            for(unsigned w = 0; w < kWords; ++w)
                m[w] |= rowFrames[w][i] & take;
        }
    }
    known[rate >> 6] |= 1ull << (rate & 63);
    for(unsigned w = 0; w < kWords; ++w)
        stepMask[w][rate] = m[w];
    return &stepMask[0][rate];
}

// The vibrato position moves every 1024 frames: a block (at most 640) sees at
// most two phase steps, the first frame's and the last frame's.
Opl3Exact::BlockIncs Opl3Exact::blockIncs(const Operator &o, const BlockClock &clk, size_t n) const
{
    BlockIncs inc;
    inc.first = o.vib ? vibratoInc(o, clk.vibPos[0]) : o.inc;
    inc.last = o.vib ? vibratoInc(o, clk.vibPos[n - 1]) : o.inc;
    return inc;
}

// Waveforms that never invert: a silent operator on them outputs 0.
static const unsigned kUnsignedWaves = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5);

// Without a key change the envelope of a decaying, sustained or released
// operator only falls, so once its attenuation is past kInaudibleAtt it stays
// there for the block (no write can come within one).
bool Opl3Exact::staysInaudible(const Operator &o)
{
    bool keyed = o.keyBits != 0;
    return o.stage != EnvAttack && keyed == (o.stage != EnvRelease) &&
           (unsigned)o.level + o.baseAtt >= kInaudibleAtt;
}

// Holds through the frames before the next step of the rate, then takes
// that step. Returns the frame after it, or n when none comes.
size_t Opl3Exact::holdThenStep(Operator &o, const BlockClock &clk, const uint64_t *steps, size_t k, size_t n,
                               uint16_t *env, unsigned &restartAt)
{
    const size_t next = nextStep(steps, kRates, k, n);
    if(next > k)
        holdEnvelope(o, clk, k, next, env);
    if(next >= n)
        return n;
    bool restart = false;
    stepEnvelope(o, clk.rowAt(next), clk.trem[next], restart);
    if(restart)
        restartAt = (unsigned)next;
    if(env)
        env[next] = o.envOut;
    return next + 1;
}

// Frames k .. next - 1, where the rate does not step: the attenuation holds
// (tremolo aside).
void Opl3Exact::holdEnvelope(Operator &o, const BlockClock &clk, size_t k, size_t next, uint16_t *env)
{
    if(env && !o.amMask)
    {
        // Without tremolo the attenuation holds.
        const uint16_t att = (uint16_t)(o.steadyAtt > 0x1FF ? 0x1FF : o.steadyAtt);
        for(size_t i = k; i < next; ++i)
            env[i] = att;
    }
    else if(env)
        for(size_t i = k; i < next; ++i)
        {
            unsigned att = o.steadyAtt + (clk.trem[i] & o.amMask);
            env[i] = (uint16_t)(att > 0x1FF ? 0x1FF : att);
        }
    unsigned att = o.steadyAtt + (clk.trem[next - 1] & o.amMask);
    o.envOut = (uint16_t)(att > 0x1FF ? 0x1FF : att);
}

// The envelope alone through n frames, with the attenuation of each frame
// into env when given, one step at a time. Returns the frame of a restart, or
// kBlock.
unsigned Opl3Exact::stepEnvelopeBlockReference(Operator &o, const BlockClock &clk, size_t n, uint16_t *env)
{
    unsigned restartAt = kBlock;
    size_t k = 0;
    while(k < n)
    {
        // Hold until the next frame in which the current rate steps.
        k = holdThenStep(o, clk, clk.stepsOf(o.fastRate), k, n, env, restartAt);
    }
    return restartAt;
}

namespace
{

// Set bits of v, inline (the baseline has no popcount instruction).
inline unsigned bitCount(uint64_t v)
{
    v -= (v >> 1) & 0x5555555555555555ull;
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (unsigned)((v * 0x0101010101010101ull) >> 56);
}

// Index of the set bit of v with `skip` set bits below it (v has more).
inline unsigned selectBit(uint64_t v, unsigned skip)
{
    for(; skip; --skip)
        v &= v - 1;
    return lowestSetBit(v);
}

// Bits at or above `from` of word w of a block's frame mask.
inline uint64_t framesFrom(uint64_t word, unsigned w, size_t from)
{
    if(from <= 64 * w)
        return word;
    return from >= 64 * w + 64 ? 0 : word & (~0ull << (from - 64 * w));
}

// env[i] = min(0x1FF, att + (trem[i] & amMask)) for k <= i < end, where att
// starts at base and grows by 1 after each frame set in steps: run by run.
void fillEnvelopeRun(uint16_t *env, const uint8_t *trem, const uint64_t *steps, unsigned base, unsigned amMask,
                     size_t k, size_t end)
{
    unsigned att = base;
    while(k < end)
    {
        const size_t step = nextSet(steps, k);
        const size_t stop = step < end ? step + 1 : end;
        if(!amMask)
        {
            const uint16_t a = (uint16_t)(att > 0x1FF ? 0x1FF : att);
            for(size_t i = k; i < stop; ++i)
                env[i] = a;
        }
        else
            for(size_t i = k; i < stop; ++i)
            {
                const unsigned a = att + (trem[i] & amMask);
                env[i] = (uint16_t)(a > 0x1FF ? 0x1FF : a);
            }
        ++att;
        k = stop;
    }
}

} // namespace

// The rate whose step frames are the only ones in which stepEnvelope changes
// more than envOut: the steady rate, or in an attack that still climbs, the
// attack rate (the frames in between leave it as it is).
unsigned Opl3Exact::envelopeStepRate(const Operator &o)
{
    if(o.fastRate != kSlowPath || o.stage != EnvAttack || !o.keyBits || !o.level)
        return o.fastRate;
    const unsigned rate = o.rate[EnvAttack];
    // At the top rate an attack only moves at its restart.
    return (rate >> 2) == 15 ? (unsigned)kNoRate : rate;
}

// A decay, sustain or release below rate 48 adds 1 to the level at each of
// its steps and changes nothing else until the level reaches the sustain
// level or the snap to silence: the frames from k up to that step at once.
// Returns the frame after the last one done.
size_t Opl3Exact::envelopeRun(Operator &o, const BlockClock &clk, const uint64_t *steps, size_t k, size_t n,
                              uint16_t *env) const
{
    const unsigned level = o.level;
    unsigned limit = 0x1F8;
    if(o.stage == EnvDecay)
    {
        const unsigned sl = o.sl == 15 ? 31u : o.sl;
        if((level >> 4) < sl)
            limit = sl << 4;
    }
    const unsigned room = limit - level; // at least 1 while the rate is steady
    uint64_t w[kWords];
    bool many = false;
    for(unsigned q = 0; q < kWords; ++q)
    {
        w[q] = framesFrom(steps[q * kRates], q, k);
        many |= (w[q] & (w[q] - 1)) != 0;
    }
    // Mostly a step or none per word.
    unsigned taken = 0;
    for(unsigned q = 0; q < kWords; ++q)
        taken += many ? bitCount(w[q]) : (unsigned)(w[q] != 0);
    size_t end = n;
    if(taken >= room)
    {
        // The run ends at the frame of its room-th step.
        unsigned word = 0, before = 0;
        for(;; ++word)
        {
            const unsigned c = bitCount(w[word]);
            if(before + c >= room)
                break;
            before += c;
        }
        const unsigned at = selectBit(w[word], room - 1 - before);
        w[word] &= (2ull << at) - 1;
        for(unsigned q = word + 1; q < kWords; ++q)
            w[q] = 0;
        end = 64 * word + at + 1;
        taken = room;
    }
    const unsigned base = level + o.baseAtt;
    if(env)
    {
#if KVL_HAVE_AVX2_PATH
        if(m_vector == VectorAvx512)
            exactEnvRunAvx512(env, clk.trem, w, base, o.amMask, (unsigned)k, (unsigned)end);
        else
#endif
            fillEnvelopeRun(env, clk.trem, w, base, o.amMask, k, end);
    }
    // The last frame sees the level before its own step.
    const unsigned lastSteps = (unsigned)(w[(end - 1) >> 6] >> ((end - 1) & 63)) & 1;
    const unsigned att = base + taken - lastSteps + (clk.trem[end - 1] & o.amMask);
    o.envOut = (uint16_t)(att > 0x1FF ? 0x1FF : att);
    o.level = (uint16_t)(level + taken);
    o.steadyAtt = (uint16_t)(o.level + o.baseAtt);
    o.fastRate = steadyRate(o);
    return end;
}

// The envelope alone through n frames, with the attenuation of each frame
// into env when given. Returns the frame of a restart, or kBlock. Equals
// stepEnvelopeBlockReference, taking the frames without a change and the
// runs of plain steps at once.
unsigned Opl3Exact::stepEnvelopeBlock(Operator &o, const BlockClock &clk, size_t n, uint16_t *env)
{
    unsigned restartAt = kBlock;
    size_t k = 0;
    while(k < n)
    {
        const unsigned rate = envelopeStepRate(o);
        const uint64_t *steps = clk.stepsOf(rate);
        if(rate < 48 && rate == o.fastRate)
        {
            k = envelopeRun(o, clk, steps, k, n, env);
            continue;
        }
        // Hold until the next frame in which the rate steps.
        k = holdThenStep(o, clk, steps, k, n, env, restartAt);
    }
    return restartAt;
}

// The envelope of an operator whose output does not follow its steps
// (steady, or past the audible range): stepped alone if it steps at all.
void Opl3Exact::holdEnvelopeBlock(Operator &o, const BlockClock &clk, size_t n)
{
    if(clk.anyStep(o.fastRate))
    {
        stepEnvelopeBlock(o, clk, n);
        return;
    }
    unsigned att = o.steadyAtt + (clk.trem[n - 1] & o.amMask);
    o.envOut = (uint16_t)(att > 0x1FF ? 0x1FF : att);
}

// Steady operators side by side, frame by frame: each one's feedback chain
// waits on its previous output, so several chains are run together. An
// operator modulated by an earlier one of the group reads its output of the
// same frame, as in the chip's slot order. The block is run in two segments,
// before and after the vibrato position moves, so the phase step is fixed.
// The wave entries are of the chain form (the inversion in bit 13), so that
// entry + (attenuation << 3) indexes expSigned: the exponent stage and the
// inversion in one lookup.
struct SteadyLane
{
    const uint16_t *wave;
    const int16_t *mod;
    int16_t *out;
    uint32_t phase, inc, incFirst, incLast;
    unsigned steadyAtt, amMask, fbShift, ph;
    int older, last;
};

// Audible and steady: the attenuation stays below 0x180 + 26 (the deepest
// tremolo), so it never needs the clamp at 0x1FF.
template <bool Feedback>
KVL_EXACT_INLINE void steadyLaneStep(SteadyLane &s, const uint8_t *trem, const int16_t *expTab, size_t k)
{
    unsigned envOut = s.steadyAtt + (trem[k] & s.amMask);
    unsigned ph = (s.phase >> 9) & 0x3FF;
    s.phase += s.inc;
    int m = s.mod[k];
    if(Feedback)
        m += (s.older + s.last) >> s.fbShift;
    int16_t v = expTab[s.wave[(ph + (unsigned)m) & 0x3FF] + (envOut << 3)];
    s.out[k + 2] = v;
    if(Feedback)
    {
        s.older = s.last;
        s.last = v;
    }
}

// Past kInaudibleAtt on an inverting waveform: only the sign is left.
template <bool Feedback>
KVL_EXACT_INLINE void signLaneStep(SteadyLane &s, const uint8_t *, const int16_t *, size_t k)
{
    unsigned ph = (s.phase >> 9) & 0x3FF;
    s.phase += s.inc;
    int m = s.mod[k];
    if(Feedback)
        m += (s.older + s.last) >> s.fbShift;
    int16_t v = (int16_t)-(int16_t)(s.wave[(ph + (unsigned)m) & 0x3FF] >> 13);
    s.out[k + 2] = v;
    if(Feedback)
    {
        s.older = s.last;
        s.last = v;
    }
}

template <unsigned G, bool Feedback, bool Sign>
void groupLoop(SteadyLane *s, const uint8_t *trem, size_t vibSplit, const int16_t *expTab, size_t n)
{
    SteadyLane l[G];
    for(unsigned j = 0; j < G; ++j)
    {
        l[j] = s[j];
        l[j].inc = l[j].incFirst;
    }
    size_t k = 0;
    for(; k < vibSplit; ++k)
        for(unsigned j = 0; j < G; ++j)
            Sign ? signLaneStep<Feedback>(l[j], trem, expTab, k)
                 : steadyLaneStep<Feedback>(l[j], trem, expTab, k);
    for(unsigned j = 0; j < G; ++j)
        l[j].inc = l[j].incLast;
    for(; k < n; ++k)
        for(unsigned j = 0; j < G; ++j)
            Sign ? signLaneStep<Feedback>(l[j], trem, expTab, k)
                 : steadyLaneStep<Feedback>(l[j], trem, expTab, k);
    for(unsigned j = 0; j < G; ++j)
        s[j] = l[j];
}

// One operator without feedback through the block, its attenuation per
// frame in att; a restart zeroes the phase after frame restartAt's wave stage.
inline void envRowLane(SteadyLane &x, const uint16_t *att, unsigned restartAt, size_t vibSplit,
                       const int16_t *expTab, size_t n)
{
    const uint16_t *const wave = x.wave;
    const int16_t *const mod = x.mod;
    int16_t *const out = x.out + 2;
    uint32_t phase = x.phase;
    unsigned ph = 0;
    auto run = [&](size_t from, size_t to, uint32_t inc) {
        for(size_t k = from; k < to; ++k)
        {
            ph = (phase >> 9) & 0x3FF;
            phase += inc;
            out[k] = expTab[wave[(ph + (unsigned)mod[k]) & 0x3FF] + ((unsigned)att[k] << 3)];
        }
    };
    size_t k = 0;
    if(restartAt < n)
    {
        const size_t end = restartAt + 1;
        run(0, end < vibSplit ? end : vibSplit, x.incFirst);
        if(vibSplit < end)
            run(vibSplit, end, x.incLast);
        // The restart frame's wave stage used the old phase; the step after
        // it starts from 0.
        phase = restartAt < vibSplit ? x.incFirst : x.incLast;
        k = end;
    }
    run(k, k > vibSplit ? k : vibSplit < n ? vibSplit : n, x.incFirst);
    run(k > vibSplit ? k : vibSplit < n ? vibSplit : n, n, x.incLast);
    x.phase = phase;
    x.ph = ph;
}

// Operators with feedback whose envelope steps inside the block, side by
// side, each with its attenuation per frame in att[j] (see envRowLane).
template <unsigned G>
void envRowFeedbackLoop(SteadyLane *s, const uint16_t *const *att, const unsigned *restartAt, size_t vibSplit,
                        const int16_t *expTab, size_t n)
{
    SteadyLane l[G];
    unsigned restart[G];
    for(unsigned j = 0; j < G; ++j)
    {
        l[j] = s[j];
        l[j].inc = l[j].incFirst;
        restart[j] = restartAt[j];
    }
    for(size_t k = 0; k < n; ++k)
    {
        if(k == vibSplit)
            for(unsigned j = 0; j < G; ++j)
                l[j].inc = l[j].incLast;
        for(unsigned j = 0; j < G; ++j)
        {
            SteadyLane &x = l[j];
            unsigned ph = (x.phase >> 9) & 0x3FF;
            if(k == restart[j])
                x.phase = 0;
            x.phase += x.inc;
            int m = x.mod[k] + ((x.older + x.last) >> x.fbShift);
            int16_t v = expTab[x.wave[(ph + (unsigned)m) & 0x3FF] + ((unsigned)att[j][k] << 3)];
            x.out[k + 2] = v;
            x.ph = ph;
            x.older = x.last;
            x.last = v;
        }
    }
    for(unsigned j = 0; j < G; ++j)
        s[j] = l[j];
}

template <bool Feedback, bool Sign>
void groupLoopOf(unsigned count, SteadyLane *s, const uint8_t *trem, size_t vibSplit,
                 const int16_t *expTab, size_t n)
{
    switch(count)
    {
    case 1: groupLoop<1, Feedback, Sign>(s, trem, vibSplit, expTab, n); break;
    case 2: groupLoop<2, Feedback, Sign>(s, trem, vibSplit, expTab, n); break;
    case 3: groupLoop<3, Feedback, Sign>(s, trem, vibSplit, expTab, n); break;
    default: groupLoop<4, Feedback, Sign>(s, trem, vibSplit, expTab, n); break;
    }
}

void Opl3Exact::renderGroup(const uint8_t *members, unsigned count, LaneKind kind,
                            const BlockClock &clk, Lane *lanes, size_t n, unsigned *ph)
{
    SteadyLane s[kGroup];
    Operator *ops[kGroup];
    const bool general = kind == LaneGeneral || kind == LaneGeneralFb;
    for(unsigned j = 0; j < count; ++j)
    {
        unsigned op = members[j];
        Operator &o = m_op[op];
        ops[j] = &o;
        if(!general)
            holdEnvelopeBlock(o, clk, n);
        SteadyLane &l = s[j];
        BlockIncs inc = blockIncs(o, clk, n);
        l.wave = ExactTables::get().chainWave + o.waveBase;
        l.mod = lanes[o.modIndex] + (o.modIndex < op ? 2 : 1);
        l.out = lanes[op];
        l.phase = o.phase;
        l.inc = inc.first;
        l.incFirst = inc.first;
        l.incLast = inc.last;
        l.steadyAtt = o.steadyAtt;
        l.amMask = o.amMask;
        l.fbShift = o.fbShift;
        l.older = l.out[0];
        l.last = l.out[1];
    }
    const int16_t *expSigned = ExactTables::get().expSigned;
    switch(kind)
    {
    case LaneGeneral:
        // No feedback: each operator in turn (a modulator of the group comes
        // before its carrier), its attenuation for the block worked out first.
        for(unsigned j = 0; j < count; ++j)
        {
            uint16_t att[kBlock];
            const unsigned restartAt = stepEnvelopeBlock(*ops[j], clk, n, att);
            envRowLane(s[j], att, restartAt, clk.vibSplit, expSigned, n);
        }
        break;
    case LaneGeneralFb:
    {
        uint16_t att[kGroup][kBlock];
        const uint16_t *rows[kGroup];
        unsigned restartAt[kGroup];
        for(unsigned j = 0; j < count; ++j)
        {
            restartAt[j] = stepEnvelopeBlock(*ops[j], clk, n, att[j]);
            rows[j] = att[j];
        }
        switch(count)
        {
        case 1: envRowFeedbackLoop<1>(s, rows, restartAt, clk.vibSplit, expSigned, n); break;
        case 2: envRowFeedbackLoop<2>(s, rows, restartAt, clk.vibSplit, expSigned, n); break;
        case 3: envRowFeedbackLoop<3>(s, rows, restartAt, clk.vibSplit, expSigned, n); break;
        default: envRowFeedbackLoop<4>(s, rows, restartAt, clk.vibSplit, expSigned, n); break;
        }
        break;
    }
    case LaneSteady: groupLoopOf<false, false>(count, s, clk.trem, clk.vibSplit, expSigned, n); break;
    case LaneSteadyFb: groupLoopOf<true, false>(count, s, clk.trem, clk.vibSplit, expSigned, n); break;
    case LaneSign: groupLoopOf<false, true>(count, s, clk.trem, clk.vibSplit, expSigned, n); break;
    default: groupLoopOf<true, true>(count, s, clk.trem, clk.vibSplit, expSigned, n); break;
    }
    for(unsigned j = 0; j < count; ++j)
    {
        m_op[members[j]].phase = s[j].phase;
        ph[j] = general ? s[j].ph : ((s[j].phase - s[j].inc) >> 9) & 0x3FF;
    }
}

// How an operator is rendered through the block.
Opl3Exact::LaneKind Opl3Exact::laneKind(const Operator &o, const BlockClock &clk) const
{
    bool fb = o.fbMask != 0;
    if(staysInaudible(o))
    {
        if((kUnsignedWaves >> (o.waveBase >> 10)) & 1)
            return LaneZero;
        return fb ? LaneSignFb : LaneSign;
    }
    if(clk.anyStep(o.fastRate))
        return fb ? LaneGeneralFb : LaneGeneral;
    return fb ? LaneSteadyFb : LaneSteady;
}

// Up to kGroup operators of the kind of `first`, not yet rendered, whose
// modulators are rendered before them: earlier in the group or already done.
unsigned Opl3Exact::pickGroup(unsigned first, const LaneKind *kind, const bool *done,
                              uint8_t *members) const
{
    unsigned count = 0;
    members[count++] = (uint8_t)first;
    for(unsigned q = first + 1; q < 36 && count < kGroup; ++q)
    {
        if(done[q] || kind[q] != kind[first])
            continue;
        unsigned m = m_op[q].modIndex;
        bool ready = m == kZeroOut || m < first || done[m];
        for(unsigned j = 0; j < count && !ready; ++j)
            ready = members[j] == m;
        if(ready)
            members[count++] = (uint8_t)q;
    }
    return count;
}

// Past kInaudibleAtt on a waveform that never inverts: the output is 0, only
// the envelope and the phase move. Returns the last frame's phase.
unsigned Opl3Exact::renderZeroLane(unsigned op, const BlockClock &clk, Lane *lanes, size_t n)
{
    Operator &o = m_op[op];
    holdEnvelopeBlock(o, clk, n);
    int16_t *out = lanes[op];
    for(size_t k = 0; k < n; ++k)
        out[k + 2] = 0;
    BlockIncs inc = blockIncs(o, clk, n);
    uint32_t phase = o.phase + (uint32_t)clk.vibSplit * inc.first;
    phase += (uint32_t)(n - clk.vibSplit) * inc.last;
    o.phase = phase;
    return ((phase - inc.last) >> 9) & 0x3FF;
}

namespace
{
// acc[k] = held plus the plain outputs plus the panned channel sums, four
// plain outputs a pass (zero pads the last four).
void mixPortable(int32_t *acc, const int16_t *const *plain, unsigned plainCount, const ExactMixInput *panned,
                 unsigned pannedCount, const int16_t *zero, int32_t held, size_t n)
{
    if(!plainCount)
        for(size_t k = 0; k < n; ++k)
            acc[k] = held;
    for(unsigned i = 0; i < plainCount; i += 4)
    {
        const int16_t *a = plain[i], *b = i + 1 < plainCount ? plain[i + 1] : zero,
                      *c = i + 2 < plainCount ? plain[i + 2] : zero, *d = i + 3 < plainCount ? plain[i + 3] : zero;
        if(i == 0)
            for(size_t k = 0; k < n; ++k)
                acc[k] = held + (a[k] + b[k] + c[k] + d[k]);
        else
            for(size_t k = 0; k < n; ++k)
                acc[k] += a[k] + b[k] + c[k] + d[k];
    }
    for(unsigned ch = 0; ch < pannedCount; ++ch)
    {
        const int16_t *const *p = panned[ch].p;
        const int32_t gain = panned[ch].gain;
        // part * gain >> 16 as a high-half 16-bit product (gain - 65536
        // when it is 32768 or more, and part added back): the same values,
        // in a form plain vector units have.
        const int16_t g = (int16_t)(uint16_t)gain;
        if(gain >= 0 && gain < 32768)
            for(size_t k = 0; k < n; ++k)
            {
                const int16_t part = (int16_t)(p[0][k] + p[1][k] + p[2][k] + p[3][k]);
                acc[k] += (int16_t)(((int32_t)part * g) >> 16);
            }
        else if(gain >= 32768 && gain < 65536)
            for(size_t k = 0; k < n; ++k)
            {
                const int16_t part = (int16_t)(p[0][k] + p[1][k] + p[2][k] + p[3][k]);
                acc[k] += (int16_t)((int16_t)(((int32_t)part * g) >> 16) + part);
            }
        else
            for(size_t k = 0; k < n; ++k)
            {
                const int16_t part = (int16_t)(p[0][k] + p[1][k] + p[2][k] + p[3][k]);
                acc[k] += (int16_t)((part * gain) >> 16);
            }
    }
}
} // namespace

// One side's channel sums for n frames. The left sum is taken after slot 14
// and the right one after slot 32: later slots are heard a frame late.
void Opl3Exact::mixBlock(const Lane *lanes, const LaneKind *kind, const bool *still, int side, int32_t *acc,
                         size_t n) const
{
    const unsigned lastCurrent = side ? 32 : 14;
    // What the channels heard only through still operators add to every frame.
    int32_t held = 0;
    // The channels are gathered first and summed in few passes over acc.
    const int16_t *plain[18 * 4];
    unsigned plainCount = 0;
    ExactMixInput panned[18];
    unsigned pannedCount = 0;
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const Channel &c = m_ch[ch];
        if(!c.mask[side])
            continue;
        bool allStill = true;
        int part = 0;
        for(unsigned j = 0; j < 4 && allStill; ++j)
        {
            unsigned idx = c.outs[j];
            if(idx == kZeroOut)
                continue;
            allStill = still[idx];
            part += m_out[idx];
        }
        if(allStill)
        {
            if(!c.panned)
                held += part;
            else
                held += (int16_t)(((int16_t)part * (side ? c.gainR : c.gainL)) >> 16);
            continue;
        }
        const int16_t *p[4];
        unsigned used = 0;
        for(unsigned j = 0; j < 4; ++j)
        {
            unsigned idx = c.outs[j];
            if(idx == kZeroOut)
                continue;
            bool current = idx <= lastCurrent;
            // A lane of zeros adds nothing (a late one also reads the frame
            // before the block).
            if(kind[idx] == LaneZero && (current || lanes[idx][1] == 0))
                continue;
            p[used++] = lanes[idx] + (current ? 2 : 1);
        }
        if(!used)
            continue;
        for(unsigned j = used; j < 4; ++j)
            p[j] = lanes[kZeroOut];
        const int32_t gain = c.panned ? (side ? c.gainR : c.gainL) : 65536;
        if(gain == 65536)
            for(unsigned j = 0; j < used; ++j)
                plain[plainCount++] = p[j];
        else
            panned[pannedCount++] = {{p[0], p[1], p[2], p[3]}, used, gain};
    }
#if KVL_HAVE_AVX2_PATH
    if(m_vector == VectorAvx512)
        exactMixAvx512(acc, plain, plainCount, panned, pannedCount, n);
    else if(m_vector == VectorAvx2)
        exactMixAvx2(acc, plain, plainCount, panned, pannedCount, n);
    else
#endif
        mixPortable(acc, plain, plainCount, panned, pannedCount, lanes[kZeroOut], held, n);
    if(held && m_vector != VectorNone)
        for(size_t k = 0; k < n; ++k)
            acc[k] += held;
}

unsigned Opl3Exact::findStill(const BlockClock &clk, const Lane *lanes, const LaneKind *kind, size_t n,
                              bool *still) const
{
    bool maybe[36];
    unsigned candidates = 0;
    for(unsigned op = 0; op < 36; ++op)
    {
        still[op] = false;
        const Operator &o = m_op[op];
        maybe[op] = false;
        if(kind[op] != LaneZero && kind[op] != LaneSign && kind[op] != LaneSignFb)
            continue;
        const BlockIncs inc = blockIncs(o, clk, n);
        maybe[op] = !inc.first && !inc.last;
        candidates += maybe[op];
    }
    // A modulator may come later in slot order: settle until nothing changes.
    unsigned count = 0;
    for(bool changed = candidates != 0; changed;)
    {
        changed = false;
        for(unsigned op = 0; op < 36; ++op)
        {
            if(!maybe[op] || still[op])
                continue;
            const Operator &o = m_op[op];
            const unsigned m = o.modIndex;
            if(m != kZeroOut && !still[m])
                continue;
            // The frame after the block's start, as stepOperator takes it:
            // a still modulator reads the same before and after its slot.
            const int prev = lanes[op][0], out = lanes[op][1];
            int mod = (m == kZeroOut ? 0 : lanes[m][1]) + (((prev + out) >> o.fbShift) & o.fbMask);
            const unsigned phase = (o.phase >> 9) & 0x3FF;
            const int16_t v = (int16_t)-(int16_t)(m_waveTab[o.waveBase + ((phase + (unsigned)mod) & 0x3FF)] >> 15);
            if(v != out || (o.fbMask && prev != out))
                continue;
            still[op] = true;
            changed = true;
            ++count;
        }
    }
    return count;
}

void Opl3Exact::fillStill(Lane *lanes, const bool *still, size_t n) const
{
    // Only lanes something reads: a moving operator's modulation, or a
    // channel that also hears moving operators.
    bool need[kZeroOut + 1] = {};
    for(unsigned op = 0; op < 36; ++op)
        if(!still[op])
            need[m_op[op].modIndex] = true;
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const Channel &c = m_ch[ch];
        bool moving = false;
        for(unsigned j = 0; j < 4; ++j)
            moving |= c.outs[j] != kZeroOut && !still[c.outs[j]];
        if(moving)
            for(unsigned j = 0; j < 4; ++j)
                need[c.outs[j]] = true;
    }
    for(unsigned op = 0; op < 36; ++op)
        if(still[op] && need[op])
        {
            const int16_t v = m_out[op];
            for(size_t k = 2; k < n + 2; ++k)
                lanes[op][k] = v;
        }
}

void Opl3Exact::renderOperatorsScalar(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n,
                                      const bool *skip)
{
    bool done[36];
    std::memcpy(done, skip, sizeof(done));
    for(unsigned op = 0; op < 36; ++op)
    {
        if(done[op])
            continue;
        uint8_t members[kGroup];
        unsigned ph[kGroup];
        unsigned count = 1;
        members[0] = (uint8_t)op;
        if(kind[op] == LaneZero)
            ph[0] = renderZeroLane(op, clk, lanes, n);
        else
        {
            count = pickGroup(op, kind, done, members);
            renderGroup(members, count, kind[op], clk, lanes, n, ph);
        }
        for(unsigned j = 0; j < count; ++j)
        {
            done[members[j]] = true;
            if(members[j] == 13)
                m_hhPhase = (uint16_t)ph[j];
        }
    }
}

static bool hasFeedback(unsigned kind)
{
    return kind & 1;
}

// Feedback operators take no other input and go first, side by side; the
// others follow in slot order through the vector kernel, so their modulators
// are done before them.
void Opl3Exact::renderOperatorsVector(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n,
                                      const bool *skip)
{
    bool done[36];
    std::memcpy(done, skip, sizeof(done));
    renderSilentChains(clk, lanes, kind, n, done);
    unsigned feedbackOps = 0;
    for(unsigned op = 0; op < 36; ++op)
        feedbackOps += !done[op] && hasFeedback(kind[op]);
    // The register holds every chain at the cost of its latency per frame;
    // a few chains run faster side by side in scalar code.
    // Then the other operators' jobs are planned; the feedback kernel runs
    // them (AVX-512) or they follow.
    [[maybe_unused]] const bool vectorFeedback = m_vector == VectorAvx512 && feedbackOps > kScalarChains;
    const bool withJobs = m_vector == VectorAvx512 && feedbackOps;
    if(!withJobs && feedbackOps)
        renderFeedbackScalar(clk, lanes, kind, n, done);
    ExactLaneJob jobs[36];
    unsigned count = 0;
    for(unsigned op = 0; op < 36; ++op)
    {
        if(done[op] || (withJobs && hasFeedback(kind[op])))
            continue;
        unsigned ph;
        if(kind[op] == LaneZero)
            ph = renderZeroLane(op, clk, lanes, n);
        else
        {
            // A stepping envelope's row is the lane's output row: each
            // chunk reads its attenuation before it writes its outputs.
            ph = planLane(op, kind[op], clk, lanes, n, reinterpret_cast<uint16_t *>(lanes[op] + 2), jobs[count]);
            ++count;
        }
        if(op == 13)
            m_hhPhase = (uint16_t)ph;
    }
#if KVL_HAVE_AVX2_PATH
    const ExactTables &t = ExactTables::get();
    if(vectorFeedback)
        renderFeedbackVector(clk, lanes, kind, n, done, jobs, count);
    else if(withJobs)
        renderFeedbackScalar(clk, lanes, kind, n, done, jobs, count);
    else if(m_vector == VectorAvx512)
        exactLanesAvx512(jobs, count, t.logSin, t.exp2x);
    else
        exactLanesAvx2(jobs, count);
#endif
}

// Feedback operators past the audible range output 0 or -1, so their
// feedback is 0 or -1 too, and -1 moves the waveform's sign (bits 8 and 9 of
// the phase) only where a borrow reaches them: where the phase's low byte is
// 0. The block is computed without feedback by the vector kernel, then those
// frames and the first two (whose feedback comes from the block before) are
// computed again, in order.
void Opl3Exact::renderSilentChains(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n,
                                   bool *done)
{
#if KVL_HAVE_AVX2_PATH
    ExactLaneJob jobs[18];
    uint8_t members[18];
    uint32_t start[18];
    uint64_t edges[18][kWords];
    unsigned count = 0;
    for(unsigned op = 0; op < 36 && count < 18; ++op)
    {
        if(done[op] || kind[op] != LaneSignFb)
            continue;
        members[count] = (uint8_t)op;
        start[count] = m_op[op].phase;
        unsigned ph = planLane(op, LaneSign, clk, lanes, n, nullptr, jobs[count]);
        for(unsigned w = 0; w < kWords; ++w)
            edges[count][w] = 0;
        jobs[count].edges = edges[count];
        ++count;
        done[op] = true;
        if(op == 13)
            m_hhPhase = (uint16_t)ph;
    }
    if(!count)
        return;
    const ExactTables &t = ExactTables::get();
    if(m_vector == VectorAvx512)
        exactLanesAvx512(jobs, count, t.logSin, t.exp2x);
    else
        exactLanesAvx2(jobs, count);
    for(unsigned i = 0; i < count; ++i)
    {
        const Operator &o = m_op[members[i]];
        const ExactLaneJob &j = jobs[i];
        int16_t *lane = lanes[members[i]]; // lane[k], lane[k + 1]: the two outputs before frame k
        const bool still = !j.incFirst && !j.incLast;
        const size_t split = j.vibSplit;
        // The kernel's lanes run whole words: frames from n on do not count.
        uint64_t todo[kWords];
        for(unsigned w = 0; w < kWords; ++w)
            todo[w] = edges[i][w] | (w ? 0 : 3);
        for(size_t k = 0; (k = nextSet(todo, k)) < n; ++k)
        {
            size_t first = k < split ? k : split;
            uint32_t phase = start[i] + (uint32_t)first * j.incFirst + (uint32_t)(k - first) * j.incLast;
            unsigned ph = (phase >> 9) & 0x3FF;
            int m = (lane[k] + lane[k + 1]) >> o.fbShift;
            lane[k + 2] = (int16_t)-(int16_t)(j.wave[(ph + (unsigned)m) & 0x3FF] >> 15);
            // A phase that does not move (no frequency set): once three
            // outputs agree, the feedback and so the output stay as they are.
            if(still && k >= 2 && lane[k + 2] == lane[k + 1] && lane[k + 1] == lane[k])
            {
                for(size_t r = k + 1; r < n; ++r)
                    lane[r + 2] = lane[k + 2];
                break;
            }
        }
    }
#else
    (void)clk, (void)lanes, (void)kind, (void)n, (void)done;
#endif
}

struct NoFill
{
    void operator()(size_t) {}
};

KVL_DEFINE_CHAIN_LOOP(chainLoopWith, KVL_TARGET_AVX2)

template <unsigned G>
KVL_TARGET_AVX2 void chainLoop(ChainLane *s, const uint16_t *rows, const int16_t *expSigned, size_t n)
{
    NoFill none;
    chainLoopWith<G>(s, rows, expSigned, n, none);
}

// A chain's phase index per frame (a restart zeroes the phase after frame
// 0's wave stage); returns the phase after the block.
KVL_TARGET_AVX2 static uint32_t chainPhases(uint16_t *row, uint32_t phase0, bool restart, uint32_t incFirst,
                                            uint32_t incLast, size_t split, size_t n)
{
    uint32_t p = restart ? 0 : phase0;
    size_t k = 0;
    for(; k < split; ++k)
        row[k] = (uint16_t)(((p + (uint32_t)k * incFirst) >> 9) & 0x3FF);
    p += (uint32_t)split * incFirst;
    for(; k < n; ++k)
        row[k] = (uint16_t)(((p + (uint32_t)(k - split) * incLast) >> 9) & 0x3FF);
    if(restart)
        row[0] = (uint16_t)((phase0 >> 9) & 0x3FF);
    return p + (uint32_t)(n - split) * incLast;
}

void Opl3Exact::renderFeedbackScalar(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n,
                                     bool *done, [[maybe_unused]] const ExactLaneJob *jobs,
                                     [[maybe_unused]] unsigned jobCount)
{
    static_assert((unsigned)kChainRow == (unsigned)kBlock, "a chain row holds a block");
    const ExactTables &t = ExactTables::get();
    ChainLane chains[kScalarChains];
    uint16_t rows[2 * kScalarChains][kBlock];
    uint8_t members[kScalarChains];
    [[maybe_unused]] unsigned count = 0, total = 0, taken = 0;
    for(unsigned op = 0; op < 36; ++op)
        total += !done[op] && hasFeedback(kind[op]);
    // Groups of even size.
    const unsigned groups = (total + kScalarChains - 1) / kScalarChains;
    const unsigned groupSize = groups ? (total + groups - 1) / groups : 1;
    for(unsigned op = 0; op <= 36; ++op)
    {
        if(op < 36 && !done[op] && hasFeedback(kind[op]))
        {
            Operator &o = m_op[op];
            const unsigned lane = count++;
            members[lane] = (uint8_t)op;
            uint16_t *e = rows[2 * lane + 1];
            unsigned restartAt = kBlock;
            if(kind[op] == LaneGeneralFb)
                restartAt = stepEnvelopeBlock(o, clk, n, e);
            else if(kind[op] == LaneSignFb)
            {
                // Past the audible range only the sign counts: any attenuation
                // there gives it.
                for(size_t k = 0; k < n; ++k)
                    e[k] = 0x1FF;
                holdEnvelopeBlock(o, clk, n);
            }
            else
            {
                for(size_t k = 0; k < n; ++k)
                    e[k] = (uint16_t)(o.steadyAtt + (clk.trem[k] & o.amMask));
                o.envOut = e[n - 1];
            }
            BlockIncs inc = blockIncs(o, clk, n);
            o.phase = chainPhases(rows[2 * lane], o.phase, restartAt == 0, inc.first, inc.last, clk.vibSplit, n);
            if(op == 13)
                m_hhPhase = rows[2 * lane][n - 1];
            ChainLane &c = chains[lane];
            c.wave = t.chainWave + o.waveBase;
            c.out = lanes[op] + 2;
            c.fbShift = o.fbShift;
            c.older = lanes[op][0];
            c.last = lanes[op][1];
        }
        if(!count || (op < 36 && count < groupSize))
            continue;
#if KVL_HAVE_AVX2_PATH
        taken += count;
        if(jobs && taken == total)
        {
            // The last group takes the jobs along.
            exactChainsAvx512(chains, count, rows[0], t.expSigned, n, jobs, jobCount, t.logSin, t.exp2x);
            jobs = nullptr;
        }
        else
#endif
        switch(count)
        {
        case 1: chainLoop<1>(chains, rows[0], t.expSigned, n); break;
        case 2: chainLoop<2>(chains, rows[0], t.expSigned, n); break;
        case 3: chainLoop<3>(chains, rows[0], t.expSigned, n); break;
        case 4: chainLoop<4>(chains, rows[0], t.expSigned, n); break;
        case 5: chainLoop<5>(chains, rows[0], t.expSigned, n); break;
        case 6: chainLoop<6>(chains, rows[0], t.expSigned, n); break;
        case 7: chainLoop<7>(chains, rows[0], t.expSigned, n); break;
        default: chainLoop<8>(chains, rows[0], t.expSigned, n); break;
        }
        for(unsigned lane = 0; lane < count; ++lane)
            done[members[lane]] = true;
        count = 0;
    }
}

// Every feedback operator of the chip in one register through the block; the
// kernel runs the other operators' jobs alongside.
void Opl3Exact::renderFeedbackVector(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n,
                                     bool *done, const ExactLaneJob *jobs, unsigned jobCount)
{
#if KVL_HAVE_AVX2_PATH
    ExactFeedbackJob j;
    std::memset(&j, 0, sizeof(j));
    alignas(64) int16_t outT[32 * ExactFeedbackJob::kMax];
    alignas(64) int16_t envT[32 * ExactFeedbackJob::kMax];
    uint8_t members[ExactFeedbackJob::kMax];
    unsigned count = 0;
    for(unsigned op = 0; op < 36; ++op)
    {
        if(done[op] || !hasFeedback(kind[op]))
            continue;
        Operator &o = m_op[op];
        const unsigned lane = count++;
        members[lane] = (uint8_t)op;
        unsigned restartAt = kBlock;
        // The attenuation row is the lane's output row (read for a tile
        // before the tile's outputs are written).
        j.envRow[lane] = lanes[op] + 2;
        if(kind[op] == LaneGeneralFb)
        {
            restartAt = stepEnvelopeBlock(o, clk, n, reinterpret_cast<uint16_t *>(lanes[op] + 2));
            j.stepping |= 1u << lane;
        }
        else
            holdEnvelopeBlock(o, clk, n);
        BlockIncs inc = blockIncs(o, clk, n);
        j.waveform[lane] = (uint8_t)(o.waveBase >> 10);
        j.phase[lane] = o.phase;
        j.incFirst[lane] = inc.first;
        j.incLast[lane] = inc.last;
        j.restartAt[lane] = restartAt;
        j.steadyAtt[lane] = o.steadyAtt;
        j.amMask[lane] = o.amMask;
        j.fbShift[lane] = o.fbShift;
        j.older[lane] = lanes[op][0];
        j.last[lane] = lanes[op][1];
    }
    j.n = (unsigned)n;
    j.count = count;
    j.vibSplit = (unsigned)clk.vibSplit;
    j.trem = clk.trem;
    j.outT = outT;
    j.envT = envT;
    for(unsigned lane = 0; lane < count; ++lane)
        j.lane[lane] = lanes[members[lane]] + 2;
    const ExactTables &t = ExactTables::get();
    exactFeedbackAvx512(j, jobs, jobCount, t.logSin, t.exp2x);
    for(unsigned lane = 0; lane < count; ++lane)
    {
        const unsigned op = members[lane];
        m_op[op].phase = j.phase[lane];
        done[op] = true;
        if(op == 13)
            m_hhPhase = j.lastPh[lane];
    }
#else
    (void)clk, (void)lanes, (void)kind, (void)n, (void)done, (void)jobs, (void)jobCount;
#endif
}

// The envelope, the phase and the kernel job of one operator without
// feedback; env takes its attenuation per frame when it steps. Returns the
// last frame's phase.
unsigned Opl3Exact::planLane(unsigned op, LaneKind kind, const BlockClock &clk, Lane *lanes, size_t n,
                             uint16_t *env, ExactLaneJob &j)
{
    Operator &o = m_op[op];
    j.env = nullptr;
    unsigned restartAt = kBlock;
    uint32_t phase0 = o.phase;
    if(kind == LaneGeneral)
    {
        restartAt = stepEnvelopeBlock(o, clk, n, env);
        j.env = env;
    }
    else
        holdEnvelopeBlock(o, clk, n);
    BlockIncs inc = blockIncs(o, clk, n);
    const size_t split = clk.vibSplit;
    auto stepsBefore = [&](size_t k) {
        size_t first = k < split ? k : split;
        return (uint32_t)first * inc.first + (uint32_t)(k - first) * inc.last;
    };
    // A restart zeroes the phase after its frame's wave stage.
    uint32_t restartBase = restartAt < n ? 0u - stepsBefore(restartAt) : 0u;
    j.wave = m_waveTab + o.waveBase;
    j.expTab = m_expTab;
    const ExactTables &t = ExactTables::get();
    j.chainWave = t.chainWave + o.waveBase;
    j.expSigned = t.expSigned;
    j.expSplit = t.expSplitExact;
    j.mod = lanes[o.modIndex] + (o.modIndex < op ? 2 : 1);
    j.out = lanes[op] + 2;
    j.trem = clk.trem;
    j.phase0 = phase0;
    j.restartBase = restartBase;
    j.incFirst = inc.first;
    j.incLast = inc.last;
    j.steadyAtt = o.steadyAtt;
    j.amMask = o.amMask;
    j.vibSplit = (uint32_t)split;
    j.restartAt = restartAt;
    j.n = (uint32_t)n;
    j.waveform = (uint8_t)(o.waveBase >> 10);
    j.signOnly = kind == LaneSign;
    j.edges = nullptr;
    o.phase = (restartAt < n ? restartBase : phase0) + stepsBefore(n);
    uint32_t lastPhase = (n - 1 > restartAt ? restartBase : phase0) + stepsBefore(n - 1);
    return (lastPhase >> 9) & 0x3FF;
}

void Opl3Exact::renderBlock(int16_t *frames, size_t n)
{
    static_assert((unsigned)kBlock == kMaskFrames && (unsigned)kWords == kMaskWords &&
                      (unsigned)kClockRows == kRowCount && kBlock % 64 == 0,
                  "one block length");
    BlockClock clk;
    advanceClock(clk, n);
    Lane lanes[kZeroOut + 1];
    for(unsigned op = 0; op < 36; ++op)
    {
        lanes[op][0] = m_op[op].prevOut;
        lanes[op][1] = m_out[op];
    }
    LaneKind kind[36];
    for(unsigned op = 0; op < 36; ++op)
        kind[op] = laneKind(m_op[op], clk);
    bool still[36];
    const unsigned stillCount = findStill(clk, lanes, kind, n, still);
    // Still operators keep their outputs and phase; only the envelope moves.
    for(unsigned op = 0; op < 36; ++op)
        if(still[op])
        {
            m_op[op].prevOut = m_out[op];
            holdEnvelopeBlock(m_op[op], clk, n);
            if(op == 13)
                m_hhPhase = (uint16_t)((m_op[op].phase >> 9) & 0x3FF);
        }
    int32_t left[kBlock], right[kBlock + 1];
    if(stillCount == 36)
    {
        // Nothing moves: every frame is the same sum.
        mixBlock(lanes, kind, still, 0, left, 1);
        mixBlock(lanes, kind, still, 1, right + 1, 1);
        const int16_t l = clip16(left[0]), r = m_opl2 ? l : clip16(right[1]);
        frames[0] = l;
        frames[1] = m_opl2 ? l : clip16(m_pendingRight);
        m_pendingRight = right[1];
        for(size_t k = 1; k < n; ++k)
        {
            frames[2 * k] = l;
            frames[2 * k + 1] = r;
        }
        bool held = true;
        for(unsigned op = 0; op < 36; ++op)
            held &= m_op[op].fastRate == kHeldSilent;
        m_asleep = held;
        m_sleepFrame[0] = l;
        m_sleepFrame[1] = r;
        return;
    }
    std::memset(lanes[kZeroOut], 0, sizeof(Lane));
    // The vector kernels run whole vectors of frames; the frames past n
    // they read (modulation, attenuation) are 0 rather than left over. What
    // they make of them is never read.
    const size_t whole = (n + 31) & ~(size_t)31;
    if(m_vector && whole > n)
        for(unsigned op = 0; op < 36; ++op)
            std::memset(lanes[op] + n + 2, 0, (whole - n) * sizeof(int16_t));
    if(stillCount)
        fillStill(lanes, still, n);
    if(m_vector)
        renderOperatorsVector(clk, lanes, kind, n, still);
    else
        renderOperatorsScalar(clk, lanes, kind, n, still);
    for(unsigned op = 0; op < 36; ++op)
        if(!still[op])
        {
            m_op[op].prevOut = lanes[op][n];
            m_out[op] = lanes[op][n + 1];
        }
    // The right sum is heard a frame late: right[k] is frame k's.
    mixBlock(lanes, kind, still, 0, left, n);
    mixBlock(lanes, kind, still, 1, right + 1, n);
    right[0] = m_pendingRight;
    m_pendingRight = right[n];
#if KVL_HAVE_AVX2_PATH
    if(m_vector == VectorAvx512)
    {
        exactFramesAvx512(frames, left, m_opl2 ? left : right, n);
        return;
    }
    if(m_vector == VectorAvx2)
    {
        exactFramesAvx2(frames, left, m_opl2 ? left : right, n);
        return;
    }
#endif
    for(size_t k = 0; k < n; ++k)
    {
        frames[2 * k] = clip16(left[k]);
        frames[2 * k + 1] = m_opl2 ? frames[2 * k] : clip16(right[k]);
    }
}
