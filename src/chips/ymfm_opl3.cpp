/*
 * Generates stereo frames from a core whose register writes wait in a queue, one being applied
 * before each frame, and halves both samples. Restarting the core on a rate change or reset also
 * empties the queue.
 */
#include "ymfm_opl3.h"

YmFmOPL3::YmFmOPL3()
{
    restartCore();
}

YmFmOPL3::~YmFmOPL3()
{
}

void YmFmOPL3::restartCore()
{
    m_core.reset(nativeRate);
    m_queue.clear();
}

void YmFmOPL3::setRate(uint32_t rate)
{
    OPLChipBaseT<YmFmOPL3>::setRate(rate);
    restartCore();
}

void YmFmOPL3::reset()
{
    OPLChipBaseT<YmFmOPL3>::reset();
    restartCore();
}

void YmFmOPL3::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0x1FF)
        return;
    m_queue.push(m_core, addr, data);
}

void YmFmOPL3::nativeGenerate(int16_t *frame)
{
    m_queue.applyOne(m_core);
    m_core.generate(frame);
    // This chip's outputs come out at half level.
    frame[0] = (int16_t)(frame[0] / 2);
    frame[1] = (int16_t)(frame[1] / 2);
}

const char *YmFmOPL3::emulatorName()
{
    return "YMFM OPL3";
}

void YmFmOPL3::nativeGenerateBlock(int16_t *output, size_t frames)
{
    // Frame by frame while writes are queued, then in one block.
    while(frames && m_queue.pending())
    {
        nativeGenerate(output);
        output += 2;
        --frames;
    }
    // nativeGenerate has already halved the frames before output, so only this block is still to
    // be halved.
    m_core.generateN(output, frames);
    for(size_t i = 0; i < 2 * frames; ++i)
        output[i] = (int16_t)(output[i] / 2);
}
