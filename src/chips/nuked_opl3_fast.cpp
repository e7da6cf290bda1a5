/*
 * Connects the chip interface to the fast core: register and pan writes go in, frames come out
 * singly or in blocks, and restartCore() serves construction, reset and rate changes.
 */
#include "nuked_opl3_fast.h"

NukedOPL3Fast::NukedOPL3Fast()
{
    restartCore();
}

NukedOPL3Fast::~NukedOPL3Fast()
{
}

void NukedOPL3Fast::restartCore()
{
    m_core.reset(effectiveRate());
}

void NukedOPL3Fast::setRate(uint32_t rate)
{
    OPLChipBaseT<NukedOPL3Fast>::setRate(rate);
    // Must follow the base call, because restartCore() reads the effective rate.
    restartCore();
}

void NukedOPL3Fast::reset()
{
    OPLChipBaseT<NukedOPL3Fast>::reset();
    restartCore();
}

void NukedOPL3Fast::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0x1FF)
        return;
    m_core.writeReg(addr, data);
}

void NukedOPL3Fast::writePan(uint16_t addr, uint8_t data)
{
    m_core.writePan(addr, data);
}

void NukedOPL3Fast::nativeGenerate(int16_t *frame)
{
    m_core.generate(frame);
}

const char *NukedOPL3Fast::emulatorName()
{
    return "Nuked OPL3 Fast (by pelmo)";
}

void NukedOPL3Fast::nativeGenerateBlock(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
}
