// SPDX-License-Identifier: MIT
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

// The same at any rate and under any frame cap.
inline uint32_t frameTarget(double seconds, unsigned rate, uint32_t cap)
{
    if(!std::isfinite(seconds) || seconds <= 0.0)
        return 0;
    double frames = seconds * (double)rate;
    if(frames >= (double)cap)
        return cap;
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

// The gain of peak normalisation: 24000 / peak, at most 12, or 1 for a
// silent or already loud rendering.
inline double gainForPeak(int peak)
{
    if(peak < 1 || peak > 23999)
        return 1.0;
    double gain = 24000.0 / (double)peak;
    return gain > 12.0 ? 12.0 : gain;
}

// s * gain toward zero within -32767..32767; a gain of exactly 1 leaves
// every sample (-32768 too) as it is.
inline int16_t applyGain16(int16_t s, double gain)
{
    if(gain == 1.0)
        return s;
    double v = std::trunc((double)s * gain);
    if(v > 32767.0)
        v = 32767.0;
    if(v < -32767.0)
        v = -32767.0;
    return (int16_t)v;
}

inline double normalise(std::vector<int16_t> &samples, int peak)
{
    const double gain = gainForPeak(peak);
    if(gain == 1.0)
        return 1.0;
    for(int16_t &s : samples)
        s = applyGain16(s, gain);
    return gain;
}

// Sample formats of the output and their WAV layout: 16-bit PCM in the
// classic 44-byte header, 24 and 32 bits as WAVE_FORMAT_EXTENSIBLE (PCM
// subformat), 32-bit float as IEEE float with its fact chunk.
enum SampleFormat
{
    FormatS16,
    FormatS24,
    FormatS32,
    FormatF32
};

inline unsigned bytesPerSample(SampleFormat f)
{
    return f == FormatS16 ? 2u : f == FormatS24 ? 3u : 4u;
}

inline unsigned headerSize(SampleFormat f)
{
    return f == FormatS16 ? 44u : f == FormatF32 ? 58u : 68u;
}

// Most stereo frames whose sizes still fit the 32-bit fields.
inline uint32_t maxFramesFor(SampleFormat f)
{
    return (uint32_t)((0xFFFFFFFFull - (headerSize(f) - 8u)) / (2u * bytesPerSample(f)));
}

// A header for `frames` stereo frames at `rate`; unknownSize writes the
// all-ones sizes of a stream whose length is not known in advance.
inline unsigned makeWavHeader(unsigned char *h, SampleFormat f, uint32_t rate, uint32_t frames,
                              bool unknownSize = false)
{
    const unsigned bps = bytesPerSample(f), block = 2u * bps, hs = headerSize(f);
    const uint32_t data = unknownSize ? 0xFFFFFFFFu : frames * block;
    const uint32_t riff = unknownSize ? 0xFFFFFFFFu : data + hs - 8u;
    unsigned at = 0;
    auto tag = [&](const char *t) {
        for(int i = 0; i < 4; ++i)
            h[at++] = (unsigned char)t[i];
    };
    auto u16 = [&](unsigned v) { putLE16(h + at, (uint16_t)v); at += 2; };
    auto u32 = [&](uint32_t v) { putLE32(h + at, v); at += 4; };
    tag("RIFF");
    u32(riff);
    tag("WAVE");
    tag("fmt ");
    u32(f == FormatS16 ? 16u : f == FormatF32 ? 18u : 40u);
    u16(f == FormatS16 ? 1u : f == FormatF32 ? 3u : 0xFFFEu);
    u16(2);
    u32(rate);
    u32(rate * block);
    u16(block);
    u16(bps * 8u);
    if(f == FormatF32)
    {
        u16(0);
        tag("fact");
        u32(4);
        u32(unknownSize ? 0u : frames);
    }
    else if(f != FormatS16)
    {
        u16(22);
        u16(bps * 8u);   // valid bits
        u32(3);          // front left, front right
        // KSDATAFORMAT_SUBTYPE_PCM
        static const unsigned char pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for(unsigned char b : pcm)
            h[at++] = b;
    }
    tag("data");
    u32(data);
    return at;
}

} // namespace fmtape

#endif
