// SPDX-License-Identifier: MIT
#include "java_opl3.h"

#include <cmath>

JavaOPL3::JavaOPL3()
{
    m_core.reset(nativeRate);
    resetGains();
}

JavaOPL3::~JavaOPL3()
{
}

void JavaOPL3::resetGains()
{
    for(unsigned ch = 0; ch < 18; ++ch)
        m_core.setFloatGains(ch, startGain, startGain);
}

void JavaOPL3::setRate(uint32_t rate)
{
    OPLChipBaseBufferedT<JavaOPL3, 256>::setRate(rate);
    // Puts all 18 channels back to startGain, so pan values written earlier no longer count until
    // writePan gets them again.
    resetGains();
}

void JavaOPL3::reset()
{
    OPLChipBaseBufferedT<JavaOPL3, 256>::reset();
}

void JavaOPL3::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0x1FF)
        return;
    m_core.writeReg(addr, data);
}

void JavaOPL3::writePan(uint16_t addr, uint8_t data)
{
    // Bit 8 selects the upper nine channels: 0x102 gives 2 + 9 = 11.
    const unsigned ch = (addr & 0x0Fu) + 9u * ((addr >> 8) & 1u);
    if(ch >= 18)
        return;
    const unsigned pan = data & 0x7Fu;
    // The exact centre, 63.5, lies between these two values, so both take cos(pi/4) on each side.
    if(pan == 63 || pan == 64)
    {
        m_core.setFloatGains(ch, 0.70710677f, 0.70710677f);
        return;
    }
    const float theta = (float)pan * 0.012368475f; // pi / 254 in single precision
    m_core.setFloatGains(ch, std::cos(theta), std::sin(theta));
}

void JavaOPL3::nativeGenerateN(int16_t *output, size_t frames)
{
    while(frames)
    {
        // m_floatBuffer holds 256 stereo frames, so a request for 600 is done as 256, 256 and 88.
        const size_t n = frames < 256 ? frames : 256;
        m_core.generateFloatN(m_floatBuffer, n);
        for(size_t i = 0; i < 2 * n; ++i)
        {
            // 1.0 becomes 4096; 8.0 gives 32768, which is clamped to 32767 because the cast alone
            // would wrap it.
            const long v = std::lround(4096.0f * m_floatBuffer[i]);
            output[i] = (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
        }
        output += 2 * n;
        frames -= n;
    }
}

const char *JavaOPL3::emulatorName()
{
    return "Java 1.0.6 OPL3";
}
