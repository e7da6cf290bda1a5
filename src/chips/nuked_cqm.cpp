// SPDX-License-Identifier: MIT
#include "nuked_cqm.h"

NukedCQM::NukedCQM()
{
    restartCore();
}

NukedCQM::~NukedCQM()
{
}

void NukedCQM::restartCore()
{
    m_core.restart();
}

void NukedCQM::setRate(uint32_t rate)
{
    OPLChipBaseT<NukedCQM>::setRate(rate);
    restartCore();
}

void NukedCQM::reset()
{
    OPLChipBaseT<NukedCQM>::reset();
    restartCore();
}

void NukedCQM::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0x1FF)
        return;
    m_core.writeReg(addr, data);
}

void NukedCQM::nativeGenerate(int16_t *frame)
{
    m_core.generate(frame);
    // Halving by division takes -3 to -1, where a right shift would give -2.
    frame[0] = halve(frame[0]);
    frame[1] = halve(frame[1]);
}

const char *NukedCQM::emulatorName()
{
    return "Nuked CQM";
}

void NukedCQM::nativeGenerateBlock(int16_t *output, size_t frames)
{
    // The core fills 2 * frames interleaved samples, which are then halved in place; the scaling
    // has to match nativeGenerate, as both paths must give equal output.
    m_core.generateN(output, frames);
    for(size_t i = 0; i < 2 * frames; ++i)
        output[i] = halve(output[i]);
}
