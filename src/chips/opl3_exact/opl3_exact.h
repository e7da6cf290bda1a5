// Sample-exact model of the YMF262 (OPL3) at its native 49716 Hz, which can
// also behave as a YM3812 (OPL2). One frame is one full pass of the chip over
// its 36 operator slots.
#ifndef KORVEL_OPL3_EXACT_H
#define KORVEL_OPL3_EXACT_H

#include <cstddef>
#include <cstdint>

class Opl3Exact
{
public:
    Opl3Exact();

    // Power-on state at 49716 Hz: every register 0, every envelope silent.
    void reset();
    // Behave as a YM3812: mono output copied to both sides, 0x100 and up
    // ignored, waveform select gated by 0x01 bit 5. Takes effect at once.
    void setOpl2Mode(bool on);
    // 0x000-0x0FF first bank, 0x100-0x1FF second bank; applies before the
    // next frame. Higher addresses are ignored.
    void writeReg(uint16_t reg, uint8_t value);
    // Continuous pan (0 left .. 127 right) of the channel (addr & 0x0F) +
    // 9 * bank. An unpanned channel is not scaled.
    void writePan(uint16_t addr, uint8_t pan);
    // One native stereo frame, left first.
    void generate(int16_t frame[2]);
    // `count` interleaved stereo frames.
    void generateN(int16_t *frames, size_t count);

private:
    enum EnvStage : uint8_t { EnvAttack, EnvDecay, EnvSustain, EnvRelease };
    enum ChanKind : uint8_t { KindTwoOp, KindFourOpFirst, KindFourOpSecond, KindDrum };
    enum { kNoSource = 0xFF, kSelfFeedback = 0xFE };

    struct Operator
    {
        // Register fields.
        uint8_t mult, ksr, egt, vib, am, kslSel, tl, ar, dr, sl, rr, waveReg, wave;
        uint8_t chan;
        uint8_t modSource;      // operator index, kNoSource or kSelfFeedback
        uint8_t keyBits;        // 1 melodic key, 2 rhythm key
        uint8_t stage;
        uint8_t resetPhase;
        uint16_t level;         // envelope attenuation, 9 bits
        uint16_t envOut;        // attenuation applied this frame, 9 bits
        uint16_t kslAtten;      // KSL attenuation before the per-operator shift
        uint16_t phaseOut;      // 10-bit phase seen by the wave stage
        uint32_t phase;         // 19-bit accumulator
        int16_t out, prevOut, fbMod;
    };

    struct Channel
    {
        uint16_t fnum;
        uint8_t block, ksv, fb, con, kind;
        uint8_t routeBits;      // C0 bits 7-4 as written
        uint16_t mask[4];       // outputs A, B (stereo pair), C, D
        uint8_t outs[4];        // operators summed into this channel's output
        bool panned;
        uint32_t gainL, gainR;
    };

    void writeBankCommon(unsigned bank, unsigned reg, uint8_t value);
    void writeOperator(unsigned op, unsigned group, uint8_t value);
    void writeFreq(unsigned ch, unsigned reg, uint8_t value);
    void writeFeedback(unsigned ch, uint8_t value);
    void writeRhythm(uint8_t value);
    void writeFourOp(uint8_t value);
    void updateFreqDerived(unsigned ch);
    void updateWave(unsigned op);
    void setupRouting(unsigned ch);
    void setupAllRouting();
    void keyChannel(unsigned ch, bool on);
    void setKey(unsigned op, uint8_t bit, bool on);
    void stepOperator(unsigned op);
    void stepEnvelope(Operator &o);
    void stepPhase(unsigned op);
    void computeOutput(Operator &o);
    int32_t mixSide(int side) const;
    void stepGlobal();

    Operator m_op[36];
    Channel m_ch[18];

    bool m_opl2;
    uint8_t m_newMode, m_nts, m_reg01, m_regBD, m_reg104;
    uint8_t m_tremShift, m_vibShift;
    uint8_t m_tremPos, m_tremVal, m_vibPos;
    uint8_t m_egState, m_egAdd, m_egCarry;
    uint8_t m_egTimerLow;
    uint16_t m_timer;
    uint64_t m_egTimer;
    uint32_t m_noise;
    uint8_t m_hhBits, m_tcBits;
    int32_t m_pendingRight;
    int32_t m_pendingLeft;
};

#endif
