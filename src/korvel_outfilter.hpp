// SPDX-License-Identifier: MIT
// The output stage of a sound card: a first-order high-pass on the mix, as
// the coupling capacitor at a card's output. The chips' half-wave waveforms
// leave a DC offset in their samples, which the capacitor removed.
#ifndef KORVEL_OUTFILTER_HPP
#define KORVEL_OUTFILTER_HPP

#include <cstddef>
#include <cstdint>

class KvlOutFilter
{
public:
    KvlOutFilter();

    // cutoffHz 0 turns the filter off; otherwise it must be finite, above 0
    // and below a quarter of the rate. Returns false (and changes nothing)
    // for other values. Any change clears the filter's memory.
    bool setup(double cutoffHz, double sampleRate);
    double cutoff() const { return m_cutoff; }
    bool enabled() const { return m_cutoff > 0.0; }
    void clear();

    // Filters interleaved stereo frames in place, rounding to the nearest
    // integer; the state keeps full precision.
    void process(int32_t *mix, size_t frames);

private:
    double m_cutoff;
    double m_pole;
    double m_lastIn[2];
    double m_lastOut[2];
};

#endif
