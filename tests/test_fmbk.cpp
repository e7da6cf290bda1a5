// SPDX-License-Identifier: MIT
// The FMBK bank and instrument file module on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fmbk_file.h"

namespace {

// Builds bank and instrument files byte by byte, passes them through the FMBK load, save, size and
// compare calls, and checks the results against the raw bytes. Bodies come from a seeded
// generator, so each test knows its input exactly and can patch single bytes at computed offsets.
// The load helper presets the error code and hands the file to an owning pointer, while the save
// helper sizes its buffer with the module's own size function. The error tests read codes as 1 for
// a wrong signature, 2 for too few bytes or too little room, 4 for a version above 3, 6 for a null
// pointer and 7 for a stored version of 0.
typedef std::vector<uint8_t> Bytes;

// Small deterministic generator, so failures reproduce.
struct Lcg
{
    uint32_t s;
    explicit Lcg(uint32_t seed) : s(seed) {}
    uint8_t next()
    {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
        // every platform. Only the top byte is handed out, because the low bits of such a
        // generator repeat after very short periods.
        s = s * 1664525u + 1013904223u;
        return (uint8_t)(s >> 24);
    }
};

// Size in bytes of one instrument record inside a bank file. Version 3 adds four bytes at the end
// for the two 16-bit delays, so 62 becomes 66.
size_t recSize(uint16_t version)
{
    return version >= 3 ? 66 : 62;
}

// A bank file with arbitrary bytes in every field, so that a byte the
// module drops or reorders shows up in a round trip.
Bytes makeBankFile(uint16_t version, uint16_t melodic, uint16_t percussion, uint32_t seed)
{
    Lcg rng(seed);
    // Ten visible characters plus the terminating zero make eleven bytes; the zero is part of the
    // signature, as the header tests check.
    Bytes b(11);
    std::memcpy(b.data(), "FMBK3-BANK", 11);
    // The version is little-endian but the two counts after it are big-endian. Version 3 with 2
    // melodic banks gives 03 00 00 02, so swapping either order breaks the loads.
    b.push_back((uint8_t)(version & 0xFF));
    b.push_back((uint8_t)(version >> 8));
    b.push_back((uint8_t)(melodic >> 8));
    b.push_back((uint8_t)(melodic & 0xFF));
    b.push_back((uint8_t)(percussion >> 8));
    b.push_back((uint8_t)(percussion & 0xFF));
    b.push_back(rng.next());
    b.push_back(rng.next());
    const size_t n = (size_t)melodic + percussion;
    // From version 2 on, a 34-byte entry per bank (32 name bytes, LSB, MSB) precedes all
    // instruments. For version 3 with 2 + 1 banks the body is 34 * 3 + 66 * 128 * 3 = 25446 bytes,
    // and with the 19-byte header the file has 25465.
    const size_t body = (version >= 2 ? 34 * n : 0) + recSize(version) * 128 * n;
    for(size_t i = 0; i < body; ++i)
        b.push_back(rng.next());
    return b;
}

// An instrument file has one fixed size in every version: 11 signature bytes, 2 version bytes and
// 63 arbitrary ones, 76 in total.
Bytes makeInstFile(uint16_t version, uint32_t seed)
{
    Lcg rng(seed);
    Bytes b(11);
    std::memcpy(b.data(), "FMBK3-INST", 11);
    b.push_back((uint8_t)version);
    b.push_back(0);
    for(size_t i = 13; i < 76; ++i)
        b.push_back(rng.next());
    return b;
}

// Lets a unique_ptr release files through the module's own free function. The pointer skips the
// deleter when it is null, so a failed load needs no special handling.
struct FileDeleter
{
    void operator()(FMBKFile *f) const { FMBK_Free(f); }
};
typedef std::unique_ptr<FMBKFile, FileDeleter> FilePtr;

// Presets the code to -100, a value the tests expect from no failure, so a caller can tell "not
// written" from any real code. The returned pointer is null on failure and owns the file
// otherwise.
FilePtr load(const Bytes &b, int *err)
{
    *err = -100;
    return FilePtr(FMBK_LoadBankFromMem(b.data(), b.size(), err));
}

// Writes into a buffer of exactly the calculated size, so a size function that returned too little
// would show up as a failed save. The buffer comes back whatever the result was; pass code to
// learn whether the save succeeded.
Bytes save(const FMBKFile *f, uint16_t version, uint16_t forceGM = 0, int *code = nullptr)
{
    Bytes out(FMBK_CalculateBankFileSize(f, version));
    int c = FMBK_SaveBankToMem(f, out.data(), out.size(), version, forceGM);
    if(code)
        *code = c;
    return out;
}

} // namespace

TEST(FmbkBank, LoadThenSaveGivesTheSameBytesInEveryVersion)
{
    struct Case { uint16_t version, melodic, percussion; };
    const Case cases[] = {
        {1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {2, 3, 2}, {3, 1, 1}, {3, 2, 3},
    };
    // Each case gets its own seed, so no two share the same contents.
    uint32_t seed = 1;
    for(const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "v" << c.version << " " << c.melodic << "/" << c.percussion);
        const Bytes in = makeBankFile(c.version, c.melodic, c.percussion, seed++);
        int err;
        FilePtr f = load(in, &err);
        ASSERT_TRUE(f) << "error " << err;
        EXPECT_EQ(err, -100) << "success must not write the error code";
        EXPECT_EQ(f->version, c.version);
        EXPECT_EQ(FMBK_CalculateBankFileSize(f.get(), c.version), in.size());
        int code = -1;
        // Comparing whole files covers the fields no test names: a dropped, swapped or masked byte
        // makes the vectors differ.
        EXPECT_EQ(save(f.get(), c.version, 0, &code), in);
        EXPECT_EQ(code, 0);
    }
}

TEST(FmbkBank, FieldsAreDecodedWithTheirByteOrder)
{
    Bytes in = makeBankFile(3, 2, 1, 7);
    // First instrument of melodic bank 0: the 19-byte header and three 34-byte bank entries put it
    // at offset 121. The entries of both kinds come before any instrument, which is why the
    // percussion bank counts here too.
    const size_t rec0 = 19 + 3 * 34;
    in[rec0 + 32] = 0xFF; // note offset 1 = -2, big-endian
    in[rec0 + 33] = 0xFE;
    in[rec0 + 62] = 0x01; // key-on delay 0x0102
    in[rec0 + 63] = 0x02;
    in[19 + 32] = 5;      // LSB of melodic bank 0
    in[19 + 33] = 9;      // MSB
    int err;
    FilePtr f = load(in, &err);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->banksCountMelodic, 2);
    EXPECT_EQ(f->banksCountPercussion, 1);
    EXPECT_EQ(f->oplFlags, in[17]);
    EXPECT_EQ(f->volumeModel, in[18]);
    EXPECT_EQ(f->banksMelodic[0].lsb, 5);
    EXPECT_EQ(f->banksMelodic[0].msb, 9);
    EXPECT_EQ(f->banksMelodic[0].ins[0].noteOffset1, -2);
    EXPECT_EQ(f->banksMelodic[0].ins[0].delayOnMs, 0x0102);
    // Four operators of five bytes each fill record offsets 42 to 61, so checking the first byte
    // of operator 0 and the last byte of operator 3 pins down both ends of the block.
    EXPECT_EQ(f->banksMelodic[0].ins[0].operators[0].reg20, in[rec0 + 42]);
    EXPECT_EQ(f->banksMelodic[0].ins[0].operators[3].regE0, in[rec0 + 61]);
    // The file stores 32 name bytes without a guaranteed terminator; the loaded array has a 33rd
    // element that must be zero even when all 32 are in use.
    EXPECT_EQ(f->banksMelodic[0].name[32], 0);
    EXPECT_EQ(f->banksMelodic[0].ins[0].name[32], 0);
    // The last instrument of the percussion bank is read from the end.
    const size_t last = in.size() - 66;
    EXPECT_EQ(f->banksPercussion[0].ins[127].instFlags, in[last + 39]);
}

TEST(FmbkBank, VersionOneKeepsBankSelectZeroAndHasNoDelays)
{
    const Bytes in = makeBankFile(1, 2, 1, 3);
    int err;
    FilePtr f = load(in, &err);
    ASSERT_TRUE(f);
    for(size_t b = 0; b < 2; ++b)
    {
        // Version 1 files have no bank entries to read these from, so they must come out as zero
        // rather than as bytes of the following instruments.
        EXPECT_EQ(f->banksMelodic[b].lsb, 0);
        EXPECT_EQ(f->banksMelodic[b].msb, 0);
        EXPECT_EQ(f->banksMelodic[b].ins[5].delayOnMs, 0);
    }
}

// No banks of a kind load as one blank bank, which is a bank like any other:
// saving writes it, with a count of 1, and the file loads back the same.
TEST(FmbkBank, ZeroCountGivesOneBlankBankThatIsSaved)
{
    for(uint16_t version : {1, 2, 3})
    {
        SCOPED_TRACE(version);
        const Bytes in = makeBankFile(version, 0, 1, 11);
        int err;
        FilePtr f = load(in, &err);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->banksCountMelodic, 1);
        for(size_t i = 0; i < 128; ++i)
            EXPECT_EQ(f->banksMelodic[0].ins[i].instFlags, FMBK_Ins_IsBlank);
        const Bytes saved = save(f.get(), version);
        // The input declared no melodic bank, so the saved file is larger by exactly one: in
        // version 3 that is 34 + 128 * 66 = 8482 bytes. This is also why the round trip is checked
        // on the second save and not against the input.
        ASSERT_EQ(saved.size(), in.size() + (version >= 2 ? 34 : 0) + 128 * recSize(version));
        EXPECT_EQ(FMBK_CalculateBankFileSize(f.get(), version), saved.size());
        // Low byte of the big-endian melodic count.
        EXPECT_EQ(saved[14], 1);
        FilePtr again = load(saved, &err);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->banksMelodic[0].ins[5].instFlags, FMBK_Ins_IsBlank);
        EXPECT_EQ(save(again.get(), version), saved);
    }
}

TEST(FmbkBank, HeaderErrors)
{
    const Bytes good = makeBankFile(3, 1, 1, 5);
    struct Case { const char *what; size_t length; int offset; uint8_t value; int code; };
    // The order of the checks matters here: eleven bytes with a wrong last one give 1, although
    // the file is also too short, while ten bytes give 2 without the signature being judged. A
    // high version byte of 1 reads as 0x0103, hence code 4.
    const Case cases[] = {
        {"10 bytes", 10, -1, 0, 2},
        {"magic only", 11, -1, 0, 2},
        {"last magic byte not zero", 11, 10, 'X', 1},
        {"first magic byte", good.size(), 0, 'X', 1},
        {"magic letter 8", good.size(), 8, 'X', 1},
        {"version 0", good.size(), 11, 0, 7},
        {"version 4", good.size(), 11, 4, 4},
        {"version high byte", good.size(), 12, 1, 4},
        {"version only", 13, -1, 0, 2},
        {"counts cut", 18, -1, 0, 2},
        {"four bytes short", good.size() - 4, -1, 0, 2},
    };
    for(const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes b(good.begin(), good.begin() + c.length);
        if(c.offset >= 0)
            b[c.offset] = c.value;
        int err;
        EXPECT_FALSE(load(b, &err));
        EXPECT_EQ(err, c.code);
    }
    int err = -1;
    EXPECT_EQ(FMBK_LoadBankFromMem(NULL, 100, &err), nullptr);
    EXPECT_EQ(err, 6);
    // The length of 5 makes this load fail, so the module has a code to report and nowhere to put
    // it.
    EXPECT_EQ(FMBK_LoadBankFromMem(good.data(), 5, NULL), nullptr) << "null error pointer is allowed";
}

// Counts FFFF/FFFF in a 19-byte file ask for about a gigabyte: the length
// check comes first, so nothing is allocated.
TEST(FmbkBank, HugeCountsInAShortFileAreRejectedBeforeAllocating)
{
    for(uint16_t version = 1; version <= 3; ++version)
    {
        Bytes b = makeBankFile(version, 0, 0, 1);
        // 65535 + 65535 banks of 128 records at 62 bytes come to 1040171520 bytes for version 1,
        // against the 19 present.
        b[13] = b[14] = b[15] = b[16] = 0xFF;
        int err;
        EXPECT_FALSE(load(b, &err));
        EXPECT_EQ(err, 2);
    }
}

TEST(FmbkBank, TruncationAtEveryOffsetIsUnexpectedEnding)
{
    const uint16_t versions[] = {1, 2, 3};
    for(uint16_t version : versions)
    {
        const Bytes good = makeBankFile(version, 1, 1, 9);
        // Starts at length 0 with a valid pointer, which must give 2 and not the null pointer code
        // 6. A cut inside the signature is likewise 2, because the bytes that are there match.
        for(size_t len = 0; len < good.size(); ++len)
        {
            int err = -1;
            FMBKFile *f = FMBK_LoadBankFromMem(good.data(), len, &err);
            ASSERT_EQ(f, nullptr) << "v" << version << " length " << len;
            ASSERT_EQ(err, 2) << "v" << version << " length " << len;
        }
        int err;
        EXPECT_TRUE(load(good, &err));
    }
}

// Every single-bit change of the header gives the code its new value calls for.
TEST(FmbkBank, HeaderBitFlips)
{
    const Bytes good = makeBankFile(2, 1, 1, 13);
    for(size_t offset = 0; offset < 19; ++offset)
    {
        for(int bit = 0; bit < 8; ++bit)
        {
            Bytes b = good;
            b[offset] ^= (uint8_t)(1 << bit);
            const uint16_t version = (uint16_t)(b[11] | (b[12] << 8));
            // The expected code is worked out from the flipped header itself. The input has 1 + 1
            // banks and 15959 bytes; flipping bit 0 of byte 14 leaves one bank, which needs 7989
            // bytes and loads with the rest ignored, while bit 1 makes the count 3 and needs more
            // than there is.
            const size_t n = (size_t)((b[13] << 8) | b[14]) + ((b[15] << 8) | b[16]);
            int expected = 0;
            // The branches follow the loader's order. From version 2, bit 0 gives 3, whose longer
            // records need 16983 bytes (code 2); bit 1 gives 0 (code 7); bit 2 gives 6 (code 4).
            // Flips in bytes 17 and 18 always load, as any value is accepted there.
            if(offset <= 10)
                expected = 1;
            else if(version == 0)
                expected = 7;
            else if(version > 3)
                expected = 4;
            else if(19 + (version >= 2 ? 34 * n : 0) + recSize(version) * 128 * n > b.size())
                expected = 2;
            int err = 0;
            FilePtr f = load(b, &err);
            SCOPED_TRACE(testing::Message() << "offset " << offset << " bit " << bit);
            if(expected == 0)
                EXPECT_TRUE(f);
            else
            {
                EXPECT_FALSE(f);
                EXPECT_EQ(err, expected);
            }
        }
    }
}

TEST(FmbkBank, SaveChecksRoomVersionAndPointers)
{
    const Bytes in = makeBankFile(3, 2, 2, 17);
    int err;
    FilePtr f = load(in, &err);
    ASSERT_TRUE(f);
    for(uint16_t version = 1; version <= 3; ++version)
    {
        const size_t size = FMBK_CalculateBankFileSize(f.get(), version);
        Bytes out(size);
        EXPECT_EQ(FMBK_SaveBankToMem(f.get(), out.data(), size, version, 0), 0);
        // One byte short of the full size, then around the ends of the header and the signature,
        // so that each stage of writing meets a buffer that is too small.
        for(size_t cap : {size - 1, (size_t)19, (size_t)18, (size_t)11, (size_t)10, (size_t)0})
            EXPECT_EQ(FMBK_SaveBankToMem(f.get(), out.data(), cap, version, 0), 2) << cap;
    }
    // For sizing as for saving, version 0 selects version 3; only loading rejects it.
    EXPECT_EQ(FMBK_CalculateBankFileSize(f.get(), 0), FMBK_CalculateBankFileSize(f.get(), 3));
    EXPECT_EQ(FMBK_CalculateBankFileSize(NULL, 3), 0u);

    Bytes out(FMBK_CalculateBankFileSize(f.get(), 3));
    EXPECT_EQ(FMBK_SaveBankToMem(f.get(), out.data(), out.size(), 4, 0), 4);
    EXPECT_EQ(FMBK_SaveBankToMem(NULL, out.data(), out.size(), 3, 0), 6);
    EXPECT_EQ(FMBK_SaveBankToMem(f.get(), NULL, out.size(), 3, 0), 6);

    // Version 0 is written as 3.
    EXPECT_EQ(FMBK_SaveBankToMem(f.get(), out.data(), out.size(), 0, 0), 0);
    EXPECT_EQ(out, in);
}

TEST(FmbkBank, ForceGmWritesOnlyTheFirstBankOfEachKind)
{
    const Bytes in = makeBankFile(3, 3, 2, 19);
    int err;
    FilePtr f = load(in, &err);
    ASSERT_TRUE(f);
    // Sized for all five banks, although the forced save writes two. The unused tail stays zero,
    // and the load below accepts a file with bytes after its last instrument.
    Bytes out(FMBK_CalculateBankFileSize(f.get(), 3));
    ASSERT_EQ(FMBK_SaveBankToMem(f.get(), out.data(), out.size(), 3, 1), 0);
    FilePtr g = load(out, &err);
    ASSERT_TRUE(g);
    EXPECT_EQ(out[13], 0);
    EXPECT_EQ(out[14], 1);
    EXPECT_EQ(out[16], 1);
    ASSERT_EQ(g->banksCountMelodic, 1);
    ASSERT_EQ(g->banksCountPercussion, 1);
    // Compares the structs byte for byte, so names, bank numbers and all 128 instruments have to
    // match, not just the counts.
    EXPECT_EQ(std::memcmp(&g->banksMelodic[0], &f->banksMelodic[0], sizeof(FMBKBank)), 0);
    EXPECT_EQ(std::memcmp(&g->banksPercussion[0], &f->banksPercussion[0], sizeof(FMBKBank)), 0);
}

TEST(FmbkBank, CompareSeesEveryField)
{
    const Bytes in = makeBankFile(3, 1, 1, 23);
    int err;
    FilePtr a = load(in, &err), b = load(in, &err);
    ASSERT_TRUE(a && b);
    // The result is 1 for equal and 0 for different, the opposite of memcmp.
    EXPECT_EQ(FMBK_BanksCmp(a.get(), b.get()), 1);
    b->banksPercussion[0].ins[127].operators[3].regE0 ^= 1;
    EXPECT_EQ(FMBK_BanksCmp(a.get(), b.get()), 0);
    // Each change is undone before the next one, so every comparison sees a single difference. The
    // fields chosen sit at the far ends: the last register of the last instrument, the last stored
    // name character, and a header byte.
    b->banksPercussion[0].ins[127].operators[3].regE0 ^= 1;
    b->banksMelodic[0].name[31] ^= 1;
    EXPECT_EQ(FMBK_BanksCmp(a.get(), b.get()), 0);
    b->banksMelodic[0].name[31] ^= 1;
    b->volumeModel ^= 1;
    EXPECT_EQ(FMBK_BanksCmp(a.get(), b.get()), 0);
}

TEST(FmbkBank, InitRaisesZeroCounts)
{
    FilePtr f(FMBK_Init(0, 3));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->banksCountMelodic, 1);
    EXPECT_EQ(f->banksCountPercussion, 3);
    // The bank added for a zero count is marked blank, whereas banks that were asked for start
    // with their flags at zero.
    EXPECT_EQ(f->banksMelodic[0].ins[77].instFlags, FMBK_Ins_IsBlank);
    EXPECT_EQ(f->banksPercussion[0].ins[77].instFlags, 0);
    FMBK_Free(NULL);
}

TEST(FmbkInst, RoundTripInEveryVersion)
{
    for(uint16_t version = 1; version <= 3; ++version)
    {
        const Bytes in = makeInstFile(version, 31 + version);
        // Left uninitialised on purpose of the checks below: the load has to set each field they
        // read, including the delays that the file does not hold.
        FMBKInstFile f;
        ASSERT_EQ(FMBK_LoadInstFromMem(&f, in.data(), in.size()), 0);
        EXPECT_EQ(f.version, version);
        EXPECT_EQ(f.inst.delayOnMs, 0) << "instrument files carry no delays";
        EXPECT_EQ(f.inst.delayOffMs, 0);
        ASSERT_EQ(FMBK_CalculateInstFileSize(&f, version), 76u);
        Bytes out(76);
        ASSERT_EQ(FMBK_SaveInstToMem(&f, out.data(), out.size(), version), 0);
        EXPECT_EQ(out, in);
    }
}

TEST(FmbkInst, DelaysAreDroppedEvenInVersionThree)
{
    FMBKInstFile f;
    // Clears the version as well, so the 3 found in the output comes from the save call's argument
    // of 0 and not from the struct.
    std::memset(&f, 0, sizeof(f));
    f.inst.delayOnMs = 500;
    f.inst.delayOffMs = 40;
    f.inst.noteOffset2 = -12;
    f.isPercussion = 1;
    Bytes out(76);
    ASSERT_EQ(FMBK_SaveInstToMem(&f, out.data(), out.size(), 0), 0);
    EXPECT_EQ(out[11], 3) << "version 0 is written as 3";
    FMBKInstFile g;
    ASSERT_EQ(FMBK_LoadInstFromMem(&g, out.data(), out.size()), 0);
    EXPECT_EQ(g.inst.delayOnMs, 0);
    EXPECT_EQ(g.inst.delayOffMs, 0);
    EXPECT_EQ(g.inst.noteOffset2, -12);
    EXPECT_EQ(g.isPercussion, 1);
}

TEST(FmbkInst, Errors)
{
    const Bytes good = makeInstFile(2, 41);
    FMBKInstFile f;
    // Unlike a bank, an instrument file has a single valid length, so every shorter one can be
    // tried, starting from zero.
    for(size_t len = 0; len < 76; ++len)
        EXPECT_EQ(FMBK_LoadInstFromMem(&f, good.data(), len), 2) << len;
    Bytes b = good;
    // Changes the last visible character of the signature, just before its zero byte.
    b[9] = 'X';
    EXPECT_EQ(FMBK_LoadInstFromMem(&f, b.data(), b.size()), 1);
    b = good;
    b[11] = 0;
    EXPECT_EQ(FMBK_LoadInstFromMem(&f, b.data(), b.size()), 7);
    b[11] = 4;
    EXPECT_EQ(FMBK_LoadInstFromMem(&f, b.data(), b.size()), 4);
    EXPECT_EQ(FMBK_LoadInstFromMem(&f, NULL, 76), 6);
    EXPECT_EQ(FMBK_LoadInstFromMem(NULL, good.data(), 76), 6);

    // The failed loads above say nothing about what is left in f, so it is filled again before the
    // save checks use it.
    ASSERT_EQ(FMBK_LoadInstFromMem(&f, good.data(), good.size()), 0);
    Bytes out(76);
    for(size_t cap : {(size_t)75, (size_t)14, (size_t)13, (size_t)12, (size_t)10})
        EXPECT_EQ(FMBK_SaveInstToMem(&f, out.data(), cap, 2), 2) << cap;
    EXPECT_EQ(FMBK_SaveInstToMem(&f, out.data(), 76, 4), 4);
    EXPECT_EQ(FMBK_SaveInstToMem(&f, NULL, 76, 2), 6);
    EXPECT_EQ(FMBK_SaveInstToMem(NULL, out.data(), 76, 2), 6);
    EXPECT_EQ(FMBK_CalculateInstFileSize(NULL, 3), 0u);
}
