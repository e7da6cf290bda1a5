// Id 1, "Nuked OPL3 Fast (by pelmo)": korvel's fast core at 49716 Hz.
#ifndef KORVEL_NUKED_OPL3_FAST_H
#define KORVEL_NUKED_OPL3_FAST_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"
#include "opl3_fast/opl3_fast.h"

class NukedOPL3Fast final : public KvlBulkGenerateT<NukedOPL3Fast>
{
public:
    NukedOPL3Fast();
    ~NukedOPL3Fast() override;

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
    void restartCore();

    Opl3Fast m_core; // owned by value: no allocation that could fail
};

#endif
