// Id 11, "Nuked OPL2 Lite": korvel's sample-exact core as a YM3812, mono.
#ifndef KORVEL_NUKED_OPL2_H
#define KORVEL_NUKED_OPL2_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"
#include "nuked_opl3.h"

class NukedOPL2 final : public KvlBulkGenerateT<NukedOPL2>
{
public:
    NukedOPL2();
    ~NukedOPL2() override;

    bool canRunAtPcmRate() const override { return false; }
    void setRate(uint32_t rate) override;
    void reset() override;
    void writeReg(uint16_t addr, uint8_t data) override;
    void nativeGenerate(int16_t *frame) override;
    // Equal to `frames` calls of nativeGenerate.
    void nativeGenerateBlock(int16_t *output, size_t frames);
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_OPL2; }
    bool hasFullPanning() override { return false; }

private:
    void restartCore();

    KvlAccurateCore m_core; // owned by value: no allocation that could fail
};

#endif
