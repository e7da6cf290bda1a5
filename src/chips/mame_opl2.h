// Id 6, "MAME OPL2": korvel's fast core as a YM3812, mono.
#ifndef KORVEL_MAME_OPL2_H
#define KORVEL_MAME_OPL2_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"
#include "opl3_fast/opl3_fast.h"

class MameOPL2 final : public KvlBulkGenerateT<MameOPL2>
{
public:
    MameOPL2();
    ~MameOPL2() override;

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

    Opl3Fast m_core; // owned by value: no allocation that could fail
};

#endif
