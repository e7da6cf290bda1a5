// Id 7, "YMFM OPL2": korvel's fast core as a YM3812 behind the ymfm write
// queue (one register write per native frame), mono.
#ifndef KORVEL_YMFM_OPL2_H
#define KORVEL_YMFM_OPL2_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"
#include "ymfm_opl3.h"

class YmFmOPL2 final : public KvlBulkGenerateT<YmFmOPL2>
{
public:
    YmFmOPL2();
    ~YmFmOPL2() override;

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

    uint32_t pendingWrites() const { return m_queue.pending(); }

private:
    void restartCore();

    Opl3Fast m_core; // owned by value: no allocation that could fail
    KvlWriteQueue m_queue;
};

#endif
