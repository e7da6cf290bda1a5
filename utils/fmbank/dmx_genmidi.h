// DMX instrument banks ("#OPL_II#": the GENMIDI lump of Doom-engine games
// and .op2 files) converted into an FMBK bank.
#ifndef FMBANK_DMX_GENMIDI_H
#define FMBANK_DMX_GENMIDI_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fmbk_file.h"

// Finds the GENMIDI lump in a WAD file image; false when it is not a WAD
// or has no such lump.
bool dmxFindGenmidiInWad(const std::vector<uint8_t> &wad, std::vector<uint8_t> &lump);

// One melodic bank (programs 0..127) and one percussion bank (keys 35..81;
// other keys blank), volume model DMX. Null with `error` set on bad input.
FMBKFile *dmxToFmbk(const std::vector<uint8_t> &lump, std::string &error);

// Sounding times estimated from the envelope rates of the sounding
// operators (ms; 40000 means it sounds as long as the key is held).
void dmxEstimateDelays(const FMBKInstrument &ins, uint16_t &onMs, uint16_t &offMs);

#endif
