// Id 0, "Nuked OPL3 (v 1.8)": korvel's sample-exact core at 49716 Hz.
#ifndef KORVEL_NUKED_OPL3_H
#define KORVEL_NUKED_OPL3_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"

#include "opl3_exact/opl3_exact.h"

// The core of the bindings named after accurate emulators (ids 0, 5, 11, 12).
class KvlAccurateCore : public Opl3Exact
{
public:
    void restart() { Opl3Exact::reset(); }
};

class NukedOPL3 final : public KvlBulkGenerateT<NukedOPL3>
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
    // Equal to `frames` calls of nativeGenerate.
    void nativeGenerateBlock(int16_t *output, size_t frames);
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return true; }

private:
    KvlAccurateCore m_core; // owned by value: no allocation that could fail
};

#endif
