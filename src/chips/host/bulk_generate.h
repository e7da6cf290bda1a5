// SPDX-License-Identifier: MIT
// Bulk generation for bindings whose core renders blocks cheaply but that
// are not buffered: no register write can arrive during one bulk call, so
// the native frames the call will consume are rendered in blocks first and
// then resampled exactly as OPLChipBaseT does frame by frame. T supplies
// nativeGenerateBlock(out, frames), which must equal `frames` calls of its
// nativeGenerate.
#ifndef KORVEL_BULK_GENERATE_H
#define KORVEL_BULK_GENERATE_H

#include "../opl_chip_base.h"
#include "resample_kernel.h"

#include <cstring>

template <class T>
class KvlBulkGenerateT : public OPLChipBaseT<T>
{
    typedef OPLChipBaseT<T> Base;

public:
    void generate(int16_t *output, size_t frames) override
    {
        bulk<false>(output, frames, [](int16_t *o, const int32_t *f) {
            o[0] = Base::clamp16(f[0]);
            o[1] = Base::clamp16(f[1]);
        });
    }

    void generateAndMix(int16_t *output, size_t frames) override
    {
        bulk<true>(output, frames, [](int16_t *o, const int32_t *f) {
            o[0] = Base::clamp16((int32_t)o[0] + f[0]);
            o[1] = Base::clamp16((int32_t)o[1] + f[1]);
        });
    }

    void generate32(int32_t *output, size_t frames) override
    {
        bulk<false>(output, frames, [](int32_t *o, const int32_t *f) {
            o[0] = f[0];
            o[1] = f[1];
        });
    }

    void generateAndMix32(int32_t *output, size_t frames) override
    {
        bulk<true>(output, frames, [](int32_t *o, const int32_t *f) {
            o[0] = (int32_t)((uint32_t)o[0] + (uint32_t)f[0]);
            o[1] = (int32_t)((uint32_t)o[1] + (uint32_t)f[1]);
        });
    }

private:
    // A whole engine step (512 output frames) in one go at the usual rates:
    // the core's blocks then run full.
    enum { kNative = 1024, kChunk = 512 };

    // Native frames the resampler consumes over the next n output frames.
    size_t nativeFramesFor(size_t n) const
    {
        if(this->m_runningAtPcmRate)
            return n;
        // The counter starts at c >= 0, gains 1024 a frame and loses the
        // ratio for each native frame taken while it is at the ratio or
        // above: frame i has taken floor((c + 1024 i) / ratio) in all.
        const int64_t counter = this->m_sampleCounter;
        if(!n)
            return 0;
        return (size_t)((counter + 1024 * (int64_t)(n - 1)) / this->m_divider.ratio);
    }

    // Mix: store adds to what output holds, so adding 0 can be left out.
    template <bool Mix, class Out, class Store>
    void bulk(Out *output, size_t frames, Store store)
    {
        T *self = static_cast<T *>(this);
        self->nativePreGenerate();
        while(frames)
        {
            size_t n = frames < (size_t)kChunk ? frames : (size_t)kChunk;
            size_t need = nativeFramesFor(n);
            while(need > (size_t)kNative && n > 1)
            {
                n /= 2;
                need = nativeFramesFor(n);
            }
            if(need > (size_t)kNative)
            {
                // Very low output rates: one frame needs more than a block.
                int32_t f[2];
                self->resampledGenerate(f);
                store(output, f);
                output += 2;
                --frames;
                continue;
            }
            self->nativeGenerateBlock(m_native + 4, need);
            resampleFromNative<Mix>(output, n, need, store);
            output += 2 * n;
            frames -= n;
        }
        self->nativePostGenerate();
    }

    // OPLChipBaseT::resampledGenerate, reading the native frames from
    // m_native + 4.
    template <bool Mix, class Out, class Store>
    void resampleFromNative(Out *output, size_t n, size_t need, Store store)
    {
        if(this->m_runningAtPcmRate)
        {
            const int16_t *src = m_native + 4;
            for(size_t i = 0; i < n; ++i, src += 2, output += 2)
            {
                const int32_t f[2] = { src[0], src[1] };
                store(output, f);
            }
            return;
        }
        // Frames 0 and 1 are the last two of the call before.
        int16_t *ext = m_native;
        int32_t *olds = this->m_oldSamples, *news = this->m_samples;
        ext[0] = (int16_t)olds[0], ext[1] = (int16_t)olds[1];
        ext[2] = (int16_t)news[0], ext[3] = (int16_t)news[1];
        const KvlRatioDivider &d = this->m_divider;
        if(sameFrames(ext, need + 2))
        {
            // Between equal frames the interpolation gives that frame: only
            // the counter moves (an idle chip's output is usually 0).
            kvlResampleCount(this->m_sampleCounter, n, d);
            const int32_t f[2] = {ext[0], ext[1]};
            if(f[0] || f[1] || !Mix)
                for(size_t i = 0; i < n; ++i, output += 2)
                    store(output, f);
            return;
        }
        int32_t f[2 * kChunk];
        const int32_t taken = kvlResampleFrames(ext, this->m_sampleCounter, n, d, f);
        const int16_t *last = ext + 2 * taken;
        olds[0] = last[0], olds[1] = last[1];
        news[0] = last[2], news[1] = last[3];
        for(size_t i = 0; i < n; ++i, output += 2)
            store(output, f + 2 * i);
    }

    // Whether the first count stereo frames are all the same.
    static bool sameFrames(const int16_t *f, size_t count)
    {
        uint32_t first, diff = 0;
        std::memcpy(&first, f, 4);
        for(size_t i = 1; i < count; ++i)
        {
            uint32_t w;
            std::memcpy(&w, f + 2 * i, 4);
            diff |= w ^ first;
        }
        return !diff;
    }

    // Two frames in front for the last two of the call before.
    int16_t m_native[2 * (kNative + 2)];
};

#endif
