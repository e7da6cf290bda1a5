// Id 0, "Nuked OPL3 (v 1.8)": korvel's sample-exact core at 49716 Hz.
#ifndef KORVEL_NUKED_OPL3_H
#define KORVEL_NUKED_OPL3_H

#include "opl_chip_base.h"

#if __has_include("opl3_exact/opl3_exact.h")
#include "opl3_exact/opl3_exact.h"
// The core of the bindings named after accurate emulators.
class KvlAccurateCore : public Opl3Exact
{
public:
    void restart() { Opl3Exact::reset(); }
};
#define KORVEL_ACCURATE_IS_EXACT 1
#else
#include "opl3_fast/opl3_fast.h"
// Until the sample-exact core is built in, the fast core stands in at the
// chip's own rate.
class KvlAccurateCore : public Opl3Fast
{
public:
    void restart() { Opl3Fast::reset(OPLChipBase::nativeRate); }
};
#define KORVEL_ACCURATE_IS_EXACT 0
#endif

class NukedOPL3 final : public OPLChipBaseT<NukedOPL3>
{
public:
    NukedOPL3();
    ~NukedOPL3() override;

    bool canRunAtPcmRate() const override { return false; }
    void setRate(uint32_t rate) override;
    void reset() override;
    void writeReg(uint16_t addr, uint8_t data) override;
    void writePan(uint16_t addr, uint8_t data) override;
    void nativeGenerate(int16_t *frame) override;
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return true; }

private:
    KvlAccurateCore m_core; // owned by value: no allocation that could fail
};

#endif
