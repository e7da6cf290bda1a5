// SPDX-License-Identifier: MIT
// Opl3Fast: korvel's table-driven OPL3/OPL2 core (see opl3_fast.h).
#include "opl3_fast.h"
#include "../opl_registers.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "chips/cpu_features.h"
#include "chips/opl_pan_law.h"
#include "opl3_fast_wide.h"

#if KVL_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace
{

const uint32_t kNativeRate = 49716;


// Register offset (0x00-0x15 within a 0x20 group) -> slot 0..17 of a bank.
const int8_t kSlotOfOffset[32] = {
    0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1,
    12, 13, 14, 15, 16, 17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1
};

// Slot (0..17) -> channel (0..8) of a bank.
const uint8_t kChannelOfSlot[18] = { 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8, 6, 7, 8 };

// Frequency multiplier, doubled (MULT 0 means one half).
const uint8_t kMultiplier2[16] = { 1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30 };

// Key scale level by the top four F-number bits, at block 8, in 0.75 dB.
const uint8_t kKslRom[16] = { 0, 32, 40, 45, 48, 51, 53, 55, 56, 58, 59, 60, 61, 62, 63, 64 };
// KSL register value -> right shift of the 6 dB/octave attenuation (3 = off).
const uint8_t kKslShift[4] = { 8, 1, 2, 0 };

// Envelope step pattern over eight counter phases, by the low two rate bits.
const uint8_t kEgPattern[4][8] = {
    { 0, 1, 0, 1, 0, 1, 0, 1 },
    { 0, 1, 0, 1, 1, 1, 0, 1 },
    { 0, 1, 1, 1, 0, 1, 1, 1 },
    { 0, 1, 1, 1, 1, 1, 1, 1 },
};
// Rates 52-59 step every sample by one or two units (times 2 above 55).
const uint8_t kEgPatternFast[4][8] = {
    { 1, 1, 1, 1, 1, 1, 1, 1 },
    { 2, 2, 1, 1, 1, 1, 1, 1 },
    { 2, 2, 1, 1, 2, 2, 1, 1 },
    { 2, 2, 2, 2, 2, 2, 1, 1 },
};

// Log value (1/256 octave) below the chip's smallest output.
const uint16_t kSilentLog = 0x1000;
// Sign of a log waveform value: the output is the one's complement.
const uint16_t kSignBit = 0x2000;

// Flat lookup tables, built once (function-local statics are thread-safe).
} // namespace

struct Opl3FastTables
{
    // Per waveform and 10-bit phase: log attenuation (1/256 octave) | sign.
    uint16_t logWave[8][1024];
    // Log attenuation 0..0x1FFF -> linear amplitude 0..4084; the upper half
    // holds the one's complement, for the negative half-waves.
    int16_t exp[0x4000];
    // The same waveforms as levels at full volume, in quarter units (bits
    // 0-14), with the sign in bit 15. A channel's later operators (no
    // feedback, so no error that could grow) multiply them by a gain
    // instead of adding a log attenuation before the exponent: one lookup
    // instead of two, within a unit of the chip. The vector path gathers
    // 32 bits at an entry: the last one reads into amp, still in the object.
    uint16_t linWave[8][1024];
    // Attenuation 0..511 (1/32 octave) -> gain, 32768 = full level.
    uint16_t amp[512];

    Opl3FastTables()
    {
        uint16_t logsin[256];
        for(int i = 0; i < 256; ++i)
        {
            double s = std::sin((i + 0.5) * 3.14159265358979323846 / 512.0);
            logsin[i] = (uint16_t)std::lround(-std::log2(s) * 256.0);
        }
        uint16_t exprom[256];
        for(int i = 0; i < 256; ++i)
            exprom[i] = (uint16_t)std::lround((std::pow(2.0, i / 256.0) - 1.0) * 1024.0);
        for(int a = 0; a < 0x2000; ++a)
        {
            int shift = a >> 8;
            int v = ((exprom[255 - (a & 0xFF)] + 1024) << 1);
            exp[a] = (int16_t)(shift >= 16 ? 0 : (v >> shift));
            exp[a | 0x2000] = (int16_t)~exp[a];
        }

        for(int p = 0; p < 1024; ++p)
        {
            // Full sine over p, and over the doubled phase.
            auto sine = [&](int q) -> uint16_t {
                int idx = q & 0xFF;
                if(q & 0x100)
                    idx ^= 0xFF;
                return (uint16_t)(logsin[idx] | ((q & 0x200) ? kSignBit : 0));
            };
            const bool lowHalf = (p & 0x200) == 0;
            const uint16_t s = sine(p);
            const uint16_t s2 = sine((p << 1) & 0x3FF);
            logWave[0][p] = s;
            logWave[1][p] = lowHalf ? s : kSilentLog;
            logWave[2][p] = (uint16_t)(s & ~kSignBit);
            logWave[3][p] = (p & 0x100) ? kSilentLog : (uint16_t)(s & ~kSignBit);
            logWave[4][p] = lowHalf ? s2 : kSilentLog;
            logWave[5][p] = lowHalf ? (uint16_t)(s2 & ~kSignBit) : kSilentLog;
            logWave[6][p] = lowHalf ? 0 : kSignBit;
            int x = p & 0x1FF;
            if(!lowHalf)
                x ^= 0x1FF;
            logWave[7][p] = (uint16_t)((x << 3) | (lowHalf ? 0 : kSignBit));
            // The chip's level at full volume, two more bits kept.
            for(int w = 0; w < 8; ++w)
            {
                const unsigned l = logWave[w][p] & 0x1FFF, shift = l >> 8;
                const unsigned m = (unsigned)((exprom[255 - (l & 0xFF)] + 1024) << 3);
                const unsigned mag = shift >= 16 ? 0u : m >> shift;
                linWave[w][p] = (uint16_t)(mag | ((logWave[w][p] & kSignBit) ? 0x8000u : 0u));
            }
        }
        for(int a = 0; a < 512; ++a)
            amp[a] = (uint16_t)std::lround(32768.0 * std::pow(2.0, -a / 32.0));
    }
};

namespace
{

const Opl3FastTables &tables()
{
    static const Opl3FastTables t;
    return t;
}

inline unsigned egIncrement(unsigned rate, uint32_t counter)
{
    const unsigned hi = rate >> 2, lo = rate & 3;
    if(rate == 0)
        return 0;
    if(hi <= 12)
    {
        const unsigned shift = 12 - hi;
        if(counter & ((1u << shift) - 1u))
            return 0;
        return kEgPattern[lo][(counter >> shift) & 7];
    }
    if(hi == 15)
        return 4;
    return (unsigned)kEgPatternFast[lo][counter & 7] << (hi - 13);
}


enum ChannelKind : uint8_t
{
    KindFm,       // modulator -> carrier
    KindAdd,      // modulator + carrier
    KindFour0,    // four-op first half: 1->2->3->4
    KindFour1,    // (1->2) + (3->4)
    KindFour2,    // 1 + (2->3->4)
    KindFour3,    // 1 + (2->3) + 4
    KindMuted,    // second half of a four-op pair
    KindBassDrum, // rhythm channel 6
    KindHatSnare, // rhythm channel 7
    KindTomCymbal // rhythm channel 8
};

// k (at most 9) steps of the noise LFSR at once: each step shifts right and
// feeds bit 0 ^ bit 14 into bit 22, and the first nine fed bits depend only
// on bits still in place.
inline uint32_t lfsrSteps(uint32_t z, unsigned k)
{
    const uint32_t fed = (z ^ (z >> 14)) & ((1u << k) - 1u);
    return (z >> k) | (fed << (23 - k));
}

inline int16_t clamp16(int32_t v)
{
    return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Channel -> its first slot.
const uint8_t kModSlot[18] = { 0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20, 24, 25, 26, 30, 31, 32 };

inline unsigned modSlotOf(unsigned ch)
{
    return kModSlot[ch];
}

// Slot -> its lane in the AVX-512 kernel's block: vector (0 first, 1
// second operator) times the lane count, plus the channel.
const uint8_t kWideLaneOfSlot[36] = {
    0, 1, 2, 32, 33, 34, 3, 4, 5, 35, 36, 37, 6, 7, 8, 38, 39, 40,
    9, 10, 11, 41, 42, 43, 12, 13, 14, 44, 45, 46, 15, 16, 17, 47, 48, 49,
};

} // namespace

Opl3Fast::Opl3Fast()
    : m_tables(&tables()), m_rate(kNativeRate), m_opl2(false), m_vector(true), m_widePath(true)
{
    reset(kNativeRate);
}

void Opl3Fast::setOpl2Mode(bool on)
{
    m_opl2 = on;
    resetState();
}

void Opl3Fast::reset(uint32_t rate)
{
    if(rate == 0)
        rate = kNativeRate;
    m_rate = rate;
    m_tickStep = ((uint64_t)kNativeRate << 32) / rate;
    resetState();
}

void Opl3Fast::resetState()
{
    std::memset(m_slot, 0, sizeof(m_slot));
    std::memset(m_chan, 0, sizeof(m_chan));
    // The vector paths read attenuation rows in whole vectors, past a
    // short block's frames: never left undefined.
    std::memset(m_att, 0, sizeof(m_att));
    for(unsigned i = 0; i < 36; ++i)
    {
        Slot &s = m_slot[i];
        s.env = 0x1FF;
        s.state = EgRelease;
        s.channel = (uint8_t)(kChannelOfSlot[i % 18] + 9 * (i / 18));
    }
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        Channel &c = m_chan[ch];
        // Power-on routing is that of a C0 write of 0 without the OPL3
        // mode bit: both outputs.
        c.regC0 = 0x30;
        c.panLeft = c.panRight = 0;
        c.panned = false;
        c.floatLeft = c.floatRight = 1.0f;
        c.kind = KindFm;
        updateGains(ch);
    }
    m_tickAcc = 0;
    m_egCounter = 0xFFFFFFFEu; // the first frame clocks counter -1
    m_lfoCounter = 0;
    m_noise = 1;
    m_noiseBits = 0;
    m_silentSet = 0;
    m_egActive = 0;
    m_egWaitKnown = 0;
    m_attSteady = 0;
    m_keyEvent = false;
    m_tremoloPos = 0;
    m_tremolo = 0;
    // The vibrato position steps one sample after each 1024-sample mark;
    // starting at 7, the step at the first sample brings it to 0.
    m_vibratoPos = 7;
    m_regBD = 0;
    m_fourOpMask = 0;
    m_newMode = false;
    m_nts = false;
    m_waveSelect = false;
    m_rhythm = false;
    std::memset(m_lateLeft, 0, sizeof(m_lateLeft));
    std::memset(m_lateRight, 0, sizeof(m_lateRight));
    std::memset(m_lateLeftF, 0, sizeof(m_lateLeftF));
    std::memset(m_lateRightF, 0, sizeof(m_lateRightF));
    std::memset(m_wideHist, 0, sizeof(m_wideHist));
    std::memset(m_widePrev, 0, sizeof(m_widePrev));
    m_wideNow = false;
    m_wideLast = false;
    m_wideDirty = true;
    m_wideDrums = false;
    m_wideSlots = 0;
    for(unsigned i = 0; i < 36; ++i)
    {
        updateSlotRates(m_slot[i]);
        updateSlotWave(m_slot[i]);
    }
    updateChannelKinds();
}

// ---------------------------------------------------------------------------
// Register writes

void Opl3Fast::writeReg(uint16_t reg, uint8_t value)
{
    if(reg > 0x1FF)
        return;
    m_wideDirty = true;
    const unsigned bank = (reg >> 8) & 1;
    if(bank && m_opl2)
        return;
    const uint8_t r = (uint8_t)(reg & 0xFF);

    switch(r & opl_reg::kOperatorGroupMask)
    {
    case 0x00:
        if(bank)
        {
            if(r == opl_reg::kFourOpOffset)
            {
                m_fourOpMask = value & 0x3F;
                updateChannelKinds();
            }
            else if(r == opl_reg::kNewOffset && !m_opl2)
            {
                m_newMode = (value & 1) != 0;
                // Stored connections and waveforms stay as they are.
                for(unsigned i = 0; i < 36; ++i)
                    updateSlotWave(m_slot[i]);
            }
            return;
        }
        if(r == opl_reg::kTest)
        {
            m_waveSelect = (value & 0x20) != 0;
            for(unsigned i = 0; i < 18; ++i)
                updateSlotWave(m_slot[i]);
        }
        else if(r == opl_reg::kNoteSelect)
            m_nts = (value & 0x40) != 0;
        return;
    case opl_reg::kAmVibEgtKsrMult: case opl_reg::kKslTl: case opl_reg::kArDr:
    case opl_reg::kSlRr: case opl_reg::kWave:
    {
        const int slot = kSlotOfOffset[r & 0x1F];
        if(slot >= 0)
            writeSlotReg((unsigned)slot + 18 * bank, r & opl_reg::kOperatorGroupMask, value);
        return;
    }
    case opl_reg::kFnumLow: case opl_reg::kFeedbackConnect: // A0..BF, C0..DF
    {
        if(r == opl_reg::kRhythm)
        {
            if(!bank)
                writeRhythm(value);
            return;
        }
        const uint8_t group = (uint8_t)(r & opl_reg::kChannelGroupMask);
        const bool channelGroup = group == opl_reg::kFnumLow || group == opl_reg::kKeyBlockFnumHigh ||
                                  group == opl_reg::kFeedbackConnect;
        if((r & 0x0F) <= 8 && channelGroup)
            writeChannelReg((r & 0x0F) + 9 * bank, group, value);
        return;
    }
    default:
        return;
    }
}

void Opl3Fast::writeSlotReg(unsigned slotIndex, uint8_t reg, uint8_t value)
{
    Slot &s = m_slot[slotIndex];
    switch(reg)
    {
    case opl_reg::kAmVibEgtKsrMult:
        s.reg20 = value;
        s.tremolo = (value & 0x80) != 0;
        updateSlotStep(s);
        updateSlotRates(s);
        break;
    case opl_reg::kKslTl:
        s.reg40 = value;
        updateSlotBase(s);
        break;
    case opl_reg::kArDr:
        s.reg60 = value;
        updateSlotRates(s);
        break;
    case opl_reg::kSlRr:
        s.reg80 = value;
        updateSlotRates(s);
        break;
    case opl_reg::kWave:
        // Without the OPL3 mode bit only the four YM3812 waveforms exist.
        s.regE0 = (uint8_t)(value & ((m_newMode || m_opl2) ? 7 : 3));
        if(m_opl2)
            s.regE0 &= 3;
        updateSlotWave(s);
        break;
    }
}

void Opl3Fast::writeChannelReg(unsigned ch, uint8_t reg, uint8_t value)
{
    Channel &c = m_chan[ch];
    // The second half of a four-op pair follows the first half's pitch.
    // Pairs count for pitch and keys only while the OPL3 mode bit is set.
    const unsigned local = ch % 9;
    const bool pairSecond = local >= 3 && local <= 5 && fourOpPaired(ch - 3);
    const bool pairFirst = local <= 2 && fourOpPaired(ch);
    if(pairSecond && reg != opl_reg::kFeedbackConnect)
        return;

    switch(reg)
    {
    case opl_reg::kFnumLow:
        c.fnum = (uint16_t)((c.fnum & 0x300) | value);
        break;
    case opl_reg::kKeyBlockFnumHigh:
        c.fnum = (uint16_t)((c.fnum & 0xFF) | ((value & 3) << 8));
        c.block = (uint8_t)((value >> 2) & 7);
        break;
    case opl_reg::kFeedbackConnect:
        // Stored routing: with the OPL3 mode bit off both outputs sound.
        c.regC0 = (m_newMode && !m_opl2) ? value : (uint8_t)(value | 0x30);
        {
            const unsigned fb = (value >> 1) & 7;
            c.feedbackShift = (uint8_t)(fb ? 9 - fb : 0);
        }
        updateGains(ch);
        updateChannelKinds();
        return;
    }

    latchKeyScale(c);
    if(pairFirst)
    {
        Channel &second = m_chan[ch + 3];
        second.fnum = c.fnum;
        second.block = c.block;
        second.keyScale = c.keyScale;
    }
    updateChannelFreq(ch);
    if(pairFirst)
        updateChannelFreq(ch + 3);

    if(reg == 0xB0)
    {
        const bool on = (value & 0x20) != 0;
        setChannelKey(ch, on);
        if(pairFirst)
            setChannelKey(ch + 3, on);
    }
}

void Opl3Fast::writeRhythm(uint8_t value)
{
    const uint8_t depthChange = (uint8_t)((m_regBD ^ value) & 0xC0);
    m_regBD = value;
    // The LFO depth bits act from the next sample on.
    if(depthChange & 0x80)
    {
        const unsigned tri = m_tremoloPos < 105 ? m_tremoloPos : 210 - m_tremoloPos;
        m_tremolo = (uint8_t)(tri >> ((value & 0x80) ? 2 : 4));
    }
    if(depthChange & 0x40)
        for(unsigned i = 0; i < 36; ++i)
            if(m_slot[i].reg20 & 0x40)
                updateSlotStep(m_slot[i]);
    const bool rhythm = (value & 0x20) != 0;
    m_rhythm = rhythm;
    updateChannelKinds(); // connections are rebuilt at every 0xBD write
    // Drum keys: bass drum (both slots of ch 6), snare, tom, cymbal, hi-hat.
    const bool bd = rhythm && (value & 0x10);
    setSlotKey(12, 2, bd);
    setSlotKey(15, 2, bd);
    setSlotKey(16, 2, rhythm && (value & 0x08));
    setSlotKey(14, 2, rhythm && (value & 0x04));
    setSlotKey(17, 2, rhythm && (value & 0x02));
    setSlotKey(13, 2, rhythm && (value & 0x01));
}

void Opl3Fast::setChannelKey(unsigned ch, bool on)
{
    const unsigned mod = modSlotOf(ch);
    setSlotKey(mod, 1, on);
    setSlotKey(mod + 3, 1, on);
}

void Opl3Fast::setSlotKey(unsigned slotIndex, uint8_t bit, bool on)
{
    Slot &s = m_slot[slotIndex];
    const uint8_t old = s.key;
    s.key = (uint8_t)(on ? (old | bit) : (old & ~bit));
    if((old != 0) != (s.key != 0))
    {
        // The envelope takes the change at its next clock.
        m_egActive |= 1ull << slotIndex;
        m_egWaitKnown &= ~(1ull << slotIndex);
        m_keyEvent = true;
    }
}

void Opl3Fast::updateChannelKinds()
{
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        Channel &c = m_chan[ch];
        c.pairSecond = false;
        c.kind = (c.regC0 & 1) ? KindAdd : KindFm;
    }
    // Four-op pairs exist only in OPL3 mode; 0x104 is kept meanwhile.
    if(!m_opl2 && m_newMode)
    {
        static const uint8_t firsts[6] = { 0, 1, 2, 9, 10, 11 };
        for(unsigned i = 0; i < 6; ++i)
        {
            if(!(m_fourOpMask & (1u << i)))
                continue;
            Channel &a = m_chan[firsts[i]];
            Channel &b = m_chan[firsts[i] + 3];
            a.kind = (uint8_t)(KindFour0 + (((a.regC0 & 1) << 1) | (b.regC0 & 1)));
            b.kind = KindMuted;
            b.pairSecond = true;
        }
    }
    if(m_rhythm)
    {
        m_chan[6].kind = KindBassDrum;
        m_chan[7].kind = KindHatSnare;
        m_chan[8].kind = KindTomCymbal;
    }
    // Every slot but a channel's first is rendered from its gain; the
    // drums of channels 7 and 8 are rendered as the chip does.
    m_gainSlots = 0;
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const uint8_t kind = m_chan[ch].kind;
        const unsigned m = modSlotOf(ch);
        if(kind == KindHatSnare || kind == KindTomCymbal)
            continue;
        m_gainSlots |= 1ull << (m + 3);
        if(kind == KindMuted)
            m_gainSlots |= 1ull << m;
    }
}

bool Opl3Fast::fourOpPaired(unsigned first) const
{
    static const int8_t bitOf[18] = { 0, 1, 2, -1, -1, -1, -1, -1, -1, 3, 4, 5, -1, -1, -1, -1, -1, -1 };
    const int bit = first < 18 ? bitOf[first] : -1;
    return bit >= 0 && m_newMode && !m_opl2 && ((m_fourOpMask >> bit) & 1);
}

unsigned Opl3Fast::keyScale(const Channel &c) const
{
    return c.keyScale;
}

// The key scale number takes the NTS bit of the moment of an A0/B0 write.
void Opl3Fast::latchKeyScale(Channel &c)
{
    const unsigned bit = m_nts ? (c.fnum >> 8) & 1 : (c.fnum >> 9) & 1;
    c.keyScale = (uint8_t)((c.block << 1) | bit);
}

void Opl3Fast::updateChannelFreq(unsigned ch)
{
    const unsigned mod = modSlotOf(ch);
    for(unsigned k = 0; k < 2; ++k)
    {
        Slot &s = m_slot[mod + 3 * k];
        updateSlotStep(s);
        updateSlotRates(s);
        updateSlotBase(s);
    }
}

void Opl3Fast::updateSlotStep(Slot &s)
{
    const Channel &c = m_chan[s.channel];
    int fnum = c.fnum;
    if(s.reg20 & 0x40)
    {
        // Vibrato: the top three F-number bits, scaled by the LFO position.
        int range = (fnum >> 7) & 7;
        if(!(m_regBD & 0x40))
            range >>= 1;
        const unsigned pos = m_vibratoPos & 7;
        int delta = (pos & 3) == 0 ? 0 : ((pos & 1) ? range >> 1 : range);
        if(pos & 4)
            delta = -delta;
        fnum += delta;
    }
    const uint32_t base = (uint32_t)((fnum << c.block) >> 1);
    const uint32_t step19 = (base * kMultiplier2[s.reg20 & 0x0F]) >> 1;
    // 19-bit chip phase -> 32 bits, rescaled to the output rate.
    s.step = (uint32_t)((((uint64_t)step19 << 13) * m_tickStep) >> 32);
}

void Opl3Fast::updateSlotRates(Slot &s)
{
    m_egWaitKnown &= ~(1ull << (&s - m_slot));
    const Channel &c = m_chan[s.channel];
    const unsigned ksn = keyScale(c);
    const unsigned rof = (s.reg20 & 0x10) ? ksn : (ksn >> 2);
    auto eff = [rof](unsigned r) -> uint8_t {
        if(!r)
            return 0;
        const unsigned v = r * 4 + rof;
        return (uint8_t)(v > 63 ? 63 : v);
    };
    s.rateAttack = eff(s.reg60 >> 4);
    s.rateDecay = eff(s.reg60 & 0x0F);
    s.rateRelease = eff(s.reg80 & 0x0F);
    const unsigned sl = s.reg80 >> 4;
    s.sustainLevel = (uint16_t)((sl == 15 ? 31 : sl) << 4);
}

void Opl3Fast::updateSlotBase(Slot &s)
{
    const Channel &c = m_chan[s.channel];
    int ksl = ((int)kKslRom[c.fnum >> 6] << 2) - ((8 - c.block) << 5);
    if(ksl < 0)
        ksl = 0;
    const unsigned shift = kKslShift[s.reg40 >> 6];
    const unsigned kslAtt = shift >= 8 ? 0u : ((unsigned)ksl >> shift);
    s.base = (uint16_t)(((s.reg40 & 0x3F) << 2) + kslAtt);
}

void Opl3Fast::updateSlotWave(Slot &s)
{
    unsigned w = s.regE0;
    if(m_opl2)
        w = m_waveSelect ? (w & 3) : 0;
    s.wave = (uint8_t)w;
}

void Opl3Fast::writePan(uint16_t addr, uint8_t pan)
{
    const unsigned ch = oplPanChannel(addr);
    if(ch >= 18)
        return;
    Channel &c = m_chan[ch];
    m_wideDirty = true;
    c.panned = true;
    c.panLeft = (uint16_t)OplPanLaw::left(pan);
    c.panRight = (uint16_t)OplPanLaw::right(pan);
    updateGains(ch);
}

void Opl3Fast::updateGains(unsigned ch)
{
    Channel &c = m_chan[ch];
    // Q16 gains; 65536 leaves an unpanned channel bit-exact.
    const int32_t gl = c.panned ? (int32_t)(((uint32_t)c.panLeft * 65536u + 32767u) / 65535u) : 65536;
    const int32_t gr = c.panned ? (int32_t)(((uint32_t)c.panRight * 65536u + 32767u) / 65535u) : 65536;
    const bool left = m_opl2 || (c.regC0 & 0x10);
    const bool right = m_opl2 || (c.regC0 & 0x20);
    c.gainLeft = left ? gl : 0;
    c.gainRight = right ? gr : 0;
}

// ---------------------------------------------------------------------------
// Chip clock: envelopes, LFOs, noise

// One envelope clock. A key-on restarts a released envelope (its phase
// restarts after this sample) with a first attack step; the top attack
// rates reach full level at once. A key-off takes effect after this clock's
// step.
void Opl3Fast::clockEnvelope(Slot &s, uint32_t counter)
{
    const bool keyed = s.key != 0;
    int env = s.env;
    if(keyed && s.state == EgRelease)
    {
        if(s.rateAttack >= 60)
            s.env = 0;
        s.state = EgAttack;
        s.restart = true;
        env = s.env;
        const unsigned inc = egIncrement(s.rateAttack, counter);
        if(env && inc && s.rateAttack < 60)
            s.env = (uint16_t)((env + (((~env) * (int)inc) >> 3)) & 0x1FF);
        return;
    }
    // Levels within 8 of silence snap to it outside the attack.
    const bool nearSilent = (env & 0x1F8) == 0x1F8;
    if(s.state != EgAttack && nearSilent)
        env = 0x1FF;
    switch(s.state)
    {
    case EgAttack:
        if(env == 0)
            s.state = EgDecay;
        else if(keyed && s.rateAttack < 60)
        {
            const unsigned inc = egIncrement(s.rateAttack, counter);
            if(inc)
                env += ((~env) * (int)inc) >> 3;
        }
        break;
    case EgDecay:
        if((env >> 4) == (s.sustainLevel >> 4))
            s.state = EgSustain;
        else if(!nearSilent)
            env += (int)egIncrement(s.rateDecay, counter);
        break;
    case EgSustain:
        // Without EGT the level keeps falling at the release rate.
        if(!nearSilent && !(s.reg20 & 0x20))
            env += (int)egIncrement(s.rateRelease, counter);
        break;
    default:
        if(!nearSilent)
            env += (int)egIncrement(s.rateRelease, counter);
        break;
    }
    s.env = (uint16_t)(env & 0x1FF);
    if(!keyed)
        s.state = EgRelease;
}

// Low-frequency oscillators, one chip sample.
void Opl3Fast::clockLfo()
{
    ++m_lfoCounter;
    if((m_lfoCounter & 63) == 0)
    {
        // Tremolo: a triangle of 210 steps, 0..105, one step per 64 samples.
        m_tremoloPos = (uint16_t)((m_tremoloPos + 1) % 210);
        const unsigned tri = m_tremoloPos < 105 ? m_tremoloPos : 210 - m_tremoloPos;
        m_tremolo = (uint8_t)(tri >> ((m_regBD & 0x80) ? 2 : 4));
    }
    if((m_lfoCounter & 1023) == 1)
    {
        m_vibratoPos = (uint8_t)((m_vibratoPos + 1) & 7);
        for(unsigned i = 0; i < 36; ++i)
            if(m_slot[i].reg20 & 0x40)
                updateSlotStep(m_slot[i]);
    }
}

// ---------------------------------------------------------------------------
// Rendering, in blocks over which the LFOs stand still

void Opl3Fast::generate(int16_t frame[2])
{
    renderFrames<false>(frame, nullptr, 1);
}

void Opl3Fast::generateN(int16_t *frames, size_t count)
{
    renderFrames<false>(frames, nullptr, count);
}

void Opl3Fast::generateFloatN(float *frames, size_t count)
{
    renderFrames<true>(nullptr, frames, count);
}

void Opl3Fast::setFloatGains(unsigned ch, float left, float right)
{
    if(ch >= 18)
        return;
    m_chan[ch].floatLeft = left;
    m_chan[ch].floatRight = right;
}

namespace
{

// Feedback input of a channel's first operator from its last two outputs.
struct Feedback
{
    unsigned shift;
    int32_t mask;
    explicit Feedback(uint8_t s) : shift(s ? s : 31), mask(s ? -1 : 0) {}
    int32_t operator()(int32_t a, int32_t b) const { return ((a + b) >> shift) & mask; }
};

} // namespace

// Block length from here: at most kBlock frames and no LFO step inside.
unsigned Opl3Fast::planBlock(unsigned maxFrames)
{
    if(m_tickStep == (1ull << 32))
    {
        // One chip sample a frame: the block ends before the frame whose
        // sample lands on a tremolo step (counter 63 mod 64 before it) or
        // a vibrato step (0 mod 1024), or after the first frame when a key
        // changed.
        const uint32_t lfo = m_lfoCounter;
        unsigned n = m_keyEvent ? 1u : maxFrames;
        const unsigned toTremolo = ((63u - lfo) & 63u) ? ((63u - lfo) & 63u) : 64u;
        const unsigned toVibrato = ((0u - lfo) & 1023u) ? ((0u - lfo) & 1023u) : 1024u;
        n = n < toTremolo ? n : toTremolo;
        n = n < toVibrato ? n : toVibrato;
        for(unsigned f = 0; f < n; ++f)
            m_blockTicks[f] = 1;
        return n;
    }
    unsigned n = 0;
    uint64_t acc = m_tickAcc;
    uint32_t toBoundary = 0; // ticks from frame n to the next LFO step (n > 0)
    while(n < maxFrames)
    {
        const uint64_t next = acc + m_tickStep;
        const uint32_t t = (uint32_t)(next >> 32);
        // An LFO step inside this frame's ticks ends the block before it,
        // unless the frame is the block's first (then the step comes first).
        if(n > 0)
        {
            if(t >= toBoundary)
                break;
            toBoundary -= t;
        }
        acc = next & 0xFFFFFFFFull;
        m_blockTicks[n] = (uint16_t)t;
        ++n;
        if(n == 1)
        {
            const uint32_t lfo = m_lfoCounter + t;
            const uint32_t toTremolo = 64u - (lfo & 63u);
            const uint32_t toVibrato = ((1u - lfo) & 1023u) ? ((1u - lfo) & 1023u) : 1024u;
            toBoundary = toTremolo < toVibrato ? toTremolo : toVibrato;
        }
        // A key change is taken at the first clock, and a restarted
        // phase begins after that frame: end the block there.
        if(m_keyEvent && t)
            break;
    }
    m_tickAcc = acc;
    return n;
}

// row[from..to) = v, four at a time.
inline void fillRow(uint16_t *row, unsigned from, unsigned to, uint16_t v)
{
    const uint64_t v4 = v * 0x0001000100010001ull;
    unsigned f = from;
    for(; f + 4 <= to; f += 4)
        std::memcpy(row + f, &v4, sizeof(v4));
    for(; f < to; ++f)
        row[f] = v;
}

// A stage change or the snap to silence waits for the next clock, whatever
// the rate: the envelope must be clocked at the very next sample.
inline bool envelopeChangeDue(uint8_t state, unsigned env, unsigned sustainLevel)
{
    if(state == 0) // attack
        return env == 0;
    if(state == 1 && (env >> 4) == (sustainLevel >> 4)) // decay
        return true;
    return (env & 0x1F8) == 0x1F8 && env != 0x1FF;
}

// Counter bits that must be zero for an envelope at this rate to step.
inline uint32_t stepMask(unsigned rate)
{
    const unsigned hi = rate >> 2;
    return (rate == 0 || hi >= 12) ? 0u : (1u << (12 - hi)) - 1u;
}

// The rate a slot's envelope moves at in its current state.
inline unsigned Opl3Fast::currentRate(const Slot &s) const
{
    switch(s.state)
    {
    case EgAttack: return s.rateAttack;
    case EgDecay: return s.rateDecay;
    case EgSustain: return (s.reg20 & 0x20) ? 0 : s.rateRelease;
    default: return s.rateRelease;
    }
}

// Attenuations for the block. A frame sounds with the level from before
// its own envelope step; the first frame also keeps the tremolo from before
// the block's LFO step.
void Opl3Fast::envelopeBlock(unsigned frames, unsigned ticks, uint32_t tremFirst, Opl3WideBlock *wide)
{
    const uint32_t trem = m_tremolo;
    const uint32_t counter0 = m_egCounter;
    uint64_t idle = 0, steadyRows = 0;
    // Ticks up to the end of each frame, to find the frame of a clock.
    uint32_t tickEnd[kBlock];
    for(unsigned f = 0, sum = 0; f < frames; ++f)
        tickEnd[f] = sum += m_blockTicks[f];
    enum { kStride = 2 * Opl3WideBlock::kLanes };
    // The kernel's lanes whose envelope stands still need only their level.
    uint64_t visit = (1ull << 36) - 1;
    if(wide)
    {
        uint64_t still = m_wideSlots & ~m_egActive;
        // Moving envelopes with no clock of their rate in this block stand
        // still too (a key change, an attack or a due stage change always
        // takes the next clock).
        const uint32_t last = counter0 + ticks; // the block's last clock
        for(uint64_t b = m_wideSlots & m_egActive; b; b &= b - 1)
        {
            const unsigned i = (unsigned)__builtin_ctzll(b);
            if(((m_egWaitKnown >> i) & 1) && (int32_t)(m_egWait[i] - last) > 0)
            {
                still |= 1ull << i;
                continue;
            }
            const Slot &s = m_slot[i];
            if(s.state == EgAttack || (s.key != 0) == (s.state == EgRelease) || !ticks ||
               envelopeChangeDue(s.state, s.env, s.sustainLevel))
                continue;
            const unsigned rate = currentRate(s);
            if(rate && (rate >> 2) >= 12)
                continue;
            // The first clock on the rate's grid (none without a rate).
            const uint32_t next = rate ? (counter0 | ((1u << (12 - (rate >> 2))) - 1u)) + 1u : counter0 + 0x40000000u;
            if((int32_t)(next - last) <= 0)
                continue;
            m_egWait[i] = next;
            m_egWaitKnown |= 1ull << i;
            still |= 1ull << i;
            if((s.state == EgRelease && s.env >= 0x1FF && !s.key) || (s.state == EgSustain && (s.reg20 & 0x20) && s.key))
                idle |= 1ull << i;
        }
        // Their levels are in wide->level already: the kernel adds the
        // tremolo.
        steadyRows = still;
        visit &= ~still;
        if(visit & m_wideSlots)
            opl3WideClearChanges(*wide, 2, frames);
    }
    for(uint64_t bits = visit; bits; bits &= bits - 1)
    {
        const unsigned i = (unsigned)__builtin_ctzll(bits);
        Slot &s = m_slot[i];
        uint16_t *att = m_att[i];
        const uint32_t fixed = (uint32_t)s.base + (s.tremolo ? trem : 0);
        const uint32_t fixedFirst = (uint32_t)s.base + (s.tremolo ? tremFirst : 0);
        const uint16_t *gain = (!m_wideNow && ((m_gainSlots >> i) & 1)) ? m_tables->amp : nullptr;
        // A kernel lane takes its column of the wide block instead: the
        // first frame's value, then changes.
        uint16_t *col = nullptr;
        uint16_t still1 = 0; // what the kernel makes of frame 1 by itself
        uint8_t vecBit = 0;  // the vector the lane is in, as a change bit
        if(wide && ((m_wideSlots >> i) & 1))
        {
            const unsigned lane = kWideLaneOfSlot[i];
            vecBit = (uint8_t)(1u << (lane >> 5));
            // The rows as one flat array: lane 32 on is the second vector.
            col = &wide->att[0][0][0] + lane;
            wide->slow[lane >> 5] |= 1u << (lane & 31);
            const uint32_t a1 = fixed + s.env;
            still1 = (uint16_t)(a1 > 0x1FF ? 0x1FF : a1);
        }
        auto attOf = [&s, gain](uint32_t fx) -> uint16_t {
            const uint32_t a = fx + s.env;
            const uint16_t v = (uint16_t)(a > 0x1FF ? 0x1FF : a);
            return gain ? gain[v] : v;
        };
        // A key change is taken at the next envelope clock.
        const bool keyChange = (s.key != 0) == (s.state == EgRelease);
        bool steady = !(m_egActive & (1ull << i));
        // A stage change or a snap to silence that is due takes the next
        // clock (a clock of its own: the level does not step in it).
        const bool due = envelopeChangeDue(s.state, s.env, s.sustainLevel);
        if(!steady && !keyChange && !due && s.state != EgAttack && ticks)
        {
            // Slow rates step only on counter multiples of 2^shift: when no
            // multiple falls in this block, the level stands still.
            const unsigned rate = currentRate(s);
            if(rate == 0)
                steady = true;
            else if((rate >> 2) < 12)
            {
                const uint32_t mask = (1u << (12 - (rate >> 2))) - 1u;
                const uint32_t first = (counter0 | mask) + 1u;
                steady = (uint32_t)(first - counter0 - 1u) >= ticks;
            }
        }
        if(steady)
        {
            // Frames after the first all sound as frame 1 (see attRow).
            att[0] = attOf(fixedFirst);
            att[1] = attOf(fixed);
            if(col)
                col[0] = att[0]; // frame 1 on: the still value
            steadyRows |= 1ull << i;
        }
        else
        {
            // Only counter values on the rate's step grid can move the
            // level (attack included: its slow rates share the grid); a key
            // change or a due stage change takes the next clock. Visit only
            // the clocks and fill the runs of frames between them.
            att[0] = attOf(fixedFirst);
            uint16_t cur = att[0];
            if(col)
                col[0] = cur;
            bool pending = keyChange || due;
            uint32_t done = 0; // ticks of the block already taken
            unsigned f = 1;    // first frame whose level is still to write
            unsigned g = 0;    // frame of the next clock
            for(;;)
            {
                const uint32_t mask = pending ? 0u : stepMask(currentRate(s));
                const uint32_t clock = ((counter0 + done) | mask) + 1u;
                const uint32_t tick = clock - counter0;
                const bool inBlock = tick <= ticks;
                if(inBlock)
                    while(tickEnd[g] < tick)
                        ++g;
                // Frames f..g sound the level before the clock (frame g's
                // level is taken before its ticks).
                const unsigned to = inBlock ? g + 1 : frames;
                if(f < to)
                {
                    const uint16_t a = attOf(fixed);
                    if(!col)
                        fillRow(att, f, to, a);
                    else
                    {
                        if(f == 1)
                            cur = still1;
                        col[f * kStride] = (uint16_t)(a - cur);
                        if(a != cur)
                            wide->changed[f] |= vecBit;
                        cur = a;
                    }
                    f = to;
                }
                if(!inBlock)
                    break;
                clockEnvelope(s, clock);
                pending = envelopeChangeDue(s.state, s.env, s.sustainLevel);
                done = tick;
            }
        }
        if((s.state == EgRelease && s.env >= 0x1FF && !s.key) || (s.state == EgSustain && (s.reg20 & 0x20) && s.key))
            idle |= 1ull << i;
    }
    m_egActive &= ~idle;
    m_attSteady = steadyRows;
}

bool Opl3Fast::channelSilent(unsigned ch) const
{
    const Channel &c = m_chan[ch];
    const unsigned m = modSlotOf(ch);
    uint64_t bits = 9ull << m;
    if(c.kind >= KindFour0 && c.kind <= KindFour3)
        bits |= 9ull << modSlotOf(ch + 3);
    if(m_egActive & bits)
        return false;
    for(uint64_t b = bits; b; b &= b - 1)
        if(m_slot[__builtin_ctzll(b)].env < 0x1FF)
            return false;
    return true;
}

namespace
{

// One operator sample as the chip makes it: log waveform plus attenuation
// (0..511), then the exponent.
inline int32_t opSample(const uint16_t *logWave, const int16_t *expTab, uint32_t phase, uint32_t att)
{
    return expTab[logWave[phase & 0x3FF] + (att << 3)];
}

// The same from the linear waveform and the attenuation's gain: magnitude
// times gain, one's complement when negative.
inline int32_t opSampleLinear(const uint16_t *linWave, uint32_t phase, uint32_t gain)
{
    const uint32_t v = linWave[phase & 0x3FF];
    return (int32_t)(((v & 0x7FFFu) * gain) >> 17) ^ -(int32_t)(v >> 15);
}

// First operators of a block: each one's feedback makes a chain of two
// dependent lookups a sample, and the chains of several channels run side
// by side as scalar code (a vector gather's latency would lengthen the
// chain more than its width saves). A lane keeps only its last output in a
// register: the one before is read back from the output rows, and its
// phase and tables are addressed from memory.
// Chains in one run: enough to hide a lookup's latency, few enough to stay
// in registers.
const unsigned kChainRun = 9;

struct ChainLanes
{
    enum { kMax = 18, kHist = 2 };
    enum { kCols = 24 };               // lanes padded to groups of eight
    // Frame-major, so that a run addresses all its lanes from one row.
    alignas(32) int32_t phase[64][kCols]; // phase index (top 10 bits) per frame
    alignas(32) int32_t out[kHist + 64][kCols]; // two outputs of history, then the block
    struct Lane
    {
        const uint16_t *wave;          // log waveform
        const int16_t *expRest;        // steady lanes: exponent table offset for frames 1..
        const uint16_t *att;           // attenuation row (frame 0 always from here)
        int32_t fbMul;                 // feedback = ((out + prev) * fbMul) >> 9
    };
    Lane lane[kMax];
};

// One frame of K chains. Rest: the exponent table is offset per lane.
template <unsigned K, bool Rest>
inline void chainFrame(ChainLanes &c, unsigned base, const int16_t *ex, unsigned f, int32_t *o)
{
    enum { H = ChainLanes::kHist, M = ChainLanes::kCols };
    int32_t *out = &c.out[H + f][base];
    const int32_t *prev = out - 2 * M;
    const int32_t *ph = &c.phase[f][base];
    const ChainLanes::Lane *lane = c.lane + base;
    // Unrolled, so that each lane's last output stays in a register.
#pragma GCC unroll 9
    for(unsigned k = 0; k < K; ++k)
    {
        const ChainLanes::Lane &l = lane[k];
        const int32_t fb = ((o[k] + prev[k]) * l.fbMul) >> 9;
        const unsigned w = l.wave[(uint32_t)(ph[k] + fb) & 0x3FF];
        o[k] = Rest ? l.expRest[w] : ex[w + ((unsigned)l.att[f] << 3)];
        out[k] = o[k];
    }
}

template <unsigned K, bool Steady>
void chainRun(ChainLanes &c, unsigned base, const int16_t *ex, unsigned frames)
{
    int32_t o[K];
    for(unsigned k = 0; k < K; ++k)
        o[k] = c.out[ChainLanes::kHist - 1][base + k];
    chainFrame<K, false>(c, base, ex, 0, o);
    for(unsigned f = 1; f < frames; ++f)
        chainFrame<K, Steady>(c, base, ex, f, o);
}

// chainRun for a run of k lanes (1..9).
template <bool Steady>
void chainRunOf(unsigned k, ChainLanes &c, unsigned base, const int16_t *ex, unsigned frames)
{
    switch(k)
    {
    case 9: chainRun<9, Steady>(c, base, ex, frames); break;
    case 8: chainRun<8, Steady>(c, base, ex, frames); break;
    case 7: chainRun<7, Steady>(c, base, ex, frames); break;
    case 6: chainRun<6, Steady>(c, base, ex, frames); break;
    case 5: chainRun<5, Steady>(c, base, ex, frames); break;
    case 4: chainRun<4, Steady>(c, base, ex, frames); break;
    case 3: chainRun<3, Steady>(c, base, ex, frames); break;
    case 2: chainRun<2, Steady>(c, base, ex, frames); break;
    default: chainRun<1, Steady>(c, base, ex, frames); break;
    }
}

// Phase indices of the chains, frame-major: lanes side by side, each
// reading the phase before its step.
void chainPhasesScalar(int32_t (*rows)[ChainLanes::kCols], uint32_t *phase, const uint32_t *step,
                       unsigned lanes, unsigned frames)
{
    for(unsigned f = 0; f < frames; ++f)
        for(unsigned k = 0; k < lanes; ++k)
        {
            rows[f][k] = (int32_t)(phase[k] >> 22);
            phase[k] += step[k];
        }
}

// Frame-independent operator: phase, optional modulation input, output.
void opScalar(uint32_t &phase, uint32_t step, const uint16_t *wave, const uint16_t *gain,
              const int32_t *in, int32_t inMask, unsigned frames, int32_t *out)
{
    uint32_t p = phase;
    for(unsigned f = 0; f < frames; ++f)
    {
        out[f] = opSampleLinear(wave, (p >> 22) + (uint32_t)(in[f] & inMask), gain[f]);
        p += step;
    }
    phase = p;
}

void mixScalar(const int32_t *src, unsigned shl, int32_t kl, int32_t kr, int32_t *mixL, int32_t *mixR,
               unsigned frames)
{
    for(unsigned f = 0; f < frames; ++f)
    {
        const int32_t v = src[f] * (int32_t)(1u << shl);
        mixL[f] += (v * kl) >> 16;
        mixR[f] += (v * kr) >> 16;
    }
}

#if KVL_HAVE_AVX2_PATH

// opSampleLinear on eight lanes: t holds the gathered table entries.
KVL_TARGET_AVX2 inline __m256i linearAvx2(__m256i t, __m256i amp)
{
    const __m256i sign = _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 31);
    const __m256i mag = _mm256_and_si256(t, _mm256_set1_epi32(0x7FFF));
    return _mm256_xor_si256(_mm256_srli_epi32(_mm256_mullo_epi32(mag, amp), 17), sign);
}

KVL_TARGET_AVX2 inline __m256i gather16(const uint16_t *table, __m256i idx)
{
    return _mm256_and_si256(_mm256_i32gather_epi32((const int *)table, idx, 2), _mm256_set1_epi32(0xFFFF));
}

KVL_TARGET_AVX2 void chainPhasesAvx2(int32_t (*rows)[ChainLanes::kCols], uint32_t *phase,
                                     const uint32_t *step, unsigned lanes, unsigned frames)
{
    for(unsigned g = 0; g < lanes; g += 8)
    {
        __m256i p = _mm256_loadu_si256((const __m256i *)(phase + g));
        const __m256i st = _mm256_loadu_si256((const __m256i *)(step + g));
        for(unsigned f = 0; f < frames; ++f)
        {
            _mm256_store_si256((__m256i *)&rows[f][g], _mm256_srli_epi32(p, 22));
            p = _mm256_add_epi32(p, st);
        }
        _mm256_storeu_si256((__m256i *)(phase + g), p);
    }
}

// Chain output rows into the slots' rows: dst[k][f] = rows[f][base + k],
// eight lanes by eight frames at a time.
KVL_TARGET_AVX2 void transposeRows(const int32_t (*rows)[ChainLanes::kCols], unsigned base,
                                   unsigned frames, int32_t *const *dst)
{
    for(unsigned f0 = 0; f0 < frames; f0 += 8)
    {
        __m256i r[8], t[8];
        for(unsigned i = 0; i < 8; ++i)
            r[i] = _mm256_load_si256((const __m256i *)&rows[f0 + i][base]);
        for(unsigned i = 0; i < 8; i += 2)
        {
            t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
            t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
        }
        const __m256i u0 = _mm256_unpacklo_epi64(t[0], t[2]), u1 = _mm256_unpackhi_epi64(t[0], t[2]);
        const __m256i u2 = _mm256_unpacklo_epi64(t[1], t[3]), u3 = _mm256_unpackhi_epi64(t[1], t[3]);
        const __m256i u4 = _mm256_unpacklo_epi64(t[4], t[6]), u5 = _mm256_unpackhi_epi64(t[4], t[6]);
        const __m256i u6 = _mm256_unpacklo_epi64(t[5], t[7]), u7 = _mm256_unpackhi_epi64(t[5], t[7]);
        const __m256i c[8] = {
            _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
            _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
            _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
            _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31),
        };
        for(unsigned k = 0; k < 8; ++k)
            _mm256_storeu_si256((__m256i *)(dst[k] + f0), c[k]);
    }
}

// opScalar, eight frames at a time (frames rounded up to a multiple of 8 in
// the buffers; the extra lanes are never read).
template <bool Input>
KVL_TARGET_AVX2 void opAvx2(uint32_t &phase, uint32_t step, const uint16_t *wave, const uint16_t *gain,
                            bool steady, const int32_t *in, int32_t inMask, unsigned frames, int32_t *out)
{
    const __m256i stepV = _mm256_set1_epi32((int)step);
    __m256i p = _mm256_add_epi32(_mm256_set1_epi32((int)phase),
                                 _mm256_mullo_epi32(stepV, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m256i inc = _mm256_slli_epi32(stepV, 3);
    const __m256i m10 = _mm256_set1_epi32(0x3FF), mk = _mm256_set1_epi32(inMask);
    const __m256i rest = _mm256_set1_epi32(gain[1]);
    __m256i a = _mm256_insert_epi32(rest, gain[0], 0);
    for(unsigned f = 0; f < frames; f += 8)
    {
        __m256i idx = _mm256_srli_epi32(p, 22);
        if(Input)
            idx = _mm256_add_epi32(idx, _mm256_and_si256(_mm256_loadu_si256((const __m256i *)(in + f)), mk));
        idx = _mm256_and_si256(idx, m10);
        if(!steady)
            a = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(gain + f)));
        const __m256i v = linearAvx2(gather16(wave, idx), a);
        _mm256_storeu_si256((__m256i *)(out + f), v);
        p = _mm256_add_epi32(p, inc);
        a = rest;
    }
    phase += step * frames;
}

KVL_TARGET_AVX2 void mixAvx2(const int32_t *src, unsigned shl, int32_t kl, int32_t kr, int32_t *mixL,
                             int32_t *mixR, unsigned frames)
{
    const __m256i gl = _mm256_set1_epi32(kl), gr = _mm256_set1_epi32(kr);
    const __m128i s = _mm_cvtsi32_si128((int)shl);
    for(unsigned f = 0; f < frames; f += 8)
    {
        const __m256i v = _mm256_sll_epi32(_mm256_loadu_si256((const __m256i *)(src + f)), s);
        __m256i *l = (__m256i *)(mixL + f), *r = (__m256i *)(mixR + f);
        _mm256_storeu_si256(l, _mm256_add_epi32(_mm256_loadu_si256(l), _mm256_srai_epi32(_mm256_mullo_epi32(v, gl), 16)));
        _mm256_storeu_si256(r, _mm256_add_epi32(_mm256_loadu_si256(r), _mm256_srai_epi32(_mm256_mullo_epi32(v, gr), 16)));
    }
}

// Final frames: left = early + late part of the frame before, right as the
// caller lines it up; both saturated to 16 bits and interleaved.
KVL_TARGET_AVX2 void interleaveAvx2(const int32_t *l0, const int32_t *l1, const int32_t *r0,
                                    const int32_t *r1, unsigned frames, int16_t *out)
{
    unsigned f = 0;
    for(; f + 8 <= frames; f += 8)
    {
        const __m256i l = _mm256_add_epi32(_mm256_loadu_si256((const __m256i *)(l0 + f)),
                                           _mm256_loadu_si256((const __m256i *)(l1 + f)));
        const __m256i r = _mm256_add_epi32(_mm256_loadu_si256((const __m256i *)(r0 + f)),
                                           _mm256_loadu_si256((const __m256i *)(r1 + f)));
        const __m256i lo = _mm256_unpacklo_epi32(l, r), hi = _mm256_unpackhi_epi32(l, r);
        _mm256_storeu_si256((__m256i *)(out + 2 * f), _mm256_packs_epi32(lo, hi));
    }
    for(; f < frames; ++f)
    {
        out[2 * f] = clamp16(l0[f] + l1[f]);
        out[2 * f + 1] = clamp16(r0[f] + r1[f]);
    }
}

#endif

} // namespace

// The attenuation row of a slot for a block, all frames filled.
const uint16_t *Opl3Fast::attRow(unsigned slot, unsigned frames)
{
    uint16_t *row = m_att[slot];
    if(m_attSteady & (1ull << slot))
    {
        fillRow(row, 2, frames, row[1]);
        m_attSteady &= ~(1ull << slot);
    }
    return row;
}

// The first operator of each listed channel, into opOut by slot. Lanes run
// in runs of at most kChainRun chains; the lanes whose level holds through
// the block go first, so that their runs skip the attenuation rows.
void Opl3Fast::renderFirstOps(const uint8_t *slots, const uint8_t *chans, unsigned count,
                              unsigned frames, [[maybe_unused]] bool vec, int32_t (*opOut)[kBlock])
{
    enum { H = ChainLanes::kHist };
    const Opl3FastTables &t = *m_tables;
    uint8_t order[ChainLanes::kMax];
    unsigned nSteady = 0;
    for(unsigned i = 0; i < count; ++i)
        if(m_attSteady & (1ull << slots[i]))
            order[nSteady++] = (uint8_t)i;
    for(unsigned i = 0, j = nSteady; i < count; ++i)
        if(!(m_attSteady & (1ull << slots[i])))
            order[j++] = (uint8_t)i;

    ChainLanes c;
    uint32_t phase[ChainLanes::kCols] = {}, step[ChainLanes::kCols] = {};
    for(unsigned i = 0; i < count; ++i)
    {
        const unsigned si = slots[order[i]];
        const Slot &s = m_slot[si];
        const Channel &ch = m_chan[chans[order[i]]];
        phase[i] = s.phase;
        step[i] = s.step;
        c.out[H - 2][i] = s.prevOut;
        c.out[H - 1][i] = s.out;
        ChainLanes::Lane &l = c.lane[i];
        l.fbMul = ch.feedbackShift ? 1 << (9 - ch.feedbackShift) : 0;
        l.wave = t.logWave[s.wave];
        l.att = i < nSteady ? m_att[si] : attRow(si, frames);
        // Only steady lanes have a frame-1 attenuation to offset by.
        l.expRest = i < nSteady ? t.exp + (m_att[si][1] << 3) : t.exp;
    }
#if KVL_HAVE_AVX2_PATH
    if(vec)
        chainPhasesAvx2(c.phase, phase, step, count, frames);
    else
#endif
        chainPhasesScalar(c.phase, phase, step, count, frames);
    for(unsigned from = 0; from < count;)
    {
        const unsigned left = count - from;
        const unsigned runs = (left + kChainRun - 1) / kChainRun;
        const unsigned k = (left + runs - 1) / runs;
        const bool steady = from + k <= nSteady;
        if(steady)
            chainRunOf<true>(k, c, from, t.exp, frames);
        else
        {
            // Steady lanes that share a run with moving ones read whole rows.
            for(unsigned i = from; i < from + k; ++i)
                c.lane[i].att = attRow(slots[order[i]], frames);
            chainRunOf<false>(k, c, from, t.exp, frames);
        }
        from += k;
    }
    for(unsigned i = 0; i < count; ++i)
    {
        Slot &s = m_slot[slots[order[i]]];
        s.phase = phase[i];
        s.prevOut = c.out[H + frames - 2][i];
        s.out = c.out[H + frames - 1][i];
    }
#if KVL_HAVE_AVX2_PATH
    if(vec)
    {
        // Padding lanes go to a scratch row.
        alignas(32) int32_t scratch[kBlock];
        int32_t *dst[ChainLanes::kCols];
        for(unsigned i = 0; i < ChainLanes::kCols; ++i)
            dst[i] = i < count ? opOut[slots[order[i]]] : scratch;
        for(unsigned g = 0; g < count; g += 8)
            transposeRows(c.out + H, g, frames, dst + g);
        // The later operators read whole vectors of 8 frames: the ones past
        // the block are 0, not left over.
        for(unsigned i = 0; i < count; ++i)
            for(unsigned f = frames; f < ((frames + 7) & ~7u); ++f)
                dst[i][f] = 0;
        return;
    }
#endif
    for(unsigned i = 0; i < count; ++i)
    {
        int32_t *dst = opOut[slots[order[i]]];
        for(unsigned f = 0; f < frames; ++f)
            dst[f] = c.out[H + f][i];
    }
}

// A later operator of a channel: its frames depend on each other only
// through the phase, so they are made side by side.
void Opl3Fast::renderOp(unsigned slot, const int32_t *in, int32_t inMask, unsigned frames,
                        [[maybe_unused]] bool vec,
                        int32_t *out)
{
    Slot &s = m_slot[slot];
    const Opl3FastTables &t = *m_tables;
#if KVL_HAVE_AVX2_PATH
    if(vec)
    {
        const bool steady = (m_attSteady >> slot) & 1;
        if(in)
            opAvx2<true>(s.phase, s.step, t.linWave[s.wave], m_att[slot], steady, in, inMask, frames, out);
        else
            opAvx2<false>(s.phase, s.step, t.linWave[s.wave], m_att[slot], steady, out, 0, frames, out);
    }
    else
#endif
    {
        static const int32_t zeros[kBlock] = {};
        opScalar(s.phase, s.step, t.linWave[s.wave], attRow(slot, frames), in ? in : zeros, in ? inMask : 0,
                 frames, out);
    }
    // Output history, for a slot that becomes a first operator later.
    s.prevOut = frames > 1 ? out[frames - 2] : s.out;
    s.out = out[frames - 1];
}

// The later operators of a channel whose first operator is in opOut;
// a four-op channel's output goes to sum.
void Opl3Fast::renderChannel(unsigned ch, unsigned frames, bool vec, int32_t (*opOut)[kBlock],
                             int32_t *sum)
{
    const Channel &c = m_chan[ch];
    const unsigned ma = modSlotOf(ch);
    if(c.kind < KindFour0 || c.kind > KindFour3)
    {
        // FM: the carrier hears the modulator; additive: it does not.
        renderOp(ma + 3, opOut[ma], (c.regC0 & 1) ? 0 : -1, frames, vec, opOut[ma + 3]);
        return;
    }
    const unsigned mb = modSlotOf(ch + 3);
    const unsigned s1 = ma, s2 = ma + 3, s3 = mb, s4 = mb + 3;
    // Which operator hears the one before it, and which are heard.
    static const int8_t kLinks[4][3] = { { -1, -1, -1 }, { -1, 0, -1 }, { 0, -1, -1 }, { 0, -1, 0 } };
    static const int8_t kHeard[4][3] = { { 0, 0, 0 }, { 0, -1, 0 }, { -1, 0, 0 }, { -1, 0, -1 } };
    const unsigned alg = c.kind - KindFour0;
    renderOp(s2, opOut[s1], kLinks[alg][0], frames, vec, opOut[s2]);
    renderOp(s3, opOut[s2], kLinks[alg][1], frames, vec, opOut[s3]);
    renderOp(s4, opOut[s3], kLinks[alg][2], frames, vec, opOut[s4]);
    const int32_t h1 = kHeard[alg][0], h2 = kHeard[alg][1], h3 = kHeard[alg][2];
    for(unsigned f = 0; f < frames; ++f)
        sum[f] = opOut[s4][f] + (opOut[s1][f] & h1) + (opOut[s2][f] & h2) + (opOut[s3][f] & h3);
    // The vector path reads whole groups of eight frames: the rest of the
    // last group holds nothing the operators made.
    const unsigned count = vec ? (frames + 7) & ~7u : frames;
    for(unsigned f = frames; f < count; ++f)
        sum[f] = 0;
}

// Channels 7 and 8 in rhythm mode: hi-hat (13) + snare (16), tom (14) +
// cymbal (17). Hi-hat, snare and cymbal take phases built from bits of the
// hi-hat and cymbal phase counters and the noise generator.
void Opl3Fast::renderRhythm(unsigned frames, int32_t (*acc)[kBlock])
{
    const Opl3FastTables &t = *m_tables;
    const int16_t *ex = t.exp;
    Slot &hh = m_slot[13], &sd = m_slot[16], &tom = m_slot[14], &tc = m_slot[17];
    const uint16_t *whh = t.logWave[hh.wave], *wsd = t.logWave[sd.wave];
    const uint16_t *wtom = t.logWave[tom.wave], *wtc = t.logWave[tc.wave];
    const uint16_t *ahh = attRow(13, frames), *asd = attRow(16, frames);
    const uint16_t *atom = attRow(14, frames), *atc = attRow(17, frames);
    for(unsigned f = 0; f < frames; ++f)
    {
        // The hi-hat and snare come before the cymbal in the chip's slot
        // order, so they see the cymbal phase of the sample before.
        const uint32_t ptOld = (tc.phase - tc.step) >> 22;
        const uint32_t ph = hh.phase >> 22, pt = tc.phase >> 22, ptom = tom.phase >> 22;
        hh.phase += hh.step;
        sd.phase += sd.step;
        tom.phase += tom.step;
        tc.phase += tc.step;
        auto mix = [ph](uint32_t c) {
            return (((ph >> 2) ^ (ph >> 7)) | ((ph >> 3) ^ (c >> 5)) | ((c >> 3) ^ (c >> 5))) & 1;
        };
        const uint32_t rmOld = mix(ptOld), rm = mix(pt);
        const uint32_t noiseHat = m_blockNoise[f] & 1, noiseSnare = (m_blockNoise[f] >> 1) & 1;
        const uint32_t hp = (rmOld << 9) | ((rmOld ^ noiseHat) ? 0xD0 : 0x34);
        const uint32_t bit8 = (ph >> 8) & 1;
        const uint32_t sp = (bit8 << 9) | ((bit8 ^ noiseSnare) << 8);
        const uint32_t cp = (rm << 9) | 0x80;
        const int32_t vhh = opSample(whh, ex, hp, ahh[f]);
        const int32_t vsd = opSample(wsd, ex, sp, asd[f]);
        const int32_t vtom = opSample(wtom, ex, ptom, atom[f]);
        const int32_t vtc = opSample(wtc, ex, cp, atc[f]);
        hh.prevOut = hh.out; hh.out = vhh;
        sd.prevOut = sd.out; sd.out = vsd;
        tom.prevOut = tom.out; tom.out = vtom;
        tc.prevOut = tc.out; tc.out = vtc;
        acc[0][f] = 2 * vhh;
        acc[1][f] = 2 * vsd;
        acc[2][f] = 2 * vtom;
        acc[3][f] = 2 * vtc;
    }
}

namespace
{

// Four-op algorithms: which operator hears the one before it (2 <- 1,
// 3 <- 2, 4 <- 3), and which of the first three are heard (the fourth
// always is).
const bool kFourLinks[4][3] = { { true, true, true }, { true, false, true }, { false, true, true }, { false, true, false } };
const bool kFourHeard[4][3] = { { false, false, false }, { false, true, false }, { true, false, false }, { true, false, true } };

} // namespace

// The AVX-512 kernel's lanes: lane c of the first vector is channel c's
// first slot, of the second its second slot. The drums of channels 7 and 8
// are left to renderRhythm (drums set).
void Opl3Fast::buildWideParams(bool drums)
{
    Opl3WideParams &b = m_wideParams;
    std::memset(&b, 0, sizeof(b));
    std::memset(b.chanOf, -1, sizeof(b.chanOf));
    const unsigned rightCut = m_opl2 ? 15 : 33;

    auto hear = [&](unsigned v, unsigned lane, unsigned chn, unsigned timing, int mul) {
        const Channel &cc = m_chan[chn];
        const uint32_t bit = 1u << lane;
        b.gainL[v][lane] = (int16_t)((cc.gainLeft * mul) >> 5);
        b.gainR[v][lane] = (int16_t)((cc.gainRight * mul) >> 5);
        if(timing >= 15)
            b.kLeft1[v] |= bit;
        if(m_opl2)
            b.kRight1[v] |= timing >= rightCut ? bit : 0u;
        else if(timing >= rightCut)
            b.kRight2[v] |= bit;
        else
            b.kRight1[v] |= bit;
        b.chanOf[v][lane] = (int8_t)chn;
        b.mulOf[v][lane] = (uint8_t)mul;
        b.slotOf[v][lane] = (uint8_t)timing;
        if(!v)
            b.heardA = true;
    };

    m_wideSlots = 0;
    b.plain = true;
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const Channel &c = m_chan[ch];
        if(drums && (c.kind == KindHatSnare || c.kind == KindTomCymbal))
            continue;
        b.lanes |= 1u << ch;
        const unsigned m = modSlotOf(ch);
        m_wideSlots |= 9ull << m;
        const bool muted = c.kind == KindMuted;
        for(unsigned v = 0; v < 2; ++v)
        {
            const unsigned w = m_slot[m + 3 * v].wave;
            const bool dbl = w == 4 || w == 5;
            b.vShift[v][ch] = (int16_t)(5 + dbl);
            b.dbl |= dbl;
            b.argShift[v][ch] = (int16_t)(1 + dbl);
            b.argMask[v][ch] = (int16_t)(dbl ? 0xFF00 : 0xFF80);
            b.signBit[v][ch] = (int16_t)((w == 0 || w == 1 || w == 6 || w == 7) ? 0x8000 : (w == 4 ? 0x4000 : 0));
            b.zeroBit[v][ch] = (int16_t)((w == 1 || dbl) ? 0x8000 : (w == 3 ? 0x4000 : 0));
            b.zero |= b.zeroBit[v][ch] != 0;
            b.plain &= w == 0 || w == 6 || w == 7;
            if(m_slot[m + 3 * v].tremolo)
                b.kTrem[v] |= 1u << ch;
            if(w == 6)
                b.kSquare[v] |= 1u << ch;
            if(w == 7)
            {
                b.kSaw[v] |= 1u << ch;
                b.saw = true;
            }
        }
        if(!muted && c.feedbackShift)
        {
            b.kFb |= 1u << ch;
            b.fbShift[ch] = (int16_t)(c.feedbackShift + 2);
        }
        if(muted)
            continue; // routed by the first half
        if(c.kind >= KindFour0 && c.kind <= KindFour3)
        {
            const unsigned alg = c.kind - KindFour0, t = m + 3;
            const uint32_t bit = 1u << ch, bit2 = 1u << (ch + 3);
            b.kLinkB |= kFourLinks[alg][0] ? bit : 0u;
            b.kLink3 |= kFourLinks[alg][1] ? bit2 : 0u;
            b.kLink4 |= kFourLinks[alg][2] ? bit2 : 0u;
            b.kOp3 |= bit2;
            b.kOp4 |= bit2;
            b.fourOp = true;
            if(kFourHeard[alg][0])
                hear(0, ch, ch, t, 1);
            if(kFourHeard[alg][1])
                hear(1, ch, ch, t, 1);
            if(kFourHeard[alg][2])
                hear(0, ch + 3, ch, t, 1);
            hear(1, ch + 3, ch, t, 1);
            continue;
        }
        if(!(c.regC0 & 1))
            b.kLinkB |= 1u << ch;
        // The bass drum counts twice and its modulator is never heard.
        const bool bassDrum = c.kind == KindBassDrum;
        hear(1, ch, ch, m + 3, bassDrum ? 2 : 1);
        if((c.regC0 & 1) && !bassDrum)
            hear(0, ch, ch, m, 1);
    }
    m_wideDrums = drums;
    m_wideDirty = false;
}

// A block through the AVX-512 kernel (its attenuations already in b). lr
// gets the mixed frames; with float rows given, the channels are mixed
// there by their float gains.
void Opl3Fast::renderWide(Opl3WideBlock &b, unsigned n, int32_t *lr, float (*mixLf)[kBlock], float (*mixRf)[kBlock])
{
    const Opl3WideParams &p = m_wideParams;
    if(!m_wideLast)
    {
        // Coming from the other paths: their history is in the slots.
        for(unsigned ch = 0; ch < 18; ++ch)
            for(unsigned v = 0; v < 2; ++v)
            {
                const Slot &s = m_slot[modSlotOf(ch) + 3 * v];
                m_widePrev[v][0][ch] = (int16_t)(s.out * 4);
                m_widePrev[v][1][ch] = (int16_t)(s.prevOut * 4);
                if(!v)
                {
                    m_wideHist[1][ch] = (int16_t)(s.out * 4);
                    m_wideHist[0][ch] = (int16_t)(s.prevOut * 4);
                }
            }
    }
    b.steady = (m_attSteady & m_wideSlots) == m_wideSlots;

    alignas(64) int16_t keep[kBlock][2][32];
    opl3WideRender(p, b, n, m_wideHist, m_widePrev, lr, mixLf ? keep : nullptr);
    m_wideLast = true;

    for(unsigned ch = 0; ch < 18; ++ch)
    {
        if(!((p.lanes >> ch) & 1))
            continue;
        for(unsigned v = 0; v < 2; ++v)
        {
            Slot &s = m_slot[modSlotOf(ch) + 3 * v];
            s.phase = b.phase[v][ch];
            s.out = m_widePrev[v][0][ch] >> 2;
            s.prevOut = m_widePrev[v][1][ch] >> 2;
        }
    }

    if(!mixLf)
        return;
    const unsigned rightCut = m_opl2 ? 15 : 33;
    for(unsigned v = 0; v < 2; ++v)
        for(unsigned l = 0; l < 18; ++l)
        {
            if(p.chanOf[v][l] < 0)
                continue;
            const Channel &cc = m_chan[(unsigned)p.chanOf[v][l]];
            const float scale = (float)p.mulOf[v][l] * (1.0f / 16384.0f);
            const float fl = (cc.regC0 & 0x10) ? cc.floatLeft * scale : 0.0f;
            const float fr = (cc.regC0 & 0x20) ? cc.floatRight * scale : 0.0f;
            const unsigned gl = p.slotOf[v][l] >= 15, gr = p.slotOf[v][l] >= rightCut;
            for(unsigned f = 0; f < n; ++f)
            {
                const float x = (float)keep[f][v][l];
                mixLf[gl][f] += x * fl;
                mixRf[gr][f] += x * fr;
            }
        }
}

void Opl3Fast::skipChannel(unsigned ch, unsigned frames)
{
    const unsigned first = modSlotOf(ch);
    uint64_t bits = 9ull << first;
    const Channel &c = m_chan[ch];
    if(c.kind >= KindFour0 && c.kind <= KindFour3)
        bits |= 9ull << modSlotOf(ch + 3);
    for(uint64_t b = bits & ~(1ull << first); b; b &= b - 1)
    {
        Slot &s = m_slot[__builtin_ctzll(b)];
        s.phase += s.step * frames;
    }

    // A silent operator still gives -1 on its negative half-waves, and the
    // first one feeds that back: keep its history as the chip would, so a
    // new note starts from the same feedback state.
    Slot &s = m_slot[first];
    const uint16_t *wave = m_tables->logWave[s.wave];
    const Feedback fb(c.feedbackShift);
    // Its values are 0 or -1, so the feedback input is 0 or -1 and the
    // history only reaches a few samples back: run the last ones.
    const unsigned tail = frames < 4 ? frames : 4;
    uint32_t p = s.phase + s.step * (frames - tail);
    int32_t o = s.out, op = s.prevOut;
    for(unsigned f = 0; f < tail; ++f)
    {
        const uint32_t idx = ((p >> 22) + (uint32_t)fb(o, op)) & 0x3FF;
        p += s.step;
        op = o;
        o = -(int32_t)((wave[idx] >> 13) & 1);
    }
    s.phase = p;
    s.out = o;
    s.prevOut = op;
}

template <bool FloatOut>
void Opl3Fast::renderFrames(int16_t *out, float *outF, size_t frames)
{
    while(frames)
    {
        const unsigned n = planBlock(frames < (size_t)kBlock ? (unsigned)frames : (unsigned)kBlock);
        // Short blocks (single frames) are cheaper one lane at a time.
        const bool vec = m_vector && n >= 8 && kvlCpuHasAvx2();
        // The AVX-512 kernel takes blocks of any length (its lanes are
        // channels), so single frames match whole blocks.
        const bool wide = m_vector && m_widePath && kvlCpuHasAvx512bw();
        m_wideNow = wide;

        // Chip clock. LFO steps can only fall in the block's first frame:
        // take them first, so the whole block sees the new values.
        unsigned ticks = 0;
        for(unsigned f = 0; f < n; ++f)
            ticks += m_blockTicks[f];
        const uint32_t tremFirst = m_tremolo;
        // Which channels are skipped as silent is settled once per tremolo
        // period, at the frame that takes its step (always a block's
        // first): a channel falling silent later sounds to the period's
        // end however the caller cuts its calls. Within the period the set
        // only loses channels (a key-on).
        uint32_t heard = 0; // channels that render (not second halves)
        {
            uint32_t silent = 0;
            for(unsigned ch = 0; ch < 18; ++ch)
            {
                if(m_chan[ch].kind != KindMuted)
                    heard |= 1u << ch;
                if(channelSilent(ch))
                    silent |= 1u << ch;
            }
            const bool periodStart = (m_lfoCounter & 63u) + m_blockTicks[0] >= 64u;
            m_silentSet = periodStart ? silent : (m_silentSet & silent);
        }
        for(unsigned k = m_blockTicks[0]; k; --k)
            clockLfo();
        m_lfoCounter += ticks - m_blockTicks[0];
        const bool keyEvent = m_keyEvent && ticks;
        const bool drums = m_chan[7].kind == KindHatSnare;
        Opl3WideBlock wb;
        if(wide)
        {
            if(m_wideDirty || drums != m_wideDrums)
                buildWideParams(drums);
            // Row 0 silent for the lanes not rendered; rows past 1 only
            // take changes of envelopes that move.
            opl3WideClearRows(wb, n < 2 ? n : 2); // later rows: envelopeBlock, when it needs them
            // Block-start levels (attenuation before tremolo), phases and
            // steps of every lane; the drums' lanes stay silent.
            for(unsigned v = 0; v < 2; ++v)
                for(unsigned ch = 0; ch < 18; ++ch)
                {
                    const Slot &sl = m_slot[kModSlot[ch] + 3 * v];
                    wb.level[v][ch] = (uint16_t)(sl.base + sl.env);
                    wb.phase[v][ch] = sl.phase;
                    wb.step[v][ch] = sl.step;
                }
            if(drums)
                for(unsigned v = 0; v < 2; ++v)
                    wb.level[v][7] = wb.level[v][8] = 0x1FF;
            wb.trem = m_tremolo;
            wb.tremFirst = (uint16_t)tremFirst;
            wb.changed[1] = m_tremolo != tremFirst ? 3 : 0;
        }
        envelopeBlock(n, ticks, tremFirst, wide ? &wb : nullptr);
        m_egCounter += ticks;
        // Noise for the rhythm voices: a 23-bit LFSR clocked once per slot
        // (36 times a chip sample); the hi-hat reads it after 13 clocks, the
        // snare after 16. It only runs while rhythm mode can hear it (the
        // chip's runs always: the pattern differs when rhythm mode starts
        // late, which noise cannot tell).
        if(m_rhythm)
        {
            // A frame without a chip sample keeps the bits of the frame
            // before it, in the last block too.
            uint8_t bits = m_noiseBits;
            for(unsigned f = 0; f < n; ++f)
            {
                uint32_t z = m_noise;
                for(unsigned k = m_blockTicks[f]; k; --k)
                {
                    z = lfsrSteps(lfsrSteps(z, 9), 4);
                    const uint32_t atHat = z;
                    z = lfsrSteps(z, 3);
                    bits = (uint8_t)((atHat & 1) | ((z & 1) << 1));
                    z = lfsrSteps(lfsrSteps(lfsrSteps(z, 9), 9), 2);
                }
                m_noise = z;
                m_blockNoise[f] = bits;
            }
            m_noiseBits = bits;
        }

        // Partial mixes by how late each part reaches the outputs (below),
        // with room before frame 0 for the parts left from the last block.
        enum { kPre = 8 };
        alignas(32) int32_t mixL[2][kPre + kBlock], mixR[2][kPre + kBlock];
        float mixLf[2][kBlock], mixRf[2][kBlock];
        // The kernel alone mixes its frames (nothing late left over from
        // the drums or the other paths).
        const bool wideOnly = !FloatOut && wide && !drums && !(m_lateLeft[0] | m_lateRight[0] | m_lateRight[1] | m_lateRight[2]);
        if(FloatOut)
            std::memset(mixLf, 0, sizeof(mixLf)), std::memset(mixRf, 0, sizeof(mixRf));
        else if(!wideOnly)
            std::memset(mixL, 0, sizeof(mixL)), std::memset(mixR, 0, sizeof(mixR));


        // The chip takes its left sum after slot 14 and its right sum after
        // slot 32: an operator in a later slot reaches that output a frame
        // later. Each part of a channel goes to the group of the slot it
        // comes from (a YM3812 is mono: its right side keeps the left one's
        // timing).
        const unsigned rightCut = m_opl2 ? 15 : 33;
        auto mixIn = [&](unsigned chn, unsigned slot, const int32_t *src, unsigned shl) {
            const Channel &cc = m_chan[chn];
            const unsigned gl = slot >= 15, gr = slot >= rightCut;
            if(FloatOut)
            {
                const float fl = (cc.regC0 & 0x10) ? cc.floatLeft * (1.0f / 4096.0f) : 0.0f;
                const float fr = (cc.regC0 & 0x20) ? cc.floatRight * (1.0f / 4096.0f) : 0.0f;
                for(unsigned f = 0; f < n; ++f)
                {
                    mixLf[gl][f] += (float)(src[f] * (int32_t)(1u << shl)) * fl;
                    mixRf[gr][f] += (float)(src[f] * (int32_t)(1u << shl)) * fr;
                }
                return;
            }
            if(!cc.gainLeft && !cc.gainRight)
                return;
#if KVL_HAVE_AVX2_PATH
            if(vec)
            {
                mixAvx2(src, shl, cc.gainLeft, cc.gainRight, mixL[gl] + kPre, mixR[gr] + kPre, n);
                return;
            }
#endif
            mixScalar(src, shl, cc.gainLeft, cc.gainRight, mixL[gl] + kPre, mixR[gr] + kPre, n);
        };

        alignas(64) int32_t wideLR[2 * kBlock];
        if(wide && !FloatOut && !m_rhythm && (heard & ~m_silentSet) == 0)
        {
            // Every channel silent for this period: only the phases run (the
            // kernel picks its history up from the slots again).
            for(unsigned ch = 0; ch < 18; ++ch)
                if((heard >> ch) & 1)
                    skipChannel(ch, n);
            m_wideLast = false;
            std::memset(wideLR, 0, sizeof(int32_t) * 2 * n);
        }
        else if(wide)
            renderWide(wb, n, wideLR, FloatOut ? mixLf : nullptr, FloatOut ? mixRf : nullptr);
        else
        {
            // Sort the channels: silent ones only run their phases; the
            // others have their first operators made together, then the
            // rest of each.
            m_wideLast = false;
            uint8_t voiced[18], firstSlots[18];
            unsigned nVoiced = 0;
            for(unsigned ch = 0; ch < 18; ++ch)
            {
                const Channel &c = m_chan[ch];
                if(c.kind == KindMuted || c.kind == KindTomCymbal || c.kind == KindHatSnare)
                    continue; // second halves; the drums of channels 7 and 8 come below
                if((m_silentSet >> ch) & 1)
                    skipChannel(ch, n);
                else
                {
                    firstSlots[nVoiced] = (uint8_t)modSlotOf(ch);
                    voiced[nVoiced++] = (uint8_t)ch;
                }
            }
            alignas(32) int32_t opOut[36][kBlock];
            alignas(32) int32_t sum[kBlock];
            if(nVoiced)
                renderFirstOps(firstSlots, voiced, nVoiced, n, vec, opOut);
            for(unsigned i = 0; i < nVoiced; ++i)
            {
                const unsigned ch = voiced[i];
                const Channel &c = m_chan[ch];
                const unsigned m = modSlotOf(ch);
                renderChannel(ch, n, vec, opOut, sum);
                if(c.kind >= KindFour0 && c.kind <= KindFour3)
                {
                    mixIn(ch, m + 3, sum, 0);
                    continue;
                }
                // The bass drum counts twice and its modulator is never heard.
                const bool bassDrum = c.kind == KindBassDrum;
                mixIn(ch, m + 3, opOut[m + 3], bassDrum ? 1 : 0);
                if((c.regC0 & 1) && !bassDrum)
                    mixIn(ch, m, opOut[m], 0);
            }
        }

        if(drums)
        {
            int32_t acc[4][kBlock];
            renderRhythm(n, acc);
            mixIn(7, 13, acc[0], 0); // hi-hat
            mixIn(7, 16, acc[1], 0); // snare
            mixIn(8, 14, acc[2], 0); // tom
            mixIn(8, 17, acc[3], 0); // cymbal
        }

        if(keyEvent)
        {
            // Restarted phases: zero at the clock, then this frame's step.
            m_keyEvent = false;
            for(unsigned i = 0; i < 36; ++i)
            {
                Slot &sl = m_slot[i];
                if(sl.restart)
                {
                    sl.phase = sl.step;
                    sl.restart = false;
                }
            }
        }

        // Output timing of the chip: the left sum is taken after slot 14,
        // so later slots reach it a frame late; the right sum is taken after
        // slot 32 and sent out a frame later, later slots two frames late.
        if(wideOnly)
            opl3WideStore(wideLR, n, out), out += 2 * n;
        else if(FloatOut)
        {
            float *l = m_lateLeftF, *r = m_lateRightF;
            for(unsigned f = 0; f < n; ++f)
            {
                outF[0] = mixLf[0][f] + l[0];
                l[0] = mixLf[1][f];
                if(m_opl2)
                {
                    // Mono chip: the right side keeps the left one's timing.
                    outF[1] = mixRf[0][f] + r[0];
                    r[0] = mixRf[1][f];
                }
                else
                {
                    outF[1] = r[0] + r[2];
                    r[0] = mixRf[0][f]; r[2] = r[1]; r[1] = mixRf[1][f];
                }
                outF += 2;
            }
        }
        else
        {
            // The late parts of the last block go in front of frame 0.
            int32_t *l0 = mixL[0] + kPre, *l1 = mixL[1] + kPre;
            int32_t *r0 = mixR[0] + kPre, *r1 = mixR[1] + kPre;
            int32_t *l = m_lateLeft, *r = m_lateRight;
            l1[-1] = l[0];
            const int32_t *lateL = l1 - 1, *earlyR, *lateR;
            if(m_opl2)
            {
                // Mono chip: the right side keeps the left one's timing.
                r1[-1] = r[0];
                earlyR = r0;
                lateR = r1 - 1;
            }
            else
            {
                r0[-1] = r[0]; r1[-1] = r[1]; r1[-2] = r[2];
                earlyR = r0 - 1;
                lateR = r1 - 2;
            }
#if KVL_HAVE_AVX2_PATH
            if(wide)
            {
                for(unsigned f = 0; f < n; ++f)
                {
                    out[2 * f] = clamp16(l0[f] + lateL[f] + wideLR[2 * f]);
                    out[2 * f + 1] = clamp16(earlyR[f] + lateR[f] + wideLR[2 * f + 1]);
                }
            }
            else if(vec)
                interleaveAvx2(l0, lateL, earlyR, lateR, n, out);
            else
#endif
            {
                for(unsigned f = 0; f < n; ++f)
                {
                    out[2 * f] = clamp16(l0[f] + lateL[f]);
                    out[2 * f + 1] = clamp16(earlyR[f] + lateR[f]);
                }
            }
            out += 2 * n;
            l[0] = l1[n - 1];
            if(m_opl2)
                r[0] = r1[n - 1];
            else
            {
                r[0] = r0[n - 1]; r[1] = r1[n - 1]; r[2] = r1[(int)n - 2];
            }
        }
        frames -= n;
    }
}
