// SPDX-License-Identifier: MIT
// GMF reader: a 7-byte header, then one MIDI event stream at 192 ticks per
// quarter note. The song counts as plain MIDI.
#include "fmt_common.hpp"
#include "sq_formats.hpp"

using namespace fmt_detail;

bool sqReadGMF(SqSongBuilder &song, FileAndMemReader &fr)
{
    song.setTrackLayout(0);
    unsigned char h[14];
    if(fr.read(h, 1, 14) != 14)
    {
        song.error().set("Unexpected end of file at header!\n");
        return false;
    }
    if(std::memcmp(h, "GMF\x01", 4) != 0)
    {
        song.error().set(fr.fileName().c_str());
        song.error().append(": Invalid format, GMF\\x1 signature is not found!\n");
        return false;
    }

    fr.seek(-7, SEEK_CUR);
    song.setTiming(fraction(1, 192000000), fraction(1, 384));
    return song.readEventStream(fr);
}
