/*
 * Queues register writes and feeds them to a mono FM core, one before each generated frame; a rate
 * change or reset restarts the core and drops the writes still waiting.
 */
#include "ymfm_opl2.h"

YmFmOPL2::YmFmOPL2()
{
    restartCore();
}

YmFmOPL2::~YmFmOPL2()
{
}

void YmFmOPL2::restartCore()
{
    m_core.setOpl2Mode(true);
    m_core.reset(nativeRate);
    m_queue.clear();
}

void YmFmOPL2::setRate(uint32_t rate)
{
    OPLChipBaseT<YmFmOPL2>::setRate(rate);
    restartCore();
}

void YmFmOPL2::reset()
{
    OPLChipBaseT<YmFmOPL2>::reset();
    restartCore();
}

void YmFmOPL2::writeReg(uint16_t addr, uint8_t data)
{
    if(addr > 0xFF)
        return;
    m_queue.push(m_core, addr, data);
}

void YmFmOPL2::nativeGenerate(int16_t *frame)
{
    m_queue.applyOne(m_core);
    m_core.generate(frame);
    frame[1] = frame[0]; // mono chip: one sample on both outputs
}

const char *YmFmOPL2::emulatorName()
{
    return "YMFM OPL2";
}

void YmFmOPL2::nativeGenerateBlock(int16_t *output, size_t frames)
{
    // Frame by frame while writes are queued, then in one block.
    while(frames && m_queue.pending())
    {
        nativeGenerate(output);
        output += 2;
        --frames;
    }
    // The loop ends with an empty queue or no frames left: 5 frames with 2 writes queued make 2
    // single frames, then 3 here.
    m_core.generateN(output, frames);
    for(size_t i = 0; i < frames; ++i)
        output[2 * i + 1] = output[2 * i];
}
