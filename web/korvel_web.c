// SPDX-License-Identifier: MIT
/* Helpers for the JavaScript face: calls whose C form (structs by value or by
 * pointer) is awkward to make from JavaScript. */
#include <korvel.h>

/* Renders frames into two float channels; song != 0 plays the loaded song,
 * 0 only the real-time events. Returns the frames written. */
KORVEL_EXPORT int kvlw_render(KVL_Player *p, int frames, float *left, float *right, int song)
{
    KORVEL_AudioFormat f;
    f.type = KORVEL_SampleType_F32;
    f.containerSize = sizeof(float);
    f.sampleOffset = sizeof(float);
    int got = song ? kvl_playFormat(p, frames * 2, (uint8_t *)left, (uint8_t *)right, &f)
                   : kvl_generateFormat(p, frames * 2, (uint8_t *)left, (uint8_t *)right, &f);
    return got < 0 ? got : got / 2;
}

KORVEL_EXPORT const char *kvlw_markerLabel(KVL_Player *p, unsigned index)
{
    return kvl_metaMarker(p, index).label;
}

KORVEL_EXPORT double kvlw_markerTime(KVL_Player *p, unsigned index)
{
    return kvl_metaMarker(p, index).posTime;
}
