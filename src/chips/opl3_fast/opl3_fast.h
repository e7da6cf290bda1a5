// SPDX-License-Identifier: MIT
// Opl3Fast: korvel's table-driven YMF262 (OPL3) / YM3812 (OPL2) core.
//
// Built for speed rather than for the last sample. Frames are made in blocks
// over which the low-frequency oscillators stand still; within a block the
// first operator of every sounding channel (the one with feedback) runs as
// the chip computes it, log waveform plus attenuation through the exponent
// table, the channels' chains side by side; every later operator only
// depends on its input and its phase, so its frames are made side by side
// (eight at a time with AVX2) from a linear waveform table times the gain of
// its attenuation, within a unit of the chip's value. Silent channels are
// skipped (their phases still run). Where the CPU has AVX-512, blocks go
// through a kernel of its own instead (opl3_fast_wide.h): one register lane
// per channel, all feedback chains side by side, a polynomial sine; close to
// the chip but not within a unit of it. The chip's timing is kept: envelope step
// grid, key changes taken at the next envelope clock, and the slot at which
// each output takes its sum. It runs at the chip's own 49716 Hz or directly
// at any output rate: phase steps are rescaled, and the envelope, LFO and
// noise clocks advance by the number of chip samples that elapse per output
// frame.
#ifndef KORVEL_OPL3_FAST_H
#define KORVEL_OPL3_FAST_H

#include <cstddef>
#include <cstdint>

#include "opl3_fast_wide.h"

struct Opl3FastTables;

class Opl3Fast
{
public:
    Opl3Fast();

    // Power-on state at this output rate (49716 = the chip's own rate).
    void reset(uint32_t rate);
    // YM3812: bank-1 writes ignored, waveforms gated by 0x01 bit 5, mono.
    // Switching restarts the chip (at the current rate).
    void setOpl2Mode(bool on);
    // Register 0x000-0x1FF (bank in bit 8); higher addresses are ignored.
    void writeReg(uint16_t reg, uint8_t value);
    // Continuous pan (0 left .. 127 right) of the channel an address names.
    void writePan(uint16_t addr, uint8_t pan);

    void generate(int16_t frame[2]);
    void generateN(int16_t *frames, size_t count);

    // Float path for bindings with a pan law of their own: each channel's
    // output (1.0 = 4096) is scaled by its float gains, not by writePan.
    void setFloatGains(unsigned ch, float left, float right);
    void generateFloatN(float *frames, size_t count);

    uint32_t rate() const { return m_rate; }

    // Whether blocks may take the AVX2 path where the CPU has it (on by
    // default). Both paths give the same samples; tests turn it off.
    void setVectorPath(bool allowed) { m_vector = allowed; }
    // Whether blocks may take the AVX-512 kernel where the CPU has it (on
    // by default; it needs the vector path allowed too). Its samples are
    // close to the other paths' but not the same.
    void setWidePath(bool allowed) { m_widePath = allowed; m_wideDirty = true; }

private:
    enum EgState : uint8_t { EgAttack, EgDecay, EgSustain, EgRelease };

    struct Slot
    {
        uint32_t phase;     // top 10 bits index the waveform
        uint32_t step;      // phase step per output frame
        int32_t out;        // last output
        int32_t prevOut;    // output before that (feedback averages the two)
        uint16_t env;       // envelope attenuation, 0..511 (0.1875 dB)
        uint16_t base;      // TL + KSL attenuation in envelope units
        uint16_t sustainLevel;
        uint8_t state;
        uint8_t key;        // bit 0: channel key, bit 1: rhythm key
        uint8_t reg20, reg40, reg60, reg80, regE0;
        uint8_t wave;       // waveform in effect
        uint8_t rateAttack, rateDecay, rateRelease;
        uint8_t channel;
        bool tremolo;
        bool restart;       // phase restarts after this frame
    };

    struct Channel
    {
        uint16_t fnum;
        uint8_t block;
        uint8_t keyScale;      // key scale number, latched at A0/B0 writes
        uint8_t regC0;
        uint8_t feedbackShift; // 0 = no feedback
        uint8_t kind;          // how the channel renders (see the .cpp)
        bool pairSecond;       // second half of an active four-op pair
        bool panned;
        int32_t gainLeft, gainRight; // Q16; 0 when the output is off
        uint16_t panLeft, panRight;  // pan law gains, 1/65535
        float floatLeft, floatRight; // float path gains
    };

    void resetState();
    void writeSlotReg(unsigned slotIndex, uint8_t reg, uint8_t value);
    void writeChannelReg(unsigned ch, uint8_t reg, uint8_t value);
    void writeRhythm(uint8_t value);
    void setChannelKey(unsigned ch, bool on);
    void setSlotKey(unsigned slotIndex, uint8_t bit, bool on);
    void updateChannelKinds();
    void updateChannelFreq(unsigned ch);
    void updateSlotRates(Slot &s);
    void updateSlotStep(Slot &s);
    void updateSlotBase(Slot &s);
    void updateSlotWave(Slot &s);
    void updateGains(unsigned ch);
    void clockEnvelope(Slot &s, uint32_t counter);
    void clockLfo();
    unsigned planBlock(unsigned maxFrames);
    void envelopeBlock(unsigned frames, unsigned ticks, uint32_t tremFirst, Opl3WideBlock *wide);
    unsigned currentRate(const Slot &s) const;
    template <bool FloatOut>
    void renderFrames(int16_t *out, float *outF, size_t frames);
    void skipChannel(unsigned ch, unsigned frames);
    bool channelSilent(unsigned ch) const;
    void buildWideParams(bool drums);
    void renderWide(Opl3WideBlock &b, unsigned frames, int32_t *lr, float (*mixLf)[64], float (*mixRf)[64]);

    enum { kBlock = 64 };
    const uint16_t *attRow(unsigned slot, unsigned frames);
    void renderFirstOps(const uint8_t *slots, const uint8_t *chans, unsigned count, unsigned frames,
                        bool vec, int32_t (*opOut)[kBlock]);
    void renderOp(unsigned slot, const int32_t *in, int32_t inMask, unsigned frames, bool vec,
                  int32_t *out);
    void renderChannel(unsigned ch, unsigned frames, bool vec, int32_t (*opOut)[kBlock],
                       int32_t *sum);
    void renderRhythm(unsigned frames, int32_t (*acc)[kBlock]);
    unsigned keyScale(const Channel &c) const;
    void latchKeyScale(Channel &c);
    bool fourOpPaired(unsigned first) const;

    const Opl3FastTables *m_tables; // shared, read-only
    // Per block: chip samples per output frame, the noise bits the hi-hat
    // (bit 0) and snare (bit 1) read in each frame, and each slot's
    uint16_t m_blockTicks[kBlock];
    uint8_t m_blockNoise[kBlock];
    // attenuation per frame (0..511, envelope included), or for the slots in
    // m_gainSlots its gain (32768 = full level).
    uint16_t m_att[36][kBlock];
    uint64_t m_attSteady;  // slots whose row holds frames 0 and 1 only (the rest as 1)
    uint64_t m_gainSlots;  // slots rendered from a linear waveform and a gain
    Slot m_slot[36];
    Channel m_chan[18];

    uint32_t m_rate;
    uint64_t m_tickStep;   // chip samples per output frame, 32.32
    uint64_t m_tickAcc;
    uint32_t m_egCounter;
    uint32_t m_lfoCounter;
    uint32_t m_noise;
    uint8_t m_noiseBits;   // noise bits of the last frame rendered
    uint32_t m_silentSet;  // channels skipped as silent in this tremolo period
    uint64_t m_egActive;   // slots whose envelope can still move
    uint64_t m_egWaitKnown; // slots whose m_egWait holds (still until then)
    uint32_t m_egWait[36]; // envelope counter of a slot's next possible step
    bool m_keyEvent;       // a key changed since the last envelope clock
    uint16_t m_tremoloPos;
    uint8_t m_tremolo;     // current tremolo attenuation
    uint8_t m_vibratoPos;

    uint8_t m_regBD;
    uint8_t m_fourOpMask;  // 0x104
    bool m_newMode;        // 0x105 bit 0
    bool m_nts;            // 0x08 bit 6
    bool m_waveSelect;     // 0x01 bit 5 (YM3812)
    bool m_opl2;
    bool m_rhythm;
    bool m_vector;         // AVX2 blocks allowed
    bool m_widePath;       // AVX-512 blocks allowed
    bool m_wideNow;        // this block takes them (rows hold attenuations only)
    bool m_wideLast;       // the last block took them (their history is current)

    // AVX-512 kernel history: the first operators' last two outputs and
    // both vectors' last two frames, in the kernel's units.
    alignas(64) int16_t m_wideHist[2][32];
    alignas(64) int16_t m_widePrev[2][2][32];
    Opl3WideParams m_wideParams;
    uint64_t m_wideSlots;  // slots of the kernel's lanes
    bool m_wideDirty;      // registers changed since m_wideParams was built
    bool m_wideDrums;      // it was built with the drums left out

    // Partial mixes waiting for their output frame (see renderFrames).
    int32_t m_lateLeft[3];
    int32_t m_lateRight[5];
    float m_lateLeftF[3];
    float m_lateRightF[5];
};

#endif
