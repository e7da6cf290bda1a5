/*
 * Runs a sample-exact core in OPL2 mode and copies its left sample to the right; construction,
 * reset and a rate change each restart the core.
 */
#include "nuked_opl2.h"

NukedOPL2::NukedOPL2()
{
    restartCore();
}

NukedOPL2::~NukedOPL2()
{
}

void NukedOPL2::restartCore()
{
    m_core.restart();
    // Set again after every restart, so the mode holds whatever the restart does to it.
    m_core.setOpl2Mode(true);
}

void NukedOPL2::setRate(uint32_t rate)
{
    OPLChipBaseT<NukedOPL2>::setRate(rate);
    restartCore();
}

void NukedOPL2::reset()
{
    OPLChipBaseT<NukedOPL2>::reset();
    restartCore();
}

void NukedOPL2::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0xFF)
        return;
    m_core.writeReg(addr, data);
}

void NukedOPL2::nativeGenerate(int16_t *frame)
{
    m_core.generate(frame);
    frame[1] = frame[0]; // mono chip: one sample on both outputs
}

const char *NukedOPL2::emulatorName()
{
    return "Nuked OPL2 Lite";
}

void NukedOPL2::nativeGenerateBlock(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
    for(size_t i = 0; i < frames; ++i)
        output[2 * i + 1] = output[2 * i];
}
