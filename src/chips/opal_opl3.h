// Id 3, "Opal OPL3": korvel's fast core, also directly at the output rate.
#ifndef KORVEL_OPAL_OPL3_H
#define KORVEL_OPAL_OPL3_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"
#include "opl3_fast/opl3_fast.h"

class OpalOPL3 final : public KvlBulkGenerateT<OpalOPL3>
{
public:
    OpalOPL3();
    ~OpalOPL3() override;

    bool canRunAtPcmRate() const override { return true; }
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
