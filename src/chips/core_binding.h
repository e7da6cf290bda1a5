// SPDX-License-Identifier: MIT
// The two bindings of korvel's cores that take their whole character from a
// profile row (chip_profile.h): one core owned by value (no allocation that
// could fail), rendered directly or through a 256-frame buffer. An OPL2
// profile runs its core as a YM3812 and drops second-bank addresses; one
// without panning copies its mono sample to both outputs; a Half gain
// then halves both.
#ifndef KORVEL_CORE_BINDING_H
#define KORVEL_CORE_BINDING_H

#include "chip_profile.h"
#include "opl_chip_base.h"
#include "host/buffered_generate.h"
#include "host/bulk_generate.h"
#include "opl3_exact/opl3_exact.h"
#include "opl3_fast/opl3_fast.h"

// The core of the bindings named after accurate emulators (ids 0, 5, 11, 12).
class KvlAccurateCore : public Opl3Exact
{
public:
    void restart() { Opl3Exact::reset(); }
};

inline void kvlRestartCore(Opl3Fast &core, uint32_t rate) { core.reset(rate); }
inline void kvlRestartCore(KvlAccurateCore &core, uint32_t) { core.restart(); }

// What both bindings do with their core, as the profile says.
template <class Core>
class KvlProfiledCore
{
public:
    explicit KvlProfiledCore(const KvlChipProfile &profile)
        : m_profile(profile),
          m_opl2(profile.chipType == CHIPTYPE_OPL2),
          m_mono(m_opl2 && !profile.pan),
          m_half(profile.gain == KvlChipProfile::Half)
    {
    }

    void restart(uint32_t rate)
    {
        if(m_opl2)
            m_core.setOpl2Mode(true);
        kvlRestartCore(m_core, rate);
    }
    void write(uint16_t addr, uint8_t data)
    {
        if(addr > (m_opl2 ? 0xFF : 0x1FF))
            return;
        m_core.writeReg(addr, data);
    }
    void writePan(uint16_t addr, uint8_t data)
    {
        if(m_profile.pan)
            m_core.writePan(addr, data);
    }
    void renderOne(int16_t *frame)
    {
        m_core.generate(frame);
        if(m_mono)
            frame[1] = frame[0];
        if(m_half)
        {
            frame[0] = kvlHalfLevel(frame[0]);
            frame[1] = kvlHalfLevel(frame[1]);
        }
    }
    void render(int16_t *output, size_t frames)
    {
        m_core.generateN(output, frames);
        if(m_mono)
            for(size_t i = 0; i < frames; ++i)
                output[2 * i + 1] = output[2 * i];
        if(m_half)
            for(size_t i = 0; i < 2 * frames; ++i)
                output[i] = kvlHalfLevel(output[i]);
    }

    const KvlChipProfile &profile() const { return m_profile; }

private:
    const KvlChipProfile &m_profile;
    const bool m_opl2;
    const bool m_mono;
    const bool m_half;
    Core m_core;
};

// Unbuffered: bulk calls render their native frames in blocks.
template <class Core>
class KvlCoreBinding final : public KvlBulkGenerateT<KvlCoreBinding<Core>>
{
    using Base = OPLChipBaseT<KvlCoreBinding<Core>>;

public:
    explicit KvlCoreBinding(const KvlChipProfile &profile) : m_core(profile)
    {
        m_core.restart(this->effectiveRate());
    }

    bool canRunAtPcmRate() const override { return m_core.profile().pcmRate; }
    void setRate(uint32_t rate) override
    {
        Base::setRate(rate);
        m_core.restart(this->effectiveRate());
    }
    void reset() override
    {
        Base::reset();
        m_core.restart(this->effectiveRate());
    }
    void writeReg(uint16_t addr, uint8_t data) override { m_core.write(addr, data); }
    void writePan(uint16_t addr, uint8_t data) override { m_core.writePan(addr, data); }
    void nativeGenerate(int16_t *frame) override { m_core.renderOne(frame); }
    // Equal to `frames` calls of nativeGenerate.
    void nativeGenerateBlock(int16_t *output, size_t frames) { m_core.render(output, frames); }
    const char *emulatorName() override { return m_core.profile().name; }
    int chipType() override { return m_core.profile().chipType; }
    bool hasFullPanning() override { return m_core.profile().pan; }

private:
    KvlProfiledCore<Core> m_core;
};

// Buffered: the core is entered once per 256 native frames.
template <class Core>
class KvlBufferedCoreBinding final : public OPLChipBaseBufferedT<KvlBufferedCoreBinding<Core>, 256>
{
    using Base = OPLChipBaseBufferedT<KvlBufferedCoreBinding<Core>, 256>;

public:
    explicit KvlBufferedCoreBinding(const KvlChipProfile &profile) : m_core(profile) { restartCore(); }

    bool canRunAtPcmRate() const override { return m_core.profile().pcmRate; }
    void setRate(uint32_t rate) override
    {
        Base::setRate(rate);
        restartCore();
    }
    void reset() override
    {
        Base::reset();
        restartCore();
    }
    void writeReg(uint16_t addr, uint8_t data) override { m_core.write(addr, data); }
    void writePan(uint16_t addr, uint8_t data) override { m_core.writePan(addr, data); }
    void nativeGenerateN(int16_t *output, size_t frames) override { m_core.render(output, frames); }
    const char *emulatorName() override { return m_core.profile().name; }
    int chipType() override { return m_core.profile().chipType; }
    bool hasFullPanning() override { return m_core.profile().pan; }

private:
    void restartCore()
    {
        m_core.restart(this->effectiveRate());
        this->m_bufferIndex = 0; // frames buffered before the restart are stale
    }

    KvlProfiledCore<Core> m_core;
};

#endif
