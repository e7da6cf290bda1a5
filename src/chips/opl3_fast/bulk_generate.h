// Bulk generation for bindings whose core renders blocks cheaply but that
// are not buffered: no register write can arrive during one bulk call, so
// the native frames the call will consume are rendered in blocks first and
// then resampled exactly as OPLChipBaseT does frame by frame. T supplies
// nativeGenerateBlock(out, frames), which must equal `frames` calls of its
// nativeGenerate.
#ifndef KORVEL_BULK_GENERATE_H
#define KORVEL_BULK_GENERATE_H

#include "chips/opl_chip_base.h"

template <class T>
class KvlBulkGenerateT : public OPLChipBaseT<T>
{
    typedef OPLChipBaseT<T> Base;

public:
    void generate(int16_t *output, size_t frames) override
    {
        bulk(output, frames, [](int16_t *o, const int32_t *f) {
            o[0] = Base::clamp16(f[0]);
            o[1] = Base::clamp16(f[1]);
        });
    }

    void generateAndMix(int16_t *output, size_t frames) override
    {
        bulk(output, frames, [](int16_t *o, const int32_t *f) {
            o[0] = Base::clamp16((int32_t)o[0] + f[0]);
            o[1] = Base::clamp16((int32_t)o[1] + f[1]);
        });
    }

    void generate32(int32_t *output, size_t frames) override
    {
        bulk(output, frames, [](int32_t *o, const int32_t *f) {
            o[0] = f[0];
            o[1] = f[1];
        });
    }

    void generateAndMix32(int32_t *output, size_t frames) override
    {
        bulk(output, frames, [](int32_t *o, const int32_t *f) {
            o[0] = (int32_t)((uint32_t)o[0] + (uint32_t)f[0]);
            o[1] = (int32_t)((uint32_t)o[1] + (uint32_t)f[1]);
        });
    }

private:
    enum { kNative = 512, kChunk = 256 };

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
        return (size_t)((counter + 1024 * (int64_t)(n - 1)) / this->m_rateRatio);
    }

    template <class Out, class Store>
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
            self->nativeGenerateBlock(m_native, need);
            resampleFrom(m_native, output, n, store);
            output += 2 * n;
            frames -= n;
        }
        self->nativePostGenerate();
    }

    // OPLChipBaseT::resampledGenerate, reading the native frames from src.
    template <class Out, class Store>
    void resampleFrom(const int16_t *src, Out *output, size_t n, Store store)
    {
        if(this->m_runningAtPcmRate)
        {
            for(size_t i = 0; i < n; ++i, src += 2, output += 2)
            {
                const int32_t f[2] = { src[0], src[1] };
                store(output, f);
            }
            return;
        }
        int32_t counter = this->m_sampleCounter;
        const int32_t ratio = this->m_rateRatio;
        int32_t *olds = this->m_oldSamples, *news = this->m_samples;
        for(size_t i = 0; i < n; ++i, output += 2)
        {
            while(counter >= ratio)
            {
                olds[0] = news[0];
                olds[1] = news[1];
                news[0] = src[0];
                news[1] = src[1];
                src += 2;
                counter -= ratio;
            }
            const int32_t f[2] = {
                this->interpolate(olds[0], news[0], counter),
                this->interpolate(olds[1], news[1], counter)
            };
            store(output, f);
            counter += 1024;
        }
        this->m_sampleCounter = counter;
    }

    int16_t m_native[2 * kNative];
};

#endif
