// SPDX-License-Identifier: MIT
// libFuzzer harness over the whole library through the C interface: the input
// is loaded from memory as a music file, then half a second of audio is
// played, the position is moved, more is played, the tempo is changed and a
// last stretch is played. Seek time, tempo, buffer size, chip count and the
// loop options come from a hash of the input, so that every seed takes
// another path.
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

// Plays at most `seconds` of audio; a call returning 0 ends the song.
void play(KVL_Player *p, double seconds, int chunk, short *buf)
{
    long left = (long)(seconds * kRate) * 2;
    while(left > 0)
    {
        const int want = chunk < left ? chunk : (int)left;
        const int got = kvl_play(p, want, buf);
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
    static short buf[kMaxChunk];
    const uint32_t h = hashOf(data, size);
    static const int kChunks[] = {kMaxChunk, 100, 1024, 3, 2, 1000, 513, 4096};

    KVL_Player *p = kvl_init(kRate);
    if(!p)
        return 0;
    Sink s;
    s.sum = 0;
    // The chips' rendering is most of the cost: the quickest core, and one
    // or two chips (one makes the voice allocator steal more).
    kvl_switchEmulator(p, 2);
    kvl_setNumChips(p, 1 + ((h >> 23) & 1));
    kvl_setDebugMessageHook(p, debug, &s);
    kvl_setRawEventHook(p, rawEvent, &s);
    kvl_setNoteHook(p, note, &s);
    kvl_setLoopEnabled(p, (h >> 20) & 1);
    kvl_setModeEMIDI(p, (h >> 24) & 1);
    kvl_setLoopCount(p, (int)((h >> 21) & 3) - 1);

    if(kvl_openData(p, data, size) == 0)
    {
        touchText(s, kvl_metaMusicTitle(p));
        touchText(s, kvl_metaMusicCopyright(p));
        for(size_t i = 0; i < kvl_metaTrackTitleCount(p); ++i)
            touchText(s, kvl_metaTrackTitle(p, i));
        for(size_t i = 0; i < kvl_metaMarkerCount(p); ++i)
            touchText(s, kvl_metaMarker(p, i).label);

        const int chunk = kChunks[(h >> 8) & 7];
        play(p, 0.5, chunk, buf);
        seekAndRetempo(p, h, [&] { play(p, 0.5, chunk, buf); });

        char text[64], attr[64];
        kvl_describeChannels(p, text, attr, sizeof(text));
    }
    else
        touchText(s, kvl_errorInfo(p));
    kvl_close(p);
    return 0;
}
