/*
 * Connects the chip interface to a sample-exact core: register and pan writes go in, frames come
 * out singly or in blocks, and reset and rate changes restart it.
 */
#include "nuked_opl3.h"

NukedOPL3::NukedOPL3()
{
    m_core.restart();
}

NukedOPL3::~NukedOPL3()
{
}

void NukedOPL3::setRate(uint32_t rate)
{
    OPLChipBaseT<NukedOPL3>::setRate(rate);
    m_core.restart();
}

void NukedOPL3::reset()
{
    OPLChipBaseT<NukedOPL3>::reset();
    m_core.restart();
}

void NukedOPL3::writeReg(uint16_t addr, uint8_t data)
{
    // Both register banks pass, 0x000 to 0x1FF; 0x200 and above are ignored.
    if(addr > 0x1FF)
        return;
    m_core.writeReg(addr, data);
}

void NukedOPL3::writePan(uint16_t addr, uint8_t data)
{
    m_core.writePan(addr, data);
}

void NukedOPL3::nativeGenerate(int16_t *frame)
{
    m_core.generate(frame);
}

const char *NukedOPL3::emulatorName()
{
    return "Nuked OPL3 (v 1.8)";
}

void NukedOPL3::nativeGenerateBlock(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
}
