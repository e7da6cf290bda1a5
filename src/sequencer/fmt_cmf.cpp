// SPDX-License-Identifier: MIT
// CMF reader (Creative Music File): a header with its own FM instruments,
// then one MIDI event stream timed in ticks per second.
//
// Layout (little endian): "CTMF", version 1.0 or 1.1 at 4-5, then 16-bit
// offsets of the instruments (6) and of the events (8), ticks per quarter
// note (10) and ticks per second (12), three 16-bit text offsets and a
// 16-byte channel table; the instrument count is one byte in version 1.0
// and 16 bits (then the basic tempo) in 1.1. Instruments are 16 bytes each.
#include "fmt_common.hpp"
#include "sq_sequencer.hpp"

using namespace fmt_detail;

bool KorvelSequencer::parseCMF(FileAndMemReader &fr)
{
    const std::string path = fr.fileName();
    unsigned char h[14];
    if(fr.read(h, 1, 14) != 14)
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }
    if(std::memcmp(h, "CTMF", 4) != 0)
    {
        errorString.set(path.c_str());
        errorString.append(": Invalid format, CTMF signature is not found!\n");
        return false;
    }

    format = FMT_CMF;
    const unsigned versionMajor = h[4], versionMinor = h[5];
    if(versionMajor != 1 || versionMinor > 1)
    {
        errorString.setFmt("%s: Unsupported version of CMF: %u.%u\n", path.c_str(), versionMajor, versionMinor);
        return false;
    }

    const size_t instrumentsOffset = (size_t)readLEint(h + 6, 2);
    const size_t eventsOffset = (size_t)readLEint(h + 8, 2);
    const uint64_t ticksPerSecond = readLEint(h + 12, 2);
    if(ticksPerSecond == 0)
    {
        // A tick would last forever; nothing could be timed.
        errorString.set(path.c_str());
        errorString.append(": Invalid CMF header: zero ticks per second!\n");
        return false;
    }

    unsigned char textOffsets[6];
    if(fr.read(textOffsets, 1, 6) != 6)
    {
        errorString.set("Unexpected file ending on attempt to read CTMF header!");
        return false;
    }
    fr.seek(16, SEEK_CUR); // channel table

    size_t count = 0;
    if(versionMinor == 1)
    {
        size_t basicTempo = 0;
        if(!readUInt16LE(count, fr))
        {
            errorString.set("Unexpected file ending on attempt to read CMF instruments block header!");
            return false;
        }
        if(!readUInt16LE(basicTempo, fr))
        {
            errorString.set("Unexpected file ending on attempt to read CMF tempo value!");
            return false;
        }
    }
    else
    {
        unsigned char c;
        if(fr.read(&c, 1, 1) != 1)
        {
            errorString.set("Unexpected file ending on attempt to read CMF instruments block header!");
            return false;
        }
        count = c;
    }

    fr.seek((long)instrumentsOffset, SEEK_SET);
    // Room only for the records the input can hold, whatever the count says.
    const size_t fsize = fr.fileSize();
    const size_t fitting = instrumentsOffset < fsize ? (fsize - instrumentsOffset) / 16 : 0;
    if(!cmfInstruments.reserve((count < fitting ? count : fitting) + 1))
        return failOutOfMemory();
    for(size_t i = 0; i < count; ++i)
    {
        CmfInstrument ins;
        if(fr.read(ins.data, 1, 16) != 16)
        {
            errorString.set("Unexpected file ending on attempt to read CMF instruments raw data!");
            return false;
        }
        if(!cmfInstruments.push_back(ins, 256))
            return failOutOfMemory();
    }

    fr.seek((long)eventsOffset, SEEK_SET);
    invDeltaTicks = fraction(1, ticksPerSecond * 1000000);
    tempo = fraction(1, ticksPerSecond);
    SqSongBuilder song(*this);
    return song.readEventStream(fr);
}
