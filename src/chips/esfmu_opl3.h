// Id 5, "ESFMu": the ESFM chip in its OPL3-compatible mode, on korvel's
// sample-exact core.
#ifndef KORVEL_ESFMU_OPL3_H
#define KORVEL_ESFMU_OPL3_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"

#include "nuked_opl3.h"

class ESFMuOPL3 final : public KvlBulkGenerateT<ESFMuOPL3>
{
public:
    ESFMuOPL3();
    ~ESFMuOPL3() override;

    bool canRunAtPcmRate() const override { return false; }
    void setRate(uint32_t rate) override;
    void reset() override;
    void writeReg(uint16_t addr, uint8_t data) override;
    void writePan(uint16_t addr, uint8_t data) override;
    void nativeGenerate(int16_t *frame) override;
    // Equal to `frames` calls of nativeGenerate.
    void nativeGenerateBlock(int16_t *output, size_t frames);
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_ESFM; }
    bool hasFullPanning() override { return true; }

private:
    KvlAccurateCore m_core; // owned by value: no allocation that could fail
};

#endif
