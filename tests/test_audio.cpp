// SPDX-License-Identifier: MIT
// Audio generation: the sample conversions, the render/tick loop and its
// argument checks.
#include <gtest/gtest.h>

#include <korvel.h>

#include "korvel_audio.hpp"
#include "korvel_midiplay.hpp"
#include "korvel_private.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// Feeds fixed register writes to freshly opened players, renders a short stretch and compares the
// result with a table, with a second player or with a numeric bound. The tone helpers write the
// chip registers directly, so no song, bank or note allocation affects the sound. Two renders can
// be compared sample for sample because each starts from a new player that got the same writes in
// the same order. Refused calls are checked from inside as well: the engine's render clock must
// read the same before and after them.
struct Player
{
    // Owned: obtained in the constructor and closed in the destructor, so each scope or loop pass
    // gets a player without leftover state.
    KVL_Player *p;
    explicit Player(long rate = 44100) : p(kvl_init(rate)) {}
    ~Player() { kvl_close(p); }
    operator KVL_Player *() const { return p; }
    // Reaches the C++ object behind the C handle, for clock fields that the tests read directly.
    // It dereferences p, so kvl_init must have succeeded.
    MIDIplay &engine() const { return *p->engine; }
};

// A sine carrier on channel 0 of chip 0, keyed on, written as raw registers.
void keyOnRawSine(KVL_Player *p, uint8_t c0)
{
    // 0x105 comes first because the panning bits in 0xC0 count only in OPL3 mode. 0x40 = 0x3F
    // mutes the modulator, leaving a pure carrier; zero decay and release rates hold its level.
    // 0xB0 comes last since it keys the note on: 0x32 is key-on (0x20), block 4 and the high
    // frequency bits 2, which with 0x44 give 0x244 = 580, or 580 * 49716 / 65536, about 440 Hz.
    const uint16_t regs[][2] = {
        {0x105, 0x01}, {0x20, 0x01}, {0x40, 0x3F}, {0x60, 0xF0}, {0x80, 0x00}, {0xE0, 0x00},
        {0x23, 0x01},  {0x43, 0x00}, {0x63, 0xF0}, {0x83, 0x00}, {0xE3, 0x00}, {0xC0, c0},
        {0xA0, 0x44},  {0xB0, 0x32}};
    // ASSERT_EQ needs a function returning void and leaves only this helper; the calling test
    // carries on after a failure.
    for(auto &r : regs)
        ASSERT_EQ(kvl_rt_rawOPL3(p, 0, r[0], (uint8_t)r[1]), 1);
}

// Takes interleaved stereo and returns plain sums of magnitudes, not averages, so a threshold on
// them fits only one buffer length.
void levels(const std::vector<short> &buf, double &left, double &right)
{
    left = right = 0;
    // Testing i + 1 keeps an unpaired last sample out and makes an empty buffer yield 0 for both
    // sides.
    for(size_t i = 0; i + 1 < buf.size(); i += 2)
    {
        left += std::fabs((double)buf[i]);
        right += std::fabs((double)buf[i + 1]);
    }
}
} // namespace

// Pins clamping, scaling and rounding together. 40000 is clamped to 32767 before it is widened, so
// S24 gives 32767 * 256 and not 40000 * 256. Unsigned results are the signed ones moved up by half
// the range: 256 becomes 1 in S8 and 129 in U8.
TEST(SampleConversion, IntegerTypes)
{
    struct Case { int32_t s; int16_t s16; int8_t s8; int32_t s24; int32_t s32;
                  uint16_t u16; uint8_t u8; uint32_t u24; uint32_t u32; };
    // The -255 row fixes the rounding of the 8-bit types: dividing by 256 truncates toward zero
    // and gives 0 (U8 128), where an arithmetic right shift would give -1 (U8 127).
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0x8000, 128, 0x800000, 0x80000000u},
        {-255, -255, 0, -255 * 256, -255 * 65536, 0x8000 - 255, 128, 0x800000 - 255 * 256,
         0x80000000u - 255u * 65536u},
        {32767, 32767, 127, 32767 * 256, 32767 * 65536, 0xFFFF, 255, 0xFFFF00, 0xFFFF0000u},
        {-32768, -32768, -128, -32768 * 256, (int32_t)0x80000000, 0, 0, 0, 0},
        {40000, 32767, 127, 32767 * 256, 32767 * 65536, 0xFFFF, 255, 0xFFFF00, 0xFFFF0000u},
        {-40000, -32768, -128, -32768 * 256, (int32_t)0x80000000, 0, 0, 0, 0},
        {256, 256, 1, 65536, 256 * 65536, 0x8100, 129, 0x810000, 0x81000000u},
    };
    for(const Case &c : cases)
    {
        EXPECT_EQ(kvl_cvtS16(c.s), c.s16) << c.s;
        EXPECT_EQ(kvl_cvtS8(c.s), c.s8) << c.s;
        EXPECT_EQ(kvl_cvtS24(c.s), c.s24) << c.s;
        EXPECT_EQ(kvl_cvtS32(c.s), c.s32) << c.s;
        EXPECT_EQ(kvl_cvtU16(c.s), c.u16) << c.s;
        EXPECT_EQ(kvl_cvtU8(c.s), c.u8) << c.s;
        EXPECT_EQ(kvl_cvtU24(c.s), c.u24) << c.s;
        EXPECT_EQ(kvl_cvtU32(c.s), c.u32) << c.s;
    }
}

// Counts are in samples, not frames, and only whole stereo pairs are rendered: 3 is cut to 2, and
// 1 leaves nothing to do. The 0x55 fill makes a stray write visible, since an untouched short
// reads 0x5555.
TEST(AudioGeneration, OddAndTinyCounts)
{
    Player p;
    short buf[8];
    std::memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(kvl_generate(p, 1, buf), 0);
    EXPECT_EQ(buf[0], 0x5555); // nothing written
    EXPECT_EQ(kvl_generate(p, 3, buf), 2);
    EXPECT_EQ(buf[2], 0x5555);
    EXPECT_EQ(kvl_generate(p, 0, buf), 0);
    EXPECT_EQ(kvl_generate(p, -4, buf), 0);
    EXPECT_EQ(kvl_generate(p, -3, buf), 0);
}

TEST(AudioGeneration, BadFormatsChangeNothing)
{
    Player p;
    uint8_t l[64], r[64];
    struct Case { int type; unsigned container; };
    // Each row pairs a type with a container it can't use, or has a type number outside the range.
    // S24 is refused in 3 bytes because it is written as a 32-bit value.
    const Case bad[] = {{KORVEL_SampleType_S24, 3}, {10, 4}, {-1, 2}, {KORVEL_SampleType_F32, 8},
                        {KORVEL_SampleType_F64, 4}, {KORVEL_SampleType_S16, 1},
                        {KORVEL_SampleType_S32, 2}, {KORVEL_SampleType_U8, 8}};
    // Read before the refused calls and compared after all of them, so any time booked by one of
    // them would show up.
    const double carry = p.engine().clock.delayCarry;
    for(const Case &c : bad)
    {
        KORVEL_AudioFormat f = {c.type, c.container, 8};
        EXPECT_EQ(kvl_generateFormat(p, 8, l, r, &f), 0) << c.type << "/" << c.container;
        EXPECT_EQ(kvl_playFormat(p, 8, l, r, &f), 0) << c.type << "/" << c.container;
    }
    EXPECT_EQ(p.engine().clock.delayCarry, carry);
    // A format that is valid by itself, so in the two calls using it the NULL buffer is the only
    // ground for the 0.
    KORVEL_AudioFormat ok = {KORVEL_SampleType_S16, 2, 4};
    EXPECT_EQ(kvl_generateFormat(p, 8, nullptr, r, &ok), 0);
    EXPECT_EQ(kvl_generateFormat(p, 8, l, nullptr, &ok), 0);
    EXPECT_EQ(kvl_generateFormat(p, 8, l, r, nullptr), 0);
    EXPECT_EQ(kvl_playFormat(p, 8, l, r, nullptr), 0);
}

TEST(AudioGeneration, EveryFormatMatchesTheSixteenBitRender)
{
    struct Case { int type; unsigned container; };
    const Case cases[] = {{0, 2}, {0, 4}, {1, 1}, {1, 2}, {1, 4}, {2, 4}, {3, 8}, {4, 4},
                          {5, 4}, {6, 1}, {6, 2}, {6, 4}, {7, 2}, {7, 4}, {8, 4}, {9, 4}};
    const int frames = 600;
    // The reference is interleaved, so the left sample of frame i is ref[2 * i]. It is also
    // clamped to 16 bits; the tone has to stay inside that range, or the F32, F64 and 4-byte S16
    // rows, which are not clamped, would differ from it.
    std::vector<short> ref(2 * frames);
    {
        Player p;
        keyOnRawSine(p, 0x30);
        ASSERT_EQ(kvl_generate(p, 2 * frames, ref.data()), 2 * frames);
    }
    for(const Case &c : cases)
    {
        Player p;
        keyOnRawSine(p, 0x30);
        // Planar output: left and right in separate buffers.
        std::vector<uint8_t> l(frames * c.container), r(frames * c.container);
        // A sample offset equal to the container size packs each side tightly, which is why frame
        // i is found at i * container below.
        KORVEL_AudioFormat f = {c.type, c.container, c.container};
        ASSERT_EQ(kvl_generateFormat(p, 2 * frames, l.data(), r.data(), &f), 2 * frames);
        // Steps of 37 sample 17 frames, 0 to 592, spread over different points of the wave.
        for(int i = 0; i < frames; i += 37)
        {
            int32_t s = ref[2 * i];
            // A double holds every 32-bit integer exactly, signed or unsigned, so one exact
            // comparison serves all the types.
            double got = 0, want = 0;
            const uint8_t *d = &l[i * c.container];
            switch(c.type)
            {
            case KORVEL_SampleType_S16:
                got = c.container == 2 ? *(const int16_t *)d : *(const int32_t *)d;
                want = s;
                break;
            case KORVEL_SampleType_S8:
                // Reading the full container width also checks the sign extension: -1 in a 4-byte
                // container must read back as -1, not 255.
                got = c.container == 1 ? *(const int8_t *)d : c.container == 2 ? *(const int16_t *)d : *(const int32_t *)d;
                want = kvl_cvtS8(s);
                break;
            case KORVEL_SampleType_U8:
                got = c.container == 1 ? *(const uint8_t *)d : c.container == 2 ? *(const uint16_t *)d : *(const uint32_t *)d;
                want = kvl_cvtU8(s);
                break;
            case KORVEL_SampleType_U16:
                got = c.container == 2 ? *(const uint16_t *)d : *(const uint32_t *)d;
                want = kvl_cvtU16(s);
                break;
            // The expected value is computed in double and then narrowed to float, so that it is
            // rounded once and can be compared exactly.
            case KORVEL_SampleType_F32: got = *(const float *)d; want = (float)(s * (1.0 / 32767.0)); break;
            case KORVEL_SampleType_F64: got = *(const double *)d; want = s * (1.0 / 32767.0); break;
            case KORVEL_SampleType_S24: got = *(const int32_t *)d; want = kvl_cvtS24(s); break;
            case KORVEL_SampleType_S32: got = *(const int32_t *)d; want = kvl_cvtS32(s); break;
            case KORVEL_SampleType_U24: got = *(const uint32_t *)d; want = kvl_cvtU24(s); break;
            case KORVEL_SampleType_U32: got = *(const uint32_t *)d; want = kvl_cvtU32(s); break;
            }
            EXPECT_EQ(got, want) << c.type << "/" << c.container << " frame " << i;
        }
    }
}

TEST(AudioGeneration, RawRegistersSoundWithTheirPanning)
{
    struct Case { uint8_t c0; bool left; bool right; };
    const Case cases[] = {{0x30, true, true}, {0x10, true, false}, {0x20, false, true}};
    for(const Case &c : cases)
    {
        Player p;
        ASSERT_EQ(kvl_setNumChips(p, 1), 0);
        keyOnRawSine(p, c.c0);
        std::vector<short> buf(2 * 4410);
        ASSERT_EQ(kvl_generate(p, (int)buf.size(), buf.data()), (int)buf.size());
        double l, r;
        levels(buf, l, r);
        // Comparing the two booleans also demands that a side panned away stays below the limit.
        // Over 4410 frames 1e5 is a mean magnitude of about 23, far under an audible tone but
        // above small residue.
        EXPECT_EQ(l > 1e5, c.left) << std::hex << (int)c.c0 << " left " << l;
        EXPECT_EQ(r > 1e5, c.right) << std::hex << (int)c.c0 << " right " << r;
    }
}

// Two chips, each with all 18 channels playing a full-level additive pair:
// each chip saturates its own 16 bits, and their sum goes beyond them.
void keyOnLoudChips(KVL_Player *p)
{
    // Needs chips 0 and 1 to exist, so the callers keep the default chip count; a write to an
    // absent chip would not return 1.
    for(int chip = 0; chip < 2; ++chip)
    {
        ASSERT_EQ(kvl_rt_rawOPL3(p, chip, 0x105, 1), 1);
        for(int ch = 0; ch < 18; ++ch)
        {
            const uint16_t bank = ch < 9 ? 0 : 0x100;
            const int local = ch % 9;
            // Operators are numbered in groups of three spaced 8 apart, with the carrier 3 above
            // its modulator. Channel 13 has bank 0x100 and local 4, so op is 0x100 + 8 + 1 = 0x109
            // and its carrier sits at 0x10C.
            const uint16_t op = (uint16_t)(bank + (local / 3) * 8 + local % 3);
            // 0x31 in the 0xC0 register is both sides plus the additive bit, so the modulator is
            // heard directly and gets full level (0x00) too.
            const uint16_t regs[][2] = {
                {(uint16_t)(op + 0x20), 0x01}, {(uint16_t)(op + 0x40), 0x00}, {(uint16_t)(op + 0x60), 0xF0},
                {(uint16_t)(op + 0x80), 0x00}, {(uint16_t)(op + 0x23), 0x01}, {(uint16_t)(op + 0x43), 0x00},
                {(uint16_t)(op + 0x63), 0xF0}, {(uint16_t)(op + 0x83), 0x00},
                {(uint16_t)(bank + 0xC0 + local), 0x31}, {(uint16_t)(bank + 0xA0 + local), 0x44},
                {(uint16_t)(bank + 0xB0 + local), 0x32}};
            for(auto &r : regs)
                ASSERT_EQ(kvl_rt_rawOPL3(p, chip, r[0], (uint8_t)r[1]), 1);
        }
    }
}

// S16 in a 4-byte container is the raw mix: beyond 16 bits where the chips'
// sum clips, and everywhere the float output times 32767.
TEST(AudioGeneration, SixteenBitInFourBytesIsTheRawMix)
{
    const int frames = 2000;
    std::vector<float> fl(frames), fr(frames);
    std::vector<int32_t> il(frames), ir(frames);
    KORVEL_AudioFormat f32 = {KORVEL_SampleType_F32, 4, 4};
    KORVEL_AudioFormat s16in4 = {KORVEL_SampleType_S16, 4, 4};
    // One format per pass, each on its own player, since rendering both from one player would
    // compare different stretches of time.
    for(int pass = 0; pass < 2; ++pass)
    {
        Player p;
        keyOnLoudChips(p);
        if(pass == 0)
            ASSERT_EQ(kvl_generateFormat(p, 2 * frames, (uint8_t *)fl.data(), (uint8_t *)fr.data(), &f32), 2 * frames);
        else
            ASSERT_EQ(kvl_generateFormat(p, 2 * frames, (uint8_t *)il.data(), (uint8_t *)ir.data(), &s16in4), 2 * frames);
    }
    int beyond = 0;
    for(int i = 0; i < frames; ++i)
    {
        // Rounding is needed because the float holds a quotient: 40000 / 32767 is stored
        // inexactly, but the error after multiplying back is far below 0.5, so lround recovers
        // 40000.
        ASSERT_EQ(il[i], (int32_t)std::lround(fl[i] * 32767.0)) << i;
        ASSERT_EQ(ir[i], (int32_t)std::lround(fr[i] * 32767.0)) << i;
        beyond += il[i] > 32767 || il[i] < -32768;
    }
    // More than 200 of the 2000 left samples must lie outside 16 bits; with a quieter mix a
    // clamped output would pass the comparison above as well.
    EXPECT_GT(beyond, frames / 10);
}

// Every output entry point refuses a NULL buffer or format with a result of 0
// and a reason, before any song time is spent.
TEST(AudioGeneration, NullOutputBuffers)
{
    struct Case { const char *name; int (*call)(KVL_Player *, uint8_t *); };
    // Static, like the format below, so that the lambdas can use them without a capture; a
    // capturing lambda doesn't convert to the plain function pointer in Case.
    static uint8_t other[64];
    static const KORVEL_AudioFormat fmt = {KORVEL_SampleType_S16, 2, 4};
    const Case cases[] = {
        {"play", [](KVL_Player *p, uint8_t *) { return kvl_play(p, 8, nullptr); }},
        {"generate", [](KVL_Player *p, uint8_t *) { return kvl_generate(p, 8, nullptr); }},
        {"playFormat left", [](KVL_Player *p, uint8_t *b) { return kvl_playFormat(p, 8, nullptr, b, &fmt); }},
        {"playFormat right", [](KVL_Player *p, uint8_t *b) { return kvl_playFormat(p, 8, b, nullptr, &fmt); }},
        {"playFormat format", [](KVL_Player *p, uint8_t *b) { return kvl_playFormat(p, 8, b, b + 2, nullptr); }},
        {"generateFormat left", [](KVL_Player *p, uint8_t *b) { return kvl_generateFormat(p, 8, nullptr, b, &fmt); }},
        {"generateFormat right", [](KVL_Player *p, uint8_t *b) { return kvl_generateFormat(p, 8, b, nullptr, &fmt); }},
        {"generateFormat format", [](KVL_Player *p, uint8_t *b) { return kvl_generateFormat(p, 8, b, b + 2, nullptr); }},
    };
    for(const Case &c : cases)
    {
        // A new player for each case, so that the error text can't be left over from the previous
        // one.
        Player p;
        // A copy, not a reference, or the comparison after the call would be of the clock with
        // itself.
        const MIDIplay::RenderClock before = p.engine().clock;
        EXPECT_EQ(c.call(p, other), 0) << c.name;
        EXPECT_STRNE(kvl_errorInfo(p), "") << c.name;
        EXPECT_EQ(p.engine().clock.pendingDelay, before.pendingDelay) << c.name;
        EXPECT_EQ(p.engine().clock.delayCarry, before.delayCarry) << c.name;
        EXPECT_EQ(c.call(nullptr, other), 0) << c.name;
    }
}

TEST(AudioGeneration, FloatOutputIsUnclamped)
{
    Player p;
    keyOnLoudChips(p);
    const int frames = 2000;
    std::vector<float> l(frames), r(frames);
    KORVEL_AudioFormat f = {KORVEL_SampleType_F32, 4, 4};
    ASSERT_EQ(kvl_generateFormat(p, 2 * frames, (uint8_t *)l.data(), (uint8_t *)r.data(), &f), 2 * frames);
    float peak = 0;
    for(float v : l)
        peak = std::max(peak, std::fabs(v));
    // Above 1.0 proves that no clamp was applied. The upper bound is the most that two saturated
    // chips can add up to, 2 * 32768, on the 1 / 32767 scale: about 2.00006.
    EXPECT_GT(peak, 1.0f);
    EXPECT_LE(peak, 65536.0f / 32767.0f);
}

TEST(AudioGeneration, TickingRejectsTimesThatAreNotReal)
{
    Player p;
    const double nan = std::nan(""), inf = HUGE_VAL;
    // Each bad value is tried both as the elapsed time and as the granularity, with the other
    // argument valid.
    for(double t : {-1.0, nan, inf, -inf})
    {
        EXPECT_EQ(kvl_tickEvents(p, t, 0.001), -1.0) << t;
        EXPECT_EQ(kvl_tickEventsOnly(p, t, 0.001), -1.0) << t;
        EXPECT_EQ(kvl_tickEvents(p, 0.01, t), -1.0) << t;
        // Returns nothing to check; the valid ticks after the loop show that the player still
        // works.
        kvl_tickIterators(p, t);
    }
    EXPECT_GE(kvl_tickEvents(p, 0.01, 0.001), 0.0);
    EXPECT_GE(kvl_tickEventsOnly(p, 0.01, 0.001), 0.0);
}

// Twelve chips playing the same sine clip in the sum; the interleaved
// 16-bit path must clamp exactly as the planar writer does.
TEST(AudioGeneration, InterleavedSixteenBitClampsLikeThePlanarWriter)
{
    const int frames = 700, chips = 12;
    std::vector<short> inter(2 * frames), left(frames), right(frames);
    KORVEL_AudioFormat planar = {KORVEL_SampleType_S16, 2, 2};
    for(int pass = 0; pass < 2; ++pass)
    {
        Player p;
        // Comes before the register writes, which address chips up to index 11.
        ASSERT_EQ(kvl_setNumChips(p, chips), 0);
        for(int c = 0; c < chips; ++c)
            for(uint16_t reg : {0x105, 0x20, 0x40, 0x60, 0x80, 0x23, 0x43, 0x63, 0x83, 0xC0, 0xA0, 0xB0})
            {
                // Same tone as keyOnRawSine; registers not named here (0x80, 0x83, 0x43) get 0. As
                // there, 0x105 goes first and 0xB0 last.
                const uint8_t value = reg == 0x105 ? 1 : reg == 0x20 || reg == 0x23 ? 1 : reg == 0x40 ? 0x3F
                                    : reg == 0x60 || reg == 0x63 ? 0xF0 : reg == 0xC0 ? 0x30
                                    : reg == 0xA0 ? 0x44 : reg == 0xB0 ? 0x32 : 0;
                ASSERT_EQ(kvl_rt_rawOPL3(p, c, reg, value), 1);
            }
        if(pass == 0)
            ASSERT_EQ(kvl_generate(p, 2 * frames, inter.data()), 2 * frames);
        else
            ASSERT_EQ(kvl_generateFormat(p, 2 * frames, (uint8_t *)left.data(), (uint8_t *)right.data(), &planar),
                      2 * frames);
    }
    int clipped = 0;
    for(int i = 0; i < frames; ++i)
    {
        ASSERT_EQ(inter[2 * i], left[i]) << "frame " << i;
        ASSERT_EQ(inter[2 * i + 1], right[i]) << "frame " << i;
        // A sample exactly at either limit counts as clamped. Without the minimum checked below,
        // two paths that never had to clamp would agree trivially.
        clipped += inter[2 * i] == 32767 || inter[2 * i] == -32768;
    }
    EXPECT_GT(clipped, 10);
}
