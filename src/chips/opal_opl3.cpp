/*
 * Hands register and pan writes to the fast core and takes frames from it singly or in blocks;
 * construction, reset and a rate change each restart it.
 */
#include "opal_opl3.h"

OpalOPL3::OpalOPL3()
{
    restartCore();
}

OpalOPL3::~OpalOPL3()
{
}

void OpalOPL3::restartCore()
{
    // The core is told its output rate here alone, so a rate change has to come through this call.
    m_core.reset(effectiveRate());
}

void OpalOPL3::setRate(uint32_t rate)
{
    OPLChipBaseT<OpalOPL3>::setRate(rate);
    restartCore();
}

void OpalOPL3::reset()
{
    OPLChipBaseT<OpalOPL3>::reset();
    restartCore();
}

void OpalOPL3::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0x1FF)
        return;
    m_core.writeReg(addr, data);
}

void OpalOPL3::writePan(uint16_t addr, uint8_t data)
{
    m_core.writePan(addr, data);
}

void OpalOPL3::nativeGenerate(int16_t *frame)
{
    m_core.generate(frame);
}

const char *OpalOPL3::emulatorName()
{
    return "Opal OPL3";
}

void OpalOPL3::nativeGenerateBlock(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
}
