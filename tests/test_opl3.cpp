// SPDX-License-Identifier: MIT
// The chip manager against a recording core: channel layout, chip set-up
// sequences and the register writes of voice programming.
#include <gtest/gtest.h>
#include <cmath>
#include <string>
#include <vector>

#include "korvel_opl3.hpp"
#include "recording_chip.h"

namespace
{

// Builds an expected entry in the order chip index, register, value. Register numbers from 0x100
// up address the second register bank of the same chip, so 0x1A0 is the 0xA0 register of channel
// 9.
RecordedWrite W(uint32_t chip, uint16_t reg, uint8_t value)
{
    return RecordedWrite{chip, reg, value};
}

// The E862 words pack four register bytes with the lowest byte for 0x20, then 0x60, 0x80 and 0xE0.
// So 0xE1806021 means 0x21 to 0x20, 0x60 to 0x60, 0x80 to 0x80 and 0xE1 to 0xE0.
OplTimbre makeTimbre(uint32_t modE862, uint32_t carE862, uint8_t mod40, uint8_t car40, uint8_t feedConn)
{
    // Value-initialising first leaves no indeterminate member in the timbre, whatever other fields
    // the type has.
    OplTimbre t = OplTimbre();
    t.modulatorE862 = modE862;
    t.carrierE862 = carE862;
    t.modulator40 = mod40;
    t.carrier40 = car40;
    t.feedConn = feedConn;
    t.noteOffset = 0;
    return t;
}

// A frequency model whose answer the test chooses.
uint16_t g_freqValue = 0;
// Amount that noteOn() adds to the low four bits of an operator's 0x20 byte; 0 asks for no change.
uint32_t g_freqMulOffset = 0;
// A negative value marks that the model has not been called, because noteOn() clamps tones to zero
// or more before passing them on.
double g_freqLastTone = -1.0;
int g_freqCalls = 0;

// The answer's low byte goes to the 0xA0 register and its high byte to 0xB0, where a melodic note
// adds key-on 0x20. An answer of 0x1ABC therefore appears as 0xBC and 0x3A.
uint16_t fakeFreq(double tone, uint32_t *mulOffset)
{
    g_freqLastTone = tone;
    ++g_freqCalls;
    *mulOffset = g_freqMulOffset;
    return g_freqValue;
}

// A volume model that records its input and answers fixed levels.
OplVolumeParams g_volSeen;
// Levels handed back while g_volPassThrough is false. SetUp() does not restore them, so a test
// that turns pass-through off sets both itself.
uint8_t g_volModTL = 0, g_volCarTL = 0;
// While true, the levels the manager put in the record go on to the chip unchanged.
bool g_volPassThrough = true;

void fakeVolume(OplVolumeParams *v)
{
    // The copy is taken before the levels are replaced, so g_volSeen shows what the manager
    // supplied and not what the model answered.
    g_volSeen = *v;
    if(!g_volPassThrough)
    {
        v->modulatorTL = g_volModTL;
        v->carrierTL = g_volCarTL;
    }
}

// Googletest constructs a new fixture for each test, so the manager and the log start fresh. The
// model globals are not members and carry over unless SetUp() restores them.
class Opl3Test : public ::testing::Test
{
protected:
    OPL3 opl;
    RecordingLog log;

    void SetUp() override
    {
        g_freqValue = 0;
        g_freqMulOffset = 0;
        g_freqLastTone = -1.0;
        g_freqCalls = 0;
        g_volSeen = OplVolumeParams();
        g_volPassThrough = true;
    }

    // Configures the manager, resets it to emulator 0 at 44100 Hz and then empties the log, so a
    // test sees just the writes it causes afterwards. Settings that shape the layout have to be in
    // place before reset(), which reads them.
    void build(uint32_t chipCount, uint32_t fourOps = 0, bool rhythm = false,
               int chipType = CHIPTYPE_OPL3)
    {
        log.chipType = chipType;
        opl.setChipFactory(&RecordingChip::create, &log);
        opl.chipCount = chipCount;
        opl.fourOpCount = fourOps;
        opl.rhythmMode = rhythm;
        opl.reset(0, 44100);
        // Drops the recorded writes and rate calls but leaves the created and destroyed counters
        // running; SameEmulatorAndCountKeepsChips reads them after build().
        log.clear();
    }

    // Swaps in the recording models under the generic model's id. The tests call it after build(),
    // so the reset inside build() still runs with the previously selected model.
    void useFakeModels()
    {
        static const OplModelRow fake = {OplModel_Generic, "fake", fakeVolume, fakeFreq, 1, 0};
        opl.installModelRow(fake);
    }
};

// ---- building and resetting -------------------------------------------------

TEST_F(Opl3Test, FreshManagerHasNoChips)
{
    EXPECT_EQ(0u, opl.numChannels);
    EXPECT_TRUE(opl.chips.empty());
    // The value -2 means that no emulator is built. MissingBindingLeavesNoChipsAndNoCrash expects
    // the same value after a failed build.
    EXPECT_EQ(-2, opl.currentEmulator);
    EXPECT_EQ(1u, opl.chipCount);
    EXPECT_EQ(127, opl.masterVolume);
    EXPECT_EQ(OPL3::MODE_MIDI, opl.musicMode);
    EXPECT_EQ(OplModel_Generic, opl.driverModel());
    EXPECT_EQ(-1, opl.channelAllocMode);
    // Nothing to silence or program yet: none of these may touch a chip.
    opl.silenceAll();
    opl.noteOn(0, 0, 60.0);
    opl.noteOff(0);
    opl.commitDeepFlags();
    opl.updateChannelCategories();
}

TEST_F(Opl3Test, ResetBuildsChipsInOrder)
{
    log.chipType = CHIPTYPE_OPL3;
    opl.setChipFactory(&RecordingChip::create, &log);
    opl.chipCount = 3;
    opl.reset(7, 48000);

    ASSERT_EQ(3u, opl.chips.size());
    EXPECT_EQ(3, log.created);
    EXPECT_EQ(7, log.lastEmulator);
    // Every chip takes 23 manager channels, 18 melodic and 5 rhythm voices, whatever its type; 3 x
    // 23 = 69.
    EXPECT_EQ(69u, opl.numChannels);
    EXPECT_EQ(7, opl.currentEmulator);
    EXPECT_EQ(3u, opl.currentChipCount);
    EXPECT_EQ((std::vector<uint32_t>{48000, 48000, 48000}), log.setRateCalls);
    for(uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(i, opl.chips[i]->chipId());
        EXPECT_FALSE(opl.chips[i]->isRunningAtPcmRate());
    }
    EXPECT_EQ(3u, opl.regBD.size());
    EXPECT_EQ(69u, opl.insCache.size());
    EXPECT_EQ(69u, opl.channelCategory.size());

    // Each chip is initialised before the next one is made, so its writes
    // come as one block per chip, then the layout and silencing follow.
    size_t firstOfChip1 = 0, lastOfChip0 = 0;
    // Zero doubles as "not found yet". That works because write 0 belongs to chip 0, so chip 1 can
    // never start there.
    for(size_t i = 0; i < log.writes.size(); ++i)
    {
        if(log.writes[i].chip == 1 && !firstOfChip1)
            firstOfChip1 = i;
    }
    for(size_t i = 0; i < firstOfChip1; ++i)
        if(log.writes[i].chip == 0)
            lastOfChip0 = i;
    // Initialising an OPL3 takes 18 channels x 4 writes + 8 set-up writes = 80, so chip 0 fills
    // indices 0 to 79 and chip 1 starts at 80. A layout write slipped in between would move this
    // index.
    EXPECT_EQ(80u, firstOfChip1);
    EXPECT_EQ(79u, lastOfChip0);
}

TEST_F(Opl3Test, RunAtPcmRateIsPassedToNewChips)
{
    // Set ahead of build() because the flag is handed over when the chips are made.
    opl.runAtPcmRate = true;
    build(2);
    for(size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(opl.chips[i]->isRunningAtPcmRate());
}

TEST_F(Opl3Test, SameEmulatorAndCountKeepsChips)
{
    build(2);
    ASSERT_EQ(2, log.created);
    // Comparing the address as well as the counters proves that the very same chip object survived
    // the reset.
    const OPLChipBase *first = opl.chips[0].get();

    opl.reset(0, 44100);
    EXPECT_EQ(2, log.created);
    EXPECT_EQ(0, log.destroyed);
    EXPECT_EQ(first, opl.chips[0].get());
    // build() emptied the list, so an entry here could come only from the second reset.
    EXPECT_TRUE(log.setRateCalls.empty()) << "rate unchanged: no restart";

    log.clear();
    // A new rate alone keeps the chip objects but sends the rate to each of them once.
    opl.reset(0, 22050);
    EXPECT_EQ(2, log.created);
    EXPECT_EQ((std::vector<uint32_t>{22050, 22050}), log.setRateCalls);
    EXPECT_EQ(22050u, opl.currentRate);

    // Another chip count or emulator rebuilds.
    opl.chipCount = 1;
    // The counters are running totals: 2 chips made so far plus 1 gives 3 created, and both old
    // ones are gone. The emulator change below then replaces that single chip, giving 4 and 3.
    opl.reset(0, 22050);
    EXPECT_EQ(3, log.created);
    EXPECT_EQ(2, log.destroyed);
    EXPECT_EQ(23u, opl.numChannels);
    opl.reset(1, 22050);
    EXPECT_EQ(4, log.created);
    EXPECT_EQ(3, log.destroyed);
}

TEST_F(Opl3Test, KeptChipsAreSilencedThenReinitialised)
{
    build(1);
    opl.reset(0, 44100);
    // Starts with silencing (0xBD first), ends with init, layout and silencing.
    ASSERT_FALSE(log.writes.empty());
    // Kept chips may still be sounding, so silencing has to come before the registers are
    // initialised; a write to 0xBD as the very first entry shows that order.
    EXPECT_EQ(W(0, 0x0BD, 0x00), log.writes[0]);
    bool sawInitSequence = false;
    // Looks for two neighbouring writes, 0x60 then 0x80 to register 0x004, which open the set-up
    // sequence. Stopping at i + 1 keeps the second access inside the list.
    for(size_t i = 0; i + 1 < log.writes.size(); ++i)
        if(log.writes[i] == W(0, 0x004, 0x60) && log.writes[i + 1] == W(0, 0x004, 0x80))
            sawInitSequence = true;
    EXPECT_TRUE(sawInitSequence);
}

// Patching, panning hard left and playing a note gives the melodic channels non-default values in
// insCache, regC0 and keyBlockFNumCache. With the fake frequency 0 the last of these still holds
// the key-on bit 0x20.
TEST_F(Opl3Test, ResetForgetsChannelState)
{
    build(2, 0, false);
    useFakeModels();
    OplTimbre t = makeTimbre(0x01020304, 0x05060708, 0x11, 0x22, 0x01);
    for(size_t c = 0; c < opl.numChannels; ++c)
    {
        opl.setPatch(c, &t);
        opl.setPan(c, 0);
        opl.noteOn(c, c, 60.0);
    }
    for(int keep = 0; keep < 2; ++keep)
    {
        if(keep)
            opl.reset(0, 44100);
        else
        {
            opl.chipCount = 2;
            opl.reset(5, 44100);
        }
        for(size_t c = 0; c < opl.numChannels; ++c)
        {
            // The cache holds pointers, and the address of the default timbre stands for "nothing
            // programmed". Tests compare the address, not the contents.
            EXPECT_EQ(&OPL3::c_defaultInsCache, opl.insCache[c]) << c;
            // 0x30 turns on both outputs: 0x10 is the left bit and 0x20 the right one, as
            // HardPanning shows.
            EXPECT_EQ(0x30, opl.regC0[c]) << c;
            EXPECT_EQ(0u, opl.keyBlockFNumCache[c]) << c;
        }
        for(size_t i = 0; i < opl.regBD.size(); ++i)
            EXPECT_EQ(0u, opl.regBD[i]);
        // silenceAll at the end of the reset marks every existing channel.
        EXPECT_EQ(1, opl.mulOffsetApplied[0]);
    }
}

TEST_F(Opl3Test, MissingBindingLeavesNoChipsAndNoCrash)
{
    struct Failing
    {
        // Stands for an emulator that cannot be created: the factory answers with a null chip.
        static OPLChipBase *create(int, void *) { return NULL; }
    };
    opl.setChipFactory(&Failing::create, NULL);
    opl.chipCount = 2;
    opl.reset(3, 44100);
    EXPECT_TRUE(opl.chips.empty());
    // If the failed id 3 were remembered, a later reset to the same emulator would look like
    // "nothing changed" and could skip building the chips.
    EXPECT_EQ(-2, opl.currentEmulator) << "the next reset retries";
    OplTimbre t = makeTimbre(0, 0, 0, 0, 0);
    // With no chips the calls from here on have nothing to address. Each must return quietly,
    // including touchNote() and setPan(), which would otherwise need per-channel state.
    opl.setPatch(0, &t);
    opl.noteOn(0, 3, 60.0);
    opl.touchNote(0, 127, 127, 127);
    opl.setPan(0, 0);
    opl.noteOff(0);
    opl.writeReg(0, 0x20, 1);
    opl.silenceAll();
}

// ---- chip initialisation ------------------------------------------------------

TEST_F(Opl3Test, InitChipOpl3)
{
    // Two chips are built so that initialising the second proves that the writes carry the given
    // chip index and leave chip 0 alone.
    build(2);
    opl.initChip(1);
    const std::vector<RecordedWrite> &w = log.writes;
    // Four writes for each of the 18 melodic channels (two operators, 0xA0, 0xB0) and then 8
    // set-up writes, 80 in all.
    ASSERT_EQ(18u * 4 + 8, w.size());
    for(const RecordedWrite &x : w)
        EXPECT_EQ(1u, x.chip);

    // Operator 0x20 registers of modulator and carrier, then A0 and B0.
    EXPECT_EQ(W(1, 0x020, 0), w[0]);
    EXPECT_EQ(W(1, 0x023, 0), w[1]);
    EXPECT_EQ(W(1, 0x0A0, 0), w[2]);
    EXPECT_EQ(W(1, 0x0B0, 0), w[3]);
    // Channel n starts at index n * 4. Channel 8 is the last of the first bank, with operators
    // 0x12 and 0x15, so its 0x20 registers are 0x032 and 0x035.
    EXPECT_EQ(W(1, 0x032, 0), w[8 * 4 + 0]);
    EXPECT_EQ(W(1, 0x035, 0), w[8 * 4 + 1]);
    EXPECT_EQ(W(1, 0x0B8, 0), w[8 * 4 + 3]);
    // Channel 9 repeats the offsets of channel 0 in the second bank, each register raised by
    // 0x100.
    EXPECT_EQ(W(1, 0x120, 0), w[9 * 4 + 0]);
    EXPECT_EQ(W(1, 0x123, 0), w[9 * 4 + 1]);
    EXPECT_EQ(W(1, 0x1A0, 0), w[9 * 4 + 2]);
    EXPECT_EQ(W(1, 0x1B8, 0), w[17 * 4 + 3]);

    const std::vector<RecordedWrite> seq(w.end() - 8, w.end());
    // Order matters here: 0x105 runs through 0, 1 and 0 before 0x001 is written, and the last
    // write to 0x105 holds the final mode. toggleOPL3() varies exactly that entry.
    const std::vector<RecordedWrite> expected =
    {
        W(1, 0x004, 0x60), W(1, 0x004, 0x80), W(1, 0x105, 0x00), W(1, 0x105, 0x01),
        W(1, 0x105, 0x00), W(1, 0x001, 0x20), W(1, 0x105, 0x01), W(1, 0x008, 0x00)
    };
    EXPECT_EQ(expected, seq);
}

TEST_F(Opl3Test, InitChipOpl2)
{
    build(1, 6, false, CHIPTYPE_OPL2);
    EXPECT_EQ(9u, opl.channelsPerChip);
    // The six requested pairs are dropped, since an OPL2 has no four-operator channels.
    EXPECT_EQ(0u, opl.fourOpCount);
    opl.initChip(0);
    const std::vector<RecordedWrite> &w = log.writes;
    // Nine channels x 4 writes + 4 set-up writes = 40. The set-up is the OPL3 one without its four
    // writes to 0x105, a register the OPL2 does not have.
    ASSERT_EQ(9u * 4 + 4, w.size());
    // Index 32 is where the last channel, number 8, begins (8 x 4).
    EXPECT_EQ(W(0, 0x032, 0), w[32]);
    EXPECT_EQ(W(0, 0x0B8, 0), w[35]);
    const std::vector<RecordedWrite> seq(w.end() - 4, w.end());
    const std::vector<RecordedWrite> expected =
    {
        W(0, 0x004, 0x60), W(0, 0x004, 0x80), W(0, 0x001, 0x20), W(0, 0x008, 0x00)
    };
    EXPECT_EQ(expected, seq);
}

// The type, the panning support and the channel count are read from the chips at reset. ESFM
// counts as an 18-channel chip like OPL3.
TEST_F(Opl3Test, ChipZeroDecidesTypeAndPanning)
{
    struct Case { int type; bool pan; size_t perChip; };
    const Case cases[] =
    {
        {CHIPTYPE_OPL3, false, 18},
        {CHIPTYPE_OPL3, true, 18},
        {CHIPTYPE_ESFM, false, 18},
        {CHIPTYPE_OPL2, false, 9},
    };
    for(const Case &k : cases)
    {
        // Has to be set before build(), because the manager asks the chip about panning while
        // resetting.
        log.fullPanning = k.pan;
        build(1, 0, false, k.type);
        EXPECT_EQ(k.type, opl.currentChipType);
        EXPECT_EQ(k.pan, opl.softPanningSupported);
        EXPECT_EQ(k.perChip, opl.channelsPerChip);
    }
}

TEST_F(Opl3Test, ToggleOpl3RewritesInitSequence)
{
    build(2);
    opl.toggleOPL3(false);
    // Two chips x 8 set-up writes, one whole block per chip. Index 6 within a block is the final
    // write to 0x105, so for chip 1 it is 8 + 6 = 14.
    ASSERT_EQ(16u, log.writes.size());
    EXPECT_EQ(W(0, 0x105, 0x00), log.writes[6]);
    EXPECT_EQ(W(0, 0x008, 0x00), log.writes[7]);
    EXPECT_EQ(W(1, 0x004, 0x60), log.writes[8]);
    EXPECT_EQ(W(1, 0x105, 0x00), log.writes[14]);

    log.clear();
    opl.toggleOPL3(true);
    EXPECT_EQ(W(0, 0x105, 0x01), log.writes[6]);

    // An OPL2 has no mode to switch, so the call must produce no write at all, not even the part
    // of the sequence it could accept.
    build(1, 0, false, CHIPTYPE_OPL2);
    opl.toggleOPL3(true);
    EXPECT_TRUE(log.writes.empty());
}

// ---- channel layout -----------------------------------------------------------

struct LayoutCase
{
    // Also becomes the test's name once the characters googletest does not allow are replaced.
    const char *name;
    int type;
    uint32_t chips;
    // Four-operator pairs requested over all chips together; they fill chip 0 first and then spill
    // onto the next chip.
    uint32_t fourOps;
    bool rhythm;
    // The request after clamping to six pairs for each OPL3 chip and to none on OPL2; 20 pairs on
    // 3 chips become 18.
    uint32_t expectFourOps;
    // Category digits for locals 0..22 of each chip; the last entry repeats.
    std::vector<std::string> cats;
    // Value written to 0x104 per chip (-1: none); the last entry repeats.
    std::vector<int> reg104;
};

// Digits: 0 regular, 1 and 2 first and second half of a pair, 3 to 7 the rhythm voices, 8 unusable
// in the current rhythm setting, 9 absent from the chip. Neighbouring string literals join into
// one 23-character entry. Register 0x104 has one bit per pair. Eight pairs on two chips put six on
// chip 0 (0x3F) and two on chip 1, where locals 0 and 1 join 3 and 4: "110220" and 0x03.
const LayoutCase kLayoutCases[] =
{
    {"1 chip plain", CHIPTYPE_OPL3, 1, 0, false, 0,
     {"000000000000000000" "88888"}, {0x00}},
    {"1 chip six pairs rhythm", CHIPTYPE_OPL3, 1, 6, true, 6,
     {"111222888111222000" "34567"}, {0x3F}},
    {"1 chip too many pairs", CHIPTYPE_OPL3, 1, 7, false, 6,
     {"111222000111222000" "88888"}, {0x3F}},
    {"2 chips eight pairs", CHIPTYPE_OPL3, 2, 8, false, 8,
     {"111222000111222000" "88888", "110220000000000000" "88888"}, {0x3F, 0x03}},
    {"2 chips twelve pairs rhythm", CHIPTYPE_OPL3, 2, 12, true, 12,
     {"111222888111222000" "34567"}, {0x3F}},
    {"3 chips twenty pairs", CHIPTYPE_OPL3, 3, 20, false, 18,
     {"111222000111222000" "88888"}, {0x3F}},
    {"2 chips one pair", CHIPTYPE_OPL3, 2, 1, false, 1,
     {"100200000000000000" "88888", "000000000000000000" "88888"}, {0x01, 0x00}},
    {"100 chips none", CHIPTYPE_OPL3, 100, 0, false, 0,
     {"000000000000000000" "88888"}, {0x00}},
    {"100 chips six pairs", CHIPTYPE_OPL3, 100, 6, true, 6,
     {"111222888111222000" "34567", "000000888000000000" "34567"}, {0x3F, 0x00}},
    {"100 chips twelve pairs", CHIPTYPE_OPL3, 100, 12, false, 12,
     {"111222000111222000" "88888", "111222000111222000" "88888",
      "000000000000000000" "88888"}, {0x3F, 0x3F, 0x00}},
    {"esfm behaves as opl3", CHIPTYPE_ESFM, 1, 3, false, 3,
     {"111222000000000000" "88888"}, {0x07}},
    {"opl2 pairs dropped", CHIPTYPE_OPL2, 2, 6, false, 0,
     {"000000000999999999" "88888"}, {-1}},
    {"opl2 rhythm", CHIPTYPE_OPL2, 1, 0, true, 0,
     {"000000888999999999" "34567"}, {-1}},
};

// Googletest finds this overload by the argument's type and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const LayoutCase &k, std::ostream *os) { *os << k.name; }

// Joins the fixture with the parameter interface, so each table row runs as a separate test with
// its own manager and log.
class Opl3Layout : public Opl3Test, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Opl3Layout, CategoriesAndFourOpRegister)
{
    const LayoutCase &k = GetParam();
    build(k.chips, k.fourOps, k.rhythm, k.type);
    EXPECT_EQ(k.expectFourOps, opl.fourOpCount);
    // Absent OPL2 channels keep their slots, so a chip's channels start at chip * 23 for every
    // chip type.
    ASSERT_EQ(23u * k.chips, opl.numChannels);

    for(uint32_t chip = 0; chip < k.chips; ++chip)
    {
        // Chips beyond the listed entries share the last one, which lets the 100-chip rows spell
        // out just the chips that differ.
        const std::string &want = k.cats[chip < k.cats.size() ? chip : k.cats.size() - 1];
        std::string got;
        // Turns the categories into a digit string, so a mismatch shows the whole layout of the
        // chip at once.
        for(size_t local = 0; local < 23; ++local)
            got += (char)('0' + opl.channelCategory[chip * 23 + local]);
        EXPECT_EQ(want, got) << "chip " << chip;
    }

    // The category update alone writes 0xBD and (OPL3) 0x104, chip by chip.
    log.clear();
    opl.updateChannelCategories();
    std::vector<RecordedWrite> expected;
    const uint8_t bd = k.rhythm ? 0x20 : 0x00;
    for(uint32_t chip = 0; chip < k.chips; ++chip)
    {
        expected.push_back(W(chip, 0x0BD, bd));
        const int v = k.reg104[chip < k.reg104.size() ? chip : k.reg104.size() - 1];
        // Minus one marks OPL2 rows: register 0x104 lies in the second bank, so no write to it may
        // appear.
        if(v >= 0)
            expected.push_back(W(chip, 0x104, (uint8_t)v));
    }
    EXPECT_EQ(expected, log.writes);
}

// The naming function is needed because googletest accepts letters, digits and underscores in a
// parameter name; "1 chip plain" becomes "1_chip_plain". The names must also stay distinct. The
// cast to unsigned char avoids passing isalnum a negative value, which is undefined.
INSTANTIATE_TEST_SUITE_P(Cases, Opl3Layout, ::testing::ValuesIn(kLayoutCases),
    [](const ::testing::TestParamInfo<LayoutCase> &info)
    {
        std::string n = info.param.name;
        for(char &ch : n)
            if(!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

TEST_F(Opl3Test, LayoutFollowsBuiltChipsUntilNextReset)
{
    // The chip count setter stores first and resets later; a category update
    // in between must stay within the chips that exist.
    build(1);
    // From here the stored count says 3 while one chip exists, so code that loops over chipCount
    // instead of the built chips would run past the arrays.
    opl.chipCount = 3;
    opl.fourOpCount = 18;
    opl.updateChannelCategories();
    // The request is not cut to the six pairs that one chip can hold; otherwise the reset below
    // would have only six left to spread over three chips.
    EXPECT_EQ(18u, opl.fourOpCount);
    ASSERT_EQ(23u, opl.channelCategory.size());
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x0BD, 0x00), W(0, 0x104, 0x3F)}), log.writes);
    opl.reset(0, 44100);
    EXPECT_EQ(69u, opl.numChannels);
    // Local 11 holds the sixth pair of a chip, so on chip 2 this is the 18th and last pair of the
    // request.
    EXPECT_EQ(OPL3::ChanCat_4op_First, opl.channelCategory[2 * 23 + 11]);
}

TEST_F(Opl3Test, Opl2NeverReceivesSecondBank)
{
    // The pairs and rhythm mode are requested on purpose, to drive the paths that on OPL3 would
    // write 0x104 or second-bank registers.
    build(2, 6, true, CHIPTYPE_OPL2);
    useFakeModels();
    OplTimbre t = makeTimbre(0x11223344, 0x55667788, 0x10, 0x20, 0x0E);
    // Runs over all 46 slots, including locals 9 to 17 that an OPL2 lacks; programming those must
    // be ignored, not redirected to another register.
    for(size_t c = 0; c < opl.numChannels; ++c)
    {
        opl.setPatch(c, &t);
        opl.setPan(c, 10);
        opl.touchNote(c, 100, 100, 100);
        opl.noteOn(c, c + 3, 60.0);
        opl.noteOff(c);
    }
    opl.silenceAll();
    opl.toggleOPL3(true);
    // Raw writes pass the same check: registers from 0x100 up are dropped for an OPL2.
    opl.writeReg(0, 0x105, 1);
    opl.writeReg(1, 0x1B0, 0x20);
    opl.reset(0, 44100);
    EXPECT_FALSE(log.anyWriteAtOrAbove(0x100));
    EXPECT_TRUE(log.pans.empty());
    EXPECT_EQ(0u, opl.fourOpCount);
}

TEST_F(Opl3Test, DeepFlagsWrittenToEveryChip)
{
    build(3, 0, true);
    useFakeModels();
    // The voice sets its key bit 0x10 beside the rhythm-mode bit 0x20, which gives the 0x30
    // checked next.
    opl.noteOn(18, 0, 40.0);     // bass drum key-on bit on chip 0
    ASSERT_EQ(0x30u, opl.regBD[0]);

    struct Case { bool tremolo, vibrato, rhythm; uint8_t bd; };
    const Case cases[] =
    {
        {false, false, false, 0x00},
        {true, false, false, 0x80},
        {false, true, false, 0x40},
        {false, false, true, 0x20},
        {true, true, true, 0xE0},
    };
    // The byte is rebuilt from the three flags alone: 0x80 tremolo, 0x40 vibrato, 0x20 rhythm. The
    // first case already turns the stored 0x30 into 0x00, so a sounding drum loses its key bit.
    for(const Case &k : cases)
    {
        opl.deepTremolo = k.tremolo;
        opl.deepVibrato = k.vibrato;
        opl.rhythmMode = k.rhythm;
        log.clear();
        opl.commitDeepFlags();
        const std::vector<RecordedWrite> expected =
            {W(0, 0x0BD, k.bd), W(1, 0x0BD, k.bd), W(2, 0x0BD, k.bd)};
        EXPECT_EQ(expected, log.writes);
        EXPECT_EQ(k.bd, opl.regBD[0]) << "key-on bits cleared";
    }
}

// ---- silencing ----------------------------------------------------------------

TEST_F(Opl3Test, SilenceAllSequence)
{
    build(1, 0, true);
    // Planted key-on bytes show that silencing clears only bit 0x20 and keeps block and frequency:
    // 0x3F becomes 0x1F on channel 0 and 0x2A becomes 0x0A on channel 9.
    opl.keyBlockFNumCache[0] = 0x3F;
    opl.keyBlockFNumCache[9] = 0x2A;
    // All five drum key bits are set besides the rhythm bit, so the first write must reduce 0x3F
    // to 0x20.
    opl.regBD[0] = 0x3F;
    opl.silenceAll();

    const std::vector<RecordedWrite> &w = log.writes;
    // 0xBD, then per channel: key-off, then 0x40/0x80 of modulator and carrier.
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(W(0, 0x0BD, 0x20), w[0]);
    const std::vector<RecordedWrite> ch0(w.begin() + 1, w.begin() + 6);
    const std::vector<RecordedWrite> want0 =
    {
        W(0, 0x0B0, 0x1F), W(0, 0x040, 0x3F), W(0, 0x080, 0xFF), W(0, 0x043, 0x3F), W(0, 0x083, 0xFF)
    };
    EXPECT_EQ(want0, ch0);
    // One 0xBD write comes first and each melodic channel takes five, so channel 9 starts at 1 + 9
    // * 5 = 46. Its registers are those of channel 0 plus 0x100.
    const std::vector<RecordedWrite> ch9(w.begin() + 1 + 9 * 5, w.begin() + 1 + 10 * 5);
    const std::vector<RecordedWrite> want9 =
    {
        W(0, 0x1B0, 0x0A), W(0, 0x140, 0x3F), W(0, 0x180, 0xFF), W(0, 0x143, 0x3F), W(0, 0x183, 0xFF)
    };
    EXPECT_EQ(want9, ch9);

    // Rhythm voices: their key-off is a 0xBD write; only present operators.
    const std::vector<RecordedWrite> rhythm(w.begin() + 1 + 18 * 5, w.end());
    const std::vector<RecordedWrite> wantRhythm =
    {
        W(0, 0x0BD, 0x20), W(0, 0x050, 0x3F), W(0, 0x090, 0xFF), W(0, 0x053, 0x3F), W(0, 0x093, 0xFF),
        W(0, 0x0BD, 0x20), W(0, 0x054, 0x3F), W(0, 0x094, 0xFF),
        W(0, 0x0BD, 0x20), W(0, 0x052, 0x3F), W(0, 0x092, 0xFF),
        W(0, 0x0BD, 0x20), W(0, 0x055, 0x3F), W(0, 0x095, 0xFF),
        W(0, 0x0BD, 0x20), W(0, 0x051, 0x3F), W(0, 0x091, 0xFF),
    };
    EXPECT_EQ(wantRhythm, rhythm);
    // The flag makes the next noteOn() rewrite the 0x20 bytes even if the model asks for no
    // multiplier offset.
    for(size_t c = 0; c < opl.numChannels; ++c)
        EXPECT_EQ(1, opl.mulOffsetApplied[c]);
}

// Outside rhythm mode a rhythm voice has no key bit to clear, so the total is 103 writes against
// 108 in the sequence test, one fewer for each of the five voices.
TEST_F(Opl3Test, SilenceAllWithoutRhythmSkipsBdKeyOff)
{
    build(1, 0, false);
    opl.silenceAll();
    // 1 (0xBD) + 18 melodic x 5 + rhythm operators (4 + 2 + 2 + 2 + 2), no 0xBD key-offs.
    EXPECT_EQ(1u + 18 * 5 + 12, log.writes.size());
}

TEST_F(Opl3Test, SilenceAllOnOpl2SkipsMissingChannels)
{
    build(2, 0, false, CHIPTYPE_OPL2);
    opl.silenceAll();
    EXPECT_FALSE(log.anyWriteAtOrAbove(0x100));
    // Per chip: 0xBD, 9 melodic x 5, rhythm operators 12.
    EXPECT_EQ(2u * (1 + 9 * 5 + 12), log.writes.size());
    // The second write already belongs to chip 1: 0xBD goes to all chips before any channel is
    // silenced.
    EXPECT_EQ(W(1, 0x0BD, 0x00), log.writes[1]);
}

// ---- setPatch -----------------------------------------------------------------

TEST_F(Opl3Test, SetPatchWritesOperatorsThenFeedback)
{
    build(1);
    // Each byte differs, so a swapped operator or a wrong byte order would show up in the expected
    // writes.
    OplTimbre t = makeTimbre(0xE1806021, 0xE2816122, 0x4A, 0x8B, 0x0D);
    // Planted output bits that must be merged with the timbre's feedback byte: 0x20 | 0x0D = 0x2D.
    opl.regC0[1] = 0x20;
    opl.setPatch(1, &t);
    const std::vector<RecordedWrite> expected =
    {
        W(0, 0x021, 0x21), W(0, 0x024, 0x22),
        W(0, 0x061, 0x60), W(0, 0x064, 0x61),
        W(0, 0x081, 0x80), W(0, 0x084, 0x81),
        W(0, 0x0E1, 0xE1), W(0, 0x0E4, 0xE2),
        W(0, 0x0C1, 0x2D),
    };
    EXPECT_EQ(expected, log.writes);
    EXPECT_EQ(&t, opl.insCache[1]);

    // Same timbre again: nothing; after clearInstCache: written again.
    log.clear();
    // The cache compares addresses, not contents. Changing a timbre in place is therefore not
    // noticed until clearInstCache() has been called.
    opl.setPatch(1, &t);
    EXPECT_TRUE(log.writes.empty());
    opl.clearInstCache();
    // Cleared entries point at the default timbre and not at null, so noteOn() and touchNote() can
    // still read a timbre from an unprogrammed channel.
    EXPECT_EQ(&OPL3::c_defaultInsCache, opl.insCache[1]);
    opl.setPatch(1, &t);
    EXPECT_EQ(expected, log.writes);

    // An equal timbre at another address counts as different.
    log.clear();
    OplTimbre copy = t;
    opl.setPatch(1, &copy);
    EXPECT_EQ(expected, log.writes);
}

TEST_F(Opl3Test, SetPatchClearsMultiplierFlag)
{
    build(1);
    OplTimbre t = makeTimbre(0, 0, 0, 0, 0);
    // A new patch writes fresh 0x20 bytes, so there is no altered multiplier left for the next
    // note to restore.
    opl.mulOffsetApplied[4] = 1;
    opl.setPatch(4, &t);
    EXPECT_EQ(0, opl.mulOffsetApplied[4]);
}

TEST_F(Opl3Test, SetPatchSecondBankAndOpl2)
{
    build(1);
    OplTimbre t = makeTimbre(0x04030201, 0x08070605, 0, 0, 0x01);
    // Local 14 is channel 5 of the second bank. Its last write goes to 0x1C5 and combines the
    // default output bits with the timbre: 0x30 | 0x01 = 0x31.
    opl.setPatch(14, &t);   // local 14: second bank, operators 0x10A/0x10D
    ASSERT_EQ(9u, log.writes.size());
    EXPECT_EQ(W(0, 0x12A, 0x01), log.writes[0]);
    EXPECT_EQ(W(0, 0x12D, 0x05), log.writes[1]);
    EXPECT_EQ(W(0, 0x1C5, 0x31), log.writes[8]);

    build(1, 0, false, CHIPTYPE_OPL2);
    opl.setPatch(2, &t);
    ASSERT_EQ(9u, log.writes.size());
    EXPECT_EQ(W(0, 0x0C2, 0x01), log.writes[8]) << "no output bits on OPL2";
}

TEST_F(Opl3Test, SetPatchLevelsOnlyForDmxOnRegularChannels)
{
    struct Case { int model; size_t channel; bool levels; };
    const Case cases[] =
    {
        {OplModel_DMX, 6, true},
        {OplModel_DMXFixed, 6, true},
        {OplModel_DMX, 0, false},       // first half of a four-operator pair
        {OplModel_DMX, 3, false},       // second half
        {OplModel_DMXFixedHMI, 6, false},
        {OplModel_Generic, 6, false},
    };
    OplTimbre t = makeTimbre(0, 0, 0x5A, 0x9B, 0);
    for(const Case &k : cases)
    {
        // One requested pair occupies channels 0 and 3, which leaves channel 6 as a regular one to
        // compare with.
        build(1, 1, false);
        opl.setVolumeScaleModel(k.model);
        opl.setPatch(k.channel, &t);
        // Column 0 of the map is the modulator's register offset and column 1 the carrier's;
        // second-bank channels carry the 0x100 in it.
        const uint16_t mod = g_operatorsMap[k.channel][0];
        const uint16_t car = g_operatorsMap[k.channel][1];
        // The two level writes come ahead of the usual nine, hence 11. They contain the timbre's
        // bytes unscaled, and DMXFixedHMI does not get them although DMXFixed does.
        if(k.levels)
        {
            ASSERT_EQ(11u, log.writes.size());
            EXPECT_EQ(W(0, (uint16_t)(0x40 + mod), 0x5A), log.writes[0]);
            EXPECT_EQ(W(0, (uint16_t)(0x40 + car), 0x9B), log.writes[1]);
        }
        else
            EXPECT_EQ(9u, log.writes.size()) << "model " << k.model << " channel " << k.channel;
    }
}

TEST_F(Opl3Test, SetPatchRhythmVoices)
{
    // Modulator bytes run from 0x11 to 0x44 and carrier bytes from 0x55 to 0x88, so each expected
    // value tells which half and which register it came from.
    OplTimbre t = makeTimbre(0x44332211, 0x88776655, 0, 0, 0x0B);
    struct Case { size_t local; bool cmf; std::vector<RecordedWrite> writes; };
    const Case cases[] =
    {
        // Bass drum: both operators and its own feedback on 0xC6.
        {18, false, {W(0, 0x30, 0x11), W(0, 0x33, 0x55), W(0, 0x70, 0x22), W(0, 0x73, 0x66),
                     W(0, 0x90, 0x33), W(0, 0x93, 0x77), W(0, 0xF0, 0x44), W(0, 0xF3, 0x88),
                     W(0, 0xC6, 0x3B)}},
        // Snare: carrier half only, then the pan bits alone on 0xC7.
        {19, false, {W(0, 0x34, 0x55), W(0, 0x74, 0x66), W(0, 0x94, 0x77), W(0, 0xF4, 0x88),
                     W(0, 0xC7, 0x30)}},
        // Tom-tom: modulator half, pan bits on 0xC8.
        {20, false, {W(0, 0x32, 0x11), W(0, 0x72, 0x22), W(0, 0x92, 0x33), W(0, 0xF2, 0x44),
                     W(0, 0xC8, 0x30)}},
        // Cymbal: carrier half, no 0xC0 register of its own.
        {21, false, {W(0, 0x35, 0x55), W(0, 0x75, 0x66), W(0, 0x95, 0x77), W(0, 0xF5, 0x88)}},
        {22, false, {W(0, 0x31, 0x11), W(0, 0x71, 0x22), W(0, 0x91, 0x33), W(0, 0xF1, 0x44)}},
        // In CMF music every single-operator voice takes the modulator half.
        {19, true, {W(0, 0x34, 0x11), W(0, 0x74, 0x22), W(0, 0x94, 0x33), W(0, 0xF4, 0x44),
                    W(0, 0xC7, 0x30)}},
        {21, true, {W(0, 0x35, 0x11), W(0, 0x75, 0x22), W(0, 0x95, 0x33), W(0, 0xF5, 0x44)}},
    };
    for(const Case &k : cases)
    {
        build(1, 0, true);
        // The mode is set after the reset and takes effect in the next setPatch(), where it
        // decides which half of the timbre a single-operator voice gets.
        opl.musicMode = k.cmf ? OPL3::MODE_CMF : OPL3::MODE_MIDI;
        opl.setPatch(k.local, &t);
        EXPECT_EQ(k.writes, log.writes) << "local " << k.local << (k.cmf ? " cmf" : "");
    }
}

// ---- noteOn / noteOff -----------------------------------------------------------

TEST_F(Opl3Test, NoteOnMelodicWritesFrequencyAndKeyOn)
{
    build(1);
    useFakeModels();
    // The low byte 0xBC goes to 0x1A1, and the high byte with key-on, 0x1A | 0x20 = 0x3A, goes to
    // 0x1B1.
    g_freqValue = 0x1ABC & 0x1FFF;   // block 6, F-number 0x2BC
    opl.noteOn(10, 0, 64.5);
    // The reset's silencing marked the channel, so the unprogrammed channel's
    // default 0x20 bytes come back first.
    const std::vector<RecordedWrite> expected =
        {W(0, 0x121, 0x03), W(0, 0x124, 0x81), W(0, 0x1A1, 0xBC), W(0, 0x1B1, 0x3A)};
    EXPECT_EQ(expected, log.writes);
    EXPECT_EQ(0x3Au, opl.keyBlockFNumCache[10]);
    EXPECT_DOUBLE_EQ(64.5, g_freqLastTone);

    log.clear();
    // Key-off rewrites the cached 0x3A without bit 0x20, giving 0x1A. Block and frequency stay, so
    // the release phase keeps its pitch.
    opl.noteOff(10);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x1B1, 0x1A)}), log.writes);
}

TEST_F(Opl3Test, NoteOnWithInstalledModels)
{
    // Tone 69 is F-number 579 at block 4 in the generic model, 580/4 in DMX.
    struct Case { int model; uint8_t a0, b0; };
    // 579 is 0x243: the low byte 0x43 goes to 0xA0, and 0xB0 gets 0x02 | block 4 << 2 | key-on
    // 0x20 = 0x32. DMX's 580 is 0x244 and differs only in the low byte.
    const Case cases[] = {{OplModel_Generic, 0x43, 0x32}, {OplModel_DMX, 0x44, 0x32}};
    OplTimbre t = makeTimbre(0x21, 0x21, 0, 0, 0);
    for(const Case &k : cases)
    {
        build(1);
        opl.setVolumeScaleModel(k.model);
        opl.setPatch(0, &t);
        log.clear();
        opl.noteOn(0, 0, 69.0);
        EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0xA0, k.a0), W(0, 0xB0, k.b0)}), log.writes)
            << "model " << k.model;
    }
    // Tone 120 lies above block 7: the generic model asks for one more octave.
    log.clear();
    opl.setVolumeScaleModel(OplModel_Generic);
    opl.noteOn(0, 0, 120.0);
    ASSERT_EQ(4u, log.writes.size());
    // One octave more is one step of the multiplier here: the timbre's 0x21 becomes 0x22 on both
    // operators.
    EXPECT_EQ(W(0, 0x20, 0x22), log.writes[0]);
    EXPECT_EQ(W(0, 0x23, 0x22), log.writes[1]);
    // The mask keeps key-on (0x20) and the three block bits (0x1C); all four set means block 7.
    // The upper frequency bits are left out of the check.
    EXPECT_EQ(0x3C, log.writes[3].value & 0x3C) << "block 7 with key-on";
}

TEST_F(Opl3Test, NoteOnClampsTone)
{
    build(1);
    useFakeModels();
    // NaN is the awkward case: a plain "tone < 0" test is false for it and would let it reach the
    // model.
    const double tones[] = {-5.0, -0.0001, NAN, -INFINITY};
    for(double tone : tones)
    {
        // Back to the marker value, so a 0.0 left by the previous tone cannot pass for the current
        // one.
        g_freqLastTone = -1.0;
        opl.noteOn(0, 0, tone);
        EXPECT_EQ(0.0, g_freqLastTone) << tone;
    }
}

TEST_F(Opl3Test, NoteOnOutOfRangeSecondChannelCountsAsZero)
{
    build(1, 1);
    useFakeModels();
    OplTimbre a = makeTimbre(0x21, 0x22, 0, 0, 0);
    opl.setPatch(0, &a);
    log.clear();
    // An offset of 1 forces the 0x20 writes and so reveals which operators noteOn() handles: 0x21
    // becomes 0x22 and 0x22 becomes 0x23.
    g_freqMulOffset = 1;
    // Channel 0 is a four-operator first half, so four operators are handled;
    // c2 out of range reads channel 0's own timbre and operators.
    opl.noteOn(0, 999, 60.0);
    // The operator writes appear twice because the second half of the pair falls back to channel
    // 0. The frequency and key-on are still written once.
    const std::vector<RecordedWrite> expected =
    {
        W(0, 0x20, 0x22), W(0, 0x23, 0x23), W(0, 0x20, 0x22), W(0, 0x23, 0x23),
        W(0, 0xA0, 0x00), W(0, 0xB0, 0x20)
    };
    EXPECT_EQ(expected, log.writes);
}

TEST_F(Opl3Test, NoteOnMultiplierOffset)
{
    struct Case
    {
        const char *what;
        uint8_t mod20, car20;
        uint32_t mulOffset;
        uint8_t wantMod, wantCar;   // 0: not written
    };
    // Only the low four bits hold the multiplier. With offset 2, 0x2E would reach 16, so it is
    // capped at 0x2F and the carrier gets no offset. 0x2D reaches exactly 15, which is not a cap,
    // so the carrier still moves from 0x21 to 0x23.
    const Case cases[] =
    {
        {"offset added", 0x21, 0x31, 2, 0x23, 0x33},
        {"saturates and ends the offset", 0x2E, 0x21, 2, 0x2F, 0},
        {"exactly 15 keeps going", 0x2D, 0x21, 2, 0x2F, 0x23},
        {"no offset, nothing applied", 0x21, 0x31, 0, 0, 0},
    };
    for(const Case &k : cases)
    {
        build(1);
        useFakeModels();
        OplTimbre t = makeTimbre(k.mod20, k.car20, 0, 0, 0);
        // Patching clears the flag that the reset's silencing left, so a carrier skipped by the
        // cap is not written back either.
        opl.setPatch(5, &t);
        log.clear();
        g_freqMulOffset = k.mulOffset;
        opl.noteOn(5, 0, 100.0);
        std::vector<RecordedWrite> expected;
        if(k.wantMod)
            expected.push_back(W(0, 0x2A, k.wantMod));
        if(k.wantCar)
            expected.push_back(W(0, 0x2D, k.wantCar));
        expected.push_back(W(0, 0xA5, 0x00));
        expected.push_back(W(0, 0xB5, 0x20));
        EXPECT_EQ(expected, log.writes) << k.what;
    }
}

TEST_F(Opl3Test, NoteOnRestoresMultiplierOnce)
{
    build(1);
    useFakeModels();
    OplTimbre t = makeTimbre(0x21, 0x31, 0, 0, 0);
    opl.setPatch(2, &t);
    g_freqMulOffset = 1;
    opl.noteOn(2, 0, 100.0);
    // The flag records that the chip now holds altered 0x20 bytes.
    EXPECT_EQ(1, opl.mulOffsetApplied[2]);

    log.clear();
    g_freqMulOffset = 0;
    // With no offset but the flag set, the plain bytes 0x21 and 0x31 are put back once and the
    // flag is cleared. The identical note after it writes frequency and key-on alone.
    opl.noteOn(2, 0, 60.0);
    const std::vector<RecordedWrite> restore =
        {W(0, 0x22, 0x21), W(0, 0x25, 0x31), W(0, 0xA2, 0x00), W(0, 0xB2, 0x20)};
    EXPECT_EQ(restore, log.writes);
    EXPECT_EQ(0, opl.mulOffsetApplied[2]);

    log.clear();
    opl.noteOn(2, 0, 60.0);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0xA2, 0x00), W(0, 0xB2, 0x20)}), log.writes);
}

// A capped offset on the modulator while the flag is set: the carrier goes
// back to its value, but the flag stays, so that the next plain note puts
// the modulator back too (it kept multiplier 15 for good).
TEST_F(Opl3Test, CappedOffsetKeepsTheRestoreFlag)
{
    build(1);
    useFakeModels();
    OplTimbre t = makeTimbre(0x2E, 0x21, 0, 0, 0);
    opl.setPatch(0, &t);
    // First note: 14 + 1 is exactly 15, so the carrier is raised too, from 0x21 to 0x22, and the
    // flag is set.
    g_freqMulOffset = 1;
    opl.noteOn(0, 0, 100.0);
    // Second note: 14 + 2 passes 15, so the modulator is capped at 0x2F and the offset ends there.
    // The carrier still holds 0x22 from the first note and has to return to 0x21.
    g_freqMulOffset = 2;
    log.clear();
    opl.noteOn(0, 0, 110.0);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x20, 0x2F), W(0, 0x23, 0x21), W(0, 0xA0, 0x00), W(0, 0xB0, 0x20)}),
              log.writes);
    // Clearing the flag here would leave the modulator's 0x2F in the chip, as the next plain note
    // would see nothing to restore.
    EXPECT_EQ(1, opl.mulOffsetApplied[0]);
    g_freqMulOffset = 0;
    log.clear();
    opl.noteOn(0, 0, 60.0);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x20, 0x2E), W(0, 0x23, 0x21), W(0, 0xA0, 0x00), W(0, 0xB0, 0x20)}),
              log.writes);
    EXPECT_EQ(0, opl.mulOffsetApplied[0]);
}

TEST_F(Opl3Test, NoteOnAfterSilenceRewritesMultipliers)
{
    // silenceAll marks every channel, so the next note restores 0x20 bytes.
    build(1);
    useFakeModels();
    OplTimbre t = makeTimbre(0x21, 0x31, 0, 0, 0);
    opl.setPatch(0, &t);
    // setPatch() cleared the flag and silenceAll() sets it again, which is why two operator writes
    // precede the usual two of a note.
    opl.silenceAll();
    log.clear();
    opl.noteOn(0, 0, 60.0);
    EXPECT_EQ(4u, log.writes.size());
    EXPECT_EQ(W(0, 0x20, 0x21), log.writes[0]);
}

TEST_F(Opl3Test, NoteOnFourOperatorPair)
{
    // Six pairs fill chip 0 and the other two land on chip 1, as locals 0 with 3 and 1 with 4.
    build(2, 8);
    useFakeModels();
    // Chip 1, locals 1 and 4: a pair.
    const size_t c1 = 23 + 1, c2 = 23 + 4;
    ASSERT_EQ(OPL3::ChanCat_4op_First, opl.channelCategory[c1]);
    OplTimbre a = makeTimbre(0x21, 0x22, 0, 0, 0);
    OplTimbre b = makeTimbre(0x23, 0x24, 0, 0, 0);
    opl.setPatch(c1, &a);
    opl.setPatch(c2, &b);
    log.clear();
    // Splits into 0x55 for 0xA1 and 0x0C | 0x20 = 0x2C for 0xB1.
    g_freqValue = 0x0C55;
    g_freqMulOffset = 1;
    opl.noteOn(c1, c2, 110.0);
    const std::vector<RecordedWrite> expected =
    {
        W(1, 0x21, 0x22), W(1, 0x24, 0x23), W(1, 0x29, 0x24), W(1, 0x2C, 0x25),
        W(1, 0xA1, 0x55), W(1, 0xB1, 0x2C)
    };
    EXPECT_EQ(expected, log.writes);
    EXPECT_EQ(1, opl.mulOffsetApplied[c1]);
    EXPECT_EQ(1, opl.mulOffsetApplied[c2]);
    // Both halves get their multipliers changed and flagged, but a key-on value stored for the
    // second half would claim a note of its own there.
    EXPECT_EQ(0u, opl.keyBlockFNumCache[c2]) << "the pair keys on through its first channel";

    // A regular channel handles only its own two operators, whatever c2 is.
    log.clear();
    // Local 6 is a regular channel: two operator bytes, one frequency byte and one key-on byte.
    opl.noteOn(23 + 6, c2, 110.0);
    EXPECT_EQ(4u, log.writes.size());
}

TEST_F(Opl3Test, NoteOnRhythmVoices)
{
    struct Case { size_t local; bool rhythm; bool cmf; std::vector<RecordedWrite> writes; uint32_t bd; };
    // The frequency goes out without bit 0x20, as 0x34 and 0x12, because these voices are keyed
    // through 0xBD. Their bits run from 0x10 for local 18 down to 0x01 for local 22, next to the
    // rhythm bit 0x20. Locals 20 to 22 share the frequency registers 0xA8 and 0xB8.
    const Case cases[] =
    {
        {18, true, false, {W(0, 0xA6, 0x34), W(0, 0xB6, 0x12), W(0, 0xBD, 0x30)}, 0x30},
        {19, true, false, {W(0, 0xA7, 0x34), W(0, 0xB7, 0x12), W(0, 0xBD, 0x28)}, 0x28},
        {20, true, false, {W(0, 0xA8, 0x34), W(0, 0xB8, 0x12), W(0, 0xBD, 0x24)}, 0x24},
        {21, true, false, {W(0, 0xA8, 0x34), W(0, 0xB8, 0x12), W(0, 0xBD, 0x22)}, 0x22},
        {22, true, false, {W(0, 0xA8, 0x34), W(0, 0xB8, 0x12), W(0, 0xBD, 0x21)}, 0x21},
        // Rhythm mode off: frequency only.
        {18, false, false, {W(0, 0xA6, 0x34), W(0, 0xB6, 0x12)}, 0x00},
        // CMF music takes the pan map: cymbal and hi-hat have no frequency register.
        {21, true, true, {W(0, 0xBD, 0x22)}, 0x22},
        {20, true, true, {W(0, 0xA8, 0x34), W(0, 0xB8, 0x12), W(0, 0xBD, 0x24)}, 0x24},
    };
    for(const Case &k : cases)
    {
        build(1, 0, k.rhythm);
        useFakeModels();
        opl.musicMode = k.cmf ? OPL3::MODE_CMF : OPL3::MODE_MIDI;
        g_freqValue = 0x1234;
        opl.noteOn(k.local, 0, 50.0);
        EXPECT_EQ(k.writes, log.writes) << "local " << k.local;
        EXPECT_EQ(k.bd, opl.regBD[0]);

        // Key-off clears the bit again (rhythm mode only).
        log.clear();
        // Clearing the single key bit leaves 0x20 in 0xBD, so rhythm mode itself stays on. Without
        // rhythm mode the voice was never keyed and nothing may be written.
        opl.noteOff(k.local);
        if(k.rhythm)
            EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0xBD, 0x20)}), log.writes);
        else
            EXPECT_TRUE(log.writes.empty());
    }
}

TEST_F(Opl3Test, NoteOnMelodicInCmfModeUsesPanMap)
{
    build(1, 0, true);
    useFakeModels();
    // A melodic channel has the same register in the pan map, so the CMF lookup must not alter its
    // writes: 0x01 to 0xA3 and 0x01 | 0x20 to 0xB3.
    opl.musicMode = OPL3::MODE_CMF;
    OplTimbre t = makeTimbre(0, 0, 0, 0, 0);
    opl.setPatch(3, &t);
    log.clear();
    g_freqValue = 0x0101;
    opl.noteOn(3, 0, 60.0);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0xA3, 0x01), W(0, 0xB3, 0x21)}), log.writes);
}

TEST_F(Opl3Test, NoteOffOnOpl2IgnoresMissingChannels)
{
    build(1, 0, false, CHIPTYPE_OPL2);
    for(size_t c = 9; c < 18; ++c)
        opl.noteOff(c);
    EXPECT_TRUE(log.writes.empty());
    // Local 8 is the last channel an OPL2 has. All bits are set to show that key-off clears 0x20
    // alone: 0xFF becomes 0xDF.
    opl.keyBlockFNumCache[8] = 0xFF;
    opl.noteOff(8);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0xB8, 0xDF)}), log.writes);
}

// ---- touchNote ------------------------------------------------------------------

TEST_F(Opl3Test, TouchNoteFillsVolumeRecord)
{
    build(1);
    useFakeModels();
    // Out-of-range inputs are cut to seven bits and not clamped: 0xFF becomes 127, and 0x100 | 90
    // becomes 90.
    opl.masterVolume = 0xFF;
    // The model gets the low six bits as levels: 0xD5 gives 0x15 and 0x6A gives 0x2A. The feedback
    // byte's lowest bit is the connection, here 1, hence voice mode 1.
    OplTimbre t = makeTimbre(0, 0, 0xD5, 0x6A, 0x0F);
    opl.setPatch(7, &t);
    opl.touchNote(7, 0x80 | 100, 0x100 | 90, 0x80 | 80, 127, true);
    EXPECT_EQ(100, g_volSeen.velocity);
    EXPECT_EQ(90, g_volSeen.channelVolume);
    EXPECT_EQ(80, g_volSeen.channelExpression);
    EXPECT_EQ(127, g_volSeen.masterVolume);
    EXPECT_EQ(0x0F, g_volSeen.feedbackConnection);
    EXPECT_EQ(0x15, g_volSeen.modulatorTL);
    EXPECT_EQ(0x2A, g_volSeen.carrierTL);
    EXPECT_TRUE(g_volSeen.isDrum != 0);
    EXPECT_EQ(1, g_volSeen.voiceMode);
}

TEST_F(Opl3Test, TouchNoteVoiceModesAndScaling)
{
    struct Case
    {
        size_t channel;          // in a 1-chip layout with 6 pairs and rhythm mode
        uint8_t conn, pairConn;  // connection bit of this and of the other half
        bool scaleMods;
        uint8_t mode;
        bool scaleMod, scaleCar;
    };
    // For pairs the first half's connection counts 1 and the second half's counts 2, added to a
    // base of 2 on a first half and 6 on a second. Channel 3 with its own bit set and its
    // partner's clear is 6 + 2 = 8. Mode and scaling therefore depend on both timbres, whichever
    // half is touched.
    const Case cases[] =
    {
        {15, 0, 0, false, 0, false, true},   // regular FM
        {15, 0, 0, true, 0, true, true},
        {15, 1, 0, false, 1, true, true},    // regular AM
        {18, 0, 0, false, 0, false, true},   // bass drum follows its connection
        {18, 1, 0, false, 1, true, true},
        {19, 0, 0, false, 1, true, true},    // other rhythm voices: mode 1
        {6, 0, 0, false, 1, true, true},     // taken by the rhythm section
        {0, 0, 0, false, 2, false, false},   // 4op first, FM-FM
        {0, 0, 0, true, 2, true, true},
        {0, 1, 0, false, 3, true, false},
        {0, 0, 1, false, 4, false, true},
        {0, 1, 1, false, 5, true, false},
        {3, 0, 0, false, 6, false, true},    // 4op second: first half's connection first
        {3, 0, 1, false, 7, false, true},
        {3, 1, 0, false, 8, false, true},
        {3, 1, 1, false, 9, true, true},
        {3, 1, 1, true, 9, true, true},
    };
    for(const Case &k : cases)
    {
        build(1, 6, true);
        useFakeModels();
        opl.scaleModulators = k.scaleMods;
        OplTimbre self = makeTimbre(0, 0, 0, 0, k.conn);
        OplTimbre other = makeTimbre(0, 0, 0, 0, k.pairConn);
        opl.setPatch(k.channel, &self);
        // The partner has to be patched as well, since its connection bit is read through the
        // cache; the halves of a pair lie three channels apart.
        if(opl.channelCategory[k.channel] == OPL3::ChanCat_4op_First)
            opl.setPatch(k.channel + 3, &other);
        else if(opl.channelCategory[k.channel] == OPL3::ChanCat_4op_Second)
            opl.setPatch(k.channel - 3, &other);
        opl.touchNote(k.channel, 100, 100, 100);
        EXPECT_EQ(k.mode, g_volSeen.voiceMode) << "channel " << k.channel;
        EXPECT_EQ(k.scaleMod, g_volSeen.scaleModulator != 0) << "channel " << k.channel;
        EXPECT_EQ(k.scaleCar, g_volSeen.scaleCarrier != 0) << "channel " << k.channel;
    }
}

TEST_F(Opl3Test, TouchNoteWritesLevelsWithKeyScaleBits)
{
    build(1);
    useFakeModels();
    g_volPassThrough = false;
    // 0x7F is cut to 0x3F and joined with the timbre's two key-scale bits 0xC0, giving 0xFF.
    g_volModTL = 0x7F;     // only the low 6 bits reach the chip
    g_volCarTL = 0x05;
    // The timbre's own levels 0x10 and 0x20 must not show in the result. Only its top two bits
    // survive, so the carrier becomes 0x40 | 0x05 = 0x45.
    OplTimbre t = makeTimbre(0, 0, 0xC0 | 0x10, 0x40 | 0x20, 0x00);
    opl.setPatch(9, &t);
    log.clear();
    opl.touchNote(9, 127, 127, 127);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x140, 0xFF), W(0, 0x143, 0x45)}), log.writes);
}

TEST_F(Opl3Test, TouchNoteBrightness)
{
    struct Case { uint8_t brightness; bool drum; uint8_t wantMod; };
    // Taken from the conversion function itself, so the expectation follows its curve instead of
    // fixing a number.
    const uint8_t b64 = oplModels_xgBrightnessToOPL(64);
    // With b as the converted brightness, the level becomes 40 * b / 63 - b + 63: b = 63 leaves 40
    // as it is and b = 0 gives 63, the quietest level. Drums and values above 127 skip the step.
    const Case cases[] =
    {
        {127, false, 40},
        {0, true, 40},
        {0, false, 63},       // b = 0 silences the unscaled operator
        {64, false, (uint8_t)(40 * b64 / 63 - b64 + 63)},
        {200, false, 40},     // out of range counts as "no effect"
    };
    for(const Case &k : cases)
    {
        build(1);
        useFakeModels();
        g_volPassThrough = false;
        g_volModTL = 40;
        g_volCarTL = 10;
        // With connection 0 the volume model scales the carrier alone. Brightness acts on the
        // operator that is left unscaled, here the modulator.
        OplTimbre t = makeTimbre(0, 0, 0, 0, 0x00);   // FM: modulator not scaled
        opl.setPatch(0, &t);
        log.clear();
        opl.touchNote(0, 100, 100, 100, k.brightness, k.drum);
        ASSERT_EQ(2u, log.writes.size());
        EXPECT_EQ(k.wantMod, log.writes[0].value) << (int)k.brightness;
        EXPECT_EQ(10, log.writes[1].value) << "scaled carrier untouched";
    }
}

TEST_F(Opl3Test, TouchNoteRhythmWritesPresentOperatorsOnly)
{
    build(1, 0, true);
    useFakeModels();
    g_volPassThrough = false;
    g_volModTL = 1;
    g_volCarTL = 2;
    // No patch was set, so the key-scale bits come from the default timbre: 0x80 | 2 = 0x82 for
    // the carrier here, and 0x40 | 1 = 0x41 for the modulator below.
    opl.touchNote(19, 100, 100, 100);   // snare: carrier only
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x54, 0x82)}), log.writes);
    log.clear();
    opl.touchNote(22, 100, 100, 100);   // hi-hat: modulator only
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x51, 0x41)}), log.writes);
}

TEST_F(Opl3Test, TouchNoteSkipsMissingOpl2Channels)
{
    build(1, 0, false, CHIPTYPE_OPL2);
    useFakeModels();
    // A planted value that any call of the model would overwrite.
    g_volSeen.velocity = 99;
    opl.touchNote(12, 100, 100, 100);
    EXPECT_TRUE(log.writes.empty());
    EXPECT_EQ(99, g_volSeen.velocity) << "model not consulted";
}

// ---- setPan ---------------------------------------------------------------------

TEST_F(Opl3Test, HardPanning)
{
    struct Case { uint8_t value; uint8_t bits; };
    // The pairs of neighbours 47/48 and 79/80 pin the limits: below 48 only the left bit is set,
    // from 80 only the right one, and between them both.
    const Case cases[] = {{0, 0x10}, {47, 0x10}, {48, 0x30}, {64, 0x30}, {79, 0x30}, {80, 0x20}, {127, 0x20}};
    for(const Case &k : cases)
    {
        build(1);
        OplTimbre t = makeTimbre(0, 0, 0, 0, 0x0B);
        opl.setPatch(10, &t);
        log.clear();
        opl.setPan(10, k.value);
        EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x1C1, (uint8_t)(0x0B | k.bits))}), log.writes)
            << (int)k.value;
        EXPECT_EQ(k.bits, opl.regC0[10]);
        // Hard panning also sends the centre value 64 to the chip, so an earlier soft position
        // cannot add to the output bits. The address is the channel's register offset, 0x101 for
        // channel 10.
        EXPECT_EQ((std::vector<RecordedPan>{RecordedPan{0, 0x101, 64}}), log.pans);
    }
}

TEST_F(Opl3Test, PanBitsSurviveRepatching)
{
    build(1);
    OplTimbre a = makeTimbre(0, 0, 0, 0, 0x02);
    OplTimbre b = makeTimbre(0, 0, 0, 0, 0x05);
    opl.setPatch(0, &a);
    opl.setPan(0, 0);
    log.clear();
    opl.setPatch(0, &b);
    // The stored left bit is merged with the new feedback byte, 0x10 | 0x05 = 0x15; without regC0
    // the new patch would bring back both outputs.
    EXPECT_EQ(W(0, 0x0C0, 0x15), log.writes.back());
}

TEST_F(Opl3Test, SoftPanning)
{
    struct Case { bool chipPans; bool enabled; bool soft; };
    // Soft panning needs both the chip's support and the user's setting; if either is missing,
    // position 20 falls back to hard left.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for(const Case &k : cases)
    {
        log.fullPanning = k.chipPans;
        build(1);
        opl.softPanning = k.enabled;
        OplTimbre t = makeTimbre(0, 0, 0, 0, 0x01);
        opl.setPatch(4, &t);
        log.clear();
        opl.setPan(4, 20);
        if(k.soft)
        {
            EXPECT_EQ((std::vector<RecordedPan>{RecordedPan{0, 0x004, 20}}), log.pans);
            EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x0C4, 0x31)}), log.writes);
            // Both outputs stay on in soft mode, because the position is carried by the chip's pan
            // value and an output bit switched off would mute one side.
            EXPECT_EQ(0x30, opl.regC0[4]);
        }
        else
        {
            EXPECT_EQ((std::vector<RecordedPan>{RecordedPan{0, 0x004, 64}}), log.pans);
            EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x0C4, 0x11)}), log.writes);
            EXPECT_EQ(0x10, opl.regC0[4]);
        }
    }
}

TEST_F(Opl3Test, PanWithoutRegisterOrOnOpl2WritesNothing)
{
    build(1, 0, true);
    // Cymbal and hi-hat have no 0xC0 register of their own, so panning them must not touch the one
    // of a neighbouring voice.
    opl.setPan(21, 0);
    opl.setPan(22, 127);
    EXPECT_TRUE(log.writes.empty());
    EXPECT_TRUE(log.pans.empty());

    build(1, 0, false, CHIPTYPE_OPL2);
    // A planted left-only value shows that on OPL2 setPan() ignores the position and stores both
    // output bits again, without any write.
    opl.regC0[3] = 0x10;
    opl.setPan(3, 0);
    EXPECT_TRUE(log.writes.empty());
    EXPECT_TRUE(log.pans.empty());
    EXPECT_EQ(0x30, opl.regC0[3]);
}

// ---- raw access, models, lock -------------------------------------------------------

TEST_F(Opl3Test, WriteRegForwardsToOneChip)
{
    build(2);
    opl.writeReg(1, 0x1A3, 0x42);
    opl.writeReg(2, 0x20, 0x01);     // no such chip: dropped
    EXPECT_EQ((std::vector<RecordedWrite>{W(1, 0x1A3, 0x42)}), log.writes);

    build(1, 0, false, CHIPTYPE_OPL2);
    // Dropped because the register is in the second bank, while the first-bank write after it
    // passes.
    opl.writeReg(0, 0x105, 0x01);
    opl.writeReg(0, 0x0A3, 0x42);
    EXPECT_EQ((std::vector<RecordedWrite>{W(0, 0x0A3, 0x42)}), log.writes);
}

TEST(Opl3Models, SetVolumeScaleModel)
{
    struct Case { int id; OplModelVolumeFunc vol; OplModelFreqFunc freq; int reads; uint8_t fileByte; };
    // Models 11 and 10 share one frequency function, as do 3, 6 and 13, so a row is recognised by
    // volume and frequency function together with its id. File bytes count from 0 and must convert
    // back to the same id.
    const Case cases[] =
    {
        {1, oplModel_genericVolume, oplModel_genericFreq, 1, 0},
        {2, oplModel_nativeVolume, oplModel_genericFreq, 2, 1},
        {3, oplModel_dmxOrigVolume, oplModel_dmxFreq, 3, 2},
        {4, oplModel_apogeeOrigVolume, oplModel_apogeeFreq, 4, 3},
        {5, oplModel_9xSB16Volume, oplModel_9xFreq, 5, 4},
        {6, oplModel_dmxFixedVolume, oplModel_dmxFreq, 6, 5},
        {7, oplModel_apogeeFixedVolume, oplModel_apogeeFreq, 7, 6},
        {8, oplModel_ailVolume, oplModel_ailFreq, 8, 7},
        {9, oplModel_9xGenericVolume, oplModel_9xFreq, 9, 8},
        {10, oplModel_sosNewVolume, oplModel_hmiFreq, 10, 9},
        {11, oplModel_sosOldVolume, oplModel_hmiFreq, 11, 10},
        {12, oplModel_msAdLibVolume, oplModel_msAdLibFreq, 12, 11},
        {13, oplModel_dmxFixedVolume, oplModel_hmiFreq, 13, 12},
        {14, oplModel_VantorVolume, oplModel_VantorFreq, 14, 13},
        {OplModel_RSXX, oplModel_rsxxVolume, oplModel_genericFreq, 2, 14}, // reads back as native
    };
    for(const Case &k : cases)
    {
        OPL3 opl;
        opl.setVolumeScaleModel(k.id);
        ASSERT_EQ(k.id, opl.driverModel());
        const OplModelRow *row = oplModels_find(opl.driverModel());
        EXPECT_EQ(k.vol, row->volume) << k.id;
        EXPECT_EQ(k.freq, row->frequency) << k.id;
        EXPECT_EQ(k.reads, opl.getVolumeScaleModel());
        // FMBK files store the old byte of each model.
        EXPECT_EQ(k.fileByte, oplModels_fileByte(k.id));
        EXPECT_EQ(k.id, oplModels_fromFileByte(k.fileByte));

        // Automatic and unknown ids change nothing.
        for(int bad : {0, 16, -1, 1000})
        {
            opl.setVolumeScaleModel(bad);
            EXPECT_EQ(k.id, opl.driverModel());
        }
    }
}

TEST(Opl3Models, UnknownFileBytesPlayGeneric)
{
    // Byte 14 is the highest one in use, so 15 is the first that must fall back.
    for(unsigned bad : {15u, 200u, 255u})
        EXPECT_EQ(OplModel_Generic, oplModels_fromFileByte(bad)) << bad;
}

TEST(Opl3Lock, LockedByRegisterLevelMusic)
{
    struct Case { OPL3::MusicMode mode; bool locked; };
    // IMF, CMF and RSXX music drives the registers with its own set-up, so the lock has to follow
    // musicMode at once, without a reset.
    const Case cases[] =
    {
        {OPL3::MODE_MIDI, false}, {OPL3::MODE_XMIDI, false}, {OPL3::MODE_IMF, true},
        {OPL3::MODE_CMF, true}, {OPL3::MODE_RSXX, true},
    };
    OPL3 opl;
    for(const Case &k : cases)
    {
        opl.musicMode = k.mode;
        EXPECT_EQ(k.locked, opl.setupLocked()) << (int)k.mode;
    }
}

TEST(Opl3Tables, DefaultCacheAndEmptyInstrument)
{
    const OplTimbre &t = OPL3::c_defaultInsCache;
    // The low bytes 0x03 and 0x81 are the ones NoteOnMelodicWritesFrequencyAndKeyOn sees on an
    // unprogrammed channel, so changing this table changes that test's result.
    EXPECT_EQ(0x01557403u, t.modulatorE862);
    EXPECT_EQ(0x0005B381u, t.carrierE862);
    EXPECT_EQ(0x49, t.modulator40);
    EXPECT_EQ(0x80, t.carrier40);
    EXPECT_EQ(0x04, t.feedConn);
    EXPECT_EQ(0, t.noteOffset);
    EXPECT_EQ(0x02, OPL3::m_emptyInstrument.flags);
    EXPECT_EQ(0, OPL3::m_emptyInstrument.percussionKey);
}

} // namespace

#include "inst_db.h"

namespace
{

TEST(Opl3Banks, ConstructorLoadsSetZero)
{
    OPL3 opl;
    EXPECT_EQ(0u, opl.embeddedBank);
    // The low byte of the packed set-up word holds the volume model.
    EXPECT_EQ(g_embeddedBanks[0].bankSetup & 0xFF, opl.m_insBankSetup.volumeModel);
    EXPECT_FALSE(opl.m_insBankSetup.scaleModulators);
    // These checks abort the test on failure, because the entry for key 0 is dereferenced below.
    ASSERT_NE(opl.m_insBanks.end(), opl.m_insBanks.find(0));
    ASSERT_NE(opl.m_insBanks.end(), opl.m_insBanks.find(0x8000));

    // Every program of the first melodic bank is either blank or its operators.
    const BanksDump::MidiBankEntry &midi =
        g_embeddedBanksMidi[g_embeddedBanksMidiIndex[g_embeddedBanks[0].banksOffsetMelodic]];
    const OPL3::Bank &bank = opl.m_insBanks.find(0)->value;
    for(size_t prog = 0; prog < 128; ++prog)
    {
        const int16_t idx = midi.insts[prog];
        // A negative index means that the program has no instrument; it has to be caught before
        // the value is used as an array index.
        if(idx < 0)
        {
            EXPECT_EQ(InstFlag_Blank, bank.ins[prog].flags) << prog;
            continue;
        }
        const BanksDump::InstrumentEntry &e = g_embeddedBanksInstruments[idx];
        // Operator indices can be negative too, so the register comparison runs only if both
        // operators of the first voice exist.
        if(e.ops[0] >= 0 && e.ops[1] >= 0)
        {
            EXPECT_EQ(g_embeddedBanksOperators[e.ops[0]].regE862, bank.ins[prog].timbres[0].modulatorE862);
            EXPECT_EQ(g_embeddedBanksOperators[e.ops[1]].reg40, bank.ins[prog].timbres[0].carrier40);
            // The low byte of fbConn belongs to the first voice; the mask keeps the rest of the
            // packed value out of the comparison.
            EXPECT_EQ(e.fbConn & 0xFF, bank.ins[prog].timbres[0].feedConn);
        }
        EXPECT_EQ(e.delayOnMs, bank.ins[prog].keyOnMs);
    }
}

TEST(Opl3Banks, UnknownSetEmptiesStoreAndKeepsSetup)
{
    OPL3 opl;
    // A recognisable value, so the test would notice if a failed lookup replaced the set-up with
    // defaults.
    opl.m_insBankSetup.volumeModel = 9;
    opl.setEmbeddedBank(100000);
    // The requested number is stored even though no such set exists; the empty bank store is what
    // shows the failure.
    EXPECT_EQ(100000u, opl.embeddedBank);
    EXPECT_EQ(0u, opl.m_insBanks.size());
    EXPECT_EQ(9, opl.m_insBankSetup.volumeModel);
}

TEST(Opl3Banks, LoadingDropsPatchCache)
{
    OPL3 opl;
    RecordingLog log;
    opl.setChipFactory(&RecordingChip::create, &log);
    opl.reset(0, 44100);
    OplTimbre t = OplTimbre();
    opl.setPatch(0, &t);
    // Loading replaces the banks, and setPatch() compares addresses only. A new timbre at a
    // formerly used address would be taken for already programmed, so the cache has to be emptied
    // here.
    opl.setEmbeddedBank(0);
    EXPECT_EQ(&OPL3::c_defaultInsCache, opl.insCache[0]);
}

} // namespace
