// SPDX-License-Identifier: MIT
// The ymfm bindings: korvel's fast core behind a write queue, as ymfm is
// driven: register writes reach the chip one per native frame, in order,
// and always at the native rate. An OPL2 binding runs its core as a YM3812,
// drops second-bank addresses and copies its mono sample to both outputs;
// the profile's gain applies last.
#ifndef KORVEL_YMFM_BINDING_H
#define KORVEL_YMFM_BINDING_H

#include "chip_profile.h"
#include "opl_chip_base.h"
#include "host/bulk_generate.h"
#include "opl3_fast/opl3_fast.h"
#include "host/write_queue.h"

typedef KvlWriteQueueT<Opl3Fast> KvlWriteQueue;

template <class T, int ChipType>
class KvlQueuedBindingT : public KvlBulkGenerateT<T>
{
    enum { Opl2 = ChipType == CHIPTYPE_OPL2 };

public:
    explicit KvlQueuedBindingT(const KvlChipProfile &profile) : m_half(profile.gain == KvlChipProfile::Half)
    {
        restartCore();
    }

    bool canRunAtPcmRate() const override { return false; }
    void setRate(uint32_t rate) override
    {
        OPLChipBaseT<T>::setRate(rate);
        restartCore();
    }
    void reset() override
    {
        OPLChipBaseT<T>::reset();
        restartCore();
    }
    void writeReg(uint16_t addr, uint8_t data) override
    {
        if(addr > (Opl2 ? 0xFF : 0x1FF))
            return;
        m_queue.push(m_core, addr, data);
    }
    void nativeGenerate(int16_t *frame) override
    {
        m_queue.applyOne(m_core);
        m_core.generate(frame);
        finish(frame, 1);
    }
    // Equal to `frames` calls of nativeGenerate: frame by frame while writes
    // are queued, then in one block.
    void nativeGenerateBlock(int16_t *output, size_t frames)
    {
        while(frames && m_queue.pending())
        {
            nativeGenerate(output);
            output += 2;
            --frames;
        }
        m_core.generateN(output, frames);
        finish(output, frames);
    }
    int chipType() override { return ChipType; }
    bool hasFullPanning() override { return false; }

    uint32_t pendingWrites() const { return m_queue.pending(); }

private:
    void restartCore()
    {
        if(Opl2)
            m_core.setOpl2Mode(true);
        m_core.reset(OPLChipBase::nativeRate);
        m_queue.clear();
    }

    void finish(int16_t *output, size_t frames) const
    {
        for(size_t i = 0; i < frames; ++i, output += 2)
        {
            if(Opl2)
                output[1] = output[0];
            if(m_half)
            {
                output[0] = kvlHalfLevel(output[0]);
                output[1] = kvlHalfLevel(output[1]);
            }
        }
    }

    Opl3Fast m_core; // owned by value: no allocation that could fail
    KvlWriteQueue m_queue;
    const bool m_half;
};

#endif
