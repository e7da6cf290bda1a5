// SPDX-License-Identifier: MIT
// Buffered generation: the core is asked for a block of native frames at a
// time and the frames are handed out of the buffer.
#ifndef KORVEL_BUFFERED_GENERATE_H
#define KORVEL_BUFFERED_GENERATE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../opl_chip_base.h"

// For cores that are cheaper when asked for many frames at once: the core is
// entered once per Buffer native frames.
template <class T, unsigned Buffer = 256>
class OPLChipBaseBufferedT : public OPLChipBaseT<T>
{
public:
    OPLChipBaseBufferedT() : m_bufferIndex(0)
    {
        for(unsigned i = 0; i < 2 * Buffer; ++i)
            m_buffer[i] = 0;
    }

    void reset() override
    {
        OPLChipBaseT<T>::reset();
        m_bufferIndex = 0;
    }

    void nativeGenerate(int16_t *frame) override
    {
        unsigned idx = m_bufferIndex;
        if(idx == 0)
            static_cast<T *>(this)->nativeGenerateN(m_buffer, Buffer);
        frame[0] = m_buffer[2 * idx];
        frame[1] = m_buffer[2 * idx + 1];
        m_bufferIndex = (idx + 1 < Buffer) ? idx + 1 : 0;
    }

    // Produce `frames` native frames at once.
    virtual void nativeGenerateN(int16_t *output, size_t frames) = 0;

    // At the output rate there is nothing to resample: frames go out of the
    // buffer in runs (the same frames nativeGenerate would give one by one).
    void generate(int16_t *output, size_t frames) override
    {
        if(!this->m_runningAtPcmRate)
            return OPLChipBaseT<T>::generate(output, frames);
        fromBuffer(output, frames, [](int16_t *o, const int16_t *f, size_t n) { std::memcpy(o, f, 4 * n); });
    }

    void generateAndMix(int16_t *output, size_t frames) override
    {
        if(!this->m_runningAtPcmRate)
            return OPLChipBaseT<T>::generateAndMix(output, frames);
        fromBuffer(output, frames, [](int16_t *o, const int16_t *f, size_t n) {
            for(size_t i = 0; i < 2 * n; ++i)
                o[i] = OPLChipBaseT<T>::clamp16((int32_t)o[i] + f[i]);
        });
    }

    void generate32(int32_t *output, size_t frames) override
    {
        if(!this->m_runningAtPcmRate)
            return OPLChipBaseT<T>::generate32(output, frames);
        fromBuffer(output, frames, [](int32_t *o, const int16_t *f, size_t n) {
            for(size_t i = 0; i < 2 * n; ++i)
                o[i] = f[i];
        });
    }

    void generateAndMix32(int32_t *output, size_t frames) override
    {
        if(!this->m_runningAtPcmRate)
            return OPLChipBaseT<T>::generateAndMix32(output, frames);
        fromBuffer(output, frames, [](int32_t *o, const int16_t *f, size_t n) {
            for(size_t i = 0; i < 2 * n; ++i)
                o[i] = (int32_t)((uint32_t)o[i] + (uint32_t)(int32_t)f[i]);
        });
    }

protected:
    template <class Out, class Store>
    void fromBuffer(Out *output, size_t frames, Store store)
    {
        T *self = static_cast<T *>(this);
        self->nativePreGenerate();
        while(frames)
        {
            unsigned idx = m_bufferIndex;
            if(idx == 0)
                self->nativeGenerateN(m_buffer, Buffer);
            const size_t n = frames < (size_t)(Buffer - idx) ? frames : (size_t)(Buffer - idx);
            store(output, m_buffer + 2 * idx, n);
            output += 2 * n;
            frames -= n;
            m_bufferIndex = (unsigned)((idx + n) % Buffer);
        }
        self->nativePostGenerate();
    }

    uint32_t m_bufferIndex;
    int16_t m_buffer[2 * Buffer];
};

#endif // KORVEL_BUFFERED_GENERATE_H
