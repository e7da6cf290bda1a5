// SPDX-License-Identifier: MIT
// libFuzzer harness over every music format through the C interface. The
// first two input bytes pick the setup, the rest is the file (its format is
// found by its signature):
//   byte 0: bits 0-3 emulator, bits 4-5 chip count, bit 6 run at the output
//           rate, bit 7 a chip count change in mid-song;
//   byte 1: bits 0-3 volume model (15: out of range), bit 4 looping, bit 5
//           EMIDI, bits 6-7 song number.
// Seek time, tempo, buffer size and sample format come from a hash of the
// file. A second and a half of audio at most is played.
#include <korvel.h>

#include "fuzz_hooks.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const long kRate = 44100;
const int kMaxChunk = 4096;

void loopPoint(void *u)
{
    static_cast<Sink *>(u)->sum++;
}

void trigger(void *u, unsigned t, size_t track)
{
    static_cast<Sink *>(u)->sum += t + track;
}

struct Output
{
    uint8_t left[kMaxChunk / 2 * 8];
    uint8_t right[kMaxChunk / 2 * 8];
    KORVEL_AudioFormat format;
};

// Plays at most `seconds` of audio into planar buffers; a call returning 0
// ends the song.
void play(KVL_Player *p, double seconds, int chunk, Output &out)
{
    long left = (long)(seconds * kRate) * 2;
    while(left > 0)
    {
        const int want = chunk < left ? chunk : (int)left;
        const int got = kvl_playFormat(p, want, out.left, out.right, &out.format);
        if(got < 0 || got > want || (got & 1))
            std::abort(); // more than asked for, or half a frame
        if(got == 0)
            return;
        left -= got;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if(size < 2)
        return 0;
    static Output out;
    static const int kEmulators[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13};
    static const int kChips[] = {1, 2, 3, 2};
    static const int kChunks[] = {kMaxChunk, 100, 1024, 3, 2, 1000, 513, 4096};
    struct Format
    {
        int type;
        unsigned container;
    };
    static const Format kFormats[] = {
        {KORVEL_SampleType_S16, 2}, {KORVEL_SampleType_S16, 4}, {KORVEL_SampleType_S8, 1},
        {KORVEL_SampleType_U8, 2},  {KORVEL_SampleType_F32, 4}, {KORVEL_SampleType_F64, 8},
        {KORVEL_SampleType_S24, 4}, {KORVEL_SampleType_U24, 4}, {KORVEL_SampleType_S32, 4},
        {KORVEL_SampleType_U32, 4}, {KORVEL_SampleType_U16, 2}, {KORVEL_SampleType_U16, 4}};
    const uint8_t setup = data[0], options = data[1];
    data += 2;
    size -= 2;
    const uint32_t h = hashOf(data, size);

    KVL_Player *p = kvl_init(kRate);
    if(!p)
        return 0;
    Sink s;
    s.sum = 0;
    kvl_setDebugMessageHook(p, debug, &s);
    kvl_setRawEventHook(p, rawEvent, &s);
    kvl_setNoteHook(p, note, &s);
    kvl_setLoopStartHook(p, loopPoint, &s);
    kvl_setLoopEndHook(p, loopPoint, &s);
    kvl_setTriggerHandler(p, trigger, &s);
    if(kvl_switchEmulator(p, kEmulators[(setup & 15) % 12]) != 0)
        std::abort(); // every id of the table has an emulator
    kvl_setRunAtPcmRate(p, (setup >> 6) & 1);
    kvl_setNumChips(p, kChips[(setup >> 4) & 3]);
    kvl_setVolumeRangeModel(p, options & 15);
    kvl_setLoopEnabled(p, (options >> 4) & 1);
    kvl_setModeEMIDI(p, (options >> 5) & 1);
    kvl_setLoopCount(p, (int)((h >> 22) & 3) - 1);

    const Format &f = kFormats[((h >> 16) & 15) % 12];
    out.format.type = f.type;
    out.format.containerSize = f.container;
    out.format.sampleOffset = f.container;

    if(kvl_openData(p, data, size) == 0)
    {
        if(options >> 6)
            kvl_selectSongNum(p, options >> 6);
        touchText(s, kvl_metaMusicTitle(p));
        touchText(s, kvl_metaMusicCopyright(p));
        for(size_t i = 0; i < kvl_metaTrackTitleCount(p); ++i)
            touchText(s, kvl_metaTrackTitle(p, i));
        for(size_t i = 0; i < kvl_metaMarkerCount(p); ++i)
            touchText(s, kvl_metaMarker(p, i).label);
        s.sum += kvl_trackCount(p) + (size_t)kvl_getSongsCount(p);

        const int chunk = kChunks[(h >> 8) & 7];
        play(p, 0.5, chunk, out);
        if(setup & 0x80)
            kvl_setNumChips(p, 1 + (int)((h >> 24) & 3));
        seekAndRetempo(p, h, [&] { play(p, 0.5, chunk, out); });

        char text[128], attr[128];
        kvl_describeChannels(p, text, attr, sizeof(text));
    }
    else
        touchText(s, kvl_errorInfo(p));
    kvl_close(p);
    return 0;
}
