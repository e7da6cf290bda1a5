// SPDX-License-Identifier: MIT
// Audio generation at the C interface: argument checks, the ten sample
// formats and the tick calls; the engine runs the render loops.
#include "korvel_audio.hpp"
#include "korvel_midiplay.hpp"
#include "korvel_private.hpp"

#include <korvel.h>

#include <cmath>
#include <cstring>


namespace
{

const KORVEL_AudioFormat kDefaultFormat = {KORVEL_SampleType_S16, 2, 4};

inline int32_t clampS16(int32_t s)
{
    return s > 32767 ? 32767 : (s < -32768 ? -32768 : s);
}

// One conversion per (type, container); each writes one sample at dst.
typedef void (*SampleWriter)(uint8_t *dst, int32_t s);

template <class T>
inline void store(uint8_t *dst, T v)
{
    // Copied bytewise because dst is an address of the caller's choosing and need not be aligned
    // for T.
    std::memcpy(dst, &v, sizeof(T));
}

template <class T> void writeS16(uint8_t *d, int32_t s) { store<T>(d, (T)kvl_cvtS16(s)); }
template <class T> void writeS8(uint8_t *d, int32_t s) { store<T>(d, (T)kvl_cvtS8(s)); }
template <class T> void writeU8(uint8_t *d, int32_t s) { store<T>(d, (T)kvl_cvtU8(s)); }
// S16 in 4 bytes: the raw mix, unclamped, as the header promises.
void writeRaw32(uint8_t *d, int32_t s) { store<int32_t>(d, s); }
void writeU16x2(uint8_t *d, int32_t s) { store<uint16_t>(d, kvl_cvtU16(s)); }
void writeU16x4(uint8_t *d, int32_t s) { store<uint32_t>(d, (uint32_t)kvl_cvtU16(s)); }
void writeS24(uint8_t *d, int32_t s) { store<int32_t>(d, kvl_cvtS24(s)); }
void writeU24(uint8_t *d, int32_t s) { store<uint32_t>(d, kvl_cvtU24(s)); }
void writeS32(uint8_t *d, int32_t s) { store<int32_t>(d, kvl_cvtS32(s)); }
void writeU32(uint8_t *d, int32_t s) { store<uint32_t>(d, kvl_cvtU32(s)); }
// Scaled by the reciprocal (a product, not a quotient: the last bit of a
// 64-bit sample depends on which).
const double kFloatScale = 1.0 / 32767.0;
void writeF32(uint8_t *d, int32_t s) { store<float>(d, (float)((double)s * kFloatScale)); }
void writeF64(uint8_t *d, int32_t s) { store<double>(d, (double)s * kFloatScale); }

SampleWriter writerFor(const KORVEL_AudioFormat &format)
{
    const unsigned c = format.containerSize;
    switch(format.type)
    {
    case KORVEL_SampleType_S16:
        return c == 2 ? writeS16<int16_t> : c == 4 ? writeRaw32 : NULL;
    case KORVEL_SampleType_U16:
        return c == 2 ? writeU16x2 : c == 4 ? writeU16x4 : NULL;
    case KORVEL_SampleType_S8:
        return c == 1 ? writeS8<int8_t> : c == 2 ? writeS8<int16_t> : c == 4 ? writeS8<int32_t> : NULL;
    case KORVEL_SampleType_U8:
        return c == 1 ? writeU8<uint8_t> : c == 2 ? writeU8<uint16_t> : c == 4 ? writeU8<uint32_t> : NULL;
    case KORVEL_SampleType_F32:
        return c == 4 ? writeF32 : NULL;
    case KORVEL_SampleType_F64:
        return c == 8 ? writeF64 : NULL;
    case KORVEL_SampleType_S24:
        return c == 4 ? writeS24 : NULL;
    case KORVEL_SampleType_U24:
        return c == 4 ? writeU24 : NULL;
    case KORVEL_SampleType_S32:
        return c == 4 ? writeS32 : NULL;
    case KORVEL_SampleType_U32:
        return c == 4 ? writeU32 : NULL;
    default:
        return NULL;
    }
}

struct Output
{
    uint8_t *left;
    uint8_t *right;
    unsigned sampleOffset;
    SampleWriter write;
    bool interleavedS16; // 16-bit stereo frames, right after left
};

// Stores up to n - written samples of a mixed stretch in the host's format.
int32_t storeMix(void *context, const int32_t *mix, int32_t frames, int32_t written, int32_t n)
{
    const Output &out = *static_cast<const Output *>(context);
    int32_t samples = 2 * frames;
    if(samples > n - written)
        samples = n - written;
    const int32_t storedFrames = samples / 2;
    size_t pos = (size_t)(written / 2) * out.sampleOffset;
    if(out.interleavedS16)
    {
        // The common case gets a loop the compiler can vectorize.
        int16_t clamped[2 * MIDIplay::kRenderStepFrames];
        for(int32_t j = 0; j < 2 * storedFrames; ++j)
            clamped[j] = (int16_t)clampS16(mix[j]);
        std::memcpy(out.left + pos, clamped, sizeof(int16_t) * 2 * (size_t)storedFrames);
        return 2 * storedFrames;
    }
    for(int32_t j = 0; j < storedFrames; ++j, pos += out.sampleOffset)
    {
        out.write(out.left + pos, mix[2 * j]);
        out.write(out.right + pos, mix[2 * j + 1]);
    }
    return 2 * storedFrames;
}

// Even count toward zero: an odd request loses one sample.
inline int32_t evenCount(int sampleCount)
{
    // 5 gives 4 and 1 gives 0. The remainder keeps the sign of its left operand, so -3 gives -2,
    // which prepare refuses just like 0.
    return (int32_t)(sampleCount - (sampleCount % 2));
}

bool prepare(KVL_Player *device, int sampleCount, uint8_t *left, uint8_t *right,
             const KORVEL_AudioFormat *format, MIDIplay *&play, int32_t &n, Output &out)
{
    play = device ? device->engine : NULL;
    if(!play)
        return false;
    // Rendering from a hook would run the song inside its own step.
    if(play->refuseInHook("rendering"))
        return false;
    if(!left || !right || !format)
    {
        play->setErrorString("KORVEL: no output buffer or format (NULL)");
        return false;
    }
    n = evenCount(sampleCount);
    if(n <= 0)
        return false;
    // An unsupported format is found before any song time is spent.
    out.write = writerFor(*format);
    if(!out.write)
    {
        play->setErrorString("KORVEL: unsupported sample type and container size");
        return false;
    }
    out.left = left;
    out.right = right;
    out.sampleOffset = format->sampleOffset;
    out.interleavedS16 = out.write == writeS16<int16_t> && right == left + 2 && out.sampleOffset == 4;
    return true;
}

// The 16-bit interleaved shorthands: no pointer arithmetic on NULL.
inline bool shorthandBuffer(KVL_Player *device, short *out)
{
    if(out)
        return true;
    if(device && device->engine)
        device->engine->setErrorString("KORVEL: no output buffer (NULL)");
    return false;
}

} // namespace

int16_t kvl_cvtS16(int32_t s) { return (int16_t)clampS16(s); }
// Everything from -255 to 255 becomes 0, and the ends are -128 and 127.
int8_t kvl_cvtS8(int32_t s) { return (int8_t)(clampS16(s) / 256); }
int32_t kvl_cvtS24(int32_t s) { return clampS16(s) * 256; }
int32_t kvl_cvtS32(int32_t s) { return clampS16(s) * 65536; }
uint16_t kvl_cvtU16(int32_t s) { return (uint16_t)(clampS16(s) + 0x8000); }
uint8_t kvl_cvtU8(int32_t s) { return (uint8_t)(clampS16(s) / 256 + 128); }
uint32_t kvl_cvtU24(int32_t s) { return (uint32_t)(clampS16(s) * 256 + 0x800000); }
// The product fits a signed int even at -32768, and the offset is added in unsigned arithmetic,
// where wrapping is defined: -32768 gives 0 and 0 gives 0x80000000.
uint32_t kvl_cvtU32(int32_t s) { return (uint32_t)(clampS16(s) * 65536) + 0x80000000u; }

// Both loops: MIDIplay::renderSong and renderRealTime.
KORVEL_EXPORT int kvl_playFormat(KVL_Player *device, int sampleCount, uint8_t *left,
                                 uint8_t *right, const KORVEL_AudioFormat *format)
{
    MIDIplay *play;
    int32_t n;
    Output out;
    if(!prepare(device, sampleCount, left, right, format, play, n, out))
        return 0;
    MIDIplay::RenderSink sink = {storeMix, &out};
    return play->renderSong(n, sink);
}

KORVEL_EXPORT int kvl_play(KVL_Player *device, int sampleCount, short *out)
{
    if(!shorthandBuffer(device, out))
        return 0;
    return kvl_playFormat(device, sampleCount, (uint8_t *)out, (uint8_t *)(out + 1), &kDefaultFormat);
}

KORVEL_EXPORT int kvl_generateFormat(KVL_Player *device, int sampleCount, uint8_t *left,
                                     uint8_t *right, const KORVEL_AudioFormat *format)
{
    MIDIplay *play;
    int32_t n;
    Output out;
    if(!prepare(device, sampleCount, left, right, format, play, n, out))
        return 0;
    MIDIplay::RenderSink sink = {storeMix, &out};
    return play->renderRealTime(n, sink);
}

KORVEL_EXPORT int kvl_generate(KVL_Player *device, int sampleCount, short *out)
{
    if(!shorthandBuffer(device, out))
        return 0;
    return kvl_generateFormat(device, sampleCount, (uint8_t *)out, (uint8_t *)(out + 1),
                              &kDefaultFormat);
}

// A NaN step would leave the sequencer's wait NaN for good, and a negative
// one would run the song backwards: such ticks are refused (-1).
static inline bool validTime(double seconds)
{
    return std::isfinite(seconds) && seconds >= 0.0;
}

KORVEL_EXPORT double kvl_tickEvents(KVL_Player *device, double seconds, double granularity)
{
    MIDIplay *play = device ? device->engine : NULL;
    if(!play)
        return -1.0;
    if(!validTime(seconds) || !validTime(granularity) || play->refuseInHook("kvl_tickEvents"))
        return -1.0;
    double next = play->Tick(seconds, granularity);
    play->TickIterators(seconds);
    play->drainRealTime();
    return next;
}

KORVEL_EXPORT double kvl_tickEventsOnly(KVL_Player *device, double seconds, double granularity)
{
    MIDIplay *play = device ? device->engine : NULL;
    if(!play)
        return -1.0;
    if(!validTime(seconds) || !validTime(granularity) || play->refuseInHook("kvl_tickEventsOnly"))
        return -1.0;
    double next = play->Tick(seconds, granularity);
    play->drainRealTime();
    return next;
}

KORVEL_EXPORT void kvl_tickIterators(KVL_Player *device, double seconds)
{
    MIDIplay *play = device ? device->engine : NULL;
    if(!play || !validTime(seconds) || play->refuseInHook("kvl_tickIterators"))
        return;
    play->TickIterators(seconds);
    play->drainRealTime();
}

KORVEL_EXPORT int kvl_atEnd(KVL_Player *device)
{
    MIDIplay *play = device ? device->engine : NULL;
    if(!play)
        return 1;
    return play->song().atEnd() ? 1 : 0;
}
