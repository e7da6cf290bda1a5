// SPDX-License-Identifier: MIT
// The format table, detection, merging and the helpers the readers share.
#include "bank_formats.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "korvel_bank.hpp"

namespace {

BankMatch detectFmbk(const uint8_t *data, size_t size)
{
    return size >= 10 && std::memcmp(data, "FMBK3-BANK", 10) == 0 ? BankMatch_Yes : BankMatch_No;
}

// On success the error text is left untouched. On failure the loader's numeric code is turned into
// text, so callers see a string just as they do from the other readers.
FMBKFile *readFmbk(const uint8_t *data, size_t size, std::string &error)
{
    int code = FMBK_ERR_OK;
    FMBKFile *file = FMBK_LoadBankFromMem(data, size, &code);
    if(!file)
        error = kvlFmbkErrorText(code);
    return file;
}

// Signature formats before the ones known by shape alone; among those, the
// stricter tests first.
const BankFormat kFormats[] = {
    {"FMBK", ".fmbk ", detectFmbk, readFmbk},
    {"DMX OP2", ".op2 .lmp .wad ", kvlDetectOp2, kvlReadOp2},
    {"AdLib BNK", ".bnk ", kvlDetectAdlibBnk, kvlReadAdlibBnk},
    {"Creative IBK", ".ibk ", kvlDetectIbk, kvlReadIbk},
    {"Creative SBI", ".sbi ", kvlDetectSbi, kvlReadSbi},
    {"CMF instruments", ".cmf ", kvlDetectCmfBank, kvlReadCmfBank},
    {"AIL GTL", ".ad .opl .gtl ", kvlDetectAil, kvlReadAil},
    {"OSS/ALSA .o3", ".o3 ", kvlDetectO3Patches, kvlReadO3Patches},
    {"OSS/ALSA .sb", ".sb ", kvlDetectSbPatches, kvlReadSbPatches},
    {"Apogee TMB", ".tmb ", kvlDetectTmb, kvlReadTmb},
};
const size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

// ".ext " of a path, lower-cased; empty when there is none.
std::string extensionOf(const char *path)
{
    if(!path)
        return std::string();
    const char *dot = std::strrchr(path, '.');
    const char *slash = std::strrchr(path, '/');
    const char *backslash = std::strrchr(path, '\\');
    // A dot before the last separator belongs to a directory, so "banks.v2/piano" has no
    // extension. Both slash kinds count, whatever the platform.
    if(!dot || (slash && slash > dot) || (backslash && backslash > dot))
        return std::string();
    std::string ext;
    for(const char *c = dot; *c; ++c)
        ext += (char)((*c >= 'A' && *c <= 'Z') ? *c - 'A' + 'a' : *c);
    // The closing space matches the one after every entry in the table's extension lists. It lets
    // a plain substring search compare whole extensions: ".sb " is not found in ".sbi ", while
    // ".sb" would be.
    return ext + " ";
}

bool hasExtension(const BankFormat &f, const std::string &ext)
{
    // The empty case must be ruled out first, because strstr finds an empty string in every list
    // and a path without an extension would match every format.
    return !ext.empty() && std::strstr(f.extensions, ext.c_str()) != NULL;
}

bool isBlank(const FMBKInstrument &ins)
{
    return (ins.instFlags & FMBK_Ins_IsBlank) != 0;
}

bool bankIsBlank(const FMBKBank &b)
{
    for(size_t p = 0; p < 128; ++p)
    {
        if(!isBlank(b.ins[p]))
            return false;
    }
    return true;
}

} // namespace

const BankFormat *kvlBankFormats(size_t *count)
{
    if(count)
        *count = kFormatCount;
    return kFormats;
}

// A Yes ends the search at once, so table order decides between two formats that are both sure,
// and a later Yes still beats an earlier Maybe. The path may be null; then the extension is empty
// and the first Maybe wins.
const BankFormat *kvlDetectBankFormat(const uint8_t *data, size_t size, const char *path)
{
    if(!data)
        return NULL;
    const std::string ext = extensionOf(path);
    const BankFormat *maybe = NULL;
    for(size_t i = 0; i < kFormatCount; ++i)
    {
        const BankMatch m = kFormats[i].detect(data, size);
        if(m == BankMatch_Yes)
            return &kFormats[i];
        // The held Maybe gives way only to one whose extension fits when its own does not. With
        // several equal candidates the earliest in the table stays, which is why stricter tests
        // are listed first.
        if(m == BankMatch_Maybe && (!maybe || (hasExtension(kFormats[i], ext) && !hasExtension(*maybe, ext))))
            maybe = &kFormats[i];
    }
    if(maybe)
        return maybe;
    // Nothing fits: a file named for a format gets that reader's own
    // account of what is wrong with it.
    for(size_t i = 0; i < kFormatCount; ++i)
    {
        // The format returned here has already answered No to detection, so a result from this
        // function does not mean the data is valid; the reader still has to check it.
        if(hasExtension(kFormats[i], ext))
            return &kFormats[i];
    }
    return NULL;
}

FMBKFile *kvlReadBankFile(const uint8_t *data, size_t size, const char *path, std::string &error,
                          const BankFormat **format)
{
    const BankFormat *f = kvlDetectBankFormat(data, size, path);
    // Stored before the null test, so the caller gets NULL here for unknown data, and the format
    // that was tried when its reader fails.
    if(format)
        *format = f;
    if(!f)
    {
        error = "Custom bank: Invalid magic! Not a bank file of a known format (FMBK, DMX OP2/GENMIDI/WAD, "
                "AIL GTL, AdLib/HMI BNK, IBK, SBI, .sb, .o3, TMB, CMF)";
        return NULL;
    }
    return f->read(data, size, error);
}

std::vector<std::string> kvlCompanionBankPaths(const char *path)
{
    std::vector<std::string> out;
    if(!path)
        return out;
    const std::string p(path);
    const size_t slash = p.find_last_of("/\\");
    // The directory keeps its trailing separator, so a candidate is made by appending a file name.
    // "banks/STD.SB" gives "banks/" and the base "std.sb", whose substr(3) is ".sb", hence
    // "banks/drums.sb".
    const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    for(size_t i = 0; i < base.size(); ++i)
        base[i] = (char)((base[i] >= 'A' && base[i] <= 'Z') ? base[i] - 'A' + 'a' : base[i]);
    if(base == "melodic.bnk")
    {
        // The base name was compared in lower case, but a case-sensitive file system needs the
        // exact spelling, so the usual ones are tried in turn.
        out.push_back(dir + "DRUM.BNK");
        out.push_back(dir + "drum.bnk");
        out.push_back(dir + "Drum.bnk");
    }
    else if(base == "std.sb" || base == "std.o3")
        out.push_back(dir + "drums" + base.substr(3));
    return out;
}

// Also true for a file with no percussion banks at all, as the loop then finds nothing to object
// to.
bool kvlBankFileHasNoDrums(const FMBKFile &file)
{
    for(size_t b = 0; b < file.banksCountPercussion; ++b)
    {
        if(!bankIsBlank(file.banksPercussion[b]))
            return false;
    }
    return true;
}

// Takes over the file passed in: the caller must go on with the returned pointer, since the old
// one is freed once a merge succeeds. Whenever no drums can be added, the same pointer comes back
// unchanged. A file that already has a drum is never touched.
FMBKFile *kvlAddCompanionDrums(FMBKFile *file, const char *path)
{
    if(!file || !kvlBankFileHasNoDrums(*file))
        return file;
    const std::vector<std::string> candidates = kvlCompanionBankPaths(path);
    for(size_t i = 0; i < candidates.size(); ++i)
    {
        std::FILE *f = std::fopen(candidates[i].c_str(), "rb");
        if(!f)
            continue;
        std::vector<uint8_t> bytes;
        uint8_t buf[8192];
        size_t got;
        // Stops taking in data once 16 MiB (0x1000000 bytes) are held, which bounds the memory a
        // wrongly named file can use.
        while((got = std::fread(buf, 1, sizeof(buf), f)) > 0 && bytes.size() < 0x1000000)
            bytes.insert(bytes.end(), buf, buf + got);
        std::fclose(f);
        std::string error;
        FMBKFile *drums = kvlReadBankFile(bytes.data(), bytes.size(), candidates[i].c_str(), error, NULL);
        // An unreadable candidate is not an error for the main bank: its message is dropped and
        // the next spelling is tried.
        if(!drums)
            continue;
        const FMBKFile *pair[2] = {file, drums};
        FMBKFile *merged = kvlMergeBankFiles(pair, 2);
        // The merge copies banks by value into a new file, so the drum file can go whether or not
        // the merge worked.
        FMBK_Free(drums);
        if(!merged)
            return file;
        FMBK_Free(file);
        return merged;
    }
    return file;
}

// Works in two passes: collect the bank ids to size the result, then overlay the files in order,
// so a later file wins wherever both define a program. The inputs stay owned by the caller, and
// every entry must be non-null. The volume model and chip flags come from the first file alone.
FMBKFile *kvlMergeBankFiles(const FMBKFile *const *files, size_t count)
{
    if(count == 0 || !files[0])
        return NULL;
    // Distinct bank ids per kind, in order of first appearance.
    std::string ids[2];
    // Each id takes two characters, msb then lsb, so a string of length 6 means three banks. Zero
    // bytes are fine because the length is counted, not found by a terminator.
    for(size_t f = 0; f < count; ++f)
    {
        for(int kind = 0; kind < 2; ++kind)
        {
            const FMBKBank *banks = kind ? files[f]->banksPercussion : files[f]->banksMelodic;
            const size_t n = kind ? files[f]->banksCountPercussion : files[f]->banksCountMelodic;
            for(size_t b = 0; b < n; ++b)
            {
                // Blank banks get no slot of their own, except the first bank of the first file,
                // which keeps its place even when empty.
                if(bankIsBlank(banks[b]) && !(f == 0 && b == 0))
                    continue;
                bool seen = false;
                // The casts back to uint8_t matter where char is signed: an id byte of 0x80 or
                // more would otherwise compare as negative and never match.
                for(size_t i = 0; i + 1 < ids[kind].size(); i += 2)
                    seen = seen || ((uint8_t)ids[kind][i] == banks[b].msb && (uint8_t)ids[kind][i + 1] == banks[b].lsb);
                if(!seen)
                {
                    ids[kind] += (char)banks[b].msb;
                    ids[kind] += (char)banks[b].lsb;
                }
            }
        }
    }
    FMBKFile *out = FMBK_Init((uint16_t)(ids[0].size() / 2), (uint16_t)(ids[1].size() / 2));
    if(!out)
        return NULL;
    out->version = FMBK_LATEST_VERSION;
    out->volumeModel = files[0]->volumeModel;
    out->oplFlags = files[0]->oplFlags;
    for(int kind = 0; kind < 2; ++kind)
    {
        FMBKBank *dst = kind ? out->banksPercussion : out->banksMelodic;
        const size_t slots = ids[kind].size() / 2;
        for(size_t i = 0; i < slots; ++i)
        {
            dst[i].msb = (uint8_t)ids[kind][2 * i];
            dst[i].lsb = (uint8_t)ids[kind][2 * i + 1];
            for(size_t p = 0; p < 128; ++p)
                dst[i].ins[p].instFlags = FMBK_Ins_IsBlank;
        }
        for(size_t f = 0; f < count; ++f)
        {
            const FMBKBank *banks = kind ? files[f]->banksPercussion : files[f]->banksMelodic;
            const size_t n = kind ? files[f]->banksCountPercussion : files[f]->banksCountMelodic;
            for(size_t b = 0; b < n; ++b)
            {
                for(size_t i = 0; i < slots; ++i)
                {
                    if(dst[i].msb != banks[b].msb || dst[i].lsb != banks[b].lsb)
                        continue;
                    // The first bank with a non-empty name names the slot; later files may replace
                    // its programs but not its name.
                    if(!dst[i].name[0])
                        std::memcpy(dst[i].name, banks[b].name, sizeof(dst[i].name));
                    for(size_t p = 0; p < 128; ++p)
                    {
                        // Blank programs are skipped so that they cannot erase sounds from an
                        // earlier file. If both files define program 5, the later one stays; if
                        // only the first does, its version survives.
                        if(!isBlank(banks[b].ins[p]))
                            dst[i].ins[p] = banks[b].ins[p];
                    }
                }
            }
        }
    }
    if(out->banksCountMelodic == 0)
        out->banksCountMelodic = 1;
    if(out->banksCountPercussion == 0)
        out->banksCountPercussion = 1;
    return out;
}

namespace bankfmt {

FMBKFile *newBankFile(int model, const char *melodicName, const char *percussionName,
                      std::string &error)
{
    FMBKFile *file = FMBK_Init(1, 1);
    if(!file)
    {
        error = "Custom bank: out of memory";
        return NULL;
    }
    file->version = FMBK_LATEST_VERSION;
    file->volumeModel = oplModels_fileByte(model);
    std::strncpy(file->banksMelodic[0].name, melodicName, 32);
    std::strncpy(file->banksPercussion[0].name, percussionName, 32);
    for(size_t p = 0; p < 128; ++p)
    {
        // Every slot starts out blank, so programs that a reader does not fill are recognised as
        // absent when banks are merged or searched for drums.
        file->banksMelodic[0].ins[p].instFlags = FMBK_Ins_IsBlank;
        file->banksPercussion[0].ins[p].instFlags = FMBK_Ins_IsBlank;
    }
    return file;
}

// Zeroed flags also mean "not blank", so storing this instrument in a slot marks the slot as used.
FMBKInstrument emptyInstrument()
{
    FMBKInstrument ins;
    std::memset(&ins, 0, sizeof(ins));
    return ins;
}

// Copying ends at a zero byte, at size, or after 32 characters, so the source needs no terminator.
// Control characters become spaces before the trailing spaces are trimmed, and a name of spaces
// alone ends up empty.
void setName(FMBKInstrument &ins, const uint8_t *name, size_t size)
{
    std::memset(ins.name, 0, sizeof(ins.name));
    size_t n = 0;
    for(size_t i = 0; i < size && n < 32 && name[i]; ++i)
        ins.name[n++] = (char)((name[i] < 32 || name[i] == 127) ? ' ' : name[i]);
    while(n > 0 && ins.name[n - 1] == ' ')
        ins.name[--n] = 0;
}

// The 11 source bytes alternate modulator and carrier, while the operator array holds the carrier
// first: voice 0 fills operators 0 and 1, voice 1 fills 2 and 3. No other voice is valid.
void fromR11(const uint8_t *r, FMBKInstrument &ins, int voice)
{
    FMBKOperator &car = ins.operators[voice * 2];
    FMBKOperator &mod = ins.operators[voice * 2 + 1];
    mod.reg20 = r[0];
    car.reg20 = r[1];
    mod.reg40 = r[2];
    car.reg40 = r[3];
    mod.reg60 = r[4];
    car.reg60 = r[5];
    mod.reg80 = r[6];
    car.reg80 = r[7];
    mod.regE0 = r[8];
    car.regE0 = r[9];
    (voice ? ins.fbConn2 : ins.fbConn1) = (uint8_t)(r[10] & 0x0F);
}

// ---- sounding-time estimate ------------------------------------------------
// Datasheet figures: a full attack at rate 1 takes 2826.24 ms, a 96 dB decay
// or release at rate 1 39280 ms; each rate step halves the time. Rate 15
// attacks at once, rate 0 never moves; key scaling is ignored. Kept in step
// with tools/gen_bankdb.py.
namespace {

// Real times are zero or more, so -1 is free as a marker. It must be tested before any arithmetic,
// which is what addTimes and later are for.
const int64_t kNever = -1;
const uint16_t kSustainedMs = 40000;

int64_t attackUs(unsigned rate)
{
    if(rate == 0)
        return kNever;
    if(rate == 15)
        return 0;
    // Rate 4 gives 2826240 >> 3 = 353280 microseconds.
    return 2826240 >> (rate - 1);
}

int64_t decayUs(unsigned rate, unsigned db)
{
    // Tested before the rate, because a decay over no distance is finished at once even at rate 0.
    if(db == 0)
        return 0;
    if(rate == 0)
        return kNever;
    // The product needs 64 bits: 39280000 x 96 is beyond a 32-bit signed integer.
    return ((int64_t)(39280000 >> (rate - 1)) * db) / 96;
}

int64_t addTimes(int64_t a, int64_t b)
{
    return (a == kNever || b == kNever) ? kNever : a + b;
}

int64_t later(int64_t a, int64_t b)
{
    return (a == kNever || b == kNever) ? kNever : (a > b ? a : b);
}

uint16_t toMs(int64_t us)
{
    if(us == kNever)
        return kSustainedMs;
    // Rounds up, so a time above zero never becomes 0 ms; 306875 microseconds give 307. Long and
    // endless times share the 40000 cap, which fits in 16 bits.
    int64_t ms = (us + 999) / 1000;
    return (uint16_t)(ms < kSustainedMs ? ms : kSustainedMs);
}

void operatorTimes(const FMBKOperator &op, int64_t &on, int64_t &off)
{
    const unsigned ar = op.reg60 >> 4, dr = op.reg60 & 15;
    const unsigned sl = op.reg80 >> 4, rr = op.reg80 & 15;
    // An operator that never attacks stays silent, so it must add nothing, rather than count as
    // endless.
    if(ar == 0)
    {
        on = off = 0;
        return;
    }
    const unsigned slDb = sl * 3;
    int64_t held;
    // Sustain level 15 is taken as silence, so holding there adds no time. Without the hold bit
    // the sound falls on from the sustain level at the release rate, even while the key is down.
    if(op.reg20 & 0x20) // envelope holds at the sustain level while keyed
        held = sl < 15 ? kNever : 0;
    else
        held = decayUs(rr, 96 - slDb);
    // With reg60 0xF4 and reg80 0x58 and no hold bit, the attack takes 0, the decay over 15 dB
    // 767187 and the rest over 81 dB 258925 microseconds, so on becomes 1027 ms. Off assumes a
    // release from full level: 306875 microseconds.
    on = addTimes(addTimes(attackUs(ar), decayUs(dr, slDb)), held);
    off = decayUs(rr, 96);
}

} // namespace

// Call this last: it reads the operators, both connection bytes and the four-operator flag. The
// longest-sounding operator decides each time, and a single endless one makes the result 40000.
void estimateDelays(FMBKInstrument &ins)
{
    int64_t on = 0, off = 0;
    const size_t voices = (ins.instFlags & FMBK_Ins_4op) ? 2 : 1;
    for(size_t v = 0; v < voices; ++v)
    {
        const uint8_t fb = v == 0 ? ins.fbConn1 : ins.fbConn2;
        // With FM the modulator is not heard itself, so only the carrier at the even index is
        // timed.
        const size_t count = (fb & 1) ? 2 : 1; // additive: the modulator sounds too
        for(size_t o = 0; o < count; ++o)
        {
            int64_t opOn, opOff;
            operatorTimes(ins.operators[v * 2 + o], opOn, opOff);
            on = later(on, opOn);
            off = later(off, opOff);
        }
    }
    ins.delayOnMs = toMs(on);
    ins.delayOffMs = toMs(off);
}

} // namespace bankfmt
