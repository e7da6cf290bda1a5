/*
 * Runs a core in OPL2 mode and copies its left sample to the right, for single frames and blocks
 * alike; construction, reset and a rate change each restart the core.
 */
#include "mame_opl2.h"

MameOPL2::MameOPL2()
{
    restartCore();
}

MameOPL2::~MameOPL2()
{
}

void MameOPL2::restartCore()
{
    m_core.setOpl2Mode(true);
    m_core.reset(effectiveRate());
}

void MameOPL2::setRate(uint32_t rate)
{
    OPLChipBaseT<MameOPL2>::setRate(rate);
    restartCore();
}

void MameOPL2::reset()
{
    OPLChipBaseT<MameOPL2>::reset();
    restartCore();
}

void MameOPL2::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0xFF)
        return;
    m_core.writeReg(addr, data);
}

void MameOPL2::nativeGenerate(int16_t *frame)
{
    m_core.generate(frame);
    frame[1] = frame[0]; // mono chip: one sample on both outputs
}

const char *MameOPL2::emulatorName()
{
    return "MAME OPL2";
}

void MameOPL2::nativeGenerateBlock(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
    // Samples are interleaved, so frame 3 copies output[6] over output[7], matching
    // nativeGenerate.
    for(size_t i = 0; i < frames; ++i)
        output[2 * i + 1] = output[2 * i];
}
