// SPDX-License-Identifier: MIT
/*
 * The model of a host: load a music file, print what the library knows about
 * it, play it in a loop with kvl_play, seek, and write raw 16-bit stereo to a
 * file (or nowhere).
 *
 *   play_loop MUSIC [SECONDS] [OUT.raw]
 */
#include <korvel.h>

#include <stdio.h>
#include <stdlib.h>

#define RATE 44100
#define FRAMES 1024

static void printMetadata(KVL_Player *player)
{
    size_t i;
    printf("emulator: %s\n", kvl_chipEmulatorName(player));
    printf("title: %s\n", kvl_metaMusicTitle(player));
    printf("copyright: %s\n", kvl_metaMusicCopyright(player));
    printf("length: %.3f s, loop %.3f..%.3f s\n", kvl_totalTimeLength(player),
           kvl_loopStartTime(player), kvl_loopEndTime(player));
    printf("tracks: %u\n", (unsigned)kvl_trackCount(player));
    for(i = 0; i < kvl_metaTrackTitleCount(player); ++i)
        printf("  track title %u: %s\n", (unsigned)i, kvl_metaTrackTitle(player, i));
    for(i = 0; i < kvl_metaMarkerCount(player); ++i)
    {
        KVL_MarkerEntry m = kvl_metaMarker(player, i);
        printf("  marker %u: %s at %.3f s\n", (unsigned)i, m.label, m.posTime);
    }
}

int main(int argc, char **argv)
{
    KVL_Player *player;
    FILE *out = NULL;
    short buffer[2 * FRAMES];
    double seconds = 10.0;
    long frames = 0, target;
    int seeked = 0;

    if(argc < 2)
    {
        fprintf(stderr, "usage: play_loop MUSIC [SECONDS] [OUT.raw]\n");
        return 2;
    }
    if(argc > 2)
        seconds = atof(argv[2]);

    player = kvl_init(RATE);
    if(!player)
    {
        fprintf(stderr, "kvl_init: %s\n", kvl_errorString());
        return 1;
    }
    kvl_setNumChips(player, 2);
    kvl_setLoopEnabled(player, 1);
    if(kvl_openFile(player, argv[1]) != 0)
    {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], kvl_errorInfo(player));
        kvl_close(player);
        return 1;
    }
    printMetadata(player);

    if(argc > 3 && !(out = fopen(argv[3], "wb")))
    {
        fprintf(stderr, "cannot write %s\n", argv[3]);
        kvl_close(player);
        return 1;
    }

    target = (long)(seconds * RATE);
    while(frames < target)
    {
        int got = kvl_play(player, 2 * FRAMES, buffer);
        if(got <= 0)
            break; /* the song ended (looping is off or the loop count ran out) */
        if(out && fwrite(buffer, sizeof(short), (size_t)got, out) != (size_t)got)
        {
            fprintf(stderr, "cannot write %s\n", argv[3]);
            break;
        }
        frames += got / 2;
        /* Halfway through, jump back to one second into the song. */
        if(!seeked && frames >= target / 2)
        {
            kvl_positionSeek(player, 1.0);
            printf("seeked to %.3f s\n", kvl_positionTell(player));
            seeked = 1;
        }
    }
    printf("played %ld frames, position %.3f s\n", frames, kvl_positionTell(player));

    if(out)
        fclose(out);
    kvl_close(player);
    return 0;
}
