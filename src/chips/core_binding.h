// The plain bindings: one korvel core owned by value (no allocation that
// could fail), with the capabilities of the emulator they are named after.
// An OPL2 binding runs its core as a YM3812 and drops second-bank addresses;
// one without panning copies its mono sample to both outputs.
#ifndef KORVEL_CORE_BINDING_H
#define KORVEL_CORE_BINDING_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"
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

// What every plain binding does with its core.
template <class Core, bool Opl2, bool Mono>
struct KvlCoreOps
{
    static void restart(Core &core, uint32_t rate)
    {
        if(Opl2)
            core.setOpl2Mode(true);
        kvlRestartCore(core, rate);
    }
    static void write(Core &core, uint16_t addr, uint8_t data)
    {
        if(addr > (Opl2 ? 0xFF : 0x1FF))
            return;
        core.writeReg(addr, data);
    }
    static void renderOne(Core &core, int16_t *frame)
    {
        core.generate(frame);
        if(Mono)
            frame[1] = frame[0];
    }
    static void render(Core &core, int16_t *output, size_t frames)
    {
        core.generateN(output, frames);
        if(Mono)
            for(size_t i = 0; i < frames; ++i)
                output[2 * i + 1] = output[2 * i];
    }
};

// Unbuffered: bulk calls render their native frames in blocks.
template <class T, class Core, int ChipType, bool PcmRate, bool Pan>
class KvlCoreBindingT : public KvlBulkGenerateT<T>
{
    enum { Opl2 = ChipType == CHIPTYPE_OPL2 };
    typedef KvlCoreOps<Core, Opl2, Opl2 && !Pan> Ops;

public:
    KvlCoreBindingT() { Ops::restart(m_core, this->effectiveRate()); }

    bool canRunAtPcmRate() const override { return PcmRate; }
    void setRate(uint32_t rate) override
    {
        OPLChipBaseT<T>::setRate(rate);
        Ops::restart(m_core, this->effectiveRate());
    }
    void reset() override
    {
        OPLChipBaseT<T>::reset();
        Ops::restart(m_core, this->effectiveRate());
    }
    void writeReg(uint16_t addr, uint8_t data) override { Ops::write(m_core, addr, data); }
    void writePan(uint16_t addr, uint8_t data) override
    {
        if(Pan)
            m_core.writePan(addr, data);
    }
    void nativeGenerate(int16_t *frame) override { Ops::renderOne(m_core, frame); }
    // Equal to `frames` calls of nativeGenerate.
    void nativeGenerateBlock(int16_t *output, size_t frames) { Ops::render(m_core, output, frames); }
    int chipType() override { return ChipType; }
    bool hasFullPanning() override { return Pan; }

private:
    Core m_core;
};

// Buffered: the core is entered once per 256 native frames.
template <class T, class Core, int ChipType, bool PcmRate, bool Pan>
class KvlBufferedCoreBindingT : public OPLChipBaseBufferedT<T, 256>
{
    enum { Opl2 = ChipType == CHIPTYPE_OPL2 };
    typedef KvlCoreOps<Core, Opl2, Opl2 && !Pan> Ops;
    typedef OPLChipBaseBufferedT<T, 256> Base;

public:
    KvlBufferedCoreBindingT() { restartCore(); }

    bool canRunAtPcmRate() const override { return PcmRate; }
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
    void writeReg(uint16_t addr, uint8_t data) override { Ops::write(m_core, addr, data); }
    void writePan(uint16_t addr, uint8_t data) override
    {
        if(Pan)
            m_core.writePan(addr, data);
    }
    void nativeGenerateN(int16_t *output, size_t frames) override { Ops::render(m_core, output, frames); }
    int chipType() override { return ChipType; }
    bool hasFullPanning() override { return Pan; }

private:
    void restartCore()
    {
        Ops::restart(m_core, this->effectiveRate());
        this->m_bufferIndex = 0; // frames buffered before the restart are stale
    }

    Core m_core;
};

#endif
