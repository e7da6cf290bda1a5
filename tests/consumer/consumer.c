// SPDX-License-Identifier: MIT
/* Compiles as strict C99 against the installed header and library. */
#include <korvel.h>
#include <stdio.h>
#include <string.h>

/* Checks from plain C that a player can be created, reports the expected version and chip count,
   takes a note and generates 64 samples; the exit code is 0 only on success. */
int main(void)
{
    KVL_Player *player = kvl_init(44100);
    short buf[64];
    int ok;
    if(!player)
    {
        fprintf(stderr, "kvl_init: %s\n", kvl_errorString());
        return 1;
    }
    ok = strcmp(kvl_linkedLibraryVersion(), "1.6.3") == 0 && kvl_getNumChips(player) == 2;
    kvl_rt_noteOn(player, 0, 60, 100);
    ok = ok && kvl_generate(player, 64, buf) == 64;
    kvl_close(player);
    printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
