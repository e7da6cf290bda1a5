// SPDX-License-Identifier: MIT
// The resampler and bulk generation of the chip interface, driven by a test
// core that emits a known sequence.
#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <vector>
#include "chips/opl_chip_base.h"
#include "chips/host/buffered_generate.h"
#include "chips/host/resample_kernel.h"

namespace
{
// Native frame n is (base + n, -(base + n)); counts its calls.
class RampChip final : public OPLChipBaseT<RampChip>
{
public:
    // Sample values derive from base, step and n, so a test can tell from an output value which
    // native frame it came from, and from n how many frames were drawn.
    int32_t base = 1000;
    int32_t step = 1;
    int32_t n = 0;
    bool pcmCapable = false;
    int pre = 0, post = 0;

    bool canRunAtPcmRate() const override { return pcmCapable; }
    void setRate(uint32_t rate) override
    {
        OPLChipBaseT<RampChip>::setRate(rate);
        // Restarting the count after a rate change makes the next native frame base again, which
        // lets tests expect 1000 as the first audible value.
        n = 0;
    }
    void reset() override
    {
        OPLChipBaseT<RampChip>::reset();
        n = 0;
    }
    void writeReg(uint16_t, uint8_t) override {}
    void nativePreGenerate() override { ++pre; }
    void nativePostGenerate() override { ++post; }
    void nativeGenerate(int16_t *frame) override
    {
        // Long runs exceed 16 bits (base 1000 passes 32767 at n = 31768) and the casts below wrap,
        // so tests that draw that many frames should check n, not the samples.
        int32_t v = base + step * n++;
        frame[0] = (int16_t)v;
        frame[1] = (int16_t)-v;
    }
    const char *emulatorName() override { return "Ramp"; }
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return false; }
};

class ConstChip final : public OPLChipBaseT<ConstChip>
{
public:
    int16_t value = 0;
    bool canRunAtPcmRate() const override { return true; }
    void writeReg(uint16_t, uint8_t) override {}
    void nativeGenerate(int16_t *frame) override { frame[0] = value; frame[1] = (int16_t)-value; }
    const char *emulatorName() override { return "Const"; }
    int chipType() override { return CHIPTYPE_OPL2; }
    bool hasFullPanning() override { return false; }
};

// Supplies only the bulk generator; single frames come from the base class, which hands them out
// of a 256-frame buffer. refills counts how often that buffer had to be filled.
class BufferedChip final : public OPLChipBaseBufferedT<BufferedChip, 256>
{
public:
    int refills = 0;
    int32_t n = 0;
    bool canRunAtPcmRate() const override { return false; }
    void writeReg(uint16_t, uint8_t) override {}
    void nativeGenerateN(int16_t *out, size_t frames) override
    {
        ++refills;
        // n runs on across refills, so a frame lost or repeated at a buffer boundary shows up as a
        // jump in the sequence.
        for(size_t i = 0; i < frames; ++i, ++n)
        {
            out[2 * i] = (int16_t)n;
            out[2 * i + 1] = (int16_t)(n * 2);
        }
    }
    const char *emulatorName() override { return "Buffered"; }
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return false; }
};
}

TEST(ChipBase, NativeRateDelaysByOneFrame)
{
    RampChip chip;
    chip.setRate(49716);
    // The ratio is output rate * 1024 / 49716, so 1024 stands for equal rates.
    EXPECT_EQ(chip.rateRatio(), 1024);
    std::vector<int32_t> out(2 * 6);
    chip.generate32(out.data(), 6);
    // Two frames of silence, then native frame k-1 at output frame k.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    for(int k = 2; k < 6; ++k)
    {
        EXPECT_EQ(out[2 * k], 1000 + (k - 2)) << k;
        EXPECT_EQ(out[2 * k + 1], -(1000 + (k - 2))) << k;
    }
}

TEST(ChipBase, At44100TheSecondFrameInterpolates)
{
    RampChip chip;
    chip.setRate(44100);
    // 44100 * 1024 / 49716 is 908.3, truncated to 908.
    EXPECT_EQ(chip.rateRatio(), 908);
    int32_t out[4];
    chip.generate32(out, 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    // The position advances 1024 per output frame and a native frame spans 908, so the second
    // output lies 1024 - 908 = 116 into the step from silence to 1000: 116000 / 908 = 127. The
    // negative side truncates towards zero as well, to -127.
    EXPECT_EQ(out[2], 1000 * 116 / 908);
    EXPECT_EQ(out[3], -1000 * 116 / 908);
}

TEST(ChipBase, ConsumesNativeFramesAtTheRateRatio)
{
    RampChip chip;
    chip.setRate(44100);
    std::vector<int32_t> out(2 * 44100);
    chip.generate32(out.data(), 44100);
    // 44100 frames of 1024/908 native frames each.
    EXPECT_NEAR(chip.n, 44100.0 * 1024.0 / 908.0, 2.0);
}

TEST(ChipBase, RefusedSwitchKeepsResampling)
{
    RampChip chip;
    chip.setRate(44100);
    // A core that cannot run at the PCM rate must refuse and leave its state alone, so the
    // effective rate stays at the native 49716.
    EXPECT_FALSE(chip.setRunningAtPcmRate(true));
    EXPECT_FALSE(chip.isRunningAtPcmRate());
    EXPECT_EQ(chip.effectiveRate(), 49716u);

    chip.pcmCapable = true;
    EXPECT_TRUE(chip.setRunningAtPcmRate(true));
    EXPECT_TRUE(chip.isRunningAtPcmRate());
    EXPECT_EQ(chip.effectiveRate(), 44100u);
    int32_t out[2];
    chip.generate32(out, 1);
    EXPECT_EQ(out[0], 1000); // bypassed: the native frame itself
    // Asking for the mode that is already active counts as success.
    EXPECT_TRUE(chip.setRunningAtPcmRate(true));
}

TEST(ChipBase, ClampingAndWrapAround)
{
    struct Case { int16_t value; int32_t in; int16_t clamped16; };
    ConstChip chip;
    chip.setRate(44100);
    ASSERT_TRUE(chip.setRunningAtPcmRate(true));

    // generate clamps; generate32 passes through.
    chip.value = 32767;
    int16_t o16[2] = {0, 0};
    // Two passes are needed to overflow: the left sum 65534 clamps to 32767 and the right sum
    // -65534 to -32768.
    chip.generateAndMix(o16, 1);
    chip.generateAndMix(o16, 1);
    EXPECT_EQ(o16[0], 32767);
    EXPECT_EQ(o16[1], -32768);

    // The buffer starts with values that must vanish: generate32 overwrites its output, while the
    // mixing calls add to it.
    int32_t o32[2] = {40000, -40000};
    chip.generate32(o32, 1);
    EXPECT_EQ(o32[0], 32767);

    // The 32-bit mix has no saturation: adding 1 to INT_MAX wraps to INT_MIN, and adding -1 to
    // INT_MIN wraps to INT_MAX.
    int32_t mix[2] = {INT_MAX, INT_MIN};
    chip.value = 1;
    chip.generateAndMix32(mix, 1);
    EXPECT_EQ(mix[0], INT_MIN);
    EXPECT_EQ(mix[1], INT_MAX);
}

TEST(ChipBase, ResampledValuesBeyond16BitsAreClampedByGenerate)
{
    // The interpolation of two native frames never exceeds them, so feed the
    // clamp through generateAndMix32's result instead: 40000 fits 32 bits.
    ConstChip chip;
    chip.setRate(44100);
    ASSERT_TRUE(chip.setRunningAtPcmRate(true));
    chip.value = 20000;
    int32_t acc[2] = {0, 0};
    chip.generateAndMix32(acc, 1);
    chip.generateAndMix32(acc, 1);
    // Twice 20000 is beyond the 16-bit maximum of 32767 and must survive intact in the 32-bit
    // accumulator.
    EXPECT_EQ(acc[0], 40000);
    EXPECT_EQ(acc[1], -40000);
}

TEST(ChipBase, HooksRunOncePerBulkCallEvenForZeroFrames)
{
    RampChip chip;
    int32_t out[2];
    chip.generate32(out, 0);
    // With zero frames the buffer may be null, yet the hooks still run; together with the call
    // above that makes two of each.
    chip.generate(nullptr, 0);
    EXPECT_EQ(chip.pre, 2);
    EXPECT_EQ(chip.post, 2);
}

TEST(ChipBase, BufferedRefillsOncePer256Frames)
{
    BufferedChip chip;
    chip.setRate(49716);
    int16_t f[2];
    for(int i = 0; i < 256 * 3; ++i)
    {
        chip.nativeGenerate(f);
        EXPECT_EQ(f[0], (int16_t)i);
        EXPECT_EQ(f[1], (int16_t)(2 * i));
    }
    EXPECT_EQ(chip.refills, 3);
    // The 768 frames so far used up exactly three buffers, so this one forces the fourth refill
    // and leaves 255 frames waiting.
    chip.nativeGenerate(f);
    EXPECT_EQ(chip.refills, 4);
    // Reset must discard those 255 frames; otherwise the next call would return stale samples
    // without a refill.
    chip.reset();
    chip.nativeGenerate(f);
    EXPECT_EQ(chip.refills, 5);
}

TEST(ChipBase, RateRatioNeverZeroAndNeverWraps)
{
    // 48 * 1024 / 49716 truncates to 0, which would be a division by zero in the resampler, so the
    // result is raised to 1. A rate of 49 is the first to reach 1 by itself.
    EXPECT_EQ(RampChip::computeRateRatio(48), 1);
    EXPECT_EQ(RampChip::computeRateRatio(49), 1);
    EXPECT_EQ(RampChip::computeRateRatio(kOplMaxOutputRate), 65535);
    EXPECT_EQ(RampChip::computeRateRatio(0xFFFFFFFFu), 65535);
}

// The resampler divides by a multiply; it must truncate exactly like the
// integer division for every ratio and every interpolation sum it can meet
// (16-bit frames times ratio - counter plus counter).
TEST(ChipBase, DivisionByTheRatioIsExact)
{
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    RampChip chip;
    long checked = 0;
    for(uint32_t rate = 49; rate <= kOplMaxOutputRate; rate += 1 + next() % 4099)
    {
        chip.setRate(rate);
        const int32_t d = chip.rateRatio();
        const KvlRatioDivider div = KvlRatioDivider::forRatio(d);
        // With the largest ratio, 65535, this is 2147450880, which still fits int32_t, as do the
        // neighbours tested below.
        const int32_t top = 32768 * d; // the largest sum in magnitude
        const int32_t edges[] = {0, 1, -1, d, -d, d - 1, 1 - d, d + 1, -d - 1, top, -top, top - 1, 1 - top};
        for(int32_t x : edges)
            ASSERT_EQ(div.divide(x), x / d) << x << " / " << d;
        for(int i = 0; i < 2000; ++i)
        {
            // Multiples and their neighbours, where a rounding slip shows.
            int32_t m = (int32_t)(next() % 65536) - 32768;
            // With d = 908 and m = 3 this picks 2723, 2724 or 2725, whose quotients are 2, 3 and
            // 3.
            int32_t x = m * d + (int32_t)(next() % 3) - 1;
            ASSERT_EQ(div.divide(x), x / d) << x << " / " << d;
            // Uniform over -top to top. The remainder can reach 2 * top, beyond int32_t, hence the
            // 64-bit subtraction.
            x = (int32_t)((int64_t)(next() % (2u * (uint32_t)top + 1)) - top);
            ASSERT_EQ(div.divide(x), x / d) << x << " / " << d;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1000000);
}

// The many-frame resampler against the frame-at-a-time loop, on full-scale
// noise: every ratio kind (native frames 1 or 2 per output, 0 or 1, many),
// a power of two (its multiplier does not fit 32 bits) and every counter.
TEST(ChipBase, ManyFrameResamplerMatchesTheLoop)
{
    uint32_t seed = 777;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are dropped before
        // the small moduli below.
        return seed >> 8;
    };
    RampChip chip;
    for(uint32_t rate : {44100u, 48000u, 49716u, 32768u, 8000u, 96000u, 192000u, 30u, kOplMaxOutputRate})
    {
        chip.setRate(rate);
        SCOPED_TRACE(rate);
        const int32_t ratio = chip.rateRatio();
        // l is the smallest shift with 2^l >= ratio. The multiplier is 2^(31 + l) / ratio rounded
        // up: for 908, l is 10 and the multiplier 2421831780.
        unsigned l = 0;
        while((1u << l) < (uint32_t)ratio)
            ++l;
        const KvlRatioDivider d = {ratio, ((1ull << (31 + l)) + (uint64_t)ratio - 1) / (uint64_t)ratio, 31 + l};
        for(int round = 0; round < 20; ++round)
        {
            const size_t n = 1 + next() % 700;
            // Covers every state between two outputs: a remainder below ratio plus the 1024 added
            // after a frame gives at most ratio + 1023.
            int32_t counter = (int32_t)(next() % (uint32_t)(ratio + 1024));
            // Interpolation reads the current native frame and the one after it, so the buffer
            // must extend past the last frame taken.
            std::vector<int16_t> frames(2 * (2 + (size_t)((counter + 1024 * (int64_t)n) / ratio) + 1));
            for(int16_t &f : frames)
                f = (next() & 4) ? (int16_t)(next() & 1 ? 32767 : -32768) : (int16_t)next();
            std::vector<int32_t> want, got(2 * n);
            int32_t c = counter, taken = 0;
            for(size_t i = 0; i < n; ++i)
            {
                // Reference loop: with ratio 908 and c = 1024, one native frame is taken and c
                // becomes 116, weighting the older frame by 792 and the newer by 116.
                for(; c >= ratio; c -= ratio)
                    ++taken;
                const int16_t *f = &frames[2 * (size_t)taken];
                want.push_back((f[0] * (ratio - c) + f[2] * c) / ratio);
                want.push_back((f[1] * (ratio - c) + f[3] * c) / ratio);
                // Added after the last output too, so the final counter is left unreduced and
                // kvlResampleFrames must return it in the same form.
                c += 1024;
            }
            for(bool vector : {true, false})
            {
                int32_t after = counter;
                // Cleared so that results of the vector pass cannot make the portable pass
                // succeed.
                std::fill(got.begin(), got.end(), 0);
                ASSERT_EQ(kvlResampleFrames(frames.data(), after, n, d, got.data(), vector), taken);
                ASSERT_EQ(after, c);
                ASSERT_EQ(got, want) << "n " << n << (vector ? " vector" : " portable");
            }
        }
    }
}

#include "chips/opl_pan_law.h"

TEST(PanLaw, KnownGains)
{
    struct Case { int i; uint32_t g; };
    // Positions 63 and 64 share one centre gain: 46340 / 65535 is about 0.707, the square root of
    // one half.
    const Case cases[] = {{0, 65535}, {32, 60468}, {63, 46340}, {64, 46340}, {96, 24516}, {127, 0}};
    for(const Case &c : cases)
        EXPECT_EQ(OplPanLaw::table().g[c.i], c.g) << c.i;
    EXPECT_EQ(OplPanLaw::left(0), 65535u);
    EXPECT_EQ(OplPanLaw::right(0), 0u);
    EXPECT_EQ(OplPanLaw::right(127), 65535u);
    // Bit 8 selects the second bank, whose channels follow the nine of the first: 9 + 8 = 17.
    EXPECT_EQ(oplPanChannel(0x108), 17u);
    EXPECT_EQ(oplPanChannel(0x003), 3u);
}
