// SPDX-License-Identifier: MIT
// The emulator registry and the behaviour each binding adds on top of its
// core: names and capabilities, pan laws, the ymfm write queue, the CQM
// halving, the OPL2 mono copy and address filtering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chips/chip_registry.h"
#include "chips/core_binding.h"
#include "chips/java_opl3.h"
#include "chips/chip_profile.h"
#include "chips/ymfm_opl2.h"
#include "chips/ymfm_opl3.h"

namespace
{

// Owns what kvl_createChip returns, so a chip is deleted when its scope ends, including when a
// failed ASSERT leaves the test early.
typedef std::unique_ptr<OPLChipBase> ChipPtr;

// The block length of 256 is part of the type being looked for, so a binding buffered with another
// length gives false. A null pointer gives false too.
template <class T>
bool isBuffered(OPLChipBase *c)
{
    return dynamic_cast<OPLChipBaseBufferedT<T, 256> *>(c) != nullptr;
}

// The cast alone would also succeed for a class that derives from T, so a buffered wrapper around
// T has to be ruled out separately.
template <class T>
bool isPlain(OPLChipBase *c)
{
    return dynamic_cast<T *>(c) != nullptr && !isBuffered<T>(c);
}

using ExactPlain = KvlCoreBinding<KvlAccurateCore>;
using FastPlain = KvlCoreBinding<Opl3Fast>;
using FastBuffered = KvlBufferedCoreBinding<Opl3Fast>;

struct RegistryCase
{
    int id;
    const char *name;
    int type;
    bool fullPanning;
    bool pcmRate;
    // Points to an instantiation of isPlain or isBuffered, which lets a row carry a check against
    // a C++ type that the loop over the table cannot name.
    bool (*baseIsRight)(OPLChipBase *);
};

// One row per available id, and most of the tests below loop over it. Ids 9 and 10 have no row. A
// new emulator needs a row here and a matching change to the ranges in
// Registry.AvailabilityAndRange, which are written out separately.
const RegistryCase kRegistry[] = {
    { 0, "Nuked OPL3 (v 1.8)", CHIPTYPE_OPL3, true, false, isPlain<ExactPlain> },
    { 1, "Nuked OPL3 Fast (by pelmo)", CHIPTYPE_OPL3, true, false, isPlain<FastPlain> },
    { 2, "DOSBox 0.74-r4111 OPL3", CHIPTYPE_OPL3, true, true, isBuffered<FastBuffered> },
    { 3, "Opal OPL3", CHIPTYPE_OPL3, true, true, isPlain<FastPlain> },
    { 4, "Java 1.0.6 OPL3", CHIPTYPE_OPL3, true, false, isBuffered<JavaOPL3> },
    { 5, "ESFMu", CHIPTYPE_ESFM, true, false, isPlain<ExactPlain> },
    { 6, "MAME OPL2", CHIPTYPE_OPL2, false, false, isPlain<FastPlain> },
    { 7, "YMFM OPL2", CHIPTYPE_OPL2, false, false, isPlain<YmFmOPL2> },
    { 8, "YMFM OPL3", CHIPTYPE_OPL3, false, false, isPlain<YmFmOPL3> },
    { 11, "Nuked OPL2 Lite", CHIPTYPE_OPL2, false, false, isPlain<ExactPlain> },
    { 12, "Nuked CQM", CHIPTYPE_OPL3, false, false, isPlain<ExactPlain> },
    { 13, "DOSBox 0.74-r4111 OPL2", CHIPTYPE_OPL2, true, true, isBuffered<FastBuffered> },
};

// A held 2-op sine on channel ch of the given bank, both outputs.
void keyOnSine(OPLChipBase &chip, unsigned ch, unsigned bank = 0, uint8_t fnumLow = 0x44)
{
    const uint16_t b = (uint16_t)(bank << 8);
    // Operator offsets advance by 8 for each group of three channels. Channel 4 gives 1 * 8 + 1 =
    // 9, so its modulator is at 0x29 and its carrier, three further on, at 0x2C.
    const unsigned op = (ch / 3) * 8 + (ch % 3);
    chip.writeReg(b | (0x20 + op), 0x01);
    // Full attenuation on the modulator, together with attack rate 0 below, leaves the carrier
    // unmodulated, so the output is a plain sine.
    chip.writeReg(b | (0x40 + op), 0x3F);
    chip.writeReg(b | (0x60 + op), 0x00);
    chip.writeReg(b | (0x80 + op), 0x0F);
    // Bit 0x20 holds the envelope at its sustain level. With the fastest attack and sustain level
    // 0 written below, the note stays at full volume for as long as it is keyed, so peaks do not
    // depend on when they are measured.
    chip.writeReg(b | (0x23 + op), 0x21);
    chip.writeReg(b | (0x43 + op), 0x00);
    chip.writeReg(b | (0x63 + op), 0xF0);
    chip.writeReg(b | (0x83 + op), 0x0F);
    chip.writeReg(b | (0xC0 + ch), 0x30);
    chip.writeReg(b | (0xA0 + ch), fnumLow);
    // 0x32 is key-on (0x20), block 4 (0x10) and the top two F-number bits (2).
    chip.writeReg(b | (0xB0 + ch), 0x32);
}

struct Peaks
{
    int left = 0, right = 0;
    bool monoCopy = true;
};

// Advances the chip, so a second call continues where the first one stopped. Peaks are kept as int
// because the magnitude of -32768 does not fit in 16 bits.
Peaks render(OPLChipBase &chip, size_t frames)
{
    std::vector<int16_t> buf(frames * 2);
    chip.generate(buf.data(), frames);
    Peaks p;
    for(size_t i = 0; i < frames; ++i)
    {
        p.left = std::max(p.left, std::abs((int)buf[2 * i]));
        p.right = std::max(p.right, std::abs((int)buf[2 * i + 1]));
        if(buf[2 * i] != buf[2 * i + 1])
            p.monoCopy = false;
    }
    return p;
}

// Gives null for an unknown id. The rate is set before the caller writes any register, because a
// rate change restarts most bindings and would lose the note. At the default rate, one output
// frame is one native frame.
ChipPtr makeChip(int id, uint32_t rate = 49716)
{
    ChipPtr c(kvl_createChip(id));
    if(c)
        c->setRate(rate);
    return c;
}

} // namespace

TEST(Registry, AvailabilityAndRange)
{
    EXPECT_EQ(kvl_getLowestEmulator(), 0);
    EXPECT_EQ(kvl_getHighestEmulator(), 13);
    // The range runs past both ends so that negative ids and ids above the highest are tried as
    // well. Availability and creation must agree for every id: a refused id yields null.
    for(int id = -5; id < 40; ++id)
    {
        const bool expected = (id >= 0 && id <= 8) || (id >= 11 && id <= 13);
        EXPECT_EQ(kvl_isEmulatorAvailable(id), expected) << "id " << id;
        ChipPtr c(kvl_createChip(id));
        EXPECT_EQ(c != nullptr, expected) << "id " << id;
    }
    EXPECT_FALSE(kvl_isEmulatorAvailable(1000));
}

TEST(Registry, NamesTypesAndCapabilities)
{
    for(const RegistryCase &rc : kRegistry)
    {
        SCOPED_TRACE(rc.name);
        ChipPtr c(kvl_createChip(rc.id));
        // Must be an ASSERT, since the lines below dereference the pointer.
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->emulatorName(), rc.name);
        EXPECT_EQ(c->chipType(), rc.type);
        EXPECT_EQ(c->hasFullPanning(), rc.fullPanning);
        EXPECT_EQ(c->canRunAtPcmRate(), rc.pcmRate);
        EXPECT_TRUE(rc.baseIsRight(c.get()));
    }
}

TEST(Registry, PcmRateModeOnlyWhereTheCoreCanRunAtIt)
{
    for(const RegistryCase &rc : kRegistry)
    {
        SCOPED_TRACE(rc.name);
        ChipPtr c = makeChip(rc.id, 44100);
        // The return value tells whether the mode is now on. A core that cannot do it answers
        // false and stays at its native 49716 Hz, even though 44100 was set as the output rate.
        EXPECT_EQ(c->setRunningAtPcmRate(true), rc.pcmRate);
        EXPECT_EQ(c->isRunningAtPcmRate(), rc.pcmRate);
        EXPECT_EQ(c->effectiveRate(), rc.pcmRate ? 44100u : 49716u);
        // The chip still sounds in either mode.
        keyOnSine(*c, 0);
        Peaks p = render(*c, 2000);
        EXPECT_GT(p.left, 1000);
    }
}

TEST(Bindings, EveryBindingSoundsAndRestartsSilent)
{
    for(const RegistryCase &rc : kRegistry)
    {
        SCOPED_TRACE(rc.name);
        ChipPtr c = makeChip(rc.id);
        keyOnSine(*c, 0);
        Peaks p = render(*c, 2000);
        EXPECT_GT(p.left, 1000);
        EXPECT_GT(p.right, 1000);
        if(rc.id == 4)
            continue; // keeps its core's state over reset (below)
        // Nothing is keyed after this, so exact silence shows that the reset cleared the registers
        // and not just the current output.
        c->reset();
        p = render(*c, 2000);
        EXPECT_EQ(p.left, 0);
        EXPECT_EQ(p.right, 0);
    }
}

TEST(Bindings, JavaKeepsItsCoreOverResetAndRateChange)
{
    ChipPtr c = makeChip(4);
    keyOnSine(*c, 0);
    render(*c, 1000);
    c->reset();
    // No register is written after the reset, so any sound here is the note keyed before it. The
    // same holds after the rate change below.
    EXPECT_GT(render(*c, 1000).left, 1000);
    c->setRate(44100);
    EXPECT_GT(render(*c, 1000).left, 1000);
}

TEST(Bindings, AddressesAboveTheSecondBankAreIgnored)
{
    for(const RegistryCase &rc : kRegistry)
    {
        SCOPED_TRACE(rc.name);
        ChipPtr c = makeChip(rc.id);
        // 0x200 | reg would alias bank 0 if the bank bit were masked.
        const unsigned op = 0;
        // These are channel 0's note writes from keyOnSine, moved up by 0x200. If even the upper
        // address bits were dropped, the note would sound, so the peaks must be exactly zero.
        c->writeReg(0x220 + op, 0x01);
        c->writeReg(0x240 + op, 0x3F);
        c->writeReg(0x223 + op, 0x21);
        c->writeReg(0x243 + op, 0x00);
        c->writeReg(0x263 + op, 0xF0);
        c->writeReg(0x283 + op, 0x0F);
        c->writeReg(0x2C0, 0x30);
        c->writeReg(0x2A0, 0x44);
        c->writeReg(0x2B0, 0x32);
        c->writeReg(0xFFFF, 0xFF);
        Peaks p = render(*c, 3000);
        EXPECT_EQ(p.left, 0);
        EXPECT_EQ(p.right, 0);
    }
}

TEST(Bindings, Opl2BindingsIgnoreTheSecondBankAndCopyMono)
{
    for(const RegistryCase &rc : kRegistry)
    {
        if(rc.type != CHIPTYPE_OPL2)
            continue;
        SCOPED_TRACE(rc.name);
        ChipPtr c = makeChip(rc.id);
        // The note goes to bank 1 first, while the chip is still untouched. Keying bank 0 earlier
        // would hide a leak from the second bank.
        keyOnSine(*c, 0, 1);
        Peaks p = render(*c, 3000);
        EXPECT_EQ(p.left, 0);
        keyOnSine(*c, 0, 0);
        // C0 output bits do not exist on the YM3812: both outputs sound.
        c->writeReg(0xC0, 0x00);
        p = render(*c, 3000);
        EXPECT_GT(p.left, 1000);
        EXPECT_TRUE(p.monoCopy);
    }
}

TEST(Bindings, Opl3BindingsPlayTheSecondBank)
{
    for(const RegistryCase &rc : kRegistry)
    {
        if(rc.type == CHIPTYPE_OPL2)
            continue;
        SCOPED_TRACE(rc.name);
        ChipPtr c = makeChip(rc.id);
        // Bit 0 of 0x105 turns on OPL3 mode, which the second bank needs. In that mode the output
        // bits in 0xC0 count, and keyOnSine sets both of them.
        c->writeReg(0x105, 0x01);
        keyOnSine(*c, 4, 1);
        Peaks p = render(*c, 3000);
        EXPECT_GT(p.left, 1000);
        EXPECT_GT(p.right, 1000);
    }
}

// Quarter-cosine gain on a scale of 65535: 0 gives 65535, 127 gives 0, and 95 gives 25266.
double panGain(int i)
{
    return std::floor(65535.0 * std::cos(3.14159265358979323846 * i / 254.0));
}

// Shared pan law G[]: left G[v], right G[127 - v], through every binding
// that has full panning (JavaOPL3 has a law of its own, below).
TEST(Bindings, SharedPanLaw)
{
    struct PanCase
    {
        uint8_t pan;
        double left, right; // gains relative to the unpanned channel
    };
    // Pan 32 takes left G[32] = 60468 and right G[127 - 32] = G[95]. The two middle positions do
    // not follow the cosine, which would give 46625 for 63: both use 46340, about 65535 / sqrt(2),
    // so that 63 and 64 are equally centred.
    const PanCase cases[] = {
        { 0, 1.0, 0.0 },
        { 127, 0.0, 1.0 },
        { 63, 46340.0 / 65535, 46340.0 / 65535 },
        { 64, 46340.0 / 65535, 46340.0 / 65535 },
        { 32, 60468.0 / 65535, panGain(95) / 65535 },
        { 96, 24516.0 / 65535, panGain(31) / 65535 },
    };
    for(const RegistryCase &rc : kRegistry)
    {
        if(!rc.fullPanning || rc.id == 4)
            continue;
        SCOPED_TRACE(rc.name);
        ChipPtr ref = makeChip(rc.id);
        keyOnSine(*ref, 2);
        const Peaks unpanned = render(*ref, 3000);
        // A loud reference keeps the tolerance of 3 used below small in proportion, so that it
        // covers rounding but not a wrong gain.
        ASSERT_GT(unpanned.left, 3000);
        for(const PanCase &pc : cases)
        {
            SCOPED_TRACE((int)pc.pan);
            ChipPtr c = makeChip(rc.id);
            keyOnSine(*c, 2);
            c->writePan(2, pc.pan);
            const Peaks p = render(*c, 3000);
            EXPECT_NEAR(p.left, unpanned.left * pc.left, 3.0);
            EXPECT_NEAR(p.right, unpanned.right * pc.right, 3.0);
        }
    }
}

TEST(Bindings, PanAddressesBankTwoChannels)
{
    ChipPtr c = makeChip(1);
    c->writeReg(0x105, 0x01);
    keyOnSine(*c, 4, 1); // channel 13
    // Bit 8 of the pan address selects the bank, as it does for registers. If it were ignored,
    // channel 13 would stay unpanned and the right output would not be silent.
    c->writePan(0x104, 0);   // channel 4 + 9
    c->writePan(0x004, 127); // channel 4: not the one sounding
    const Peaks p = render(*c, 3000);
    EXPECT_GT(p.left, 1000);
    EXPECT_EQ(p.right, 0);
}

TEST(Bindings, JavaPanLawAndStartGains)
{
    ChipPtr ref = makeChip(1); // same core, unscaled
    keyOnSine(*ref, 0);
    const Peaks unit = render(*ref, 3000);

    struct JavaCase
    {
        int pan; // -1: never panned
        double left, right;
    };
    // The angle is pan * 0.012368475, which reaches a quarter turn at 127. Left is its cosine and
    // right its sine, so 32 gives about 0.923 and 0.386. Positions 63 and 64 share the centre
    // value. A channel that was never panned is quieter than a centred one: 0.650 against 0.707.
    const JavaCase cases[] = {
        { -1, 0.6496369242668152, 0.6496369242668152 },
        { 0, 1.0, 0.0 },
        { 127, std::cos(127 * 0.012368475), std::sin(127 * 0.012368475) },
        { 64, 0.70710677, 0.70710677 },
        { 63, 0.70710677, 0.70710677 },
        { 32, std::cos(32 * 0.012368475), std::sin(32 * 0.012368475) },
    };
    for(const JavaCase &jc : cases)
    {
        SCOPED_TRACE(jc.pan);
        ChipPtr c = makeChip(4);
        keyOnSine(*c, 0);
        // The -1 marker must not reach writePan, where the cast would turn it into 255.
        if(jc.pan >= 0)
            c->writePan(0, (uint8_t)jc.pan);
        const Peaks p = render(*c, 3000);
        EXPECT_NEAR(p.left, unit.left * jc.left, 2.0);
        EXPECT_NEAR(p.right, unit.right * jc.right, 2.0);
    }
    // A rate change restores the start gains.
    ChipPtr c = makeChip(4);
    keyOnSine(*c, 0);
    c->writePan(0, 0);
    // The rate is the one already in use, so the call itself restores the gains. The note is not
    // keyed again because this binding keeps its core; the right output goes from silent back to
    // the start gain.
    c->setRate(49716);
    const Peaks p = render(*c, 3000);
    EXPECT_NEAR(p.right, unit.right * 0.6496369242668152, 2.0);
}

TEST(Bindings, CqmHalvesTowardZero)
{
    // Negative odd values tell division from an arithmetic shift: -3 / 2 is -1, while shifting -3
    // right by one gives -2.
    EXPECT_EQ(kvlHalfLevel(-3), -1);
    EXPECT_EQ(kvlHalfLevel(3), 1);
    EXPECT_EQ(kvlHalfLevel(-1), 0);
    EXPECT_EQ(kvlHalfLevel(-32768), -16384);
    EXPECT_EQ(kvlHalfLevel(32767), 16383);

    // Same core as id 0, so every frame is that chip's frame halved.
    ChipPtr full = makeChip(0), cqm = makeChip(12);
    for(OPLChipBase *c : { full.get(), cqm.get() })
    {
        c->writeReg(0x105, 1);
        keyOnSine(*c, 0);
        keyOnSine(*c, 1, 0, 0x90);
    }
    std::vector<int16_t> a(4000), b(4000);
    full->generate(a.data(), 2000);
    cqm->generate(b.data(), 2000);
    // Integer division in C++ truncates toward zero, so a[i] / 2 is the same rounding that
    // kvlHalfLevel must have.
    for(size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(b[i], a[i] / 2) << "sample " << i;
}

// Three writes, then three native frames: one write reaches the chip per
// frame, before the frame is made.
TEST(YmfmQueue, OneWritePerNativeFrame)
{
    YmFmOPL3 chip(*kvl_chipProfile(8));
    chip.setRate(49716);
    chip.writeReg(0x20, 0x01);
    chip.writeReg(0x40, 0x3F);
    chip.writeReg(0x60, 0x00);
    EXPECT_EQ(chip.pendingWrites(), 3u);
    int16_t frame[2];
    for(uint32_t i = 1; i <= 3; ++i)
    {
        chip.nativeGenerate(frame);
        EXPECT_EQ(chip.pendingWrites(), 3u - i) << "frame " << i;
    }
    // A frame with nothing queued must leave the count at zero. It is unsigned, so taking one off
    // would wrap to a huge value.
    chip.nativeGenerate(frame);
    EXPECT_EQ(chip.pendingWrites(), 0u);

    YmFmOPL2 opl2(*kvl_chipProfile(7));
    opl2.writeReg(0x20, 0x01);
    opl2.writeReg(0x120, 0x01); // second bank: not even queued
    EXPECT_EQ(opl2.pendingWrites(), 1u);
}

TEST(YmfmQueue, TimingIsAudible)
{
    // The key-on write is the eleventh of the sine's writes: the queued chip
    // starts sounding exactly ten native frames later than the direct one,
    // at half level.
    ChipPtr direct = makeChip(1), queued = makeChip(8);
    keyOnSine(*direct, 0);
    keyOnSine(*queued, 0);
    std::vector<int16_t> a(2 * 200), b(2 * 210);
    direct->generate(a.data(), 200);
    queued->generate(b.data(), 210);
    for(size_t i = 0; i < 200; ++i)
        ASSERT_EQ(b[2 * (i + 10)], a[2 * i] / 2) << "frame " << i;
}

namespace
{
// Records what reaches it, in order.
struct RecordingCore
{
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    void writeReg(uint16_t a, uint8_t v) { writes.emplace_back(a, v); }
};
}

TEST(YmfmQueue, OverflowAppliesTheOldestAtOnceAndKeepsOrder)
{
    std::unique_ptr<KvlWriteQueueT<RecordingCore>> q(new KvlWriteQueueT<RecordingCore>);
    RecordingCore core;
    const unsigned total = KvlWriteQueueT<RecordingCore>::capacity + 100;
    for(unsigned i = 0; i < total; ++i)
        q->push(core, (uint16_t)(i & 0x1FF), (uint8_t)(i >> 3));
    // EXPECT_EQ takes its arguments by reference. The cast makes a temporary, so capacity itself
    // is not bound to one.
    EXPECT_EQ(q->pending(), (uint32_t)KvlWriteQueueT<RecordingCore>::capacity);
    // Each of the 100 pushes made on a full queue sends one old write to the core, and the queue
    // stays full.
    ASSERT_EQ(core.writes.size(), 100u);
    while(q->pending())
        q->applyOne(core);
    ASSERT_EQ(core.writes.size(), total);
    for(unsigned i = 0; i < total; ++i)
    {
        ASSERT_EQ(core.writes[i].first, (uint16_t)(i & 0x1FF)) << i;
        ASSERT_EQ(core.writes[i].second, (uint8_t)(i >> 3)) << i;
    }
    q->applyOne(core); // empty: nothing happens
    EXPECT_EQ(core.writes.size(), total);
}

TEST(YmfmQueue, ResetDropsPendingWrites)
{
    YmFmOPL3 chip(*kvl_chipProfile(8));
    keyOnSine(chip, 0);
    EXPECT_GT(chip.pendingWrites(), 0u);
    chip.reset();
    EXPECT_EQ(chip.pendingWrites(), 0u);
    // 500 frames are far more than the eleven that the dropped writes would have needed to take
    // effect.
    EXPECT_EQ(render(chip, 500).left, 0);
}

TEST(Bindings, BufferedBindingsRestartCleanlyMidBuffer)
{
    // A rate change in the middle of a 256-frame block must not play frames
    // made before the restart.
    for(int id : { 2, 13 })
    {
        SCOPED_TRACE(id);
        ChipPtr c = makeChip(id);
        keyOnSine(*c, 0);
        // Uses up only part of the first block, so some 156 frames of the note are still waiting
        // in the buffer when the rate is set. The 300 frames rendered afterwards cover that
        // remainder and run on into a new block.
        render(*c, 100);
        c->setRate(49716);
        EXPECT_EQ(render(*c, 300).left, 0);
    }
}

// Bulk calls render ahead in blocks (or, buffered at the output rate, copy
// runs of the buffer); every entry point must give exactly what the
// frame-by-frame resampler gives, at any rate, in both modes, with writes
// between calls (the ymfm queue included).
TEST(Bindings, BulkGenerationEqualsFrameByFrame)
{
    struct RateCase
    {
        uint32_t rate;
        bool pcm;
    };
    // Covers the native rate, rates below and above it, and the PCM mode. At 30 Hz one output
    // frame spans about 1657 native frames, more than a whole 256-frame block.
    const RateCase rates[] = { { 49716, false }, { 44100, false }, { 8000, false }, { 96000, false },
                               { 44100, true }, { 30, false } };
    for(const RegistryCase &rc : kRegistry)
    {
        for(const RateCase &r : rates)
        {
            if(r.pcm && !rc.pcmRate)
                continue;
            SCOPED_TRACE(std::string(rc.name) + " at " + std::to_string(r.rate) + (r.pcm ? " pcm" : ""));
            // Two identical chips get the same writes at the same points. One is driven through
            // the bulk calls and the other one frame at a time.
            ChipPtr bulk = makeChip(rc.id, r.rate), single = makeChip(rc.id, r.rate);
            bulk->setRunningAtPcmRate(r.pcm);
            single->setRunningAtPcmRate(r.pcm);
            std::vector<int32_t> a, b;
            // Sizes fall on both sides of the 256-frame block, and their sequence leaves calls
            // starting at uneven places within it.
            const size_t chunks[] = { 1, 7, 300, 64, 1000, 3 };
            unsigned step = 0;
            for(size_t n : chunks)
            {
                for(OPLChipBase *c : { bulk.get(), single.get() })
                {
                    keyOnSine(*c, step % 9, 0, (uint8_t)(0x40 + 16 * step));
                    // At step 5 this is channel 0, which was keyed at step 0. In the earlier steps
                    // it is a channel that has not been keyed yet.
                    c->writeReg(0xB0 + ((step + 4) % 9), 0x12); // a key-off elsewhere
                }
                // Each call takes one of the four entry points in turn.
                const unsigned entry = step++ % 4;
                // The non-zero fill separates the two kinds of call: mixing ones must add to the
                // 5, the others must overwrite it.
                std::vector<int32_t> x(2 * n, 5), y(2 * n, 5);
                std::vector<int16_t> x16(2 * n, 5);
                if(entry == 0)
                    bulk->generateAndMix32(x.data(), n);
                else if(entry == 1)
                    bulk->generate32(x.data(), n);
                else
                {
                    if(entry == 2)
                        bulk->generateAndMix(x16.data(), n);
                    else
                        bulk->generate(x16.data(), n);
                    x.assign(x16.begin(), x16.end());
                }
                // The frame-by-frame path needs the same bracket around a run of frames, closed by
                // nativePostGenerate after the loop.
                single->nativePreGenerate();
                for(size_t i = 0; i < 2 * n; i += 2)
                {
                    int32_t f[2];
                    single->resampledGenerate(f);
                    for(unsigned c = 0; c < 2; ++c)
                    {
                        const int32_t mixed = (entry == 0 || entry == 2) ? y[i + c] + f[c] : f[c];
                        // Only the 16-bit entry points, 2 and 3, clip. For entry 2, 5 + 32766 =
                        // 32771 becomes 32767, while the 32-bit ones keep the full sum.
                        y[i + c] = entry >= 2 ? std::max(-32768, std::min(32767, mixed)) : mixed;
                    }
                }
                single->nativePostGenerate();
                a.insert(a.end(), x.begin(), x.end());
                b.insert(b.end(), y.begin(), y.end());
            }
            // Compares the joined output of all six calls, so a resampler position carried over
            // wrongly from one call to the next is caught too.
            ASSERT_EQ(a, b);
        }
    }
}
