/*
 * Passes register and pan writes to a core kept in OPL2 mode and fills sample blocks from it;
 * construction, reset and a rate change each restart that core.
 */
#include "dosbox_opl2.h"

DosBoxOPL2::DosBoxOPL2()
{
    restartCore();
}

DosBoxOPL2::~DosBoxOPL2()
{
}

void DosBoxOPL2::restartCore()
{
    // The mode goes first, so the core is already in OPL2 mode while it resets.
    m_core.setOpl2Mode(true);
    m_core.reset(effectiveRate());
    m_bufferIndex = 0; // frames buffered before the restart are stale
}

void DosBoxOPL2::setRate(uint32_t rate)
{
    OPLChipBaseBufferedT<DosBoxOPL2, 256>::setRate(rate);
    restartCore();
}

void DosBoxOPL2::reset()
{
    OPLChipBaseBufferedT<DosBoxOPL2, 256>::reset();
    restartCore();
}

void DosBoxOPL2::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0xFF)
        return;
    m_core.writeReg(addr, data);
}

void DosBoxOPL2::writePan(uint16_t addr, uint8_t data)
{
    m_core.writePan(addr, data);
}

void DosBoxOPL2::nativeGenerateN(int16_t *output, size_t frames)
{
    m_core.generateN(output, frames);
}

const char *DosBoxOPL2::emulatorName()
{
    return "DOSBox 0.74-r4111 OPL2";
}
