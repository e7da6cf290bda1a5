// Sample-exact YMF262 model. The chip visits its 36 operator slots in a fixed
// order once per 49716 Hz frame; the order decides which operator outputs a
// channel sum sees, so it is kept exactly.
#include "opl3_exact.h"

#include <cmath>
#include <cstring>

#include "../opl_pan_law.h"

namespace
{

// The chip's two ROMs, which follow from their formulas exactly.
struct WaveRoms
{
    uint16_t logSin[256];   // -log2(sin) of the first quarter wave, 4.8 fixed point
    uint16_t pow2[256];     // 2^(-x/256), 1.10 fixed point, with the leading bit

    WaveRoms()
    {
        const double pi = 3.14159265358979323846;
        for(int i = 0; i < 256; ++i)
        {
            double s = std::sin((i + 0.5) * pi / 512.0);
            logSin[i] = (uint16_t)std::lround(-std::log2(s) * 256.0);
            int up = 255 - i;
            pow2[i] = (uint16_t)(std::lround((std::pow(2.0, up / 256.0) - 1.0) * 1024.0) + 1024);
        }
    }

    static const WaveRoms &get()
    {
        static const WaveRoms roms;
        return roms;
    }
};

// Frequency multiplier, doubled (MULT 0 is x0.5).
const uint8_t kMultX2[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
// KSL attenuation per top four F-number bits at block 7, in 0.75 dB steps / 4.
const uint8_t kKslBase[16] = {0, 32, 40, 45, 48, 51, 53, 55, 56, 58, 59, 60, 61, 62, 63, 64};
// KSL 0, 3, 1.5, 6 dB per octave as right shifts of the full attenuation.
const uint8_t kKslShift[4] = {8, 1, 2, 0};
// Extra increments of the fast envelope rates, by rate low bits and sample phase.
const uint8_t kRateStep[4][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}};

// Operator slot of register offsets 0x00-0x15 (-1 for the gaps).
int slotOfOffset(unsigned off)
{
    if(off >= 0x16 || (off & 7) >= 6)
        return -1;
    return (int)((off >> 3) * 6 + (off & 7));
}

// First operator of a channel within its bank (the second is 3 further on).
unsigned firstSlotOf(unsigned localCh)
{
    return (localCh / 3) * 6 + localCh % 3;
}

int16_t clip16(int32_t v)
{
    return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// The exponent stage: attenuation (log domain, 4.8) to linear magnitude.
inline int16_t expLookup(const WaveRoms &r, uint32_t atten)
{
    if(atten > 0x1FFF)
        atten = 0x1FFF;
    return (int16_t)(((unsigned)r.pow2[atten & 0xFF] << 1) >> (atten >> 8));
}

// One wave sample: 10-bit phase, 9-bit envelope attenuation.
inline int16_t waveSample(unsigned wave, unsigned phase, unsigned env)
{
    const WaveRoms &r = WaveRoms::get();
    phase &= 0x3FF;
    uint32_t envAtt = (uint32_t)env << 3;
    uint32_t atten;
    bool negative = false;
    switch(wave)
    {
    default:
    case 0: // sine
        negative = (phase & 0x200) != 0;
        atten = r.logSin[(phase & 0x100) ? (~phase & 0xFF) : (phase & 0xFF)];
        break;
    case 1: // half sine
        if(phase & 0x200)
            atten = 0x1000;
        else
            atten = r.logSin[(phase & 0x100) ? (~phase & 0xFF) : (phase & 0xFF)];
        break;
    case 2: // absolute sine
        atten = r.logSin[(phase & 0x100) ? (~phase & 0xFF) : (phase & 0xFF)];
        break;
    case 3: // rising quarters
        if(phase & 0x100)
            atten = 0x1000;
        else
            atten = r.logSin[phase & 0xFF];
        break;
    case 4: // double-speed sine, first half only
        if(phase & 0x200)
            atten = 0x1000;
        else
        {
            negative = (phase & 0x100) != 0;
            atten = r.logSin[(phase & 0x80) ? ((~phase << 1) & 0xFF) : ((phase << 1) & 0xFF)];
        }
        break;
    case 5: // double-speed absolute sine, first half only
        if(phase & 0x200)
            atten = 0x1000;
        else
            atten = r.logSin[(phase & 0x80) ? ((~phase << 1) & 0xFF) : ((phase << 1) & 0xFF)];
        break;
    case 6: // square
        negative = (phase & 0x200) != 0;
        atten = 0;
        break;
    case 7: // log sawtooth
        if(phase & 0x200)
        {
            negative = true;
            phase = (phase & 0x1FF) ^ 0x1FF;
        }
        atten = (phase & 0x1FF) << 3;
        break;
    }
    int16_t mag = expLookup(r, atten + envAtt);
    // The chip negates by inverting the bits.
    return negative ? (int16_t)~mag : mag;
}

} // namespace

Opl3Exact::Opl3Exact()
{
    WaveRoms::get();
    reset();
}

void Opl3Exact::reset()
{
    bool opl2 = m_opl2;
    std::memset(m_op, 0, sizeof(m_op));
    std::memset(m_ch, 0, sizeof(m_ch));
    for(unsigned i = 0; i < 36; ++i)
    {
        Operator &o = m_op[i];
        unsigned bank = i / 18, local = i % 18;
        unsigned col = local % 6;
        o.chan = (uint8_t)(bank * 9 + (local / 6) * 3 + col % 3);
        o.level = 0x1FF;
        o.envOut = 0x1FF;
        o.stage = EnvRelease;
        o.modSource = kNoSource;
    }
    for(unsigned c = 0; c < 18; ++c)
    {
        Channel &ch = m_ch[c];
        ch.mask[0] = ch.mask[1] = 0xFFFF;
        ch.kind = KindTwoOp;
        ch.gainL = ch.gainR = 65535;
        for(unsigned k = 0; k < 4; ++k)
            ch.outs[k] = kNoSource;
    }
    m_opl2 = opl2;
    m_newMode = m_nts = m_reg01 = m_regBD = m_reg104 = 0;
    m_tremShift = 4;
    m_vibShift = 1;
    m_tremPos = m_tremVal = m_vibPos = 0;
    m_egState = m_egAdd = m_egCarry = m_egTimerLow = 0;
    m_timer = 0;
    m_egTimer = 0;
    m_noise = 1;
    m_hhBits = m_tcBits = 0;
    m_pendingRight = m_pendingLeft = 0;
    setupAllRouting();
}

void Opl3Exact::setOpl2Mode(bool on)
{
    m_opl2 = on;
    for(unsigned i = 0; i < 36; ++i)
        updateWave(i);
}

// ---------------------------------------------------------------- registers

void Opl3Exact::writeReg(uint16_t reg, uint8_t value)
{
    if(reg > 0x1FF)
        return;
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
            writeOperator(bank * 18 + (unsigned)slot, r & 0xE0, value);
        return;
    }
    case 0xA0:
    case 0xB0:
        if(r == 0xBD)
        {
            if(!bank)
                writeRhythm(value);
            return;
        }
        if((r & 0x0F) < 9)
            writeFreq(bank * 9 + (r & 0x0F), r & 0xF0, value);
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
        if(reg == 0x04)
            writeFourOp(value);
        else if(reg == 0x05)
            m_newMode = value & 1;
        return;
    }
    if(reg == 0x01)
    {
        m_reg01 = value;
        if(m_opl2)
            for(unsigned i = 0; i < 36; ++i)
                updateWave(i);
    }
    else if(reg == 0x08)
        m_nts = (value >> 6) & 1;
}

void Opl3Exact::writeOperator(unsigned op, unsigned group, uint8_t value)
{
    Operator &o = m_op[op];
    switch(group)
    {
    case 0x20:
        o.am = (value >> 7) & 1;
        o.vib = (value >> 6) & 1;
        o.egt = (value >> 5) & 1;
        o.ksr = (value >> 4) & 1;
        o.mult = value & 0x0F;
        break;
    case 0x40:
        o.kslSel = (value >> 6) & 3;
        o.tl = value & 0x3F;
        break;
    case 0x60:
        o.ar = value >> 4;
        o.dr = value & 0x0F;
        break;
    case 0x80:
        o.sl = value >> 4;
        o.rr = value & 0x0F;
        break;
    case 0xE0:
        o.waveReg = value & 7;
        // Without NEW the top waveform bit is dropped as the value is stored.
        if(!m_newMode)
            o.waveReg &= 3;
        updateWave(op);
        break;
    }
}

void Opl3Exact::updateWave(unsigned op)
{
    Operator &o = m_op[op];
    if(m_opl2)
        o.wave = (m_reg01 & 0x20) ? (o.waveReg & 3) : 0;
    else
        o.wave = o.waveReg;
}

void Opl3Exact::writeFreq(unsigned ch, unsigned reg, uint8_t value)
{
    Channel &c = m_ch[ch];
    // The second half of a four-operator pair takes its pitch from the first.
    if(c.kind == KindFourOpSecond)
        return;
    if(reg == 0xA0)
        c.fnum = (uint16_t)((c.fnum & 0x300) | value);
    else
    {
        c.fnum = (uint16_t)((c.fnum & 0xFF) | ((value & 3) << 8));
        c.block = (value >> 2) & 7;
    }
    updateFreqDerived(ch);
    if(c.kind == KindFourOpFirst)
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
    uint16_t k = (uint16_t)(ksl < 0 ? 0 : ksl);
    unsigned first = (ch / 9) * 18 + firstSlotOf(ch % 9);
    m_op[first].kslAtten = k;
    m_op[first + 3].kslAtten = k;
}

void Opl3Exact::keyChannel(unsigned ch, bool on)
{
    unsigned first = (ch / 9) * 18 + firstSlotOf(ch % 9);
    setKey(first, 1, on);
    setKey(first + 3, 1, on);
    if(m_ch[ch].kind == KindFourOpFirst)
    {
        setKey(first + 6, 1, on);
        setKey(first + 9, 1, on);
    }
}

void Opl3Exact::setKey(unsigned op, uint8_t bit, bool on)
{
    Operator &o = m_op[op];
    if(on)
        o.keyBits |= bit;
    else
        o.keyBits &= (uint8_t)~bit;
}

void Opl3Exact::writeFeedback(unsigned ch, uint8_t value)
{
    Channel &c = m_ch[ch];
    c.fb = (value >> 1) & 7;
    c.con = value & 1;
    c.routeBits = value >> 4;
    if(m_newMode)
    {
        for(unsigned k = 0; k < 4; ++k)
            c.mask[k] = ((value >> (4 + k)) & 1) ? 0xFFFF : 0;
    }
    else
    {
        c.mask[0] = c.mask[1] = 0xFFFF;
        c.mask[2] = c.mask[3] = 0;
    }
    setupAllRouting();
}

void Opl3Exact::writeRhythm(uint8_t value)
{
    m_regBD = value;
    m_tremShift = (value & 0x80) ? 2 : 4;
    m_vibShift = (value & 0x40) ? 0 : 1;
    bool rhythm = (value & 0x20) != 0;
    setKey(12, 2, rhythm && (value & 0x10));
    setKey(15, 2, rhythm && (value & 0x10));
    setKey(16, 2, rhythm && (value & 0x08));
    setKey(14, 2, rhythm && (value & 0x04));
    setKey(17, 2, rhythm && (value & 0x02));
    setKey(13, 2, rhythm && (value & 0x01));
    setupAllRouting();
}

void Opl3Exact::writeFourOp(uint8_t value)
{
    m_reg104 = value & 0x3F;
    setupAllRouting();
}

void Opl3Exact::setupAllRouting()
{
    for(unsigned bank = 0; bank < 2; ++bank)
        for(unsigned i = 0; i < 3; ++i)
        {
            unsigned ch = bank * 9 + i;
            bool paired = (m_reg104 >> (bank * 3 + i)) & 1;
            m_ch[ch].kind = paired ? KindFourOpFirst : KindTwoOp;
            m_ch[ch + 3].kind = paired ? KindFourOpSecond : KindTwoOp;
            m_ch[ch + 6].kind = KindTwoOp;
        }
    if(m_regBD & 0x20)
        m_ch[6].kind = m_ch[7].kind = m_ch[8].kind = KindDrum;
    for(unsigned ch = 0; ch < 18; ++ch)
        setupRouting(ch);
}

void Opl3Exact::setupRouting(unsigned ch)
{
    Channel &c = m_ch[ch];
    unsigned a = (ch / 9) * 18 + firstSlotOf(ch % 9);
    unsigned b = a + 3;
    for(unsigned k = 0; k < 4; ++k)
        c.outs[k] = kNoSource;
    switch(c.kind)
    {
    case KindTwoOp:
        m_op[a].modSource = kSelfFeedback;
        m_op[b].modSource = c.con ? (uint8_t)kNoSource : (uint8_t)a;
        c.outs[0] = (uint8_t)b;
        if(c.con)
            c.outs[1] = (uint8_t)a;
        break;
    case KindFourOpSecond:
        break; // routed by the first half
    case KindFourOpFirst:
    {
        unsigned cc = a + 6, d = a + 9;
        unsigned alg = (c.con << 1) | m_ch[ch + 3].con;
        m_op[a].modSource = kSelfFeedback;
        m_op[b].modSource = (alg & 2) ? (uint8_t)kNoSource : (uint8_t)a;
        m_op[cc].modSource = (alg & 1) ? (uint8_t)kNoSource : (uint8_t)b;
        m_op[d].modSource = (alg == 3) ? (uint8_t)kNoSource : (uint8_t)cc;
        switch(alg)
        {
        case 0: c.outs[0] = (uint8_t)d; break;
        case 1: c.outs[0] = (uint8_t)b; c.outs[1] = (uint8_t)d; break;
        case 2: c.outs[0] = (uint8_t)a; c.outs[1] = (uint8_t)d; break;
        default: c.outs[0] = (uint8_t)a; c.outs[1] = (uint8_t)cc; c.outs[2] = (uint8_t)d; break;
        }
        break;
    }
    case KindDrum:
        if(ch == 6)
        {
            m_op[a].modSource = kSelfFeedback;
            m_op[b].modSource = c.con ? (uint8_t)kNoSource : (uint8_t)a;
            c.outs[0] = c.outs[1] = (uint8_t)b;
        }
        else
        {
            m_op[a].modSource = kSelfFeedback;
            m_op[b].modSource = kNoSource;
            c.outs[0] = c.outs[1] = (uint8_t)a;
            c.outs[2] = c.outs[3] = (uint8_t)b;
        }
        break;
    }
}

void Opl3Exact::writePan(uint16_t addr, uint8_t pan)
{
    unsigned ch = oplPanChannel(addr);
    if(ch >= 18)
        return;
    m_ch[ch].panned = true;
    m_ch[ch].gainL = OplPanLaw::left(pan);
    m_ch[ch].gainR = OplPanLaw::right(pan);
}

// ---------------------------------------------------------------- synthesis

void Opl3Exact::stepEnvelope(Operator &o)
{
    const Channel &c = m_ch[o.chan];
    bool keyed = o.keyBits != 0;
    bool restart = keyed && o.stage == EnvRelease;
    unsigned rateReg = 0;
    if(restart)
        rateReg = o.ar;
    else
        switch(o.stage)
        {
        case EnvAttack: rateReg = o.ar; break;
        case EnvDecay: rateReg = o.dr; break;
        case EnvSustain: rateReg = o.egt ? 0 : o.rr; break;
        default: rateReg = o.rr; break;
        }
    o.resetPhase = restart;

    unsigned ks = c.ksv >> ((o.ksr ^ 1) << 1);
    unsigned rate = ks + (rateReg << 2);
    unsigned rateHi = rate >> 2, rateLo = rate & 3;
    if(rateHi & 0x10)
        rateHi = 15;
    unsigned shift = 0;
    if(rateReg)
    {
        if(rateHi < 12)
        {
            if(m_egState)
            {
                switch(rateHi + m_egAdd)
                {
                case 12: shift = 1; break;
                case 13: shift = (rateLo >> 1) & 1; break;
                case 14: shift = rateLo & 1; break;
                default: break;
                }
            }
        }
        else
        {
            shift = (rateHi & 3) + kRateStep[rateLo][m_timer & 3];
            if(shift & 4)
                shift = 3;
            if(!shift)
                shift = m_egState;
        }
    }

    unsigned level = o.level;
    unsigned inc = 0;
    bool off = (o.level & 0x1F8) == 0x1F8;
    if(restart && rateHi == 15)
        level = 0;
    if(o.stage != EnvAttack && !restart && off)
        level = 0x1FF;
    switch(o.stage)
    {
    case EnvAttack:
        if(o.level == 0)
            o.stage = EnvDecay;
        else if(keyed && shift > 0 && rateHi != 15)
            inc = (unsigned)((~(int)o.level) >> (4 - shift));
        break;
    case EnvDecay:
        if((o.level >> 4) == (o.sl == 15 ? 31u : o.sl))
            o.stage = EnvSustain;
        else if(!off && !restart && shift > 0)
            inc = 1u << (shift - 1);
        break;
    default:
        if(!off && !restart && shift > 0)
            inc = 1u << (shift - 1);
        break;
    }
    o.level = (uint16_t)((level + inc) & 0x1FF);
    if(restart)
        o.stage = EnvAttack;
    if(!keyed)
        o.stage = EnvRelease;
    uint32_t att = o.level + ((uint32_t)o.tl << 2) + (o.kslAtten >> kKslShift[o.kslSel]) +
                   (o.am ? m_tremVal : 0);
    o.envOut = (uint16_t)(att > 0x1FF ? 0x1FF : att);
}

void Opl3Exact::stepPhase(unsigned op)
{
    Operator &o = m_op[op];
    const Channel &c = m_ch[o.chan];
    int fnum = c.fnum;
    if(o.vib)
    {
        int range = (fnum >> 7) & 7;
        unsigned pos = m_vibPos;
        if(!(pos & 3))
            range = 0;
        else if(pos & 1)
            range >>= 1;
        range >>= m_vibShift;
        if(pos & 4)
            range = -range;
        fnum += range;
    }
    uint32_t base = ((uint32_t)fnum << c.block) >> 1;
    if(o.resetPhase)
        o.phase = 0;
    o.phase += (base * kMultX2[o.mult]) >> 1;
    unsigned p = (o.phase >> 9) & 0x3FF;
    o.phaseOut = (uint16_t)p;

    if(!(m_regBD & 0x20))
        return;
    unsigned noiseBit = m_noise & 1;
    if(op == 13)
    {
        m_hhBits = (uint8_t)(((p >> 2) & 1) | (((p >> 3) & 1) << 1) | (((p >> 7) & 1) << 2) |
                             (((p >> 8) & 1) << 3));
    }
    else if(op == 17)
    {
        m_tcBits = (uint8_t)(((p >> 3) & 1) | (((p >> 5) & 1) << 1));
    }
    else if(op != 16)
        return;
    unsigned hh2 = m_hhBits & 1, hh3 = (m_hhBits >> 1) & 1, hh7 = (m_hhBits >> 2) & 1,
             hh8 = (m_hhBits >> 3) & 1;
    unsigned tc3 = m_tcBits & 1, tc5 = (m_tcBits >> 1) & 1;
    unsigned x = (hh2 ^ hh7) | (hh3 ^ tc5) | (tc3 ^ tc5);
    if(op == 13)
        o.phaseOut = (uint16_t)((x << 9) | ((x ^ noiseBit) ? 0xD0 : 0x34));
    else if(op == 16)
        o.phaseOut = (uint16_t)((hh8 << 9) | ((hh8 ^ noiseBit) << 8));
    else
        o.phaseOut = (uint16_t)((x << 9) | 0x80);
}

void Opl3Exact::stepOperator(unsigned op)
{
    Operator &o = m_op[op];
    const Channel &c = m_ch[o.chan];
    o.fbMod = c.fb ? (int16_t)((o.prevOut + o.out) >> (9 - c.fb)) : 0;
    o.prevOut = o.out;
    stepEnvelope(o);
    stepPhase(op);
    int mod = 0;
    if(o.modSource == kSelfFeedback)
        mod = o.fbMod;
    else if(o.modSource != kNoSource)
        mod = m_op[o.modSource].out;
    o.out = waveSample(o.wave, (unsigned)(o.phaseOut + mod), o.envOut);
}

int32_t Opl3Exact::mixSide(int side) const
{
    int32_t sum = 0;
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const Channel &c = m_ch[ch];
        int16_t accm = 0;
        for(unsigned k = 0; k < 4; ++k)
            if(c.outs[k] != kNoSource)
                accm = (int16_t)(accm + m_op[c.outs[k]].out);
        int16_t part = (int16_t)(accm & (int16_t)c.mask[side]);
        if(c.panned)
            part = (int16_t)(((int32_t)part * (int32_t)(side ? c.gainR : c.gainL)) >> 16);
        sum += part;
    }
    return sum;
}

void Opl3Exact::stepGlobal()
{
    unsigned bit = ((m_noise >> 14) ^ m_noise) & 1;
    m_noise = (m_noise >> 1) | (bit << 22);

    if((m_timer & 0x3F) == 0x3F)
        m_tremPos = (uint8_t)((m_tremPos + 1) % 210);
    m_tremVal = (uint8_t)((m_tremPos < 105 ? m_tremPos : 210 - m_tremPos) >> m_tremShift);
    if((m_timer & 0x3FF) == 0x3FF)
        m_vibPos = (m_vibPos + 1) & 7;
    m_timer++;

    m_egAdd = 0;
    if(m_egTimer)
    {
        unsigned s = 0;
        while(s < 36 && !((m_egTimer >> s) & 1))
            ++s;
        m_egAdd = (uint8_t)(s > 12 ? 0 : s + 1);
    }
    if(m_egCarry || m_egState)
    {
        if(m_egTimer == 0xFFFFFFFFFull)
        {
            m_egTimer = 0;
            m_egCarry = 1;
        }
        else
        {
            m_egTimer++;
            m_egCarry = 0;
        }
    }
    m_egState ^= 1;
}

void Opl3Exact::generate(int16_t frame[2])
{
    int16_t right = clip16(m_pendingRight);
    for(unsigned i = 0; i < 15; ++i)
        stepOperator(i);
    int32_t left = mixSide(0);
    for(unsigned i = 15; i < 18; ++i)
        stepOperator(i);
    for(unsigned i = 18; i < 33; ++i)
        stepOperator(i);
    m_pendingRight = mixSide(1);
    for(unsigned i = 33; i < 36; ++i)
        stepOperator(i);
    stepGlobal();
    frame[0] = clip16(left);
    frame[1] = m_opl2 ? frame[0] : right;
}

void Opl3Exact::generateN(int16_t *frames, size_t count)
{
    for(size_t i = 0; i < count; ++i)
        generate(frames + 2 * i);
}
