/*
 * Forwards register and pan writes to the core and fills sample blocks from it; construction,
 * reset and a rate change each restart the core at the effective rate.
 */
#include "dosbox_opl3.h"

DosBoxOPL3::DosBoxOPL3()
{
    restartCore();
}

DosBoxOPL3::~DosBoxOPL3()
{
}

void DosBoxOPL3::restartCore()
{
    m_core.reset(effectiveRate());
    m_bufferIndex = 0; // frames buffered before the restart are stale
}

void DosBoxOPL3::setRate(uint32_t rate)
{
    OPLChipBaseBufferedT<DosBoxOPL3, 256>::setRate(rate);
    // Follows the base call, so effectiveRate() is read after the new rate was handed over.
    restartCore();
}

void DosBoxOPL3::reset()
{
    OPLChipBaseBufferedT<DosBoxOPL3, 256>::reset();
    restartCore();
}

void DosBoxOPL3::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0x1FF)
        return;
    m_core.writeReg(addr, data);
}

void DosBoxOPL3::writePan(uint16_t addr, uint8_t data)
{
    m_core.writePan(addr, data);
}

void DosBoxOPL3::nativeGenerateN(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
}

const char *DosBoxOPL3::emulatorName()
{
    return "DOSBox 0.74-r4111 OPL3";
}
