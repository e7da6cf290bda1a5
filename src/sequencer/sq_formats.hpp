// SPDX-License-Identifier: MIT
// The table of music formats: one row per reader, tried in order; the first
// whose detection matches reads the file. Adding a format is a reader file
// (fmt_*.cpp) and one row in sq_formats.cpp.
#ifndef KORVEL_SQ_FORMATS_HPP
#define KORVEL_SQ_FORMATS_HPP

#include <cstddef>

class KorvelSequencer;
class FileAndMemReader;

struct SqFormatProbe
{
    enum { kHeaderSize = 14 };
    const unsigned char *header; // the first kHeaderSize bytes
    size_t fileSize;
    FileAndMemReader &reader;    // may be moved; the loader rewinds it
};

struct SqFormatReader
{
    const char *name;
    bool (*detect)(const SqFormatProbe &probe);
    // Reads the whole file from offset 0 into the sequencer's song; false
    // with the sequencer's error text set.
    bool (KorvelSequencer::*read)(FileAndMemReader &fr);
};

// The rows, in the order they are tried; `count` gets their number.
const SqFormatReader *sqFormatReaders(size_t &count);

#endif // KORVEL_SQ_FORMATS_HPP
