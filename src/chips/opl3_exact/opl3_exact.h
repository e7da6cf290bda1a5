// SPDX-License-Identifier: MIT
// Sample-exact model of the YMF262 (OPL3) at its native 49716 Hz, which can
// also behave as a YM3812 (OPL2). One frame is one full pass of the chip over
// its 36 operator slots; its output equals Nuked OPL3 1.8 sample for sample.
#ifndef KORVEL_OPL3_EXACT_H
#define KORVEL_OPL3_EXACT_H

#include <cstddef>
#include <cstdint>

struct ExactLaneJob;

class Opl3Exact
{
public:
    Opl3Exact();

    // Power-on state at 49716 Hz: every register 0, every envelope silent.
    // Keeps the OPL2 mode and forgets the pan positions.
    void reset();
    // Behave as a YM3812: mono output copied to both sides, 0x100 and up
    // ignored, waveform select gated by 0x01 bit 5. Takes effect at once;
    // switching it on clears NEW (0x105) and the 4-op pairs (0x104).
    void setOpl2Mode(bool on);
    // 0x000-0x0FF first bank, 0x100-0x1FF second bank; applies before the
    // next frame. Higher addresses are ignored.
    void writeReg(uint16_t reg, uint8_t value);
    // Continuous pan (0 left .. 127 right) of the channel (addr & 0x0F) +
    // 9 * bank. An unpanned channel is not scaled.
    void writePan(uint16_t addr, uint8_t pan);
    // One native stereo frame, left first.
    void generate(int16_t frame[2]);
    // `count` interleaved stereo frames, equal to `count` calls of generate.
    // Outside rhythm mode they are rendered in blocks, operator by operator,
    // which is several times cheaper.
    void generateN(int16_t *frames, size_t count);
    // generateN computes operators without feedback several frames at a
    // time where the CPU has the instructions, with the same samples:
    // 0 portable loops, 1 AVX2, 2 AVX-512. Picks the best the CPU has up to
    // `level` and returns it.
    enum { VectorNone, VectorAvx2, VectorAvx512 };
    int setVectorPath(int level);

private:
    enum EnvStage : uint8_t { EnvAttack, EnvDecay, EnvSustain, EnvRelease };
    enum ChanKind : uint8_t { KindTwoOp, KindFourOpFirst, KindFourOpSecond, KindDrum };
    enum Route { RouteTwoOp, RouteFourOp, RouteDrum };
    // Indices into m_out: 36 always reads 0; kSelfFeedback selects the
    // operator's own feedback.
    enum : uint8_t { kZeroOut = 36, kSelfFeedback = 0xFE };

    struct Operator
    {
        uint32_t phase;         // 19-bit accumulator (upper bits unused)
        uint32_t inc;           // phase step without vibrato
        uint16_t level;         // envelope attenuation, 9 bits
        uint16_t envOut;        // attenuation applied this frame
        uint16_t baseAtt;       // TL and KSL part of the attenuation
        uint16_t steadyAtt;     // level + baseAtt while the level holds
        uint16_t waveBase;      // offset of the waveform in the wave table
        uint8_t rate[4];        // shift-table index per stage (64: no change)
        uint8_t stage, keyBits; // keyBits: 1 melodic key, 2 rhythm key
        uint8_t fastRate;       // see steadyRate()
        uint8_t modSource;      // m_out index or kSelfFeedback
        uint8_t fb;             // channel feedback 0..7
        uint8_t amMask, vib, chan;   // amMask: 0xFF with tremolo
        uint8_t modIndex, fbShift;    // derived from modSource and fb
        int16_t fbMask;
        int16_t prevOut;
        // Register fields.
        uint8_t mult, ksr, egt, kslSel, tl, ar, dr, sl, rr, waveReg;
    };

    struct Channel
    {
        uint16_t fnum;
        uint8_t block, ksv, fb, con, kind;
        uint8_t outs[4];        // m_out indices summed into this channel
        int16_t mask[4];        // outputs A, B (stereo pair), C, D
        uint16_t kslAtten;
        bool panned;
        int32_t gainL, gainR;
    };

    void writeBankCommon(unsigned bank, unsigned reg, uint8_t value);
    void writeOperator(unsigned op, unsigned group, uint8_t value);
    void writeFreq(unsigned ch, unsigned reg, uint8_t value);
    void writeFeedback(unsigned ch, uint8_t value);
    void writeRhythm(uint8_t value);
    void writeFourOp(uint8_t value);
    void updateFreqDerived(unsigned ch);
    void updateRates(unsigned op);
    void updateAtten(unsigned op);
    void updateInc(unsigned op);
    void updateWave(unsigned op);
    void routeChannel(unsigned ch);
    void setupRouting(unsigned ch, unsigned route);
    void keyChannel(unsigned ch, bool on);
    void setKey(unsigned op, uint8_t bit, bool on);
    static void stepEnvelope(Operator &o, const uint8_t *shiftRow, unsigned tremVal, bool &restart);
    static uint8_t steadyRate(const Operator &o);
    template <bool RhythmSlot> void stepOperator(unsigned op);
    uint32_t vibratoInc(const Operator &o, unsigned vibPos) const;
    unsigned rhythmPhase(unsigned op, unsigned phase);
    void advanceNoise();
    int32_t mixSide(int side) const;
    void generateFrames(int16_t *frames, size_t count);

    // Block rendering (rhythm mode off): each operator runs through up to
    // kBlock frames on its own, then the channels are mixed for the block.
    // The block's working arrays live on the stack (about 100 KB at most).
    // A lane holds one operator's outputs: the two frames before the block,
    // then one per frame of the block. Lane kZeroOut stays 0.
    // Frame masks of a block take kWords words: frames 64w .. 64w + 63 in
    // word w.
    enum { kBlock = 640, kWords = kBlock / 64, kLaneLen = kBlock + 2, kRates = 72, kClockRows = 2 * 4 * 14 };
    typedef int16_t Lane[kLaneLen];
    struct BlockClock
    {
        // The shift row of each frame: filled for the scalar renderer only,
        // the others ask rowAt for the few frames they need.
        const uint8_t *shiftRow[kBlock];
        bool rowsFilled;
        // How rowAt finds a frame's row: the rows before the block's first
        // envelope timer update, the frame of that update's first row, and
        // the timer value it takes.
        const uint8_t *firstRows[2];
        const uint8_t *shiftTab;
        size_t firstUpdate;
        uint64_t egTimer;
        const uint8_t *rowAt(size_t k) const;
        uint8_t trem[kBlock], vibPos[kBlock];
        size_t vibSplit; // first frame with another vibrato position, or n
        size_t n;
        // Frames of the block in which a rate takes an envelope step, worked
        // out the first time the rate is asked for.
        mutable uint64_t stepMask[kWords][kRates];
        mutable uint64_t known[2];
        // The step frames of the block clock's update classes, when set
        // (words as in stepMask): the state-1 frames of the updates per add
        // value (14: none), all frames per timer phase, all state-1 frames
        // and all frames. A rate's steps are a few of these together.
        bool byClass;
        uint64_t addFrames[kWords][15], phaseFrames[kWords][4], oneFrames[kWords], allFrames[kWords];
        // Otherwise the distinct envelope-clock rows of the block and their frames.
        const uint64_t (*stepRows)[2];
        // Rows from fullRows on are of state 0: they only step rates 48 and up.
        unsigned rowCount, fullRows;
        uint8_t rows[kClockRows];
        uint64_t rowFrames[kWords][kClockRows];
        // The rate's step frames: word w at [w * kRates].
        const uint64_t *stepsOf(unsigned rate) const
        {
            if((known[rate >> 6] >> (rate & 63)) & 1)
                return &stepMask[0][rate];
            return findSteps(rate);
        }
        const uint64_t *findSteps(unsigned rate) const;
        void classSteps(unsigned rate, uint64_t *m) const;
        bool anyStep(unsigned rate) const
        {
            const uint64_t *m = stepsOf(rate);
            uint64_t any = 0;
            for(unsigned w = 0; w < kWords; ++w)
                any |= m[w * kRates];
            return any != 0;
        }
    };
    struct BlockIncs
    {
        uint32_t first, last;
    };
    BlockIncs blockIncs(const Operator &o, const BlockClock &clk, size_t n) const;
    void renderBlock(int16_t *frames, size_t n);
    enum { kGroup = 4 };
    enum LaneKind : uint8_t
    {
        LaneGeneral, LaneGeneralFb, // envelope steps inside the block
        LaneSteady, LaneSteadyFb,   // audible, envelope holds
        LaneSign, LaneSignFb,       // past kInaudibleAtt: 0 or -1
        LaneZero                    // past kInaudibleAtt on a waveform that never inverts
    };
    LaneKind laneKind(const Operator &o, const BlockClock &clk) const;
    unsigned pickGroup(unsigned first, const LaneKind *kind, const bool *done, uint8_t *members) const;
    // still: operators whose output holds for the block (see findStill); a
    // channel heard only through them adds a constant.
    void mixBlock(const Lane *lanes, const LaneKind *kind, const bool *still, int side, int32_t *acc,
                  size_t n) const;
    // Operators past the audible range whose phase does not move and whose
    // inputs hold: their output (0 or -1) is the one of the frame before for
    // the whole block. Their lanes are not filled unless fillStill asks.
    unsigned findStill(const BlockClock &clk, const Lane *lanes, const LaneKind *kind, size_t n,
                       bool *still) const;
    void fillStill(Lane *lanes, const bool *still, size_t n) const;
    void renderGroup(const uint8_t *members, unsigned count, LaneKind kind, const BlockClock &clk,
                     Lane *lanes, size_t n, unsigned *ph);
    void advanceClock(BlockClock &clk, size_t n);
    // The chip-wide counters alone through n frames, for a chip asleep.
    void skipClock(size_t n);
    // advanceClock frame by frame; also taken where the envelope timer wraps.
    void advanceClockReference(BlockClock &clk, size_t n);
    void finishClock(BlockClock &clk, const uint8_t *const *rowPtr, size_t n);
    static uint32_t blockNoise(uint32_t noise, size_t n);
    static void fillShiftRows(BlockClock &clk, size_t n);
    unsigned renderZeroLane(unsigned op, const BlockClock &clk, Lane *lanes, size_t n);
    static bool staysInaudible(const Operator &o);
    unsigned stepEnvelopeBlock(Operator &o, const BlockClock &clk, size_t n, uint16_t *env = nullptr);
    // stepEnvelopeBlock step by step, as stepEnvelope takes them.
    unsigned stepEnvelopeBlockReference(Operator &o, const BlockClock &clk, size_t n, uint16_t *env = nullptr);
    static unsigned envelopeStepRate(const Operator &o);
    static void holdEnvelope(Operator &o, const BlockClock &clk, size_t k, size_t next, uint16_t *env);
    size_t holdThenStep(Operator &o, const BlockClock &clk, const uint64_t *steps, size_t k, size_t n,
                        uint16_t *env, unsigned &restartAt);
    size_t envelopeRun(Operator &o, const BlockClock &clk, const uint64_t *steps, size_t k, size_t n,
                       uint16_t *env) const;
    void holdEnvelopeBlock(Operator &o, const BlockClock &clk, size_t n);
    // Operators marked in skip are left out.
    void renderOperatorsScalar(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n,
                               const bool *skip);
    void renderOperatorsVector(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n,
                               const bool *skip);
    void renderFeedbackVector(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n, bool *done,
                              const ExactLaneJob *jobs, unsigned jobCount);
    enum { kScalarChains = 8 };
    void renderSilentChains(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n, bool *done);
    // jobs, when given (AVX-512 only), run with the last chains.
    void renderFeedbackScalar(const BlockClock &clk, Lane *lanes, const LaneKind *kind, size_t n, bool *done,
                              const ExactLaneJob *jobs = nullptr, unsigned jobCount = 0);
    unsigned planLane(unsigned op, LaneKind kind, const BlockClock &clk, Lane *lanes, size_t n, uint16_t *env,
                      ExactLaneJob &job);

    void updateMixWeights();
    void stepGlobal();

    Operator m_op[36];
    Channel m_ch[18];
    // Operator outputs; 36 and up stay 0 (the padding keeps the mix loop even).
    enum { kMixSlots = 40 };
    int16_t m_out[kMixSlots];
    int16_t m_weight[2][kMixSlots]; // times each output counts on the left/right
    // The chip-wide counters, advanced once per frame.
    struct ChipClock
    {
        const uint8_t *shiftRow; // envelope steps per rate this frame
        uint64_t egTimer;
        uint16_t timer;
        uint8_t tremPos, tremVal, vibPos;
        uint8_t egState, egAdd, egCarry, egTimerLow;
        void step(unsigned tremShift, const uint8_t *shiftTab);
        void selectRow(const uint8_t *shiftTab);
    };
    ChipClock m_clock;
    const uint16_t *m_waveTab;
    const uint8_t *m_shiftTab;
    const uint16_t *m_expTab;

    bool m_opl2;
    uint8_t m_vector;
    uint8_t m_newMode, m_nts, m_reg01, m_regBD, m_reg104;
    uint8_t m_tremShift, m_vibShift;
    bool m_anyPanned;
    uint16_t m_hhPhase, m_tcPhase;  // 10-bit phases the rhythm voices mix
    uint32_t m_noise;
    uint32_t m_noiseAt13, m_noiseAt16;
    int32_t m_pendingRight;
    // Asleep: the last block had no operator moving, every envelope is held
    // at full attenuation and nothing was written since, so every frame is
    // m_sleepFrame until the next write.
    bool m_asleep;
    int16_t m_sleepFrame[2];

    // Differential tests of the block paths against their references.
    friend struct Opl3ExactTestAccess;
};

#endif
