// SPDX-License-Identifier: MIT
// Id 4, "Java 1.0.6 OPL3": korvel's fast core through its float path, with
// this binding's own pan law, in 256-frame blocks. Like the emulator it is
// named after, neither reset nor a rate change restarts the core: the chip
// manager rewrites the registers afterwards.
#ifndef KORVEL_JAVA_OPL3_H
#define KORVEL_JAVA_OPL3_H

#include "opl_chip_base.h"
#include "host/buffered_generate.h"
#include "opl3_fast/opl3_fast.h"

class JavaOPL3 final : public OPLChipBaseBufferedT<JavaOPL3, 256>
{
public:
    // Gain of every channel on both sides until a pan value arrives.
    static constexpr float startGain = 0.6496369242668152f;

    JavaOPL3();
    ~JavaOPL3() override;

    bool canRunAtPcmRate() const override { return false; }
    void setRate(uint32_t rate) override;
    void reset() override;
    void writeReg(uint16_t addr, uint8_t data) override;
    void writePan(uint16_t addr, uint8_t data) override;
    void nativeGenerateN(int16_t *output, size_t frames) override;
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return true; }

private:
    void resetGains();

    Opl3Fast m_core; // owned by value: no allocation that could fail
    float m_floatBuffer[2 * 256];
};

#endif
