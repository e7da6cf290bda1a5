// SPDX-License-Identifier: MIT
// RSXX reader: the first byte is the offset of the MIDI event stream, with
// the signature "rsxx}u" 16 bytes before it; 60 ticks per second.
#include "fmt_common.hpp"
#include "sq_sequencer.hpp"

using namespace fmt_detail;

bool KorvelSequencer::parseRSXX(FileAndMemReader &fr)
{
    unsigned char h[14];
    if(fr.read(h, 1, 14) != 14)
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }
    const int start = (signed char)h[0];
    if(start <= 92)
    {
        errorString.set("RSXX song too short!\n");
        return false;
    }

    unsigned char sig[6];
    fr.seek(start - 16, SEEK_SET);
    if(fr.read(sig, 1, 6) != 6 || std::memcmp(sig, "rsxx\x7D\x75", 6) != 0)
    {
        errorString.set("Invalid RSXX header!\n");
        return false;
    }

    format = FMT_RSXX;
    fr.seek(start, SEEK_SET);
    invDeltaTicks = fraction(1, 60000000);
    tempo = fraction(1, 60);
    smfFormat = 0;
    loop.stackLevel = -1;
    SqSongBuilder song(*this);
    return song.readEventStream(fr);
}
