// SPDX-License-Identifier: MIT
// Readers of the classic OPL instrument-bank formats. Each turns a file
// image into an FMBK bank file in memory, so that the bank loader, the
// converter and the tests share one path: a converted file loads exactly
// like its source.
//
// One file per format, each with a table of its bytes at the top and one
// entry in the format table (bank_formats.cpp). Detection goes by content
// first and by the file name's extension only where the content cannot tell.
#ifndef KORVEL_BANK_FORMATS_H
#define KORVEL_BANK_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fmbk_file.h"
#include "models/opl_models.h"

enum BankMatch
{
    BankMatch_No = 0,
    BankMatch_Maybe = 1, // the shape fits but nothing in the file names the format
    BankMatch_Yes = 2    // a signature or a structure no other format has
};

struct BankFormat
{
    const char *name;       // as printed by fmbank, e.g. "DMX OP2"
    const char *extensions; // lower-case, each with its dot and a trailing space
    BankMatch (*detect)(const uint8_t *data, size_t size);
    // A new file (free with FMBK_Free), or null with `error` set.
    FMBKFile *(*read)(const uint8_t *data, size_t size, std::string &error);
};

// The table, FMBK first. `count` receives its length.
const BankFormat *kvlBankFormats(size_t *count);

// The format of a file image; `path` (may be null) supplies the extension.
// Null when nothing fits.
const BankFormat *kvlDetectBankFormat(const uint8_t *data, size_t size, const char *path);

// Detects and reads. Null with `error` set when the format is unknown or the
// file is bad; `format` (may be null) receives the format used.
FMBKFile *kvlReadBankFile(const uint8_t *data, size_t size, const char *path, std::string &error,
                          const BankFormat **format);

// One file from several: every non-blank instrument of each input lands in
// the bank of the same kind and id, later inputs over earlier ones. Volume
// model and chip flags come from the first input. Null when out of memory.
FMBKFile *kvlMergeBankFiles(const FMBKFile *const *files, size_t count);

// Paths of the drum file that goes with a melodic-only file, in the order
// to try: DRUM.BNK beside an HMI MELODIC.BNK, drums.sb/.o3 beside sbiload's
// std.sb/.o3 (its default pair). Empty for other names.
std::vector<std::string> kvlCompanionBankPaths(const char *path);

// True when no percussion bank of the file holds an instrument.
bool kvlBankFileHasNoDrums(const FMBKFile &file);

// A melodic-only file whose drum file lies beside it under the name its
// driver gives that file becomes one bank with its percussion; the result
// replaces `file` (which is freed then). A companion that is missing or does
// not read leaves the file as it was.
FMBKFile *kvlAddCompanionDrums(FMBKFile *file, const char *path);

// ---- helpers shared by the readers ----------------------------------------

namespace bankfmt {

inline uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// One melodic and one percussion bank, every instrument blank, version 3,
// playing with driver model `model` (OplModelId). Null with `error` set
// when out of memory.
FMBKFile *newBankFile(int model, const char *melodicName, const char *percussionName,
                      std::string &error);

// A zeroed, non-blank instrument.
FMBKInstrument emptyInstrument();

// Copies at most `size` bytes of a possibly unterminated name, stopping at the
// first zero; control bytes become spaces, trailing spaces are dropped.
void setName(FMBKInstrument &ins, const uint8_t *name, size_t size);

// The 11-byte Creative order (m20 c20 m40 c40 m60 c60 m80 c80 mE0 cE0 C0) into
// voice 0 or 1. The output bits of C0 belong to the player and are dropped.
void fromR11(const uint8_t *r, FMBKInstrument &ins, int voice);

// Key-on and key-off sounding times from the envelope rates (ms; 40000: as
// long as the key is held).
void estimateDelays(FMBKInstrument &ins);

// The 16-byte Creative instrument record of IBK, SBI and CMF files (bank_ibk.cpp).
FMBKInstrument fromCreativeRecord(const uint8_t *r);

} // namespace bankfmt

// The readers, one per file.
BankMatch kvlDetectOp2(const uint8_t *, size_t);
FMBKFile *kvlReadOp2(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectAil(const uint8_t *, size_t);
FMBKFile *kvlReadAil(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectAdlibBnk(const uint8_t *, size_t);
FMBKFile *kvlReadAdlibBnk(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectIbk(const uint8_t *, size_t);
FMBKFile *kvlReadIbk(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectSbi(const uint8_t *, size_t);
FMBKFile *kvlReadSbi(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectSbPatches(const uint8_t *, size_t);
FMBKFile *kvlReadSbPatches(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectO3Patches(const uint8_t *, size_t);
FMBKFile *kvlReadO3Patches(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectTmb(const uint8_t *, size_t);
FMBKFile *kvlReadTmb(const uint8_t *, size_t, std::string &);
BankMatch kvlDetectCmfBank(const uint8_t *, size_t);
FMBKFile *kvlReadCmfBank(const uint8_t *, size_t, std::string &);

#endif // KORVEL_BANK_FORMATS_H
