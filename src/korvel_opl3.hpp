// SPDX-License-Identifier: MIT
// The chip manager: owns the emulated chips and shows all their channels to
// the engine as one flat list of chip channels, 23 per chip.
//
// Chip channel c: chip = c / 23, local = c % 23.
//   local 0..8    two-operator channels of the first register bank
//   local 9..17   two-operator channels of the second bank (+0x100, OPL3 only)
//   local 18..22  rhythm voices: bass drum, snare, tom-tom, cymbal, hi-hat
// Four-operator pairs are (n, n + 3) with n in 0..2 and 9..11 of each chip.
#ifndef KORVEL_OPL3_HPP
#define KORVEL_OPL3_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel_ptr.hpp"
#include "korvel_rate.hpp"
#include "chips/opl_chip_base.h"

#include "korvel_bank.hpp"
#include "models/opl_models.h"

// Register maps indexed by local channel; 0xFFF marks "none".
enum { OPL_REG_NONE = 0xFFF };
// Frequency and key-on registers (0xA0/0xB0 + value).
extern const uint16_t g_channelsMap[23];
// Pan bits of register 0xC0; none for cymbal and hi-hat.
extern const uint16_t g_channelsMapPan[23];
// Feedback/connection of register 0xC0; only the bass drum among the rhythm voices.
extern const uint16_t g_channelsMapFBConn[23];
// (modulator, carrier) offsets for the operator bases 0x20/0x40/0x60/0x80/0xE0;
// pairs 23..27 are the rhythm voices in CMF music, every one from its modulator half.
extern const uint16_t g_operatorsMap[28][2];

class OPL3
{
public:
    struct Bank
    {
        OplInstMeta ins[128];
    };

    enum MusicMode
    {
        MODE_MIDI = 0,
        MODE_XMIDI = 1,
        MODE_IMF = 2,
        MODE_CMF = 3,
        MODE_RSXX = 4
    };

    enum ChanCat
    {
        ChanCat_Regular = 0,
        ChanCat_4op_First = 1,
        ChanCat_4op_Second = 2,
        ChanCat_Rhythm_Bass = 3,
        ChanCat_Rhythm_Snare = 4,
        ChanCat_Rhythm_Tom = 5,
        ChanCat_Rhythm_Cymbal = 6,
        ChanCat_Rhythm_HiHat = 7,
        ChanCat_Rhythm_Secondary = 8,
        ChanCat_None = 9
    };

    enum
    {
        CHANNELS_PER_CHIP_SLOTS = 23,   // chip channel index stride
        MAX_FOUR_OP_PER_CHIP = 6
    };

    // Builds one chip of an emulator id; null when the id has no binding.
    using ChipFactory = OPLChipBase *(*)(int emulator, void *userData);

    // Marks a chip channel as not programmed yet.
    static const OplTimbre c_defaultInsCache;
    // All zero with InstFlag_Blank: the instrument of last resort.
    static const OplInstMeta m_emptyInstrument;

    uint32_t numChannels;
    std::vector<Korvel_SPtr<OPLChipBase> > chips;
    std::vector<const OplTimbre *> insCache;
    // quickRelease changed the release rates of the cached timbre.
    std::vector<uint8_t> releaseWritten;
    std::vector<uint8_t> mulOffsetApplied;
    std::vector<uint32_t> keyBlockFNumCache;
    std::vector<uint32_t> regBD;            // one per chip
    std::vector<uint8_t> regC0;             // pan bits 0x10/0x20/0x30 per chip channel
    bool softPanningSupported;
    int32_t currentChipType;
    size_t channelsPerChip;                 // 18, or 9 on OPL2 chips
    int32_t currentEmulator;                // -2: no chips built yet
    uint32_t currentChipCount;
    KvlSampleRate currentRate;

    BasicBankMap<Bank> m_insBanks;
    OplBankSetup m_insBankSetup;

    uint32_t chipCount;                     // requested
    uint32_t embeddedBank;                  // all bits set: a bank file or CMF instruments
    uint32_t fourOpCount;                   // pairs over all chips
    bool deepTremolo;
    bool deepVibrato;
    bool rhythmMode;
    bool scaleModulators;
    bool runAtPcmRate;
    bool softPanning;
    uint8_t masterVolume;
    MusicMode musicMode;
    int32_t channelAllocMode;               // KORVEL_ChannelAlloc
    std::vector<uint32_t> channelCategory;

    OPL3();
    ~OPL3();

    // Chip setup locked by music that programs the chips itself.
    bool setupLocked() const;

    // Replaces the bank store with embedded bank set `bank` and takes its
    // setup; an unknown number leaves the store empty and the setup as it was.
    void setEmbeddedBank(uint32_t bank);
    // Takes the defaults of embedded bank set `bank` (volume model, deep
    // flags, MIDI channel defaults); an unknown number changes nothing.
    void takeEmbeddedBankSetup(uint32_t bank);

    // Builds the chips anew when the emulator or chip count changed, else
    // re-initialises them.
    void reset(int emulator, KvlSampleRate rate);
    void clearChips();
    void initChip(size_t chip);
    void updateChannelCategories();
    void commitDeepFlags();
    void silenceAll();
    void toggleOPL3(bool enable);

    // Adds `frames` frames of every chip into mix (stereo, unclamped sums).
    void mixChips(int32_t *mix, size_t frames);

    // Raw register write to one chip; out-of-range chips and second-bank
    // addresses on OPL2 chips are dropped.
    void writeReg(size_t chip, uint16_t address, uint8_t value);

    // Voice programming; c is a chip channel index.
    void setPatch(size_t c, const OplTimbre *timbre);
    void noteOn(size_t c1, size_t c2, double tone);
    void noteOff(size_t c);
    // Keys channel c off with its operators at the fastest release, so a
    // voice taken for another note fades within a few milliseconds instead
    // of being cut; the next setPatch writes the whole timbre again.
    void quickRelease(size_t c);
    void touchNote(size_t c,
                   unsigned velocity,
                   unsigned channelVolume,
                   unsigned channelExpression,
                   uint8_t brightness = 127,
                   bool isDrum = false);
    void setPan(size_t c, uint8_t value);
    void clearInstCache();

    // Installs the volume and frequency functions of a driver model
    // (OplModelId: the public volume model number, or OplModel_RSXX);
    // 0 (automatic) and unknown ids change nothing.
    void setVolumeScaleModel(int model);
    // Test seam: plays with a row outside the table.
    void installModelRow(const OplModelRow &row) { m_model = &row; }
    // The model in force (OplModelId).
    int driverModel() const { return m_model->id; }
    // Public number of the model in force, 1..14.
    int getVolumeScaleModel() const { return m_model->reportedAs; }

    // Test seam: how chips are made. The next reset rebuilds them.
    void setChipFactory(ChipFactory factory, void *userData);

    size_t chipOf(size_t c) const { return c / CHANNELS_PER_CHIP_SLOTS; }
    size_t localOf(size_t c) const { return c % CHANNELS_PER_CHIP_SLOTS; }
    bool isOPL2() const { return currentChipType == CHIPTYPE_OPL2; }

private:
    const OplModelRow *m_model;
    ChipFactory m_chipFactory;
    void *m_chipFactoryData;

    void writeChip(size_t chip, uint16_t address, uint8_t value);
    void resetChannelState();
    void writeInitSequence(size_t chip, bool opl3Mode);
    uint32_t deepFlagsBD() const;
    const uint16_t *operatorPair(size_t local) const;

public:
    OPL3(const OPL3 &) = delete;
    OPL3 &operator=(const OPL3 &) = delete;
};

namespace BanksDump { struct MidiBankEntry; }

// Converts the 128 instruments of one embedded MIDI bank into a bank of the
// store; missing ones become blank.
void kvlFillFromMidiBank(OPL3::Bank &bank, const BanksDump::MidiBankEntry &midi);

#endif // KORVEL_OPL3_HPP
