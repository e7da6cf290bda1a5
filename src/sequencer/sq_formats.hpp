// SPDX-License-Identifier: MIT
// The table of music formats: one row per reader, tried in order; the first
// whose detection matches reads the file. Adding a format is a reader file
// (fmt_*.cpp) building the song through SqSongBuilder, its declaration here
// and one row in sq_formats.cpp.
#ifndef KORVEL_SQ_FORMATS_HPP
#define KORVEL_SQ_FORMATS_HPP

#include <cstddef>

class KorvelSequencer;
class FileAndMemReader;
class SqSongBuilder;

// A reader: the whole file from offset 0 into the song; false with the
// builder's error text set.
using SqReadFn = bool (*)(SqSongBuilder &song, FileAndMemReader &fr);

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
    SqReadFn read;
    // Readers not yet moved onto the builder are sequencer members; a row
    // has one of the two.
    bool (KorvelSequencer::*readMember)(FileAndMemReader &fr);
};

// Readers on the builder (fmt_gmf.cpp, fmt_imf.cpp).
bool sqReadGMF(SqSongBuilder &song, FileAndMemReader &fr);
bool sqReadIMF(SqSongBuilder &song, FileAndMemReader &fr);
bool sqReadMUS(SqSongBuilder &song, FileAndMemReader &fr);

// The rows, in the order they are tried; `count` gets their number.
const SqFormatReader *sqFormatReaders(size_t &count);
// The row of that name (nullptr: none).
const SqFormatReader *sqFindFormatReader(const char *name);
// Runs the row's reader, either kind, on the sequencer's song.
bool sqRunFormatReader(const SqFormatReader &reader, KorvelSequencer &seq, FileAndMemReader &fr);

#endif // KORVEL_SQ_FORMATS_HPP
