// SPDX-License-Identifier: MIT
#include "fmbk_file.h"

#include <cstdlib>
#include <cstring>

namespace {

// Ten letters plus the terminating zero make 11 bytes, and the zero is stored in the file too. The
// version therefore starts at byte 11 in both bank and instrument files.
const char s_bankMagic[11] = "FMBK3-BANK";
const char s_instMagic[11] = "FMBK3-INST";
const size_t s_magicSize = 11;

// Only the format version is stored low byte first: bytes 03 00 give 3. The other 16-bit fields go
// through readBE16, so the two readers are not interchangeable.
uint16_t readLE16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint16_t readBE16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

void writeLE16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)(v >> 8);
}

void writeBE16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)(v & 0xFF);
}

// The first eight bytes, and the last three letters with the zero byte.
bool magicMatches(const uint8_t *data, const char *magic)
{
    // The two comparisons overlap at byte 7 and together cover bytes 0..10. The data must hold at
    // least 11 bytes, which is why both loaders reject a length of 10 or less before calling this.
    return std::memcmp(data, magic, 8) == 0 && std::memcmp(data + 7, magic + 7, 4) == 0;
}

// Versions 1 and 2 have no delay fields in their records. The loaders, the savers and the size
// check in neededBankSize must agree on this stride, or every record after the first is read from
// the wrong place.
size_t recordSize(uint16_t version)
{
    return version >= 3 ? FMBK_INST_SIZE_V3 : FMBK_INST_SIZE_V12;
}

// Decodes one record. The caller guarantees that rec holds enough bytes, as nothing is checked
// here. With delays 0, as for single instrument files, or with version 1 or 2, the delay fields
// keep the zeros from the memset.
void FMBK_parseInstrument(FMBKInstrument *out, const uint8_t *rec, uint16_t version, int delays)
{
    std::memset(out, 0, sizeof(*out));
    // All 32 bytes are kept, so a save gives back the same bytes.
    std::memcpy(out->name, rec, 32);
    // The cast through int16_t restores the sign: bytes FF F4 read as 0xFFF4 and become -12.
    out->noteOffset1 = (int16_t)readBE16(rec + 32);
    out->noteOffset2 = (int16_t)readBE16(rec + 34);
    out->velocityOffset = (int8_t)rec[36];
    out->secondVoiceDetune = (int8_t)rec[37];
    out->percussionKey = rec[38];
    out->instFlags = rec[39];
    out->fbConn1 = rec[40];
    out->fbConn2 = rec[41];
    for(size_t op = 0; op < 4; ++op)
    {
        // Five register bytes per operator follow the 42 bytes of common fields. Operator 3 starts
        // at 42 + 15 = 57 and ends at 61, so the delays begin at 62.
        const uint8_t *o = rec + 42 + op * 5;
        out->operators[op].reg20 = o[0];
        out->operators[op].reg40 = o[1];
        out->operators[op].reg60 = o[2];
        out->operators[op].reg80 = o[3];
        out->operators[op].regE0 = o[4];
    }
    if(version > 2 && delays)
    {
        out->delayOnMs = readBE16(rec + 62);
        out->delayOffMs = readBE16(rec + 64);
    }
}

// Mirror of FMBK_parseInstrument: an offset changed in one must change in the other. Saving as
// version 1 or 2 leaves the delays out, so they read back as zero.
void FMBK_writeInstrument(uint8_t *rec, const FMBKInstrument *in, uint16_t version, int delays)
{
    std::memcpy(rec, in->name, 32);
    writeBE16(rec + 32, (uint16_t)in->noteOffset1);
    writeBE16(rec + 34, (uint16_t)in->noteOffset2);
    rec[36] = (uint8_t)in->velocityOffset;
    rec[37] = (uint8_t)in->secondVoiceDetune;
    rec[38] = in->percussionKey;
    rec[39] = in->instFlags;
    rec[40] = in->fbConn1;
    rec[41] = in->fbConn2;
    for(size_t op = 0; op < 4; ++op)
    {
        uint8_t *o = rec + 42 + op * 5;
        o[0] = in->operators[op].reg20;
        o[1] = in->operators[op].reg40;
        o[2] = in->operators[op].reg60;
        o[3] = in->operators[op].reg80;
        o[4] = in->operators[op].regE0;
    }
    if(version > 2 && delays)
    {
        writeBE16(rec + 62, in->delayOnMs);
        writeBE16(rec + 64, in->delayOffMs);
    }
}

// Returns zeroed banks, or NULL when memory runs out. Only bank 0 gets the blank flags, which is
// enough because FMBK_Init asks for blank banks only when it has raised a count of 0 to 1.
FMBKBank *allocBanks(uint16_t count, bool blank)
{
    FMBKBank *banks = (FMBKBank *)std::calloc(count, sizeof(FMBKBank));
    if(!banks || !blank)
        return banks;
    for(size_t i = 0; i < 128; ++i)
        banks[0].ins[i].instFlags = FMBK_Ins_IsBlank;
    return banks;
}

// Compares field by field instead of with one memcmp over the struct, so padding bytes have no
// say. The name is compared over its whole array, so bytes behind a terminating zero count as
// well.
bool instrumentsEqual(const FMBKInstrument &a, const FMBKInstrument &b)
{
    if(std::memcmp(a.name, b.name, sizeof(a.name)) != 0)
        return false;
    if(a.noteOffset1 != b.noteOffset1 || a.noteOffset2 != b.noteOffset2
       || a.velocityOffset != b.velocityOffset || a.secondVoiceDetune != b.secondVoiceDetune
       || a.percussionKey != b.percussionKey || a.instFlags != b.instFlags
       || a.fbConn1 != b.fbConn1 || a.fbConn2 != b.fbConn2
       || a.delayOnMs != b.delayOnMs || a.delayOffMs != b.delayOffMs)
        return false;
    for(size_t op = 0; op < 4; ++op)
    {
        const FMBKOperator &x = a.operators[op];
        const FMBKOperator &y = b.operators[op];
        if(x.reg20 != y.reg20 || x.reg40 != y.reg40 || x.reg60 != y.reg60
           || x.reg80 != y.reg80 || x.regE0 != y.regE0)
            return false;
    }
    return true;
}

bool banksEqual(const FMBKBank &a, const FMBKBank &b)
{
    if(std::memcmp(a.name, b.name, sizeof(a.name)) != 0 || a.lsb != b.lsb || a.msb != b.msb)
        return false;
    for(size_t i = 0; i < 128; ++i)
    {
        if(!instrumentsEqual(a.ins[i], b.ins[i]))
            return false;
    }
    return true;
}

// Lets a loader store its code and return NULL in one statement; error may be null when the caller
// doesn't want the code.
FMBKFile *fail(int *error, int code)
{
    if(error)
        *error = code;
    return NULL;
}

// Read position and the bytes remaining behind it. The two must move together, since the bounds
// checks look only at left.
struct Reader
{
    const uint8_t *p;
    size_t left;
};

void readMeta(FMBKBank *bank, const uint8_t *rec)
{
    std::memcpy(bank->name, rec, 32);
    // The 32 bytes in the file need not contain a zero, so byte 32 ends the name in memory.
    // writeMeta stores just the first 32 bytes again.
    bank->name[32] = 0;
    bank->lsb = rec[32];
    bank->msb = rec[33];
}

// Each entry is checked before it is read. A count of 0 reads nothing and succeeds, which leaves
// the blank bank from FMBK_Init as it is.
int readMetas(Reader &r, FMBKBank *banks, size_t count)
{
    for(size_t i = 0; i < count; ++i)
    {
        if(r.left < FMBK_BANK_META_SIZE)
            return FMBK_ERR_UNEXPECTED_ENDING;
        readMeta(&banks[i], r.p);
        r.p += FMBK_BANK_META_SIZE;
        r.left -= FMBK_BANK_META_SIZE;
    }
    return FMBK_ERR_OK;
}

int readInstruments(Reader &r, FMBKBank *banks, size_t count, uint16_t version)
{
    const size_t rec = recordSize(version);
    // Checks for whole banks of 128 records up front, so the loops below need no check of their
    // own. Dividing what is left, instead of multiplying by count, keeps a large count from
    // overflowing size_t.
    if(r.left / (rec * 128) < count)
        return FMBK_ERR_UNEXPECTED_ENDING;
    for(size_t b = 0; b < count; ++b)
    {
        for(size_t i = 0; i < 128; ++i)
        {
            FMBK_parseInstrument(&banks[b].ins[i], r.p, version, 1);
            r.p += rec;
            r.left -= rec;
        }
    }
    return FMBK_ERR_OK;
}

// The size a bank file with these counts needs, for the check made before
// anything is allocated.
unsigned long long neededBankSize(uint16_t version, size_t melodic, size_t percussion)
{
    // Widened before adding, so the sum and the products below are computed in at least 64 bits
    // even where size_t has 32. The counts are those in the file, not the ones FMBK_Init raises to
    // 1.
    unsigned long long n = (unsigned long long)melodic + percussion;
    unsigned long long size = FMBK_HEADER_SIZE + n * recordSize(version) * 128;
    if(version >= 2)
        size += n * FMBK_BANK_META_SIZE;
    return size;
}

// Output counterpart of Reader. skip does not check anything: call room with at least the same
// size first, or left wraps around to a huge value and later checks pass.
struct Writer
{
    uint8_t *p;
    size_t left;

    bool room(size_t n) const { return left >= n; }
    void skip(size_t n)
    {
        p += n;
        left -= n;
    }
};

void writeMeta(uint8_t *rec, const FMBKBank *bank)
{
    std::memcpy(rec, bank->name, 32);
    rec[32] = bank->lsb;
    rec[33] = bank->msb;
}

int writeMetas(Writer &w, const FMBKBank *banks, size_t count)
{
    for(size_t i = 0; i < count; ++i)
    {
        if(!w.room(FMBK_BANK_META_SIZE))
            return FMBK_ERR_UNEXPECTED_ENDING;
        writeMeta(w.p, &banks[i]);
        w.skip(FMBK_BANK_META_SIZE);
    }
    return FMBK_ERR_OK;
}

int writeInstruments(Writer &w, const FMBKBank *banks, size_t count, uint16_t version)
{
    const size_t rec = recordSize(version);
    // The same whole-bank check as in readInstruments: if the banks of this kind do not all fit,
    // none of them is written.
    if(w.left / (rec * 128) < count)
        return FMBK_ERR_UNEXPECTED_ENDING;
    for(size_t b = 0; b < count; ++b)
    {
        for(size_t i = 0; i < 128; ++i)
        {
            FMBK_writeInstrument(w.p, &banks[b].ins[i], version, 1);
            w.skip(rec);
        }
    }
    return FMBK_ERR_OK;
}

} // namespace

extern "C" {

FMBKFile *FMBK_Init(uint16_t countMelodic, uint16_t countPercussion)
{
    // The zeroed struct has null bank pointers, so FMBK_Free can clean up when only one of the two
    // allocations below succeeded.
    FMBKFile *file = (FMBKFile *)std::calloc(1, sizeof(FMBKFile));
    if(!file)
        return NULL;
    // No banks of a kind still make one, all blank (and saved as such).
    file->banksCountMelodic = countMelodic ? countMelodic : 1;
    file->banksCountPercussion = countPercussion ? countPercussion : 1;
    file->banksMelodic = allocBanks(file->banksCountMelodic, countMelodic == 0);
    file->banksPercussion = allocBanks(file->banksCountPercussion, countPercussion == 0);
    if(!file->banksMelodic || !file->banksPercussion)
    {
        FMBK_Free(file);
        return NULL;
    }
    return file;
}

void FMBK_Free(FMBKFile *file)
{
    if(!file)
        return;
    std::free(file->banksMelodic);
    std::free(file->banksPercussion);
    std::free(file);
}

// Returns 1 for equal and 0 for different, the reverse of strcmp. Two null pointers are equal. The
// version counts too, so the same banks loaded from a version 2 and a version 3 file compare as
// different.
int FMBK_BanksCmp(const FMBKFile *a, const FMBKFile *b)
{
    if(!a || !b)
        return a == b;
    if(a->version != b->version || a->oplFlags != b->oplFlags
       || a->volumeModel != b->volumeModel || a->banksCountMelodic != b->banksCountMelodic
       || a->banksCountPercussion != b->banksCountPercussion)
        return 0;
    for(size_t i = 0; i < a->banksCountMelodic; ++i)
    {
        if(!banksEqual(a->banksMelodic[i], b->banksMelodic[i]))
            return 0;
    }
    for(size_t i = 0; i < a->banksCountPercussion; ++i)
    {
        if(!banksEqual(a->banksPercussion[i], b->banksPercussion[i]))
            return 0;
    }
    return 1;
}

// Returns a new file that the caller releases with FMBK_Free, or NULL with the reason in *error.
// On success *error is not written, so the result has to be judged by the pointer. Bytes after the
// last record are ignored.
FMBKFile *FMBK_LoadBankFromMem(const void *data, size_t length, int *error)
{
    const uint8_t *bytes = (const uint8_t *)data;
    if(!bytes)
        return fail(error, FMBK_ERR_NULL_POINTER);
    if(length <= 10)
        return fail(error, FMBK_ERR_UNEXPECTED_ENDING);
    if(!magicMatches(bytes, s_bankMagic))
        return fail(error, FMBK_ERR_BAD_MAGIC);
    // Cannot wrap, because length is at least 11 here. The subtractions further down rely on the
    // checks before them in the same way.
    if(length - s_magicSize < 2)
        return fail(error, FMBK_ERR_UNEXPECTED_ENDING);
    const uint16_t version = readLE16(bytes + 11);
    if(version == 0)
        return fail(error, FMBK_ERR_BAD_VERSION);
    if(version > FMBK_LATEST_VERSION)
        return fail(error, FMBK_ERR_NEWER_VERSION);
    // Six more bytes complete the header: two counts of two bytes at 13 and 15, then the flags at
    // 17 and the volume model at 18. The version is judged first, so a short file of a newer
    // format reports the version and not the length.
    if(length - 13 < 6)
        return fail(error, FMBK_ERR_UNEXPECTED_ENDING);

    const uint16_t countMelodic = readBE16(bytes + 13);
    const uint16_t countPercussion = readBE16(bytes + 15);
    // Counts come from the file: check the data can hold them before
    // allocating anything in proportion to them.
    if(length < neededBankSize(version, countMelodic, countPercussion))
        return fail(error, FMBK_ERR_UNEXPECTED_ENDING);

    FMBKFile *file = FMBK_Init(countMelodic, countPercussion);
    if(!file)
        return fail(error, FMBK_ERR_OUT_OF_MEMORY);
    file->version = version;
    file->oplFlags = bytes[17];
    file->volumeModel = bytes[18];

    // The counts as read: a zero count reads no bank.
    Reader r = {bytes + FMBK_HEADER_SIZE, length - FMBK_HEADER_SIZE};
    int code = FMBK_ERR_OK;
    // Version 1 has no names or bank numbers, so its banks keep the zeros from allocation. In
    // later versions the entries of all melodic and then all percussion banks come before the
    // first instrument.
    if(version >= 2)
    {
        code = readMetas(r, file->banksMelodic, countMelodic);
        if(code == FMBK_ERR_OK)
            code = readMetas(r, file->banksPercussion, countPercussion);
    }
    if(code == FMBK_ERR_OK)
        code = readInstruments(r, file->banksMelodic, countMelodic, version);
    if(code == FMBK_ERR_OK)
        code = readInstruments(r, file->banksPercussion, countPercussion, version);
    // The size check above already covers these reads; should one still fail, the half-filled file
    // is released and not handed out.
    if(code != FMBK_ERR_OK)
    {
        FMBK_Free(file);
        return fail(error, code);
    }
    return file;
}

// Fills a struct owned by the caller. Fields are stored as they are reached, so after an error out
// may already hold the version and the percussion flag; use it only when the result is
// FMBK_ERR_OK.
int FMBK_LoadInstFromMem(FMBKInstFile *out, const void *data, size_t length)
{
    const uint8_t *bytes = (const uint8_t *)data;
    if(!bytes || !out)
        return FMBK_ERR_NULL_POINTER;
    if(length <= 10)
        return FMBK_ERR_UNEXPECTED_ENDING;
    if(!magicMatches(bytes, s_instMagic))
        return FMBK_ERR_BAD_MAGIC;
    if(length < 13)
        return FMBK_ERR_UNEXPECTED_ENDING;
    const uint16_t version = readLE16(bytes + 11);
    if(version == 0)
        return FMBK_ERR_BAD_VERSION;
    if(version > FMBK_LATEST_VERSION)
        return FMBK_ERR_NEWER_VERSION;
    out->version = version;
    if(length == 13)
        return FMBK_ERR_UNEXPECTED_ENDING;
    out->isPercussion = bytes[13];
    // The shorter record size is enough for every version, because a single instrument is parsed
    // with delays 0 and nothing past the operators is read.
    if(length - 14 < FMBK_INST_SIZE_V12)
        return FMBK_ERR_UNEXPECTED_ENDING;
    FMBK_parseInstrument(&out->inst, bytes + 14, version, 0);
    return FMBK_ERR_OK;
}

// Gives the buffer size for FMBK_SaveBankToMem. It counts all banks of the file, so a save with
// forceGM, which writes one of each kind, needs no more than this.
size_t FMBK_CalculateBankFileSize(const FMBKFile *file, uint16_t version)
{
    if(!file)
        return 0;
    const size_t n = (size_t)file->banksCountMelodic + file->banksCountPercussion;
    switch(version)
    {
    // Version 0 asks for the latest format when saving and is sized here with names and the longer
    // records.
    case 0:
        return FMBK_HEADER_SIZE + (FMBK_BANK_META_SIZE + 128 * FMBK_INST_SIZE_V3) * n;
    case 1:
        return FMBK_HEADER_SIZE + 128 * FMBK_INST_SIZE_V12 * n;
    case 2:
        return FMBK_HEADER_SIZE + (FMBK_BANK_META_SIZE + 128 * FMBK_INST_SIZE_V12) * n;
    default:
        return FMBK_HEADER_SIZE + (FMBK_BANK_META_SIZE + 128 * FMBK_INST_SIZE_V3) * n;
    }
}

size_t FMBK_CalculateInstFileSize(const FMBKInstFile *file, uint16_t version)
{
    (void)version;
    // One size fits every version, as FMBK_SaveInstToMem leaves the delays out of the record.
    return file ? FMBK_INST_FILE_SIZE : 0;
}

// The version argument decides the layout; file->version is not looked at. Room is checked piece
// by piece, so when the buffer is too small dest already holds the start of the file and must be
// discarded.
int FMBK_SaveBankToMem(const FMBKFile *file, void *dest, size_t capacity, uint16_t version,
                       uint16_t forceGM)
{
    if(!file || !dest)
        return FMBK_ERR_NULL_POINTER;
    if(version == 0)
        version = FMBK_LATEST_VERSION;
    // A file that loading would reject is not reported as written.
    if(version > FMBK_LATEST_VERSION)
        return FMBK_ERR_NEWER_VERSION;

    // A nonzero forceGM keeps just the first bank of each kind. That bank exists in any file made
    // by FMBK_Init, which allocates at least one.
    size_t countMelodic = forceGM ? 1 : file->banksCountMelodic;
    size_t countPercussion = forceGM ? 1 : file->banksCountPercussion;

    Writer w = {(uint8_t *)dest, capacity};
    if(!w.room(s_magicSize))
        return FMBK_ERR_UNEXPECTED_ENDING;
    std::memcpy(w.p, s_bankMagic, s_magicSize);
    w.skip(s_magicSize);
    if(!w.room(2))
        return FMBK_ERR_UNEXPECTED_ENDING;
    writeLE16(w.p, version);
    w.skip(2);
    if(!w.room(2))
        return FMBK_ERR_UNEXPECTED_ENDING;
    writeBE16(w.p, (uint16_t)countMelodic);
    w.skip(2);
    if(!w.room(2))
        return FMBK_ERR_UNEXPECTED_ENDING;
    writeBE16(w.p, (uint16_t)countPercussion);
    w.skip(2);
    if(!w.room(2))
        return FMBK_ERR_UNEXPECTED_ENDING;
    w.p[0] = file->oplFlags;
    w.p[1] = file->volumeModel;
    w.skip(2);

    int code = FMBK_ERR_OK;
    // Version 0 was replaced above, so this matches the loader's test for version 2 or later.
    if(version != 1)
    {
        code = writeMetas(w, file->banksMelodic, countMelodic);
        if(code == FMBK_ERR_OK)
            code = writeMetas(w, file->banksPercussion, countPercussion);
    }
    if(code == FMBK_ERR_OK)
        code = writeInstruments(w, file->banksMelodic, countMelodic, version);
    if(code == FMBK_ERR_OK)
        code = writeInstruments(w, file->banksPercussion, countPercussion, version);
    return code;
}

// Follows the layout FMBK_LoadInstFromMem reads: name tag, version at 11, percussion flag at 13,
// record from 14. As with banks, a failure for lack of room can leave the first fields written.
int FMBK_SaveInstToMem(const FMBKInstFile *file, void *dest, size_t capacity, uint16_t version)
{
    if(!file || !dest)
        return FMBK_ERR_NULL_POINTER;
    if(version == 0)
        version = FMBK_LATEST_VERSION;
    if(version > FMBK_LATEST_VERSION)
        return FMBK_ERR_NEWER_VERSION;
    uint8_t *p = (uint8_t *)dest;
    if(capacity <= 10)
        return FMBK_ERR_UNEXPECTED_ENDING;
    std::memcpy(p, s_instMagic, s_magicSize);
    if(capacity < 13)
        return FMBK_ERR_UNEXPECTED_ENDING;
    writeLE16(p + 11, version);
    if(capacity == 13)
        return FMBK_ERR_UNEXPECTED_ENDING;
    p[13] = file->isPercussion;
    if(capacity < FMBK_INST_FILE_SIZE)
        return FMBK_ERR_UNEXPECTED_ENDING;
    FMBK_writeInstrument(p + 14, &file->inst, version, 0);
    return FMBK_ERR_OK;
}

} // extern "C"
