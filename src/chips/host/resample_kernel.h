// SPDX-License-Identifier: MIT
// The resampler's linear interpolation over many output frames at once.
#ifndef KORVEL_RESAMPLE_KERNEL_H
#define KORVEL_RESAMPLE_KERNEL_H

#include <cstddef>
#include <cstdint>

// Division by the rate ratio as an exact multiply: q = (a * magic) >> shift
// for 0 <= a < 2^31. With l = ceil(log2 ratio) and magic =
// ceil(2^(31+l) / ratio), floor(a / ratio) equals (a * magic) >> (31 + l)
// (interpolation sums stay below 32768 * 65535).
struct KvlRatioDivider
{
    int32_t ratio;
    uint64_t magic;
    unsigned shift;

    static KvlRatioDivider forRatio(int32_t ratio)
    {
        unsigned l = 0;
        while((1u << l) < (uint32_t)ratio)
            ++l;
        const unsigned shift = 31 + l;
        return {ratio, ((1ull << shift) + (uint64_t)ratio - 1) / (uint64_t)ratio, shift};
    }
    uint32_t quotient(uint32_t a) const { return (uint32_t)(((uint64_t)a * magic) >> shift); }
    // x / ratio, truncated toward zero as the integer division does.
    int32_t divide(int32_t x) const
    {
        const uint32_t q = quotient(x < 0 ? 0u - (uint32_t)x : (uint32_t)x);
        return x < 0 ? -(int32_t)q : (int32_t)q;
    }
};

// The resampler over n output frames: before each, native frames are taken
// while counter >= ratio; the frame is interpolated between the last two
// taken by counter / ratio (the quotient truncated toward zero), and counter
// gains 1024. frames holds the two frames taken last before the call, then
// the ones to take (stereo, interleaved). Returns how many were taken.
// allowVector false keeps to plain C++ (same results).
int32_t kvlResampleFrames(const int16_t *frames, int32_t &counter, size_t n, const KvlRatioDivider &d,
                          int32_t *out, bool allowVector = true);

// The counter and the frames taken of kvlResampleFrames over n output
// frames, without the interpolation (for runs of equal frames).
int32_t kvlResampleCount(int32_t &counter, size_t n, const KvlRatioDivider &d);

#endif
