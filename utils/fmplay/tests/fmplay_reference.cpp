// SPDX-License-Identifier: MIT
// Renders a song the way fmplay plays it (same settings, same player set-up)
// into raw 16-bit stereo, for comparing with fmplay's captured output.
//   fmplay_reference RATE BANK EMULATOR CHIPS IN OUT [FRAMES]
// FRAMES is the size of each kvl_play call, fmplay's audio buffer.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fmplay_opts.h"

int main(int argc, char **argv)
{
    if(argc != 7 && argc != 8)
    {
        std::fprintf(stderr, "usage: fmplay_reference RATE BANK EMULATOR CHIPS IN OUT [FRAMES]\n");
        return 2;
    }
    fmplay::Settings s;
    const long rate = std::atol(argv[1]);
    s.common.bank.kind = kvlcli::BankChoice::Embedded;
    s.common.bank.number = std::atoi(argv[2]);
    s.common.emulator = std::atoi(argv[3]);
    s.common.chips = std::atoi(argv[4]);
    std::string err;
    KVL_Player *p = fmplay::makePlayer(s, rate, argv[5], err);
    if(!p)
    {
        std::fprintf(stderr, "fmplay_reference: %s\n", err.c_str());
        return 1;
    }
    FILE *out = std::fopen(argv[6], "wb");
    if(!out)
        return 1;
    const int frames = argc == 8 ? std::atoi(argv[7]) : 512;
    std::vector<short> buf(2 * (size_t)(frames > 0 ? frames : 512));
    int got;
    while((got = kvl_play(p, (int)buf.size(), buf.data())) > 0)
        std::fwrite(buf.data(), 2, (size_t)got, out);
    std::fclose(out);
    kvl_close(p);
    return 0;
}
