// SPDX-License-Identifier: MIT
// First-order high-pass of the output stage.
#include "korvel_outfilter.hpp"

#include <cmath>

// Removes DC from a stereo mix with one recursive step per sample. The filter starts switched off,
// and process alters nothing until setup accepts a cutoff above 0. Each channel's memory carries
// across process calls, so consecutive blocks join seamlessly.
KvlOutFilter::KvlOutFilter() : m_cutoff(0.0), m_pole(1.0)
{
    clear();
}

void KvlOutFilter::clear()
{
    m_lastIn[0] = m_lastIn[1] = 0.0;
    m_lastOut[0] = m_lastOut[1] = 0.0;
}

bool KvlOutFilter::setup(double cutoffHz, double sampleRate)
{
    // The negated test also refuses a NaN rate, which sampleRate <= 0.0 would let through.
    if(!std::isfinite(cutoffHz) || cutoffHz < 0.0 || !(sampleRate > 0.0) ||
       cutoffHz >= sampleRate / 4.0)
        return false;
    m_cutoff = cutoffHz;
    // The pole of an RC high-pass sampled at the rate (impulse invariant).
    m_pole = cutoffHz > 0.0 ? std::exp(-2.0 * M_PI * cutoffHz / sampleRate) : 1.0;
    clear();
    return true;
}

void KvlOutFilter::process(int32_t *mix, size_t frames)
{
    if(!enabled())
        return;
    const double a = m_pole;
    for(int ch = 0; ch < 2; ++ch)
    {
        double lastIn = m_lastIn[ch], lastOut = m_lastOut[ch];
        int32_t *p = mix + ch;
        for(size_t i = 0; i < frames; ++i, p += 2)
        {
            const double x = (double)*p;
            const double y = a * (lastOut + x - lastIn);
            lastIn = x;
            lastOut = y;
            double r = std::nearbyint(y);
            // A full-scale swing can push y past 32 bits, and converting such a double to int32_t
            // is undefined.
            if(r > 2147483647.0)
                r = 2147483647.0;
            if(r < -2147483648.0)
                r = -2147483648.0;
            *p = (int32_t)r;
        }
        m_lastIn[ch] = lastIn;
        m_lastOut[ch] = lastOut;
    }
}
