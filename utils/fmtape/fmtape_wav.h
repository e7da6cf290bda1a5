// The WAV layout and level arithmetic of fmtape, kept apart so that they can
// be tested without rendering.
#ifndef FMTAPE_WAV_H
#define FMTAPE_WAV_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace fmtape
{

const unsigned kRate = 44100;
const unsigned kScratchFrames = 2048;
// The largest frame count whose data size (4 bytes a frame) and RIFF size
// (data + 36) both still fit their 32-bit fields.
const uint32_t kMaxFrames = (0xFFFFFFFFu - 36u) / 4u;

inline void putLE32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
    p[2] = (unsigned char)((v >> 16) & 0xFF);
    p[3] = (unsigned char)((v >> 24) & 0xFF);
}

inline void putLE16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

inline void makeHeader(unsigned char *h)
{
    const char *riff = "RIFF", *wave = "WAVEfmt ", *data = "data";
    for(int i = 0; i < 4; ++i)
        h[i] = (unsigned char)riff[i];
    putLE32(h + 4, 0);
    for(int i = 0; i < 8; ++i)
        h[8 + i] = (unsigned char)wave[i];
    putLE32(h + 16, 16);
    putLE16(h + 20, 1);
    putLE16(h + 22, 2);
    putLE32(h + 24, kRate);
    putLE32(h + 28, kRate * 4);
    putLE16(h + 32, 4);
    putLE16(h + 34, 16);
    for(int i = 0; i < 4; ++i)
        h[36 + i] = (unsigned char)data[i];
    putLE32(h + 40, 0);
}

// seconds * 44100 truncated toward zero; non-finite or negative lengths
// render nothing, and the target is capped so the WAV size fields stay exact.
inline uint32_t frameTarget(double seconds)
{
    if(!std::isfinite(seconds) || seconds <= 0.0)
        return 0;
    double frames = seconds * (double)kRate;
    if(frames >= (double)kMaxFrames)
        return kMaxFrames;
    return (uint32_t)frames;
}

inline int peakOf(const std::vector<int16_t> &samples)
{
    int peak = 0;
    for(int16_t s : samples)
    {
        int m = s < 0 ? -(int)s : (int)s;
        if(m > peak)
            peak = m;
    }
    return peak;
}

inline double normalise(std::vector<int16_t> &samples, int peak)
{
    if(peak < 1 || peak > 23999)
        return 1.0;
    double gain = 24000.0 / (double)peak;
    if(gain > 12.0)
        gain = 12.0;
    for(int16_t &s : samples)
    {
        double v = std::trunc((double)s * gain);
        if(v > 32767.0)
            v = 32767.0;
        if(v < -32767.0)
            v = -32767.0;
        s = (int16_t)v;
    }
    return gain;
}

} // namespace fmtape

#endif
