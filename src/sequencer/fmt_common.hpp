// SPDX-License-Identifier: MIT
// Small pieces shared by the game-format readers (fmt_*.cpp), and the
// builder they fill the song through.
#ifndef KORVEL_FMT_COMMON_HPP
#define KORVEL_FMT_COMMON_HPP

#include "sq_builder.hpp"

#include <cstring>

namespace fmt_detail {

// Builds cleared rows and ready-made events, and does the bounded arithmetic the format readers
// share. The make functions all end up in makeEvent, which zeroes the whole event and marks it
// valid, so a caller sets only what differs; dataLength stays 0 until set.
inline void clearRow(MidiTrackRow &row)
{
    std::memset(&row, 0, sizeof(row));
}

inline MidiEvent makeEvent(size_t type, size_t channel = 0)
{
    MidiEvent e;
    std::memset(&e, 0, sizeof(e));
    e.type = type;
    e.channel = channel;
    e.isValid = 1;
    return e;
}

inline MidiEvent makeSpecial(size_t subtype)
{
    MidiEvent e = makeEvent(MidiEvent::Special);
    e.subtype = subtype;
    return e;
}

inline MidiEvent makeChannelEvent(size_t type, size_t channel, uint8_t d0, uint8_t d1, uint8_t length)
{
    MidiEvent e = makeEvent(type, channel);
    e.data[0] = d0;
    e.data[1] = d1;
    e.dataLength = length;
    return e;
}

// Stored in 24 bits, high byte first: 500000 is 0x07A120 and becomes 07 A1 20. Higher bits are
// dropped.
inline MidiEvent makeTempoEvent(uint32_t microsecondsPerQuarter)
{
    MidiEvent e = makeSpecial(MidiEvent::MetaTempoChange);
    e.data[0] = (uint8_t)(microsecondsPerQuarter >> 16);
    e.data[1] = (uint8_t)(microsecondsPerQuarter >> 8);
    e.data[2] = (uint8_t)microsecondsPerQuarter;
    e.dataLength = 3;
    return e;
}

inline MidiEvent makeOplWrite(uint8_t reg, uint8_t value)
{
    MidiEvent e = makeSpecial(MidiEvent::OplWrite);
    e.data[0] = reg;
    e.data[1] = value;
    e.dataLength = 2;
    return e;
}

inline Tempo_t fraction(uint64_t nom, uint64_t denom)
{
    Tempo_t t;
    t.nom = nom;
    t.denom = denom;
    return t;
}

inline size_t bytesLeft(FileAndMemReader &fr, size_t end)
{
    size_t pos = fr.tell();
    // The position may already be past the end, where a plain unsigned subtraction would wrap.
    return pos < end ? end - pos : 0;
}

inline uint64_t addSat(uint64_t a, uint64_t b)
{
    // Compares before adding, because the wrapped sum would look small.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace fmt_detail

#endif // KORVEL_FMT_COMMON_HPP
