// SPDX-License-Identifier: MIT
// The bank store, the instrument conversions, the embedded bank sets and the
// bank functions of the public interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fmbk_file.h"
#include "inst_db.h"
#include "korvel_bank.hpp"
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_private.hpp"

namespace {

// A plain array with no constructor, so a zero read from a newly taken slot must come from the map
// and not from the value type. The tests mark entries through v and look for those marks later.
struct SmallValue
{
    int v[4];
};
typedef BasicBankMap<SmallValue> SmallMap;

// Collects the keys in the order the iterator yields them. Comparing the whole vector checks the
// order, the number of entries and the absence of repeats at once.
std::vector<size_t> keysInOrder(const SmallMap &m)
{
    std::vector<size_t> keys;
    for(SmallMap::iterator it = m.begin(); it != m.end(); ++it)
        keys.push_back(it->key);
    return keys;
}

// Takes ints so that tests can pass out-of-range parts such as msb 128. The casts keep the low
// eight bits, so 128 arrives unchanged and the range check is left to the function under test.
KVL_BankId bankId(int percussive, int msb, int lsb)
{
    KVL_BankId id;
    id.percussive = (uint8_t)percussive;
    id.msb = (uint8_t)msb;
    id.lsb = (uint8_t)lsb;
    return id;
}

// Compares field by field, so padding between the scalar fields of the public record cannot cause
// a false mismatch. Only the operator array is compared as raw bytes. A field added to
// KVL_Instrument must be added here too, or the tests will not notice when it differs.
bool sameInstrument(const KVL_Instrument &a, const KVL_Instrument &b)
{
    if(a.version != b.version || a.noteOffset1 != b.noteOffset1 || a.noteOffset2 != b.noteOffset2
       || a.velocityOffset != b.velocityOffset || a.voice2Detune != b.voice2Detune
       || a.percussionKey != b.percussionKey || a.instFlags != b.instFlags
       || a.fbConn1 != b.fbConn1 || a.fbConn2 != b.fbConn2 || a.keyOnMs != b.keyOnMs
       || a.keyOffMs != b.keyOffMs)
        return false;
    return std::memcmp(a.operators, b.operators, sizeof(a.operators)) == 0;
}

} // namespace

// ---- the map ----------------------------------------------------------------

TEST(BankMap, BucketIgnoresPercussionBitAndUpperMsbBits)
{
    // A key is the percussion bit at 0x8000, msb shifted left by 8, plus lsb. The bucket keeps the
    // low seven bits of the key and moves bit 8, the lowest msb bit, down to bit 7. So 0x0105
    // gives 0x80 + 0x05 = 0x85, while 0x0200 and 0x8000 both give 0.
    EXPECT_EQ(SmallMap::bucketOf(0x0000), 0u);
    EXPECT_EQ(SmallMap::bucketOf(0x0200), 0u);
    EXPECT_EQ(SmallMap::bucketOf(0x8000), 0u);
    EXPECT_EQ(SmallMap::bucketOf(0x0100), 0x80u);
    EXPECT_EQ(SmallMap::bucketOf(0x0105), 0x85u);
    EXPECT_EQ(SmallMap::bucketOf(0x007F), 0x7Fu);
}

TEST(BankMap, SharedBucketFindsEveryKeyAndIteratesNewestFirst)
{
    SmallMap m;
    // The first three keys all fall into bucket 0, and 0x0001 goes to bucket 1. Lookups must
    // therefore compare the full key and not stop at the first entry of the bucket.
    m[0x0000].v[0] = 1;
    m[0x0200].v[0] = 2;
    m[0x8000].v[0] = 3;
    m[0x0001].v[0] = 4;
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(m.find(0x0000)->value.v[0], 1);
    EXPECT_EQ(m.find(0x0200)->value.v[0], 2);
    EXPECT_EQ(m.find(0x8000)->value.v[0], 3);
    // 0x0300 belongs to bucket 0x80, which is empty here, so this covers the miss in an unused
    // bucket.
    EXPECT_TRUE(m.find(0x0300) == m.end());
    // Buckets are walked in ascending order, but a new entry goes to the front of its bucket.
    // Bucket 0 was filled as 0x0000, 0x0200, 0x8000 and so reads backwards, followed by the single
    // entry of bucket 1.
    EXPECT_EQ(keysInOrder(m), (std::vector<size_t>{0x8000, 0x0200, 0x0000, 0x0001}));
}

TEST(BankMap, SlotsComeInBlocksInAddressOrderAndNeverMove)
{
    SmallMap m;
    // An empty map owns no slots; the first insertion brings the first block.
    EXPECT_EQ(m.capacity(), 0u);
    std::vector<const SmallValue *> addresses;
    for(size_t k = 0; k < 5; ++k)
        addresses.push_back(&m[k]);
    // Five entries need two blocks of four, hence 8. The fifth address lies in the second block,
    // and its position relative to the first block is not defined, so the order check below stops
    // at k = 3.
    EXPECT_EQ(m.capacity(), 8u) << "grows by four slots at a time";
    for(size_t k = 1; k < 4; ++k)
        EXPECT_GT(addresses[k], addresses[k - 1]) << "one block, handed out in ascending order";
    // Pointers taken before the second block was added must still hold. Code that keeps references
    // to banks across insertions depends on this.
    for(size_t k = 0; k < 5; ++k)
        EXPECT_EQ(&m[k], addresses[k]) << "entries never move";

    // The argument of reserve is a total, not an increment: 6 is already covered by 8 slots and
    // changes nothing, while 20 adds the 12 that are missing.
    m.reserve(6);
    EXPECT_EQ(m.capacity(), 8u);
    m.reserve(20);
    EXPECT_EQ(m.capacity(), 20u);
}

TEST(BankMap, EraseAndClearReuseSlotsAndZeroThem)
{
    SmallMap m;
    // Both values get a nonzero mark, so that a slot handed out again without being zeroed would
    // show it.
    m[1].v[2] = 7;
    m[2].v[2] = 8;
    // Indexing an existing key returns its slot and inserts nothing, so this is the address that
    // key 1 already occupies.
    SmallValue *first = &m[1];
    m.erase(m.find(1));
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.find(1) == m.end());
    // Key 9 is new and lands in a different bucket than key 1 did. Free slots are thus shared by
    // the whole map and not kept per bucket.
    SmallValue *again = &m[9];
    EXPECT_EQ(again, first) << "the erased slot is the head of the free list";
    EXPECT_EQ(again->v[2], 0);

    const size_t capacity = m.capacity();
    // Clearing drops the entries but keeps the blocks, so filling the map again up to the old size
    // needs no allocation.
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(m.begin() == m.end());
    EXPECT_EQ(m.capacity(), capacity);
    // Key 2 held 8 before the clear. Reading 0 shows that it was inserted as a new entry and not
    // found again with its old contents.
    EXPECT_EQ(m[2].v[2], 0);
    EXPECT_EQ(m.capacity(), capacity) << "cleared slots are reused";
}

TEST(BankMap, ValidityOfHandles)
{
    SmallMap m;
    // Both keys share bucket 0, so erasing the first must unlink it without disturbing the handle
    // to the second.
    m[0x0000];
    m[0x0200];
    SmallMap::iterator a = m.find(0x0000);
    SmallMap::iterator b = m.find(0x0200);
    EXPECT_TRUE(m.isValid(a));
    m.erase(a);
    EXPECT_FALSE(m.isValid(a)) << "erased";
    EXPECT_TRUE(m.isValid(b));
    // A handle carries its bucket index next to the slot. This copy still refers to a live slot,
    // but 0x0200 belongs to bucket 0, so the changed index alone must make it invalid.
    SmallMap::iterator moved = b;
    moved.index = 5;
    EXPECT_FALSE(m.isValid(moved)) << "wrong bucket";
    SmallMap other;
    // The other map holds the same key in the same bucket, which leaves the owner of the slot as
    // the difference that isValid has to detect.
    other[0x0200];
    EXPECT_FALSE(m.isValid(other.find(0x0200))) << "another map";
    EXPECT_FALSE(m.isValid(m.end()));
    m.clear();
    EXPECT_FALSE(m.isValid(b)) << "cleared";
}

TEST(BankMap, InsertWithoutAllocationUsesOnlyFreeSlots)
{
    SmallMap m;
    // With no blocks yet there is no free slot, so the insertion reports end() and the capacity
    // stays 0.
    EXPECT_TRUE(m.insertNoAlloc(3) == m.end());
    EXPECT_EQ(m.capacity(), 0u);
    m.reserve(2);
    EXPECT_EQ(m.capacity(), 4u) << "at least four slots per block";
    // Keys 3 to 6 use up the four slots. After that, key 3 still succeeds because it is found
    // before a slot is needed, while the new key 7 fails and leaves the capacity as it was.
    for(size_t k = 3; k < 7; ++k)
        EXPECT_TRUE(m.insertNoAlloc(k) != m.end()) << k;
    EXPECT_TRUE(m.insertNoAlloc(3) != m.end()) << "an existing key needs no slot";
    EXPECT_TRUE(m.insertNoAlloc(7) == m.end());
    EXPECT_EQ(m.capacity(), 4u);
}

// ---- conversions -----------------------------------------------------------

TEST(BankConvert, DetuneFormula)
{
    struct Case { int detune; double semitones; };
    // The results follow from halving the detune, rounding down, and dividing by 32. 7 gives 3 /
    // 32 = 0.09375 and 1 gives 0. Rounding goes towards minus infinity and not towards zero: -1
    // becomes -1 / 32 and -7 becomes -4 / 32 = -0.125.
    const Case cases[] = {{0, 0.0}, {7, 0.09375}, {1, 0.0}, {2, 0.03125}, {-1, -0.03125},
                          {-128, -2.0}, {127, 1.96875}, {-7, -0.125}};
    for(const Case &c : cases)
        EXPECT_DOUBLE_EQ(kvlDetuneToFineTune(c.detune), c.semitones) << c.detune;

    // The bank file path uses the same formula.
    FMBKInstrument f;
    std::memset(&f, 0, sizeof(f));
    f.secondVoiceDetune = 7;
    OplInstMeta m;
    kvlFromFmbkInstrument(f, m);
    EXPECT_DOUBLE_EQ(m.voice2FineTune, 0.09375);
}

TEST(BankConvert, PublicFlagsToInternal)
{
    struct Case { uint8_t pub; uint8_t internalKvli; uint8_t internalEmbedded; };
    // Bit 0x02 has a meaning only together with 0x01: 0x03 is a double voice, while 0x02 alone
    // converts to nothing. The last row combines independent bits, 0x40 + 0x08 + 0x04 + 0x01 =
    // 0x4D, to show that they are translated separately.
    const Case cases[] = {
        {0x00, 0, 0},
        {0x01, InstFlag_FourOp, InstFlag_FourOp},
        {0x03, InstFlag_DoubleVoice, InstFlag_DoubleVoice},
        {0x02, 0, 0},
        {0x04, InstFlag_Blank, InstFlag_Blank},
        {0x28, InstFlag_RM_HiHat, InstFlag_RM_HiHat},
        {0x40, InstFlag_FixedNote, 0},
        {0x4D, InstFlag_FourOp | InstFlag_Blank | InstFlag_RM_BassDrum | InstFlag_FixedNote,
         InstFlag_FourOp | InstFlag_Blank | InstFlag_RM_BassDrum},
    };
    for(const Case &c : cases)
    {
        KVL_Instrument k;
        std::memset(&k, 0, sizeof(k));
        k.instFlags = c.pub;
        OplInstMeta m;
        std::memset(&m, 0, sizeof(m));
        cvt_KVLI_to_FMIns(m, k);
        EXPECT_EQ(m.flags, c.internalKvli) << (int)c.pub;

        // The embedded path differs in one point: the fixed-note bit is dropped, so 0x40 gives 0
        // here.
        BanksDump::InstrumentEntry e;
        std::memset(&e, 0, sizeof(e));
        e.instFlags = c.pub;
        // A zeroed entry would refer to operator 0 of the embedded table. With -1 in each place no
        // operator is looked up, and the test deals with the flags alone.
        for(int16_t &o : e.ops)
            o = -1;
        // m still holds the flags of the conversion above, so this call has to assign them and not
        // merely add bits. In the 0x40 row a leftover InstFlag_FixedNote would fail the
        // comparison.
        kvlFromInstrument(e, m);
        EXPECT_EQ(m.flags, c.internalEmbedded) << (int)c.pub;
    }
}

TEST(BankConvert, PublicRecordRoundTrip)
{
    KVL_Instrument in;
    std::memset(&in, 0, sizeof(in));
    in.noteOffset1 = -12;
    in.noteOffset2 = 7;
    in.velocityOffset = -3;
    in.voice2Detune = 7;
    in.percussionKey = 60;
    // Double voice, a rhythm kind and fixed note together, so that each group of flag bits has to
    // survive both directions.
    in.instFlags = 0x03 | 0x10 | 0x40;
    in.fbConn1 = 0x0B;
    in.fbConn2 = 0x04;
    // Each operator gets its own values, so that swapped operators or registers change the result
    // instead of cancelling out.
    for(size_t o = 0; o < 4; ++o)
    {
        KVL_Operator &op = in.operators[o];
        op.avekf_20 = (uint8_t)(0x21 + o);
        op.ksl_l_40 = (uint8_t)(0x40 + o);
        op.atdec_60 = (uint8_t)(0xF1 + o);
        op.susrel_80 = (uint8_t)(0x53 + o);
        op.waveform_E0 = (uint8_t)o;
    }
    in.keyOnMs = 1234;
    in.keyOffMs = 567;

    OplInstMeta m;
    std::memset(&m, 0, sizeof(m));
    cvt_KVLI_to_FMIns(m, in);
    // The four registers are packed with E0 in the top byte, then 80, 60 and 20. Operator 0 has
    // 00, 53, F1 and 21 and is the carrier; operator 1 has 01, 54, F2 and 22 and is the modulator.
    // Operator 2 starts the second voice, which is why its carrier level is 0x42.
    EXPECT_EQ(m.timbres[0].carrierE862, 0x0053F121u);
    EXPECT_EQ(m.timbres[0].modulatorE862, 0x0154F222u);
    EXPECT_EQ(m.timbres[1].carrier40, 0x42);
    EXPECT_EQ(m.timbres[0].noteOffset, -12);

    KVL_Instrument out;
    // The filler makes a field that the converter forgets to write differ from the expected value,
    // where zeroed memory could hide it.
    std::memset(&out, 0xAA, sizeof(out));
    cvt_FMIns_to_KVLI(out, m);
    // The version is set by hand, so this test says nothing about what the converter leaves in
    // that field.
    out.version = 0;
    KVL_Instrument expected = in;
    // The halving in the detune formula loses the lowest bit: 7 becomes 3 / 32 semitone, which
    // converts back to 6.
    expected.voice2Detune = 6; // an odd detune comes back one lower
    EXPECT_TRUE(sameInstrument(out, expected));

    // For negative values the same loss also goes downwards: -1 is stored as -1 / 32 and returns
    // as -2, not 0.
    in.voice2Detune = -1;
    cvt_KVLI_to_FMIns(m, in);
    cvt_FMIns_to_KVLI(out, m);
    EXPECT_EQ(out.voice2Detune, -2);
}

TEST(BankConvert, EmbeddedEntryLeavesMissingVoicesAlone)
{
    BanksDump::InstrumentEntry e;
    std::memset(&e, 0, sizeof(e));
    // The order of embedded entries is the reverse of the public record: ops[0] names the
    // modulator and ops[1] the carrier, as the checks below show. The values are indices into the
    // shared operator table, and -1 stands for no operator.
    e.ops[0] = 0;
    e.ops[1] = 1;
    e.ops[2] = -1;
    e.ops[3] = -1;
    // The low byte, 0x0A, belongs to the first voice. The high byte is set to 0x0E so that writing
    // it to the absent second voice would overwrite the 0x55 placed there.
    e.fbConn = 0x0E0A;
    e.noteOffset1 = -12;
    e.delayOnMs = 100;
    e.delayOffMs = 20;
    OplInstMeta m;
    std::memset(&m, 0, sizeof(m));
    m.timbres[1].feedConn = 0x55;
    kvlFromInstrument(e, m);
    EXPECT_EQ(m.timbres[0].modulatorE862, g_embeddedBanksOperators[0].regE862);
    EXPECT_EQ(m.timbres[0].carrier40, g_embeddedBanksOperators[1].reg40);
    EXPECT_EQ(m.timbres[0].feedConn, 0x0A);
    EXPECT_EQ(m.timbres[0].noteOffset, -12);
    EXPECT_EQ(m.timbres[1].feedConn, 0x55) << "voice 2 without operators is untouched";
    EXPECT_EQ(m.keyOnMs, 100);
    EXPECT_EQ(m.keyOffMs, 20);
}

// ---- the embedded database -----------------------------------------------------

TEST(BankDatabase, TablesAreConsistent)
{
    // The tests that use set 0 and read its name rely on at least one set being present, so a
    // count of zero ends this test here.
    ASSERT_GE(g_embeddedBanksCount, 1u);
    EXPECT_STREQ(g_embeddedBankNames[0], "DMX (Freedoom)");
    // The name list has one more element than there are sets, a null pointer that lets callers
    // walk it without knowing the count.
    EXPECT_EQ(g_embeddedBankNames[g_embeddedBanksCount], nullptr);
    // The low byte of bankSetup holds the volume model.
    EXPECT_EQ(g_embeddedBanks[0].bankSetup & 0xFF, (unsigned)OplModel_DMX);
    std::set<std::string> names;
    for(size_t s = 0; s < g_embeddedBanksCount; ++s)
    {
        const BanksDump::BankEntry &b = g_embeddedBanks[s];
        // This compares pointers and not text: the title in a set and its entry in the name list
        // have to be the same string object.
        EXPECT_EQ(b.title, g_embeddedBankNames[s]);
        const size_t len = std::strlen(b.title);
        EXPECT_TRUE(len >= 9 && len <= 53) << b.title;
        EXPECT_TRUE(names.insert(b.title).second) << "duplicate name " << b.title;
        EXPECT_GE(b.banksMelodicCount, 1);
        EXPECT_GE(b.banksPercussionCount, 1);
        // The offsets and counts describe ranges in the index table, so offset + count may equal
        // the table size but not exceed it.
        EXPECT_LE(b.banksOffsetMelodic + b.banksMelodicCount, g_embeddedBanksMidiIndexCount);
        EXPECT_LE(b.banksOffsetPercussion + b.banksPercussionCount, g_embeddedBanksMidiIndexCount);
    }
    // The tables form a chain: set ranges select index entries, these select banks, banks select
    // instruments, and instruments select operators. Each loop checks one link, so a set that
    // passes cannot lead past the end of the next table.
    for(size_t i = 0; i < g_embeddedBanksMidiIndexCount; ++i)
        EXPECT_LT(g_embeddedBanksMidiIndex[i], g_embeddedBanksMidiCount);
    for(size_t i = 0; i < g_embeddedBanksMidiCount; ++i)
    {
        for(int16_t ins : g_embeddedBanksMidi[i].insts)
            EXPECT_LT(ins, (int)g_embeddedBanksInstrumentsCount);
    }
    for(size_t i = 0; i < g_embeddedBanksInstrumentsCount; ++i)
    {
        // Only the upper bound is checked, because -1 is a legal entry for an operator that does
        // not exist.
        for(int16_t op : g_embeddedBanksInstruments[i].ops)
            EXPECT_LT(op, (int)g_embeddedBanksOperatorsCount);
    }
}

TEST(BankDatabase, FreedoomSetShape)
{
    OPL3 synth;
    // A new synth comes with set 0 already loaded. Many tests below rely on that and start with
    // the melodic bank 0x0000 and the percussion bank 0x8000 in the store.
    ASSERT_EQ(synth.embeddedBank, 0u);
    EXPECT_EQ(synth.m_insBankSetup.volumeModel, OplModel_DMX);
    EXPECT_FALSE(synth.m_insBankSetup.deepTremolo);
    EXPECT_FALSE(synth.m_insBankSetup.mt32Defaults);
    EXPECT_EQ(synth.m_insBanks.size(), 2u);

    auto melodic = synth.m_insBanks.find(0x0000);
    auto drums = synth.m_insBanks.find(0x8000);
    ASSERT_TRUE(melodic != synth.m_insBanks.end());
    ASSERT_TRUE(drums != synth.m_insBanks.end());
    for(size_t p = 0; p < 128; ++p)
        EXPECT_FALSE(melodic->value.ins[p].flags & InstFlag_Blank) << p;
    // Drum keys 35..81 only.
    EXPECT_TRUE(drums->value.ins[34].flags & InstFlag_Blank);
    // In a percussion bank the instrument index is the drum key, so both edges of the range are
    // checked from inside and from outside.
    EXPECT_FALSE(drums->value.ins[35].flags & InstFlag_Blank);
    EXPECT_FALSE(drums->value.ins[81].flags & InstFlag_Blank);
    EXPECT_TRUE(drums->value.ins[82].flags & InstFlag_Blank);
    // The DMX double-voice programs of the Freedoom lump.
    EXPECT_EQ(melodic->value.ins[3].flags, InstFlag_DoubleVoice);
    EXPECT_EQ(melodic->value.ins[0].flags, 0);
    // Single-voice programs have no second voice.
    EXPECT_EQ(melodic->value.ins[0].timbres[1].carrierE862, 0u);
    EXPECT_NE(melodic->value.ins[0].keyOffMs, 0);
}

TEST(BankDatabase, SetEmbeddedBankOutOfRangeEmptiesTheStoreOnly)
{
    OPL3 synth;
    // An arbitrary mark: it must still be there after the call, which shows that a set number out
    // of range does not touch the setup.
    synth.m_insBankSetup.volumeModel = 9;
    synth.setEmbeddedBank((uint32_t)g_embeddedBanksCount);
    // The number is stored even though no such set exists, so embeddedBank alone does not prove
    // that banks are loaded.
    EXPECT_EQ(synth.embeddedBank, (uint32_t)g_embeddedBanksCount);
    EXPECT_EQ(synth.m_insBanks.size(), 0u);
    EXPECT_EQ(synth.m_insBankSetup.volumeModel, 9) << "setup untouched";

    const size_t capacity = synth.m_insBanks.capacity();
    synth.setEmbeddedBank(0);
    EXPECT_EQ(synth.m_insBanks.size(), 2u);
    EXPECT_EQ(synth.m_insBanks.capacity(), capacity) << "a reload reuses the slots";
}

// ---- public bank functions over a store ------------------------------------------

TEST(BankApi, GetCreatesBlankBanksOnlyWhenAsked)
{
    OPL3 synth;
    KVL_Bank h;
    KVL_BankId id = bankId(0, 5, 3);
    // With flags 0 the call is a pure lookup, and an id that is not in the store gives -1.
    EXPECT_EQ(kvlBankGet(synth, &id, 0, &h), -1);
    ASSERT_EQ(kvlBankGet(synth, &id, KORVEL_BankFlag_Create, &h), 0);
    KVL_Instrument ins;
    // Index 127 is the last instrument. Finding it blank shows that a created bank is filled to
    // its end and not merely zeroed, since zero flags would mean a playable instrument.
    ASSERT_EQ(kvlBankGetInstrument(synth, &h, 127, &ins), 0);
    EXPECT_EQ(ins.instFlags, KVL_Ins_IsBlank);
    EXPECT_EQ(ins.version, 0);
    KVL_BankId back;
    ASSERT_EQ(kvlBankGetId(synth, &h, &back), 0);
    EXPECT_EQ(back.percussive, 0);
    EXPECT_EQ(back.msb, 5);
    EXPECT_EQ(back.lsb, 3);

    // Each id has just one part out of range: msb and lsb end at 127, and percussive is 0 or 1.
    // Creation is requested, so the refusal must come from the range check and not from a failed
    // lookup.
    KVL_BankId bad[] = {bankId(0, 128, 0), bankId(0, 0, 128), bankId(2, 0, 0)};
    for(const KVL_BankId &b : bad)
        EXPECT_EQ(kvlBankGet(synth, &b, KORVEL_BankFlag_Create, &h), -1);
    EXPECT_EQ(kvlBankGet(synth, NULL, 1, &h), -1);
    EXPECT_EQ(kvlBankGet(synth, &id, 1, NULL), -1);
}

TEST(BankApi, NoAllocCreatesOnlyFromReservedSlots)
{
    // The loop that follows makes a new key on each round because the size grows: with two banks
    // the first is 0x100 * 12 = 0x0C00, then 0x0D00. It ends when each slot is in use.
    OPL3 synth;
    // Fill the free list until it is empty.
    while(synth.m_insBanks.size() < synth.m_insBanks.capacity())
        synth.m_insBanks[0x100 * (synth.m_insBanks.size() + 10)];
    const size_t capacity = synth.m_insBanks.capacity();
    KVL_Bank h;
    KVL_BankId id = bankId(1, 9, 9);
    const int flags = KORVEL_BankFlag_Create | KORVEL_BankFlag_NoAlloc;
    EXPECT_EQ(kvlBankGet(synth, &id, flags, &h), -1);
    EXPECT_EQ(synth.m_insBanks.capacity(), capacity) << "nothing allocated";

    // Three more slots are requested but a block has at least four, so the capacity grows by 4.
    // The return value is the new capacity, not the number requested.
    EXPECT_EQ(kvlBankReserve(synth, (unsigned)capacity + 3), (int)(capacity + 4));
    // The four new slots allow exactly four new banks. The fifth id then fails again, because
    // NoAlloc does not add a block.
    for(int lsb = 0; lsb < 4; ++lsb)
    {
        id = bankId(1, 9, lsb);
        EXPECT_EQ(kvlBankGet(synth, &id, flags, &h), 0) << lsb;
    }
    id = bankId(1, 9, 4);
    EXPECT_EQ(kvlBankGet(synth, &id, flags, &h), -1);
}

TEST(BankApi, HugeReserveFailsAndKeepsTheCapacity)
{
    OPL3 synth;
    // Reserving 0 changes nothing and returns the current capacity, which makes it usable as a
    // query before and after the failing calls.
    const int before = kvlBankReserve(synth, 0);
    EXPECT_GE(before, 2);
    EXPECT_EQ(kvlBankReserve(synth, UINT_MAX), -1);
    // The smallest request above the limit. UINT_MAX alone would not show where the limit lies.
    EXPECT_EQ(kvlBankReserve(synth, kvlMaxBankSlots + 1), -1);
    EXPECT_EQ(kvlBankReserve(synth, 0), before);
}

TEST(BankApi, StaleHandlesAreRefused)
{
    OPL3 synth;
    KVL_Bank a, b;
    // Both ids have an even msb and lsb 0, so they share bucket 0 with the two embedded banks.
    // Removing the first one unlinks it from a list with several entries.
    KVL_BankId ida = bankId(0, 2, 0), idb = bankId(0, 4, 0);
    ASSERT_EQ(kvlBankGet(synth, &ida, 1, &a), 0);
    ASSERT_EQ(kvlBankGet(synth, &idb, 1, &b), 0);
    ASSERT_EQ(kvlBankRemove(synth, &a), 0);
    const size_t size = synth.m_insBanks.size();
    // If a second removal were accepted, the slot would enter the free list twice and two later
    // banks could receive the same memory. The size check confirms that the refused call counted
    // nothing.
    EXPECT_EQ(kvlBankRemove(synth, &a), -1) << "second removal through the same handle";
    EXPECT_EQ(synth.m_insBanks.size(), size);

    KVL_Instrument ins;
    std::memset(&ins, 0, sizeof(ins));
    EXPECT_EQ(kvlBankGetInstrument(synth, &a, 0, &ins), -1);
    EXPECT_EQ(kvlBankSetInstrument(synth, &a, 0, &ins), -1);
    EXPECT_EQ(kvlBankNext(synth, &a), -1);
    KVL_BankId id;
    EXPECT_EQ(kvlBankGetId(synth, &a, &id), -1);
    EXPECT_EQ(kvlBankLoadEmbedded(synth, &a, 0), -1);

    // Two new banks take the freed slot and another one: the free list is intact.
    KVL_BankId c1 = bankId(0, 6, 0), c2 = bankId(0, 8, 0);
    KVL_Bank h1, h2;
    ASSERT_EQ(kvlBankGet(synth, &c1, 1, &h1), 0);
    ASSERT_EQ(kvlBankGet(synth, &c2, 1, &h2), 0);
    // pointer[1] is compared because it tells the slots of the two handles apart; equal values
    // would mean that both banks write to the same instruments.
    EXPECT_NE(h1.pointer[1], h2.pointer[1]);

    // Loading a set clears the store first, so a handle taken earlier becomes invalid although its
    // bank was not removed individually.
    synth.setEmbeddedBank(0);
    EXPECT_EQ(kvlBankGetInstrument(synth, &b, 0, &ins), -1) << "store reloaded";
}

TEST(BankApi, IterationVisitsEveryBankOnceAndStopsAtTheEnd)
{
    OPL3 synth;
    // These become the keys 0x0200, 0x8005 and 0x0101 in buckets 0, 5 and 0x81. The walk therefore
    // has to continue within a bucket and also skip over empty ones.
    KVL_BankId ids[] = {bankId(0, 2, 0), bankId(1, 0, 5), bankId(0, 1, 1)};
    KVL_Bank h;
    for(const KVL_BankId &id : ids)
        ASSERT_EQ(kvlBankGet(synth, &id, 1, &h), 0);
    std::set<std::pair<int, int> > seen;
    ASSERT_EQ(kvlBankFirst(synth, &h), 0);
    // The bank returned by kvlBankFirst is already counted, so the loop adds only the later ones:
    // three created here plus the two embedded banks make 5.
    int count = 1;
    KVL_BankId id;
    kvlBankGetId(synth, &h, &id);
    EXPECT_EQ(id.percussive, 0) << "bucket 0 holds 2:0 in front of 0:0";
    EXPECT_EQ(id.msb, 2);
    while(kvlBankNext(synth, &h) == 0)
        ++count;
    EXPECT_EQ(count, 5);
    // A caller may keep using the handle after the loop, so a failed step has to leave it on the
    // last bank.
    KVL_Bank last = h;
    EXPECT_EQ(kvlBankNext(synth, &h), -1);
    EXPECT_EQ(std::memcmp(&h, &last, sizeof(h)), 0) << "handle unchanged past the end";

    synth.m_insBanks.clear();
    EXPECT_EQ(kvlBankFirst(synth, &h), -1);
}

TEST(BankApi, InstrumentAccessChecks)
{
    OPL3 synth;
    KVL_Bank h;
    KVL_BankId id = bankId(0, 0, 0);
    // Flags 0 is enough because bank 0:0 comes with the embedded set.
    ASSERT_EQ(kvlBankGet(synth, &id, 0, &h), 0);
    KVL_Instrument ins;
    ASSERT_EQ(kvlBankGetInstrument(synth, &h, 3, &ins), 0);
    // The internal double-voice flag comes back as two public bits, the reverse of the 0x03 case
    // in the flag conversion.
    EXPECT_EQ(ins.instFlags, KVL_Ins_4op | KVL_Ins_Pseudo4op) << "Freedoom program 3 is double-voice";
    EXPECT_EQ(kvlBankGetInstrument(synth, &h, 128, &ins), -1);
    EXPECT_EQ(kvlBankGetInstrument(synth, &h, 0, NULL), -1);

    ins.velocityOffset = 9;
    // A record with a version other than 0 is refused. The offset of 9 is already in the record
    // during both refused calls, but the store is read only after the accepted one.
    ins.version = 1;
    EXPECT_EQ(kvlBankSetInstrument(synth, &h, 3, &ins), -1);
    ins.version = 0;
    EXPECT_EQ(kvlBankSetInstrument(synth, &h, 128, &ins), -1);
    ASSERT_EQ(kvlBankSetInstrument(synth, &h, 3, &ins), 0);
    EXPECT_EQ(synth.m_insBanks.find(0)->value.ins[3].velocityOffset, 9);
}

TEST(BankApi, LoadEmbeddedTakesTheBankOfTheSameKind)
{
    OPL3 synth;
    KVL_Bank mel, drums;
    KVL_BankId idm = bankId(0, 3, 0), idd = bankId(1, 3, 0);
    ASSERT_EQ(kvlBankGet(synth, &idm, 1, &mel), 0);
    ASSERT_EQ(kvlBankGet(synth, &idd, 1, &drums), 0);
    // A mark again: loading a set into a single bank must not bring along the volume model of that
    // set.
    synth.m_insBankSetup.volumeModel = 11;
    ASSERT_EQ(kvlBankLoadEmbedded(synth, &mel, 0), 0);
    ASSERT_EQ(kvlBankLoadEmbedded(synth, &drums, 0), 0);
    EXPECT_EQ(synth.m_insBankSetup.volumeModel, 11) << "setup untouched";

    // These references are taken from different lookups and used together, which is fine because
    // slots do not move.
    const OPL3::Bank &srcM = synth.m_insBanks.find(0x0000)->value;
    const OPL3::Bank &srcD = synth.m_insBanks.find(0x8000)->value;
    const OPL3::Bank &dstM = synth.m_insBanks.find(0x0300)->value;
    const OPL3::Bank &dstD = synth.m_insBanks.find(0x8300)->value;
    // The comparison covers whole banks, including parts that a conversion leaves alone, such as a
    // missing second voice. It therefore also depends on new slots starting zeroed.
    EXPECT_EQ(std::memcmp(&srcM, &dstM, sizeof(srcM)), 0);
    EXPECT_EQ(std::memcmp(&srcD, &dstD, sizeof(srcD)), 0);

    EXPECT_EQ(kvlBankLoadEmbedded(synth, &mel, -1), -1);
    EXPECT_EQ(kvlBankLoadEmbedded(synth, &mel, (int)g_embeddedBanksCount), -1);
}

// ---- bank file into the store ------------------------------------------------

namespace {

// Lets unique_ptr release the file through FMBK_Free, also when an ASSERT leaves the test early.
struct FileDeleter
{
    void operator()(FMBKFile *f) const { FMBK_Free(f); }
};
typedef std::unique_ptr<FMBKFile, FileDeleter> FilePtr;

} // namespace

TEST(BankFileLoad, BanksSetupAndIds)
{
    OPL3 synth;
    // Three melodic banks and one percussion bank. The ids are set below so that two of them
    // collide, which leaves three banks in the store.
    FilePtr f(FMBK_Init(3, 1));
    ASSERT_TRUE(f);
    f->oplFlags = FMBK_Flag_DeepVibrato | FMBK_Flag_MT32Defaults;
    f->volumeModel = 7;
    f->banksMelodic[0].ins[1].instFlags = 0x01;
    f->banksMelodic[1].ins[1].instFlags = 0x03; // same id 0:0: overwrites
    f->banksMelodic[1].ins[1].secondVoiceDetune = 7;
    f->banksMelodic[1].ins[1].operators[0].reg20 = 0x21;
    f->banksMelodic[1].ins[1].operators[1].regE0 = 0x05;
    // Above 32767, so the delay would turn negative if it passed through a signed 16-bit value on
    // the way.
    f->banksMelodic[1].ins[1].delayOnMs = 40000;
    // 130 << 8 is 0x8200, which has the percussion bit set. The bank is therefore found under that
    // key, although the file lists it as melodic.
    f->banksMelodic[2].msb = 130; // lands among the percussion ids
    f->banksPercussion[0].lsb = 1;
    f->banksPercussion[0].ins[36].instFlags = 0x40 | 0x08;
    // Set beforehand to show that loading a file resets it and does not keep the earlier value.
    synth.m_insBankSetup.scaleModulators = true;

    kvlBankLoadFmbk(synth, *f);
    // All bits set means that the banks do not come from an embedded set.
    EXPECT_EQ(synth.embeddedBank, ~0u);
    // The volume model byte of the file has its own numbering, so it is translated and not cast to
    // the enum.
    EXPECT_EQ(synth.m_insBankSetup.volumeModel, OplModel_AIL) << "file byte 7";
    EXPECT_FALSE(synth.m_insBankSetup.deepTremolo);
    EXPECT_TRUE(synth.m_insBankSetup.deepVibrato);
    EXPECT_TRUE(synth.m_insBankSetup.mt32Defaults);
    EXPECT_FALSE(synth.m_insBankSetup.scaleModulators);

    EXPECT_EQ(synth.m_insBanks.size(), 3u);
    const OplInstMeta &m = synth.m_insBanks.find(0x0000)->value.ins[1];
    EXPECT_EQ(m.flags, InstFlag_DoubleVoice);
    EXPECT_DOUBLE_EQ(m.voice2FineTune, 0.09375);
    // File operators use the order of the public record: operators[0] is the carrier and
    // operators[1] the modulator. Register 20 lands in the lowest byte and E0 in the highest.
    EXPECT_EQ(m.timbres[0].carrierE862, 0x21u);
    EXPECT_EQ(m.timbres[0].modulatorE862, 0x05000000u);
    EXPECT_EQ(m.keyOnMs, 40000);
    EXPECT_TRUE(synth.m_insBanks.find(0x8200) != synth.m_insBanks.end());
    EXPECT_EQ(synth.m_insBanks.find(0x8001)->value.ins[36].flags,
              InstFlag_FixedNote | InstFlag_RM_BassDrum);
}

TEST(BankFileLoad, ZeroMelodicBanksGiveOneBlankBank)
{
    OPL3 synth;
    FilePtr f(FMBK_Init(0, 1));
    ASSERT_TRUE(f);
    kvlBankLoadFmbk(synth, *f);
    const OPL3::Bank &b = synth.m_insBanks.find(0)->value;
    // Bank 0:0 exists even when the file brings no melodic banks, and each program in it is blank.
    // The percussion bank of the file keeps its flags of 0, so the filling does not spread to it.
    for(size_t p = 0; p < 128; ++p)
        EXPECT_EQ(b.ins[p].flags, InstFlag_Blank);
    EXPECT_EQ(synth.m_insBanks.find(0x8000)->value.ins[0].flags, 0);
}

TEST(BankFileLoad, ErrorTexts)
{
    struct Case { int code; const char *text; };
    const Case cases[] = {
        {1, "Custom bank: Invalid magic!"},
        {2, "Custom bank: Unexpected ending!"},
        {3, "Custom bank: Invalid banks count!"},
        {4, "Custom bank: Version is newer than supported by this library!"},
        {5, "Custom bank: Out of memory!"},
        {6, "Custom bank: Unknown error!"},
        {7, "Custom bank: Invalid version!"},
        {99, "Custom bank: Unknown error!"},
    };
    for(const Case &c : cases)
        EXPECT_STREQ(kvlFmbkErrorText(c.code), c.text);
}

// ---- the converter against the embedded set -------------------------------------

namespace {

const char *kFreedoomWad = "/usr/share/games/doom/freedoom2.wad";

// Returns false if the file cannot be opened or read in full. An empty file counts as a success
// with an empty vector. The tests also use it simply to find out whether a file exists.
bool readAll(const std::string &path, std::vector<uint8_t> &out)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if(!f)
        return false;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // ftell returns -1 on failure, so a size that is not positive becomes 0 before the cast.
    out.resize(size > 0 ? (size_t)size : 0);
    const bool ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    std::fclose(f);
    return ok;
}

// The GENMIDI lump through the WAD directory.
bool extractGenmidi(const std::vector<uint8_t> &wad, std::vector<uint8_t> &lump)
{
    auto le32 = [&](size_t at) {
        // Each byte is widened before the shift; a plain uint8_t would be promoted to int, and a
        // high byte shifted by 24 could overflow it.
        return (uint32_t)wad[at] | (uint32_t)wad[at + 1] << 8 | (uint32_t)wad[at + 2] << 16
               | (uint32_t)wad[at + 3] << 24;
    };
    if(wad.size() < 12)
        return false;
    // The 12-byte header holds a signature, the number of entries and the offset of the directory.
    // A directory entry has 16 bytes: position, size and an eight-byte name.
    const uint32_t count = le32(4), dir = le32(8);
    for(uint32_t i = 0; i < count && dir + 16 * (i + 1) <= wad.size(); ++i)
    {
        // The literal has seven letters and a terminating zero, which together fill the name
        // field. Longer names that begin with the same letters do not match.
        if(std::memcmp(&wad[dir + 16 * i + 8], "GENMIDI", 8) == 0)
        {
            const uint32_t pos = le32(dir + 16 * i), size = le32(dir + 16 * i + 4);
            lump.assign(wad.begin() + pos, wad.begin() + pos + size);
            return true;
        }
    }
    return false;
}

// Compares the internal form field by field, so a failure names the field, and SCOPED_TRACE adds
// the bank and program.
void expectSameInstrument(const OplInstMeta &a, const OplInstMeta &b, const std::string &where)
{
    SCOPED_TRACE(where);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.percussionKey, b.percussionKey);
    EXPECT_EQ(a.keyOnMs, b.keyOnMs);
    EXPECT_EQ(a.keyOffMs, b.keyOffMs);
    EXPECT_EQ(a.velocityOffset, b.velocityOffset);
    // Exact equality of doubles is intended: the file path and the embedded path use the same
    // detune formula and should reach the same value.
    EXPECT_EQ(a.voice2FineTune, b.voice2FineTune);
    for(size_t v = 0; v < 2; ++v)
    {
        EXPECT_EQ(a.timbres[v].modulatorE862, b.timbres[v].modulatorE862) << v;
        EXPECT_EQ(a.timbres[v].carrierE862, b.timbres[v].carrierE862) << v;
        EXPECT_EQ(a.timbres[v].modulator40, b.timbres[v].modulator40) << v;
        EXPECT_EQ(a.timbres[v].carrier40, b.timbres[v].carrier40) << v;
        EXPECT_EQ(a.timbres[v].feedConn, b.timbres[v].feedConn) << v;
        EXPECT_EQ(a.timbres[v].noteOffset, b.timbres[v].noteOffset) << v;
    }
}

// Runs fmbank on the Freedoom lump; the path of the bank file, or empty with
// the reason in `skip`.
std::string convertFreedoom(std::string &skip)
{
    // Per test, so that tests running side by side do not share files.
    const std::string tag = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<uint8_t> wad, lump, probe;
    const std::string tool = std::string(KORVEL_BINARY_DIR) + "/bin/fmbank";
    if(!readAll(kFreedoomWad, wad))
    {
        skip = std::string("freedoom is not installed (") + kFreedoomWad + ")";
        return std::string();
    }
    if(!readAll(tool, probe))
    {
        skip = "fmbank was not built (" + tool + ")";
        return std::string();
    }
    // gtest's ASSERT macros can only be used in functions returning void, so this helper reports
    // with EXPECT and ADD_FAILURE and goes on or returns.
    EXPECT_TRUE(extractGenmidi(wad, lump));
    const std::string dir = std::string(KORVEL_BINARY_DIR) + "/tests";
    const std::string lumpPath = dir + "/" + tag + ".op2";
    const std::string bankPath = dir + "/" + tag + ".fmbk";
    std::FILE *f = std::fopen(lumpPath.c_str(), "wb");
    if(!f)
    {
        // Returns an empty path with skip still empty, so the caller does not skip the test but
        // fails when it tries to open the file.
        ADD_FAILURE() << "cannot write " << lumpPath;
        return std::string();
    }
    EXPECT_EQ(std::fwrite(lump.data(), 1, lump.size(), f), lump.size());
    std::fclose(f);
    // Removes the result of an earlier run, which could otherwise pass for the output of this
    // conversion. The same is done for the cut file below.
    std::remove(bankPath.c_str());
    const std::string cmd = "\"" + tool + "\" convert \"" + lumpPath + "\" \"" + bankPath + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // A cut lump is refused and writes nothing.
    const std::string cutPath = dir + "/" + tag + "_cut.op2";
    const std::string cutBank = dir + "/" + tag + "_cut.fmbk";
    f = std::fopen(cutPath.c_str(), "wb");
    if(f)
    {
        // One byte short is the smallest cut. The tool has to return a nonzero status and leave no
        // bank file behind.
        std::fwrite(lump.data(), 1, lump.size() - 1, f);
        std::fclose(f);
        std::remove(cutBank.c_str());
        const std::string cut = "\"" + tool + "\" convert \"" + cutPath + "\" \"" + cutBank + "\" 2>/dev/null";
        EXPECT_NE(std::system(cut.c_str()), 0);
        std::vector<uint8_t> none;
        EXPECT_FALSE(readAll(cutBank, none));
    }
    return bankPath;
}

// Equal sizes together with a match for each embedded key mean that both stores hold the same
// keys, so an extra bank in the file is noticed too. An ASSERT here leaves only this helper, not
// the calling test.
void expectEmbeddedSetZero(OPL3 &fromFile)
{
    OPL3 embedded;
    embedded.setEmbeddedBank(0);
    ASSERT_EQ(fromFile.m_insBanks.size(), embedded.m_insBanks.size());
    EXPECT_EQ(fromFile.m_insBankSetup.volumeModel, embedded.m_insBankSetup.volumeModel);
    for(auto it = embedded.m_insBanks.begin(); it != embedded.m_insBanks.end(); ++it)
    {
        auto other = fromFile.m_insBanks.find(it->key);
        ASSERT_TRUE(other != fromFile.m_insBanks.end()) << it->key;
        for(size_t p = 0; p < 128; ++p)
        {
            expectSameInstrument(other->value.ins[p], it->value.ins[p],
                                 "bank " + std::to_string(it->key) + " program " + std::to_string(p));
        }
    }
}

} // namespace

TEST(BankConverter, FreedoomLumpConvertsToTheEmbeddedSet)
{
    std::string skip;
    // A missing WAD or tool is reported through skip and skips the test; failures during the
    // conversion are recorded inside the helper.
    const std::string bankPath = convertFreedoom(skip);
    if(!skip.empty())
        GTEST_SKIP() << skip;
    std::vector<uint8_t> bank;
    ASSERT_TRUE(readAll(bankPath, bank));
    int err = 0;
    FilePtr file(FMBK_LoadBankFromMem(bank.data(), bank.size(), &err));
    ASSERT_TRUE(file) << "error " << err;
    // The byte in the file is not the enum value itself and has to be translated before the
    // comparison.
    EXPECT_EQ(oplModels_fromFileByte(file->volumeModel), OplModel_DMX);
    EXPECT_STREQ(file->banksMelodic[0].ins[0].name, "Acoustic Grand Piano");
    EXPECT_STREQ(file->banksPercussion[0].ins[35].name, "Acoustic Bass Drum");

    OPL3 fromFile;
    kvlBankLoadFmbk(fromFile, *file);
    expectEmbeddedSetZero(fromFile);
}

TEST(BankConverter, PrintShowsOneInstrumentPerLine)
{
    std::string skip;
    const std::string bankPath = convertFreedoom(skip);
    if(!skip.empty())
        GTEST_SKIP() << skip;
    const std::string tool = std::string(KORVEL_BINARY_DIR) + "/bin/fmbank";
    const std::string cmd = "\"" + tool + "\" print \"" + bankPath + "\"";
    std::FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buf[512];
    // fgets splits a line that does not fit into the buffer, and each piece would count as a line
    // of its own in the size check below.
    while(std::fgets(buf, sizeof(buf), p))
        lines.push_back(buf);
    // pclose returns the exit status of the tool, so output from a run that ended with an error
    // does not pass.
    EXPECT_EQ(pclose(p), 0);
    ASSERT_EQ(lines.size(), 1u + 2 * (1 + 128)) << "header, then per bank a title and 128 instruments";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the header open.
    EXPECT_EQ(lines[0].rfind("FMBK bank v3: 1 melodic, 1 percussion, volume model 2", 0), 0u) << lines[0];
    EXPECT_NE(lines[2].find("\"Acoustic Grand Piano\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("| C1 10 80 A1 F5 00 | M1 10 1C 90 F6 00"), std::string::npos) << lines[2];
    // Program 3 at 2 + 3, the double-voice program that the tests of the embedded set check as
    // well.
    EXPECT_NE(lines[5].find("double"), std::string::npos) << lines[5];
    EXPECT_NE(lines[131 + 35].find("\"Acoustic Bass Drum\" 00 2op key=21"), std::string::npos) << lines[131 + 35];
    EXPECT_NE(lines[131 + 34].find("blank"), std::string::npos);

    // An instrument file prints as one line too.
    FMBKInstFile inst;
    std::memset(&inst, 0, sizeof(inst));
    std::strcpy(inst.inst.name, "Test tone");
    inst.isPercussion = 1;
    // The buffer size is passed to the save call, which has to return 0 before the image is
    // written to disk.
    uint8_t image[76];
    ASSERT_EQ(FMBK_SaveInstToMem(&inst, image, sizeof(image), 3), 0);
    const std::string instPath = std::string(KORVEL_BINARY_DIR) + "/tests/print_test.fmbk";
    std::FILE *f = std::fopen(instPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image, 1, sizeof(image), f);
    std::fclose(f);
    p = popen(("\"" + tool + "\" print \"" + instPath + "\"").c_str(), "r");
    ASSERT_NE(p, nullptr);
    lines.clear();
    while(std::fgets(buf, sizeof(buf), p))
        lines.push_back(buf);
    EXPECT_EQ(pclose(p), 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FMBK instrument v3 percussion\n");
    EXPECT_NE(lines[1].find("\"Test tone\""), std::string::npos);
}

// ---- the engine's side ---------------------------------------------------------


namespace {

// A bank file image with one melodic and one percussion bank, made by the
// module itself.
std::vector<uint8_t> bankImage(FMBKFile *f)
{
    std::vector<uint8_t> out(FMBK_CalculateBankFileSize(f, 3));
    EXPECT_EQ(FMBK_SaveBankToMem(f, out.data(), out.size(), 3, 0), 0);
    return out;
}

} // namespace

TEST(BankEngine, FourOpChannelsFollowTheInstruments)
{
    struct Case
    {
        const char *what;
        int melodic, melodicFourOp, melodicDouble, percussionFourOp, percussionRhythm;
        unsigned perChip;
        bool rhythm;
    };
    // The 7/8 limit is rounded down: 100 * 7 / 8 = 87, so 87 four-op programs give 6 channels per
    // chip and 86 give 4. Blank programs are left out, otherwise 87 of 128 would miss the limit.
    // One four-op drum is enough for 2, and double voices count for nothing.
    const Case cases[] = {
        {"7/8 four-op", 100, 87, 0, 0, 0, 6, false},
        {"just below 7/8", 100, 86, 0, 0, 0, 4, false},
        {"double voice is not four-op", 100, 0, 100, 0, 0, 0, false},
        {"only a drum is four-op", 100, 0, 0, 1, 0, 2, false},
        {"none", 100, 0, 0, 0, 0, 0, false},
        {"a rhythm drum", 100, 0, 0, 0, 1, 0, true},
    };
    // One player serves all cases, so the channel count and the rhythm mode of the case before
    // must be replaced and not added to.
    MIDIplay play(44100);
    for(const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        FilePtr f(FMBK_Init(1, 1));
        FMBKBank &mel = f->banksMelodic[0];
        FMBKBank &perc = f->banksPercussion[0];
        for(int p = 0; p < 128; ++p)
        {
            // The first c.melodic programs become playable and the rest blank; the loops below
            // then overwrite the flags of some of them. The order matters, since this assignment
            // would erase their flags.
            mel.ins[p].instFlags = p < c.melodic ? 0 : FMBK_Ins_IsBlank;
            perc.ins[p].instFlags = FMBK_Ins_IsBlank;
        }
        for(int p = 0; p < c.melodicFourOp; ++p)
            mel.ins[p].instFlags = FMBK_Ins_4op;
        for(int p = 0; p < c.melodicDouble; ++p)
            mel.ins[p].instFlags = FMBK_Ins_4op | FMBK_Ins_Pseudo4op;
        for(int p = 0; p < c.percussionFourOp; ++p)
            perc.ins[35 + p].instFlags = FMBK_Ins_4op;
        for(int p = 0; p < c.percussionRhythm; ++p)
            perc.ins[40 + p].instFlags = 0x10;
        // Program 99 is the last of the 100 playable ones and stays playable, so the total remains
        // 100. It lies beyond the 87 four-op programs and does not change their number.
        mel.ins[99].instFlags = 0x08; // a rhythm kind in a melodic bank turns nothing on

        kvlBankLoadFmbk(*play.synth, *f);
        EXPECT_EQ(kvlCalculateFourOpChannels(&play, true), 0);
        // The count covers the whole synth, so the expected value per chip is multiplied by the
        // number of chips.
        EXPECT_EQ(play.synth->fourOpCount, c.perChip * play.synth->chipCount);
        EXPECT_EQ(play.synth->rhythmMode, c.rhythm);
    }
}

TEST(BankEngine, SetBankRange)
{
    MIDIplay play(44100);
    // A handle built on the stack around an engine that the test owns. It lets the public
    // functions be called while the engine stays open to inspection, and it must not be passed to
    // kvl_close.
    KVL_Player player = {&play};
    // A negative number is accepted and treated as set 0, whereas a number that is too large is
    // refused.
    EXPECT_EQ(kvl_setBank(&player, -5), 0);
    EXPECT_EQ(play.setup.bankNumber, 0u);
    EXPECT_EQ(play.synth->embeddedBank, 0u);

    const int count = kvl_getBanksCount();
    EXPECT_EQ(count, (int)g_embeddedBanksCount);
    EXPECT_EQ(kvl_getBankNames()[count], nullptr);
    EXPECT_EQ(kvl_setBank(&player, count), -1);
    char expected[150];
    std::snprintf(expected, sizeof(expected), "Embedded bank number may only be 0..%u!\n",
                  (unsigned)count - 1);
    EXPECT_EQ(play.errorString, std::string(expected));
    EXPECT_EQ(kvl_setBank(NULL, 0), -1);
    // The program may be built with a single set, in which case there is no set 1 to select.
    if(count > 1)
    {
        EXPECT_EQ(kvl_setBank(&player, 1), 0);
        EXPECT_EQ(play.synth->m_insBankSetup.volumeModel, g_embeddedBanks[1].bankSetup & 0xFF);
    }
    // The failure has to reach the caller as -1 and the error text has to contain the requested
    // number, printed as unsigned.
    EXPECT_EQ(kvl_reserveBanks(&player, UINT_MAX), -1);
    EXPECT_NE(play.errorString.find("Can't reserve 4294967295 banks"), std::string::npos) << play.errorString;
    EXPECT_EQ(kvl_reserveBanks(NULL, 4), -1);
    KVL_Bank h;
    EXPECT_EQ(kvl_getFirstBank(&player, &h), 0);
    EXPECT_EQ(kvl_getFirstBank(NULL, &h), -1);
}

TEST(BankEngine, PublicFunctionsRefuseNullArguments)
{
    KVL_Bank h;
    KVL_BankId id = bankId(0, 0, 0);
    KVL_Instrument ins;
    std::memset(&ins, 0, sizeof(ins));
    // h has not been filled yet, so these calls also rely on the player being checked before the
    // handle is read.
    EXPECT_EQ(kvl_getBank(NULL, &id, 1, &h), -1);
    EXPECT_EQ(kvl_getBankId(NULL, &h, &id), -1);
    EXPECT_EQ(kvl_removeBank(NULL, &h), -1);
    EXPECT_EQ(kvl_getNextBank(NULL, &h), -1);
    EXPECT_EQ(kvl_getInstrument(NULL, &h, 0, &ins), -1);
    EXPECT_EQ(kvl_setInstrument(NULL, &h, 0, &ins), -1);
    EXPECT_EQ(kvl_loadEmbeddedBank(NULL, &h, 0), -1);

    KVL_Player *player = kvl_init(44100);
    ASSERT_NE(player, nullptr);
    // From here on player and handle are valid, so each refusal below is due to the one null
    // argument.
    ASSERT_EQ(kvl_getBank(player, &id, 0, &h), 0);
    EXPECT_EQ(kvl_getBank(player, NULL, 0, &h), -1);
    EXPECT_EQ(kvl_getBankId(player, NULL, &id), -1);
    EXPECT_EQ(kvl_getBankId(player, &h, NULL), -1);
    EXPECT_EQ(kvl_removeBank(player, NULL), -1);
    EXPECT_EQ(kvl_getFirstBank(player, NULL), -1);
    EXPECT_EQ(kvl_getNextBank(player, NULL), -1);
    EXPECT_EQ(kvl_getInstrument(player, NULL, 0, &ins), -1);
    EXPECT_EQ(kvl_setInstrument(player, &h, 0, NULL), -1);
    EXPECT_EQ(kvl_loadEmbeddedBank(player, NULL, 0), -1);
    // Removing through the handle twice is refused the second time.
    EXPECT_EQ(kvl_removeBank(player, &h), 0);
    EXPECT_EQ(kvl_removeBank(player, &h), -1);
    kvl_close(player);
}

TEST(BankEngine, LoadBankReplacesTheStoreOrChangesNothing)
{
    MIDIplay play(44100);
    FilePtr f(FMBK_Init(1, 1));
    f->volumeModel = 7;
    f->oplFlags = FMBK_Flag_DeepTremolo;
    // The file's melodic bank gets the id 0:4 and not 0:0, so a successful load can be told apart
    // from the embedded set by its key alone.
    f->banksMelodic[0].lsb = 4;
    f->banksMelodic[0].ins[0].instFlags = FMBK_Ins_4op;
    const std::vector<uint8_t> good = bankImage(f.get());

    // A copy and not a reference, because it has to keep the old contents if a failed load should
    // change the store.
    const OplInstMeta before = play.synth->m_insBanks.find(0)->value.ins[0];
    struct Case { size_t length; const char *text; };
    const Case bad[] = {
        {10, "Custom bank: Unexpected ending!"},
        {good.size() - 4, "Custom bank: Unexpected ending!"},
    };
    for(const Case &c : bad)
    {
        EXPECT_FALSE(play.LoadBank(good.data(), c.length));
        EXPECT_EQ(play.errorString, c.text);
        EXPECT_EQ(play.synth->embeddedBank, 0u) << "previous bank still in place";
        EXPECT_EQ(std::memcmp(&play.synth->m_insBanks.find(0)->value.ins[0], &before, sizeof(before)), 0);
    }
    std::vector<uint8_t> wrong = good;
    // Byte 11 belongs to the version field: 9 is too new and 0 is invalid, and the two have
    // different texts.
    wrong[11] = 9;
    EXPECT_FALSE(play.LoadBank(wrong.data(), wrong.size()));
    EXPECT_EQ(play.errorString, "Custom bank: Version is newer than supported by this library!");
    wrong[11] = 0;
    EXPECT_FALSE(play.LoadBank(wrong.data(), wrong.size()));
    EXPECT_EQ(play.errorString, "Custom bank: Invalid version!");
    // The version byte is still 0 here, so getting the magic text shows that the magic is checked
    // before the version.
    wrong[0] = 'X';
    EXPECT_FALSE(play.LoadBank(wrong.data(), wrong.size()));
    EXPECT_EQ(play.errorString.rfind("Custom bank: Invalid magic! Not a bank file of a known format", 0), 0u)
        << play.errorString;
    EXPECT_FALSE(play.LoadBank(std::string(KORVEL_BINARY_DIR) + "/no/such/bank.fmbk"));
    EXPECT_EQ(play.errorString, "Custom bank: Invalid data stream!");

    // Two overrides by the user. A successful load returns them to -1 and 0, after which the
    // values of the file take effect; with the overrides kept, tremolo would stay off although the
    // file turns it on.
    play.setup.deepTremolo = 0;
    play.setup.volumeModel = 3;
    ASSERT_TRUE(play.LoadBank(good.data(), good.size()));
    EXPECT_EQ(play.synth->embeddedBank, ~0u);
    EXPECT_EQ(play.setup.deepTremolo, -1);
    EXPECT_EQ(play.setup.deepVibrato, -1);
    EXPECT_EQ(play.setup.volumeModel, 0);
    EXPECT_EQ(play.synth->m_insBankSetup.volumeModel, OplModel_AIL) << "file byte 7";
    EXPECT_TRUE(play.synth->m_insBankSetup.deepTremolo);
    // Bank 0:0 of the embedded set is gone: a load replaces the store and does not merge the file
    // into it.
    EXPECT_TRUE(play.synth->m_insBanks.find(0) == play.synth->m_insBanks.end());
    ASSERT_TRUE(play.synth->m_insBanks.find(4) != play.synth->m_insBanks.end());
    EXPECT_EQ(play.synth->m_insBanks.find(4)->value.ins[0].flags, InstFlag_FourOp);
}

TEST(BankEngine, ConvertedFreedoomFileLoadsAsEmbeddedSetZero)
{
    std::string skip;
    const std::string bankPath = convertFreedoom(skip);
    if(!skip.empty())
        GTEST_SKIP() << skip;
    KVL_Player *fromFile = kvl_init(44100);
    KVL_Player *embedded = kvl_init(44100);
    ASSERT_TRUE(fromFile && embedded);
    ASSERT_EQ(kvl_openBankFile(fromFile, bankPath.c_str()), 0) << kvl_errorInfo(fromFile);
    ASSERT_EQ(kvl_setBank(embedded, 0), 0);
    expectEmbeddedSetZero(*fromFile->engine->synth);

    // The same through the public records.
    KVL_Bank a, b;
    ASSERT_EQ(kvl_getFirstBank(embedded, &a), 0);
    size_t banks = 0;
    // kvl_getFirstBank has already delivered a bank, so the body runs before the first step. The
    // id is used to find the partner in the other player, since handles are valid only for their
    // own store.
    do
    {
        KVL_BankId id;
        ASSERT_EQ(kvl_getBankId(embedded, &a, &id), 0);
        ASSERT_EQ(kvl_getBank(fromFile, &id, 0, &b), 0);
        for(unsigned p = 0; p < 128; ++p)
        {
            KVL_Instrument x, y;
            ASSERT_EQ(kvl_getInstrument(embedded, &a, p, &x), 0);
            ASSERT_EQ(kvl_getInstrument(fromFile, &b, p, &y), 0);
            EXPECT_TRUE(sameInstrument(x, y)) << "bank " << (int)id.percussive << " program " << p;
        }
        ++banks;
    } while(kvl_getNextBank(embedded, &a) == 0);
    // Guards against a walk that ends too early and would leave a bank uncompared.
    EXPECT_EQ(banks, 2u);
    kvl_close(fromFile);
    kvl_close(embedded);
}

// Every instrument of the set designed for this project makes a sound.
TEST(BankEngine, KorvelBasicSetSoundsOnEveryProgramAndDrum)
{
    int set = -1;
    // The set is found by its name, so its position among the embedded sets may change without
    // breaking the test.
    for(int s = 0; s < kvl_getBanksCount(); ++s)
    {
        if(std::strcmp(kvl_getBankNames()[s], "OPL3 (korvel basic GM)") == 0)
            set = s;
    }
    ASSERT_GE(set, 0);
    // 2205 stereo frames, which is 50 ms at 44100 Hz. Sixteen rounds make the 0.8 s used below.
    std::vector<short> buf(2 * 2205);
    // Peak at the start of a note, each on a fresh player so that no
    // release tail of the one before can hide a silent instrument.
    auto notePeak = [&](uint8_t channel, uint8_t program, uint8_t note) {
        KVL_Player *player = kvl_init(44100);
        EXPECT_NE(player, nullptr);
        if(!player)
            return 0;
        kvl_setNumChips(player, 1);
        kvl_setBank(player, set);
        kvl_rt_patchChange(player, channel, program);
        kvl_rt_noteOn(player, channel, note, 110);
        int peak = 0;
        // Up to 0.8 s, for the pads' slow attacks.
        for(int i = 0; i < 16 && peak <= 300; ++i)
        {
            // The count is in samples over both channels, 4410 here, and not in frames.
            kvl_generate(player, (int)buf.size(), buf.data());
            for(short v : buf)
                peak = std::max(peak, std::abs((int)v));
        }
        kvl_close(player);
        return peak;
    };
    for(int program = 0; program < 128; ++program)
        EXPECT_GT(notePeak(0, (uint8_t)program, 60), 300) << "program " << program;
    // Channel 9, counted from 0, is the drum channel of General MIDI, where the note selects the
    // instrument. The keys 35 to 81 are the General MIDI drum range.
    for(int key = 35; key <= 81; ++key)
        EXPECT_GT(notePeak(9, 0, (uint8_t)key), 300) << "drum key " << key;
}
