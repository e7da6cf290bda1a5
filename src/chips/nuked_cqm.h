// SPDX-License-Identifier: MIT
// Id 12, "Nuked CQM": korvel's sample-exact core; the outputs are halved.
#ifndef KORVEL_NUKED_CQM_H
#define KORVEL_NUKED_CQM_H

#include "opl_chip_base.h"
#include "host/bulk_generate.h"
#include "core_binding.h"

class NukedCQM final : public KvlBulkGenerateT<NukedCQM>
{
public:
    NukedCQM();
    ~NukedCQM() override;

    bool canRunAtPcmRate() const override { return false; }
    void setRate(uint32_t rate) override;
    void reset() override;
    void writeReg(uint16_t addr, uint8_t data) override;
    void nativeGenerate(int16_t *frame) override;
    // Equal to `frames` calls of nativeGenerate.
    void nativeGenerateBlock(int16_t *output, size_t frames);
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return false; }

    // This chip's outputs are halved, rounding toward zero.
    static int16_t halve(int16_t v) { return (int16_t)(v / 2); }

private:
    void restartCore();

    KvlAccurateCore m_core; // owned by value: no allocation that could fail
};

#endif
