// SPDX-License-Identifier: MIT
/* The native library's render that the browser test compares the page's with:
 * the page's call order and block size, float output, planar (left, then right).
 *   native_render song rate chips emulator bank volume_model seconds out.f32 */
#include <korvel.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if(argc != 9)
    {
        fprintf(stderr, "usage: native_render song rate chips emulator bank volume_model seconds out.f32\n");
        return 2;
    }
    long rate = atol(argv[2]);
    long frames = (long)(atof(argv[7]) * rate + 0.5);
    KVL_Player *p = kvl_init(rate);
    float *left = malloc(sizeof(float) * (size_t)frames), *right = malloc(sizeof(float) * (size_t)frames);
    if(!p || !left || !right)
        return 1;
    if(kvl_setNumChips(p, atoi(argv[3])) < 0 || kvl_switchEmulator(p, atoi(argv[4])) < 0)
        return 1;
    kvl_setVolumeRangeModel(p, atoi(argv[6]));
    kvl_setLoopEnabled(p, 0);
    kvl_setTempo(p, 1.0);
    if(kvl_setBank(p, atoi(argv[5])) < 0 || kvl_openFile(p, argv[1]) < 0)
    {
        fprintf(stderr, "native_render: %s\n", kvl_errorInfo(p));
        return 1;
    }
    KORVEL_AudioFormat f = {KORVEL_SampleType_F32, sizeof(float), sizeof(float)};
    long done = 0;
    while(done < frames)
    {
        long n = frames - done < 4096 ? frames - done : 4096;
        int got = kvl_playFormat(p, (int)(n * 2), (uint8_t *)(left + done), (uint8_t *)(right + done), &f) / 2;
        done += got;
        if(got < n)
            break;
    }
    FILE *out = fopen(argv[8], "wb");
    if(!out || fwrite(left, sizeof(float), (size_t)done, out) != (size_t)done ||
       fwrite(right, sizeof(float), (size_t)done, out) != (size_t)done || fclose(out) != 0)
        return 1;
    kvl_close(p);
    free(left);
    free(right);
    return 0;
}
