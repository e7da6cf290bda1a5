// SPDX-License-Identifier: MIT
// IMF reader: raw OPL2 register writes, each followed by a delay in ticks.
// The song becomes one track of OplWrite events.
//
// The file does not say its tick rate: Wolfenstein 3-D (.wlf, and its
// rips named .imf) plays at 700 Hz, Commander Keen 4-6 and most other .imf
// files at 560 Hz, Duke Nukem II at 280 Hz. Unless the host sets one, a
// file named *.imf plays at 560 Hz and anything else (.wlf, memory) at 700.
#include "fmt_common.hpp"
#include "sq_formats.hpp"

#include <cctype>

using namespace fmt_detail;

static const uint32_t kImfTempo = 1000000; // one quarter note a second: ticks per quarter = rate

static bool hasImfExtension(const std::string &path)
{
    size_t n = path.size();
    return n >= 4 && path[n - 4] == '.' && std::tolower((unsigned char)path[n - 3]) == 'i' &&
           std::tolower((unsigned char)path[n - 2]) == 'm' && std::tolower((unsigned char)path[n - 1]) == 'f';
}

bool sqReadIMF(SqSongBuilder &song, FileAndMemReader &fr)
{
    song.setFormat(FMT_IMF);
    if(!song.beginTracks(1))
        return false;

    const size_t fsize = fr.fileSize();
    if(!song.reserveEvents(fsize / 4 + 2))
        return song.failOutOfMemory();

    const uint32_t rate = song.imfRate() ? song.imfRate() : (hasImfExtension(fr.fileName()) ? 560u : 700u);
    song.setTiming(fraction(1, (uint64_t)rate * 1000000), fraction(1, (uint64_t)rate * 2));

    fr.seek(0, SEEK_SET);
    unsigned char lengthWord[2];
    if(fr.read(lengthWord, 1, 2) != 2)
    {
        song.error().set("Unexpected end of file at header!\n");
        return false;
    }
    const size_t lengthField = (size_t)readLEint(lengthWord, 2);

    SqTempoList tempos;
    TempoEvent te;
    te.tempo = kImfTempo;
    te.absPosition = 0;
    if(!tempos.push_back(te))
        return song.failOutOfMemory();

    MidiTrackRow row;
    clearRow(row);
    if(!song.addEvent(row, makeTempoEvent(kImfTempo)))
        return song.failOutOfMemory();

    // A zero length word means there is none: records start at offset 0.
    size_t end = fsize;
    if(lengthField != 0)
        end = lengthField;
    else
        fr.seek(0, SEEK_SET);

    uint64_t tick = 0;
    unsigned char rec[4];
    while(fr.tell() < end && fr.read(rec, 1, 4) == 4)
    {
        if(!song.addEvent(row, makeOplWrite(rec[0], rec[1])))
            return song.failOutOfMemory();
        uint64_t delay = readLEint(rec + 2, 2);
        if(delay == 0)
            continue;
        row.delay = delay;
        row.absPos = tick;
        tick += delay;
        if(!song.appendRow(0, row))
            return song.failOutOfMemory();
        clearRow(row);
    }

    // The closing row keeps the last delay inside the song length.
    row.absPos = tick;
    row.delay = 0;
    if(!song.appendRow(0, row))
        return song.failOutOfMemory();

    song.closeTrack(0);
    return song.finish(tempos, 0, 0);
}
