// Id 13, "DOSBox 0.74-r4111 OPL2": korvel's fast core as a YM3812 in
// 256-frame blocks, also directly at the output rate; pannable.
#ifndef KORVEL_DOSBOX_OPL2_H
#define KORVEL_DOSBOX_OPL2_H

#include "opl_chip_base.h"
#include "opl3_fast/opl3_fast.h"

class DosBoxOPL2 final : public OPLChipBaseBufferedT<DosBoxOPL2, 256>
{
public:
    DosBoxOPL2();
    ~DosBoxOPL2() override;

    bool canRunAtPcmRate() const override { return true; }
    void setRate(uint32_t rate) override;
    void reset() override;
    void writeReg(uint16_t addr, uint8_t data) override;
    void writePan(uint16_t addr, uint8_t data) override;
    void nativeGenerateN(int16_t *output, size_t frames) override;
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_OPL2; }
    bool hasFullPanning() override { return true; }

private:
    void restartCore();

    Opl3Fast m_core; // owned by value: no allocation that could fail
};

#endif
