// SPDX-License-Identifier: MIT
// The exact core's bulk block paths against their step-by-step references:
// the block clock (rows, step frames, tremolo, vibrato, counters after the
// block) and the envelope of one operator through a block (attenuation per
// frame, level, stage changes, restart frame), from random chip states.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chips/opl3_exact/opl3_exact.h"
#include "exact_vector_levels.h"

// Sets a chip or an operator to a random state, duplicates it, advances one copy through the bulk
// code and the other through the reference, and compares the two after each block. randomClock has
// to run before the first advanceClock of a case, since it fills the counters that the blocks
// continue from. The envelope cases make one block clock and hand it to both envelope versions, so
// only the operator's own stepping can differ there. The tests at the end repeat this per vector
// level with fixed seeds and stop at the first failing case.
struct Opl3ExactTestAccess
{
    typedef Opl3Exact::BlockClock Clock;
    typedef Opl3Exact::Operator Op;
    enum { kBlock = Opl3Exact::kBlock, kWords = Opl3Exact::kWords, kRates = Opl3Exact::kRates };

    // The LCG of these tests.
    struct Rng
    {
        uint32_t seed;
        uint32_t next(uint32_t range)
        {
            seed = seed * 1664525u + 1013904223u;
            // Scales the top 28 bits of the seed by the range and drops 28 bits again, so the
            // result lies in 0 to range - 1: top bits 0x8000000 with range 6 give 3.
            return (uint32_t)(((uint64_t)(seed >> 4) * range) >> 28);
        }
        uint64_t bits(unsigned count)
        {
            // Joins 16-bit draws and masks off the surplus: 36 bits take three draws, 48 bits cut
            // to the low 36. From 64 up the mask is skipped, because shifting a 64-bit value by 64
            // is undefined.
            uint64_t v = 0;
            for(unsigned i = 0; i < count; i += 16)
                v = (v << 16) | next(1u << 16);
            return count >= 64 ? v : v & ((1ull << count) - 1);
        }
    };

    // A clock state the chip can reach: the timer phase and add of the last
    // update, or now and then any pair (the bulk path must refuse those).
    static void randomClock(Opl3Exact &chip, Rng &rng)
    {
        Opl3Exact::ChipClock &c = chip.m_clock;
        const uint64_t top = 0xFFFFFFFFFull;
        switch(rng.next(6))
        {
        case 0: c.egTimer = rng.next(300); break;                     // just after reset
        case 1: c.egTimer = top - rng.next(600); break;               // near the wrap
        case 2: c.egTimer = ((rng.bits(36) >> rng.next(20)) << rng.next(14)) & top; break; // low zeros
        default: c.egTimer = rng.bits(36); break;
        }
        c.egCarry = rng.next(16) == 0;
        c.egState = (uint8_t)rng.next(2);
        // The add follows from the lowest set bit of the timer's previous value: timer 9 gives
        // last 8, lowest bit 3, add 4 and low bits 0. With no bit set below bit 13 the add is 0,
        // as for timer 1, where t stays at 64.
        const uint64_t last = c.egTimer - 1;
        unsigned t = 64;
        for(unsigned b = 0; b < 64; ++b)
            if((last >> b) & 1)
            {
                t = b;
                break;
            }
        c.egAdd = (uint8_t)(t > 12 ? 0 : t + 1);
        c.egTimerLow = (uint8_t)(last & 3);
        // At timer 0 the subtraction wraps to all ones and would give add 1 and low bits 3; a
        // drawn pair replaces that. Both values must be settled here, because the shift row below
        // is indexed from them.
        if(c.egTimer == 0 || rng.next(20) == 0)
        {
            c.egAdd = (uint8_t)rng.next(14);
            c.egTimerLow = (uint8_t)rng.next(4);
        }
        c.timer = (uint16_t)rng.next(1u << 16);
        c.tremPos = (uint8_t)rng.next(210);
        c.tremVal = (uint8_t)rng.next(27);
        c.vibPos = (uint8_t)rng.next(8);
        // Only the tremolo and vibrato depth bits vary; bit 5 stays clear, so rhythm mode is off.
        chip.writeReg(0xBD, (uint8_t)(rng.next(4) << 6));
        // The shift rows are kRates entries long.
        c.shiftRow = chip.m_shiftTab + ((c.egState * 4u + c.egTimerLow) * 14u + c.egAdd) * kRates;
        // The low bit is forced on because a noise shift register that holds zero would stay at
        // zero.
        chip.m_noise = (uint32_t)rng.bits(23) | 1;
    }

    static void blockClock(Opl3Exact &chip, Clock &clk, size_t n)
    {
        chip.advanceClock(clk, n);
    }

    // A failed ASSERT leaves only this function, so callers have to look at the failure state
    // before they go on.
    static void expectSameClock(const Clock &a, const Clock &b, size_t n, const std::string &what)
    {
        ASSERT_EQ(a.n, b.n) << what;
        ASSERT_EQ(a.vibSplit, b.vibSplit) << what;
        for(size_t k = 0; k < n; ++k)
        {
            ASSERT_EQ(a.rowAt(k), b.rowAt(k)) << what << " frame " << k;
            // rowAt is compared in either case; the stored rows are compared only when both sides
            // have filled them.
            if(a.rowsFilled && b.rowsFilled)
            {
                ASSERT_EQ(a.shiftRow[k], b.shiftRow[k]) << what << " frame " << k;
            }
            ASSERT_EQ(a.trem[k], b.trem[k]) << what << " frame " << k;
            ASSERT_EQ(a.vibPos[k], b.vibPos[k]) << what << " frame " << k;
        }
        for(unsigned r = 0; r < kRates; ++r)
        {
            // The words of one rate lie kRates apart, so the masks of the rates are interleaved.
            // All kWords words are compared even for a short block: bits past frame n have to
            // match too.
            const uint64_t *x = a.stepsOf(r), *y = b.stepsOf(r);
            for(unsigned w = 0; w < kWords; ++w)
                ASSERT_EQ(x[w * kRates], y[w * kRates]) << what << " rate " << r << " word " << w;
        }
    }

    static void expectSameCounters(const Opl3Exact &a, const Opl3Exact &b, const std::string &what)
    {
        const Opl3Exact::ChipClock &x = a.m_clock, &y = b.m_clock;
        // This compares addresses, so both chips have to point into the same table, not just at
        // rows of equal content.
        EXPECT_EQ(x.shiftRow, y.shiftRow) << what;
        EXPECT_EQ(x.egTimer, y.egTimer) << what;
        EXPECT_EQ(x.timer, y.timer) << what;
        EXPECT_EQ(x.tremPos, y.tremPos) << what;
        EXPECT_EQ(x.tremVal, y.tremVal) << what;
        EXPECT_EQ(x.vibPos, y.vibPos) << what;
        EXPECT_EQ(x.egState, y.egState) << what;
        EXPECT_EQ(x.egAdd, y.egAdd) << what;
        EXPECT_EQ(x.egCarry, y.egCarry) << what;
        EXPECT_EQ(x.egTimerLow, y.egTimerLow) << what;
        EXPECT_EQ(a.m_noise, b.m_noise) << what;
    }

    static void clockCase(int level, Rng &rng, const std::string &what)
    {
        Opl3Exact bulk;
        bulk.setVectorPath(level);
        randomClock(bulk, rng);
        // Copied after the random state is set, so both chips start from the same counters, depth
        // bits and noise value.
        Opl3Exact ref = bulk;
        // A few blocks in a row: the counters carry over.
        for(int block = 0; block < 4; ++block)
        {
            const size_t n = rng.next(4) ? (size_t)kBlock : 1 + rng.next(kBlock);
            Clock a, b;
            bulk.advanceClock(a, n);
            ref.advanceClockReference(b, n);
            const std::string at = what + " block " + std::to_string(block) + " n " + std::to_string(n);
            expectSameClock(a, b, n, at);
            expectSameCounters(bulk, ref, at);
            // Once the counters differ, later blocks would mostly repeat the same mismatch.
            if(::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure())
                return;
        }
    }

    // An operator of channel 0 with random registers and envelope state.
    static void randomOperator(Opl3Exact &chip, Rng &rng)
    {
        Op &o = chip.m_op[0];
        // One draw in three is held to the extremes 0 and 15, which a plain draw gives only one
        // time in eight.
        o.ar = (uint8_t)(rng.next(3) ? rng.next(16) : 15 * rng.next(2));
        o.dr = (uint8_t)rng.next(16);
        o.rr = (uint8_t)rng.next(16);
        o.sl = (uint8_t)rng.next(16);
        o.egt = (uint8_t)rng.next(2);
        o.ksr = (uint8_t)rng.next(2);
        o.tl = (uint8_t)(rng.next(2) ? 0 : rng.next(64));
        o.kslSel = (uint8_t)rng.next(4);
        o.amMask = rng.next(3) ? 0 : 0xFF;
        chip.m_ch[0].ksv = (uint8_t)rng.next(16);
        chip.m_ch[0].kslAtten = (uint16_t)(rng.next(2) ? 0 : rng.next(0x100));
        chip.updateRates(0);
        o.stage = (uint8_t)rng.next(4);
        // Two times in three the key agrees with the stage, 0 in release and 1 elsewhere;
        // otherwise any of 0 to 3 is drawn, including keys that contradict the stage.
        o.keyBits = (uint8_t)(rng.next(3) ? (o.stage == Opl3Exact::EnvRelease ? 0 : 1) : rng.next(4));
        // Levels next to the places where the envelope changes course.
        const unsigned sl = o.sl == 15 ? 31u : o.sl;
        // Case 0 lands up to 7 units below the sustain level, which counts in steps of 16: sl 5
        // gives 73 to 80, and sl 15, taken as 31, gives 489 to 496.
        switch(rng.next(6))
        {
        case 0: o.level = (uint16_t)((sl << 4) - rng.next(8)); break;
        case 1: o.level = (uint16_t)(0x1F8 - rng.next(12)); break;
        case 2: o.level = (uint16_t)(rng.next(2) ? 0 : 0x1FF); break;
        default: o.level = (uint16_t)rng.next(0x200); break;
        }
        // With sl 0, case 0 drops below zero and wraps; the mask brings it back to 9 bits, so 0 -
        // 7 becomes 0x1F9.
        o.level &= 0x1FF;
        chip.updateAtten(0);
        o.envOut = (uint16_t)rng.next(0x200);
        // Taken last, because steadyRate is handed the whole operator and its fields must be final
        // by then.
        if(rng.next(2))
            o.fastRate = Opl3Exact::steadyRate(o);
    }

    static void expectSameOperator(const Op &a, const Op &b, const std::string &what)
    {
        EXPECT_EQ(a.level, b.level) << what;
        EXPECT_EQ(a.envOut, b.envOut) << what;
        EXPECT_EQ(a.steadyAtt, b.steadyAtt) << what;
        EXPECT_EQ(a.stage, b.stage) << what;
        EXPECT_EQ(a.keyBits, b.keyBits) << what;
        EXPECT_EQ(a.fastRate, b.fastRate) << what;
    }

    static void envelopeCase(int level, Rng &rng, const std::string &what)
    {
        Opl3Exact chip;
        chip.setVectorPath(level);
        randomClock(chip, rng);
        randomOperator(chip, rng);
        for(int block = 0; block < 24; ++block)
        {
            const size_t n = rng.next(4) ? (size_t)kBlock : 1 + rng.next(kBlock);
            Clock clk;
            chip.advanceClock(clk, n);
            Op bulk = chip.m_op[0], ref = chip.m_op[0];
            const bool withEnv = rng.next(4) != 0;
            uint16_t envBulk[kBlock], envRef[kBlock];
            // The same filler in both buffers lets memcmp cover the full kBlock: a frame that one
            // version leaves unwritten, such as one past n, has to be left alone by the other as
            // well.
            std::memset(envBulk, 0xAB, sizeof(envBulk));
            std::memset(envRef, 0xAB, sizeof(envRef));
            const unsigned ra = chip.stepEnvelopeBlock(bulk, clk, n, withEnv ? envBulk : nullptr);
            const unsigned rb = chip.stepEnvelopeBlockReference(ref, clk, n, withEnv ? envRef : nullptr);
            const std::string at = what + " block " + std::to_string(block) + " n " + std::to_string(n);
            EXPECT_EQ(ra, rb) << at;
            EXPECT_EQ(0, std::memcmp(envBulk, envRef, sizeof(envBulk))) << at;
            expectSameOperator(bulk, ref, at);
            if(::testing::Test::HasFailure())
                return;
            // The next block goes on from the bulk result, which has just matched the reference.
            chip.m_op[0] = bulk;
            // Between blocks: now and then a key change or new rates, as
            // register writes make them.
            switch(rng.next(10))
            {
            case 0: chip.setKey(0, 1, rng.next(2) != 0); break;
            case 1:
                chip.m_op[0].rr = (uint8_t)rng.next(16);
                chip.m_op[0].dr = (uint8_t)rng.next(16);
                chip.updateRates(0);
                break;
            case 2:
                chip.m_op[0].sl = (uint8_t)rng.next(16);
                chip.m_op[0].fastRate = 65; // as a write leaves it: the full step next
                break;
            default: break;
            }
        }
    }
};

namespace
{

typedef Opl3ExactTestAccess Access;

TEST(Opl3ExactClock, BulkBlockClockEqualsFrameByFrame)
{
    for(int level : exactVectorLevels())
    {
        // The generator runs on through the cases, so a case depends on every draw before it: one
        // more draw in a helper changes all later cases of that level.
        Access::Rng rng{2024u + (uint32_t)level};
        for(int i = 0; i < 3000 && !HasFailure(); ++i)
            Access::clockCase(level, rng, "level " + std::to_string(level) + " case " + std::to_string(i));
    }
}

TEST(Opl3ExactClock, StepMasksAgreeAcrossVectorLevels)
{
    // The AVX-512 path works every rate out up front, the others on demand.
    const std::vector<int> levels = exactVectorLevels();
    // With one level, front and back would be the same path and the comparison would show nothing.
    if(levels.size() < 2)
        GTEST_SKIP() << "this CPU has a single vector level";
    Access::Rng rng{99};
    for(int i = 0; i < 500 && !HasFailure(); ++i)
    {
        Opl3Exact low;
        low.setVectorPath(levels.front());
        Access::randomClock(low, rng);
        // The copy carries the random clock state over, so only the vector path differs between
        // the two chips.
        Opl3Exact high = low;
        high.setVectorPath(levels.back());
        Access::Clock a, b;
        Access::blockClock(low, a, Access::kBlock);
        Access::blockClock(high, b, Access::kBlock);
        Access::expectSameClock(a, b, Access::kBlock, "case " + std::to_string(i));
    }
}

TEST(Opl3ExactEnvelope, BulkEnvelopeBlockEqualsStepByStep)
{
    for(int level : exactVectorLevels())
    {
        Access::Rng rng{7u + (uint32_t)level};
        for(int i = 0; i < 4000 && !HasFailure(); ++i)
            Access::envelopeCase(level, rng, "level " + std::to_string(level) + " case " + std::to_string(i));
    }
}

} // namespace
