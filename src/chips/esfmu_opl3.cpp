/*
 * Drives a sample-exact core: register and pan writes go in, frames come out singly or in blocks,
 * and construction, reset and a rate change each restart it.
 */
#include "esfmu_opl3.h"

ESFMuOPL3::ESFMuOPL3()
{
    m_core.restart();
}

ESFMuOPL3::~ESFMuOPL3()
{
}

void ESFMuOPL3::setRate(uint32_t rate)
{
    OPLChipBaseT<ESFMuOPL3>::setRate(rate);
    // The restart takes no rate: the new value goes to the base class alone.
    m_core.restart();
}

void ESFMuOPL3::reset()
{
    OPLChipBaseT<ESFMuOPL3>::reset();
    m_core.restart();
}

void ESFMuOPL3::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0x1FF)
        return;
    m_core.writeReg(addr, data);
}

void ESFMuOPL3::writePan(uint16_t addr, uint8_t data)
{
    m_core.writePan(addr, data);
}

void ESFMuOPL3::nativeGenerate(int16_t *frame)
{
    m_core.generate(frame);
}

const char *ESFMuOPL3::emulatorName()
{
    return "ESFMu";
}

void ESFMuOPL3::nativeGenerateBlock(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
}
