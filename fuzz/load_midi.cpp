// libFuzzer harness over the whole load-and-play path of the public API: the
// input is opened as a music file from memory, played, ticked further without
// audio, sought, sped up, played again and rewound. Song time and audio are
// bounded so that every input runs in milliseconds.
#include "korvel.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Sink
{
    uint64_t sum;
};

void rawEvent(void *u, uint8_t type, uint8_t, uint8_t, const uint8_t *data, size_t size)
{
    // Touch the whole payload so that ASan sees any bad range.
    Sink *s = static_cast<Sink *>(u);
    s->sum += type;
    for(size_t i = 0; i < size; ++i)
        s->sum += data[i];
}

void debug(void *u, const char *, ...)
{
    static_cast<Sink *>(u)->sum++;
}

void hook(void *u)
{
    static_cast<Sink *>(u)->sum++;
}

void trigger(void *u, unsigned value, size_t track)
{
    static_cast<Sink *>(u)->sum += value + track;
}

void playAudio(KVL_Player *p, int blocks)
{
    short buf[2048];
    for(int i = 0; i < blocks; ++i)
    {
        if(kvl_play(p, 2048, buf) <= 0)
            break;
    }
}

void tickSong(KVL_Player *p, double seconds)
{
    for(double t = 0.0; t < seconds && !kvl_atEnd(p); t += 0.05)
        kvl_tickEvents(p, 0.05, 1.0 / 44100.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KVL_Player *p = kvl_init(44100);
    if(!p)
        return 0;
    Sink s = {0};
    kvl_switchEmulator(p, KORVEL_EMU_NUKED_OPL3_FAST);
    kvl_setNumChips(p, 1);
    kvl_setRawEventHook(p, rawEvent, &s);
    kvl_setDebugMessageHook(p, debug, &s);
    kvl_setLoopStartHook(p, hook, &s);
    kvl_setLoopEndHook(p, hook, &s);
    kvl_setTriggerHandler(p, trigger, &s);
    // The low bits of the size pick the options, so that one corpus covers
    // looping, loop counts and EMIDI without changing what the bytes mean.
    kvl_setLoopEnabled(p, (size & 1) != 0);
    kvl_setModeEMIDI(p, (size & 2) != 0);
    kvl_setLoopCount(p, (size & 4) ? 2 : -1);
    kvl_setDeviceFilterMask(p, (size & 8) ? 0x0006 : 0xFFFF);

    if(kvl_openData(p, data, (unsigned long)size) == 0)
    {
        for(size_t i = 0; i < kvl_metaMarkerCount(p) && i < 64; ++i)
            s.sum += (uint8_t)kvl_metaMarker(p, i).label[0];
        s.sum += (uint8_t)kvl_metaMusicTitle(p)[0];

        playAudio(p, 4);
        tickSong(p, 5.0);
        kvl_positionSeek(p, kvl_totalTimeLength(p) * 0.5);
        kvl_setTempo(p, 4.0);
        kvl_setChannelEnabled(p, 9, 0);
        playAudio(p, 2);
        tickSong(p, 5.0);
        kvl_positionRewind(p);
        kvl_setTempo(p, 0.5);
        playAudio(p, 1);
    }
    kvl_close(p);
    return 0;
}
