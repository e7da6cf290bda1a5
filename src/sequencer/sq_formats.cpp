// SPDX-License-Identifier: MIT
// The music formats korvel reads, in the order they are tried: first the
// formats with a signature, then RSXX (its signature stands where its first
// byte points), then KLM and IMF, which have none and are told by the shape
// of their data.
#include "sq_formats.hpp"

#include "sq_builder.hpp"
#include "sq_sequencer.hpp"

#include <cstdio>
#include <cstring>

namespace
{

bool signature(const SqFormatProbe &p, const char *text, size_t size, size_t at = 0)
{
    return std::memcmp(p.header + at, text, size) == 0;
}

bool detectSMF(const SqFormatProbe &p) { return signature(p, "MThd\0\0\0\x06", 8); }
bool detectRMI(const SqFormatProbe &p) { return signature(p, "RIFF", 4); }
bool detectGMF(const SqFormatProbe &p) { return signature(p, "GMF\x01", 4); }
bool detectMUS(const SqFormatProbe &p) { return signature(p, "MUS\x1A", 4); }
bool detectHMI(const SqFormatProbe &p)
{
    return signature(p, "HMI-MIDISONG06", 14) || signature(p, "HMIMIDIP", 8);
}
bool detectXMI(const SqFormatProbe &p) { return signature(p, "FORM", 4) && signature(p, "XDIR", 4, 8); }
bool detectCMF(const SqFormatProbe &p) { return signature(p, "CTMF", 4); }

// RSXX: the first byte is the offset of the events; the signature stands 16
// bytes before them.
bool detectRSXX(const SqFormatProbe &p)
{
    const unsigned char first = p.header[0];
    if(!((signed char)first > 92 && (size_t)first < p.fileSize))
        return false;
    unsigned char sig[6];
    p.reader.seek((long)first - 16, SEEK_SET);
    return p.reader.read(sig, 1, 6) == 6 && std::memcmp(sig, "rsxx}u", 6) == 0;
}

// KLM: byte 2 is 1 and the song offset O at 3..4 fits the input, with the
// instruments (11 bytes each) between offset 5 and O.
bool detectKLM(const SqFormatProbe &p)
{
    const unsigned char *h = p.header;
    if(h[2] != 1)
        return false;
    size_t o = (size_t)h[3] | ((size_t)h[4] << 8);
    if(o > p.fileSize)
        return false;
    long diff = (long)o - 5;
    return diff % 11 == 0;
}

// Registers of an OPL2 chip that songs write (0: the IMF files' first record).
bool opl2Register(unsigned r)
{
    if(r == 0x00 || r == 0x01 || r == 0x02 || r == 0x03 || r == 0x04 || r == 0x08 || r == 0xBD)
        return true;
    if((r >= 0x20 && r <= 0x35) || (r >= 0x40 && r <= 0x55) || (r >= 0x60 && r <= 0x75) ||
       (r >= 0x80 && r <= 0x95) || (r >= 0xE0 && r <= 0xF5))
        return (r & 0x07) < 6; // operator slots 6 and 7 of each group of 8 do not exist
    return (r >= 0xA0 && r <= 0xA8) || (r >= 0xB0 && r <= 0xB8) || (r >= 0xC0 && r <= 0xC8);
}

// IMF has no signature: its records are (register, value, delay). Real songs
// write real registers (bank files and instrument lumps read as records
// write many that do not exist), their length word fits the file, their
// delays are short next to the number of records (a bank read as a song
// lasts hours), their register words outweigh their delay words, and some
// write a value other than 0 (ASCII text in UTF-16 has none, nor any sound).
bool detectIMF(const SqFormatProbe &p)
{
    const unsigned char *h = p.header;
    const size_t fsize = p.fileSize;
    FileAndMemReader &fr = p.reader;
    if((h[0] & 0x03) != 0)
        return false;
    const size_t lengthWord = (size_t)h[0] | ((size_t)h[1] << 8);
    if(lengthWord != 0 && lengthWord > fsize - 2)
        return false;
    size_t keep = fr.tell();
    const size_t start = (h[0] || h[1]) ? 2 : 0;
    const size_t end = lengthWord ? lengthWord + 2 : fsize;
    fr.seek((long)start, SEEK_SET);
    uint64_t sumA = 0, sumB = 0;
    size_t records = 0, realRegisters = 0, values = 0;
    unsigned char rec[4];
    for(size_t pos = start; records < 16383 && pos + 4 <= end; pos += 4)
    {
        if(fr.read(rec, 1, 4) != 4)
            break;
        ++records;
        realRegisters += opl2Register(rec[0]) ? 1 : 0;
        values += rec[1] != 0 ? 1 : 0;
        sumA += (uint64_t)rec[0] | ((uint64_t)rec[1] << 8);
        sumB += (uint64_t)rec[2] | ((uint64_t)rec[3] << 8);
    }
    fr.seek((long)keep, SEEK_SET);
    if(records == 0 || values == 0)
        return false;
    if(realRegisters * 20 < records * 19) // under 95 %
        return false;
    // At 560 Hz: at most half a second a record, or a minute in all.
    const uint64_t maxTicks = records * 280 > 33600 ? (uint64_t)records * 280 : 33600;
    return sumB <= maxTicks && sumA > sumB;
}

const SqFormatReader kReaders[] =
{
    {"MIDI", detectSMF, nullptr, &KorvelSequencer::parseSMF},
    {"RMI", detectRMI, nullptr, &KorvelSequencer::parseRMI},
    {"GMF", detectGMF, sqReadGMF, nullptr},
    {"MUS", detectMUS, sqReadMUS, nullptr},
    {"HMI/HMP", detectHMI, nullptr, &KorvelSequencer::parseHMI},
    {"XMI", detectXMI, nullptr, &KorvelSequencer::parseXMI},
    {"CMF", detectCMF, nullptr, &KorvelSequencer::parseCMF},
    {"RSXX", detectRSXX, nullptr, &KorvelSequencer::parseRSXX},
    {"KLM", detectKLM, nullptr, &KorvelSequencer::parseKLM},
    {"IMF", detectIMF, sqReadIMF, nullptr},
};

} // namespace

const SqFormatReader *sqFormatReaders(size_t &count)
{
    count = sizeof(kReaders) / sizeof(kReaders[0]);
    return kReaders;
}

const SqFormatReader *sqFindFormatReader(const char *name)
{
    for(const SqFormatReader &r : kReaders)
        if(std::strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

bool sqRunFormatReader(const SqFormatReader &reader, KorvelSequencer &seq, FileAndMemReader &fr)
{
    SqSongBuilder song(seq);
    return reader.read ? reader.read(song, fr) : (seq.*reader.readMember)(fr);
}
