// SPDX-License-Identifier: MIT
// The same header from C++, against the shared library.
#include <korvel.h>
#include <cstdio>

int main()
{
    KVL_Player *player = kvl_init(48000);
    if(!player)
        return 1;
    const KVL_Version *v = kvl_linkedVersion();
    bool ok = v->major == 1 && v->minor == 6 && v->patch == 3;
    kvl_close(player);
    std::printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
