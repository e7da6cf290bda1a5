// SPDX-License-Identifier: MIT
// Helpers of the game-format reader tests: the events a reader stored, the
// fixtures directory, and small byte builders.
#ifndef TEST_FORMATS_UTIL_HPP
#define TEST_FORMATS_UTIL_HPP

#include "test_sequencer_util.hpp"
#include "sequencer/sq_formats.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <cstring>
#include <vector>

namespace fmttest {

using sqtest::Bytes;

// One stored event with the tick of its row.
struct Stored
{
    uint64_t tick;
    size_t type, subtype, channel;
    Bytes data; // inline bytes, or the bank payload
};

inline std::vector<Stored> storedEvents(const KorvelSequencer &seq, size_t track)
{
    std::vector<Stored> out;
    if(track >= seq.trackData.size())
        return out;
    for(const KorvelSequencer::MidiTrackQueue::Node *n = seq.trackData[track].first; n; n = n->next)
    {
        for(size_t i = n->value.eventsBegin; i < n->value.eventsEnd; ++i)
        {
            const MidiEvent &e = seq.eventBank[i];
            Stored s;
            s.tick = n->value.absPos;
            s.type = e.type;
            s.subtype = e.subtype;
            s.channel = e.channel;
            // Resize and copy, as in append() below.
            const size_t length = e.bankSize ? (size_t)e.bankSize : (size_t)e.dataLength;
            s.data.resize(length);
            if(length)
                std::memcpy(s.data.data(), e.bankSize ? (const void *)(seq.dataBank.data() + e.bankOffset)
                                                      : (const void *)e.data, length);
            out.push_back(s);
        }
    }
    return out;
}

inline std::vector<Stored> ofType(const std::vector<Stored> &all, size_t type, size_t subtype = 0)
{
    std::vector<Stored> out;
    for(const Stored &s : all)
        if(s.type == type && (type != MidiEvent::Special || s.subtype == subtype))
            out.push_back(s);
    return out;
}

inline std::string fixture(const char *name)
{
    return std::string(KORVEL_SOURCE_DIR) + "/tests/data/formats/" + name;
}

inline Bytes readFile(const std::string &path)
{
    std::ifstream f(path.c_str(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void putLE(Bytes &out, uint64_t v, int bytes)
{
    for(int i = 0; i < bytes; ++i)
        out.push_back((uint8_t)(v >> (8 * i)));
}

inline void setLE(Bytes &out, size_t at, uint64_t v, int bytes)
{
    if(out.size() < at + (size_t)bytes)
        out.resize(at + (size_t)bytes);
    for(int i = 0; i < bytes; ++i)
        out[at + (size_t)i] = (uint8_t)(v >> (8 * i));
}

// Resize and copy: GCC 12 warns falsely (-Wnonnull, -Warray-bounds) on an
// inlined range insert here.
inline void append(Bytes &out, const Bytes &more)
{
    const size_t at = out.size();
    out.resize(at + more.size());
    if(!more.empty())
        std::memcpy(&out[at], more.data(), more.size());
}

inline void appendText(Bytes &out, const char *text, size_t length)
{
    out.insert(out.end(), text, text + length);
}

// Runs one reader directly on a memory block, after a load that resets the
// load state as format detection does.
template <class Fn>
bool runReader(KorvelSequencer &seq, const Bytes &b, Fn reader)
{
    static const uint8_t blank[14] = {0x01};
    seq.loadMIDI(blank, sizeof(blank));
    FileAndMemReader fr;
    fr.openData(b.data(), b.size());
    return (seq.*reader)(fr);
}

// The same for a reader on the song builder, or a row of the format table.
inline bool runReader(KorvelSequencer &seq, const Bytes &b, const SqFormatReader &reader)
{
    static const uint8_t blank[14] = {0x01};
    seq.loadMIDI(blank, sizeof(blank));
    FileAndMemReader fr;
    fr.openData(b.data(), b.size());
    return sqRunFormatReader(reader, seq, fr);
}

inline bool runReader(KorvelSequencer &seq, const Bytes &b, SqReadFn read)
{
    const SqFormatReader reader = {"", nullptr, read, nullptr};
    return runReader(seq, b, reader);
}

} // namespace fmttest

#endif
