// SPDX-License-Identifier: MIT
// Chip manager: channel layout, chip set-up and voice programming.
#include "korvel_opl3.hpp"
#include "chips/chip_registry.h"
#include "chips/opl_registers.h"
#include "inst_db.h"

// Drives one or more OPL chips as a flat row of channels, each chip contributing 18 melodic slots
// followed by five rhythm voices. reset() builds or reuses the chip cores, after which
// updateChannelCategories() decides which slots are two-operator, halves of a four-operator pair,
// or drums. A note is then made from setPatch(), touchNote(), setPan() and noteOn(), which
// translate a channel into chip and local slot, look up register offsets in the tables below and
// write through writeChip(). Per-channel caches remember what the registers hold, since later
// writes must merge with or undo it. The end of the file fills the instrument store from the
// embedded bank sets.
static const uint16_t NONE = OPL_REG_NONE;

// Frequency register offsets by local slot. The five rhythm entries borrow channels 6 to 8, and
// the last three share 8, so a frequency written for one of them also retunes the others.
const uint16_t g_channelsMap[23] =
{
    0x000, 0x001, 0x002, 0x003, 0x004, 0x005, 0x006, 0x007, 0x008,
    0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108,
    0x006, 0x007, 0x008, 0x008, 0x008
};

// The last two rhythm voices have no panning of their own, so setPan() leaves them alone. noteOn()
// also takes its frequency offsets from this table in CMF music, where those two voices therefore
// write no frequency.
const uint16_t g_channelsMapPan[23] =
{
    0x000, 0x001, 0x002, 0x003, 0x004, 0x005, 0x006, 0x007, 0x008,
    0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108,
    0x006, 0x007, 0x008, NONE, NONE
};

// Of the rhythm voices just the bass drum uses two operators and so has a feedback and connection
// setting; the other four are single operators.
const uint16_t g_channelsMapFBConn[23] =
{
    0x000, 0x001, 0x002, 0x003, 0x004, 0x005, 0x006, 0x007, 0x008,
    0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108,
    0x006, NONE, NONE, NONE, NONE
};

// Each row is {modulator, carrier}. Rows 0 to 17 are melodic, 18 to 22 the rhythm voices and 23 to
// 27 their CMF forms, which operatorPair() reaches by adding 5.
const uint16_t g_operatorsMap[28][2] =
{
    {0x000, 0x003}, {0x001, 0x004}, {0x002, 0x005},
    {0x008, 0x00B}, {0x009, 0x00C}, {0x00A, 0x00D},
    {0x010, 0x013}, {0x011, 0x014}, {0x012, 0x015},

    {0x100, 0x103}, {0x101, 0x104}, {0x102, 0x105},
    {0x108, 0x10B}, {0x109, 0x10C}, {0x10A, 0x10D},
    {0x110, 0x113}, {0x111, 0x114}, {0x112, 0x115},

    // Rhythm voices: bass drum, snare, tom-tom, cymbal, hi-hat.
    {0x010, 0x013}, {NONE, 0x014}, {0x012, NONE}, {NONE, 0x015}, {0x011, NONE},
    // The same in CMF music, where every single-operator voice takes the modulator half.
    {0x010, 0x013}, {0x014, NONE}, {0x012, NONE}, {0x015, NONE}, {0x011, NONE}
};

namespace
{

const size_t kSlots = OPL3::CHANNELS_PER_CHIP_SLOTS;
// Slots below this are keyed through their own frequency register, those from here on through bits
// of the shared rhythm register.
const size_t kFirstRhythm = 18;

// Which operators follow the volume, per voice mode: (modulator, carrier).
// A 0 defers to the scale-modulators setting.
const uint8_t kDoOps[10][2] =
{
    {0, 1}, {1, 1}, {0, 0}, {1, 0}, {0, 1},
    {1, 0}, {0, 1}, {0, 1}, {0, 1}, {1, 1}
};

OplTimbre makeDefaultInsCache()
{
    OplTimbre t = OplTimbre();
    t.modulatorE862 = 0x01557403u;   // 0x20=03 0x60=74 0x80=55 0xE0=01
    t.carrierE862 = 0x0005B381u;     // 0x20=81 0x60=B3 0x80=05 0xE0=00
    t.modulator40 = 0x49;
    t.carrier40 = 0x80;
    t.feedConn = 0x04;
    t.noteOffset = 0;
    return t;
}

OplInstMeta makeEmptyInstrument()
{
    OplInstMeta m = OplInstMeta();
    m.flags = InstFlag_Blank;
    return m;
}

OPLChipBase *defaultChipFactory(int emulator, void *)
{
    return kvl_createChip(emulator);
}

} // namespace

// Channels without a patch point here, and setPatch() refuses null, so the insCache entries can be
// dereferenced without a test.
const OplTimbre OPL3::c_defaultInsCache = makeDefaultInsCache();
const OplInstMeta OPL3::m_emptyInstrument = makeEmptyInstrument();

// With numChannels at 0 the note methods return at once until the first reset. currentChipCount
// differs from chipCount, which sends that reset down the path that builds the chips.
OPL3::OPL3() :
    numChannels(0),
    softPanningSupported(false),
    currentChipType(CHIPTYPE_OPL3),
    channelsPerChip(18),
    currentEmulator(-2),
    currentChipCount(0),
    currentRate(0),
    m_insBanks(),
    m_insBankSetup(),
    chipCount(1),
    embeddedBank(0),
    fourOpCount(0),
    deepTremolo(false),
    deepVibrato(false),
    rhythmMode(false),
    scaleModulators(false),
    runAtPcmRate(false),
    softPanning(false),
    masterVolume(127),
    musicMode(MODE_MIDI),
    channelAllocMode(-1),
    m_model(oplModels_find(OplModel_Generic)),
    m_chipFactory(defaultChipFactory),
    m_chipFactoryData(nullptr)
{
    setEmbeddedBank(0);
}

OPL3::~OPL3()
{
    clearChips();
}

bool OPL3::setupLocked() const
{
    return musicMode == MODE_IMF || musicMode == MODE_CMF || musicMode == MODE_RSXX;
}

// A null factory brings back the default one and drops the user data. Chips already built keep
// running; the changed currentEmulator makes the next reset() rebuild them.
void OPL3::setChipFactory(ChipFactory factory, void *userData)
{
    m_chipFactory = factory ? factory : defaultChipFactory;
    m_chipFactoryData = factory ? userData : nullptr;
    currentEmulator = -2;
}

// ---- register access -------------------------------------------------------

void OPL3::writeChip(size_t chip, uint16_t address, uint8_t value)
{
    // Writes to a chip that was not built are dropped here, which lets the rest of the class run
    // unchanged when chip creation failed.
    if(chip >= chips.size())
        return;
    // An OPL2 core has no second register bank.
    if(isOPL2() && address >= opl_reg::kBank1)
        return;
    chips[chip]->writeReg(address, value);
}

void OPL3::writeReg(size_t chip, uint16_t address, uint8_t value)
{
    writeChip(chip, address, value);
}

// In CMF music local slot 21 reads row 26 instead of 21: the same operator 0x015, but in the
// modulator half, so it is programmed from the timbre's modulator bytes.
const uint16_t *OPL3::operatorPair(size_t local) const
{
    if(local >= kFirstRhythm && musicMode == MODE_CMF)
        return g_operatorsMap[local + 5];
    return g_operatorsMap[local];
}

// The low five bits, which key the drums, are left at zero, so writing this value as it is
// releases every drum on the chip. Tremolo with rhythm mode gives 0xA0.
uint32_t OPL3::deepFlagsBD() const
{
    return (deepTremolo ? 0x80u : 0u) | (deepVibrato ? 0x40u : 0u) | (rhythmMode ? 0x20u : 0u);
}

// ---- chip lifecycle ----------------------------------------------------------

void OPL3::clearChips()
{
    chips.clear();
}

// Sizes come from numChannels, which must be set beforehand. Panning starts at 0x30, both output
// sides on.
void OPL3::resetChannelState()
{
    insCache.assign(numChannels, &c_defaultInsCache);
    releaseWritten.assign(numChannels, 0);
    mulOffsetApplied.assign(numChannels, 0);
    channelCategory.assign(numChannels, ChanCat_Regular);
    keyBlockFNumCache.assign(numChannels, 0);
    regBD.assign(numChannels / kSlots, 0);
    regC0.assign(numChannels, 0x30);
}

// With no chips neither branch touches the buffer, so it keeps what the caller put there.
void OPL3::mixChips(int32_t *mix, size_t frames)
{
    if(chips.size() == 1)
        chips[0]->generate32(mix, frames);
    else
        for(size_t i = 0; i < chips.size(); ++i)
            chips[i]->generateAndMix32(mix, frames);
}

void OPL3::reset(int emulator, KvlSampleRate rate)
{
    // Same emulator and chip count: the cores are kept and only their state is renewed. Otherwise
    // all chips are rebuilt.
    if(emulator == currentEmulator && chipCount == currentChipCount)
    {
        // This has to precede resetChannelState(): the key-off writes take octave and frequency
        // bits from keyBlockFNumCache, and with a cleared cache the dying notes would jump in
        // pitch.
        if(!chips.empty())
            silenceAll();
        resetChannelState();
        if(rate != currentRate)
        {
            currentRate = rate;
            for(size_t i = 0; i < chips.size(); ++i)
                chips[i]->setRate(rate);
        }
        for(size_t i = 0; i < chips.size(); ++i)
            initChip(i);
    }
    else
    {
        currentEmulator = emulator;
        currentChipCount = chipCount;
        clearChips();
        numChannels = (uint32_t)(kSlots * chipCount);
        resetChannelState();
        // Recorded so that the next reset at this rate keeps the cores running.
        currentRate = rate;
        chips.reserve(chipCount);
        for(uint32_t i = 0; i < chipCount; ++i)
        {
            OPLChipBase *chip = m_chipFactory(emulator, m_chipFactoryData);
            if(!chip)
            {
                // No binding: stay without chips, every write becomes a no-op.
                clearChips();
                // The mismatch makes the next reset() try to create the chips again. numChannels
                // keeps its size, so channel calls still find their caches.
                currentEmulator = -2;
                break;
            }
            // The smart pointer owns the new chip from here on, and clearChips() releases it.
            chips.push_back(Korvel_SPtr<OPLChipBase>(chip));
            chip->setChipId(i);
            chip->setRate(rate);
            if(runAtPcmRate)
                chip->setRunningAtPcmRate(true);
            initChip(i);
        }
    }

    // Runs after the chips are initialised, because initChip() finds the chip type and zeroes
    // fourOpCount on an OPL2.
    updateChannelCategories();
    if(!chips.empty())
        silenceAll();
}

void OPL3::writeInitSequence(size_t chip, bool opl3Mode)
{
    // Timers reset and masked, OPL3 mode pulsed, waveform select enabled;
    // the last 0x105 write leaves the chip in the requested mode.
    static const uint16_t opl3Seq[6][2] =
    {
        {opl_reg::kTimerControl, 0x60}, {opl_reg::kTimerControl, 0x80}, {opl_reg::kNew, 0x00},
        {opl_reg::kNew, 0x01}, {opl_reg::kNew, 0x00}, {opl_reg::kTest, 0x20}
    };
    // The mode register is absent here, since it lies in the second register bank that writeChip()
    // refuses for an OPL2.
    static const uint16_t opl2Seq[4][2] =
    {
        {opl_reg::kTimerControl, 0x60}, {opl_reg::kTimerControl, 0x80}, {opl_reg::kTest, 0x20},
        {opl_reg::kNoteSelect, 0x00}
    };

    if(isOPL2())
    {
        for(size_t i = 0; i < 4; ++i)
            writeChip(chip, opl2Seq[i][0], (uint8_t)opl2Seq[i][1]);
        return;
    }

    for(size_t i = 0; i < 6; ++i)
        writeChip(chip, opl3Seq[i][0], (uint8_t)opl3Seq[i][1]);
    writeChip(chip, opl_reg::kNew, opl3Mode ? 0x01 : 0x00);
    writeChip(chip, opl_reg::kNoteSelect, 0x00);
}

void OPL3::initChip(size_t chip)
{
    if(chip >= chips.size())
        return;

    // Chip 0 speaks for all of them, as one factory call with the same emulator number makes each.
    // It must be initialised first, because the type read here governs the register writes that
    // follow.
    if(chip == 0)
    {
        OPLChipBase *c = chips[0].get();
        softPanningSupported = c->hasFullPanning();
        currentChipType = c->chipType();
        if(currentChipType == CHIPTYPE_OPL2)
        {
            channelsPerChip = 9;
            fourOpCount = 0;
        }
        else
            channelsPerChip = 18;
    }

    // Nine channels on an OPL2 keep this loop out of the second-bank entries of the tables.
    for(size_t ch = 0; ch < channelsPerChip; ++ch)
    {
        writeChip(chip, (uint16_t)(opl_reg::kAmVibEgtKsrMult + g_operatorsMap[ch][0]), 0x00);
        writeChip(chip, (uint16_t)(opl_reg::kAmVibEgtKsrMult + g_operatorsMap[ch][1]), 0x00);
        writeChip(chip, (uint16_t)(opl_reg::kFnumLow + g_channelsMap[ch]), 0x00);
        writeChip(chip, (uint16_t)(opl_reg::kKeyBlockFnumHigh + g_channelsMap[ch]), 0x00);
    }

    writeInitSequence(chip, true);
}

void OPL3::toggleOPL3(bool enable)
{
    if(isOPL2())
        return;
    for(size_t i = 0; i < chips.size(); ++i)
        writeInitSequence(i, enable);
}

void OPL3::updateChannelCategories()
{
    const uint32_t maxPairs = MAX_FOUR_OP_PER_CHIP * chipCount;
    // The stored count is limited by the wanted chip count, the local one by the chips built. With
    // chipCount raised from 1 to 2 and fourOpCount at 12, the 12 is kept but 6 pairs are laid out
    // until the reset.
    if(fourOpCount > maxPairs)
        fourOpCount = maxPairs;

    const size_t layoutChips = numChannels / kSlots;
    uint32_t pairs = isOPL2() ? 0 : fourOpCount;
    // The arrays follow the chips actually built, which a changed chipCount
    // does not resize until the next reset.
    if(pairs > MAX_FOUR_OP_PER_CHIP * layoutChips)
        pairs = (uint32_t)(MAX_FOUR_OP_PER_CHIP * layoutChips);

    uint32_t left = pairs;
    const uint32_t bd = deepFlagsBD();
    for(size_t chip = 0; chip < layoutChips; ++chip)
    {
        // Replacing the whole byte drops the drum key-on bits too, so drums still held are
        // released by a new layout.
        regBD[chip] = bd;
        writeChip(chip, opl_reg::kRhythm, (uint8_t)bd);
        // Pairs fill the chips in order: 8 pairs on two chips give the first 6, mask 0x3F, and the
        // second 2, mask 0x03.
        uint32_t n = left < MAX_FOUR_OP_PER_CHIP ? left : (uint32_t)MAX_FOUR_OP_PER_CHIP;
        if(!isOPL2())
            writeChip(chip, opl_reg::kFourOp, (uint8_t)((1u << n) - 1u));
        left -= n;
    }

    for(size_t chip = 0; chip < layoutChips; ++chip)
    {
        const size_t base = chip * kSlots;
        for(size_t local = 0; local < kFirstRhythm; ++local)
        {
            uint32_t cat = ChanCat_Regular;
            if(isOPL2() && local >= 9)
                cat = ChanCat_None;
            else if(rhythmMode && local >= 6 && local <= 8)
                cat = ChanCat_Rhythm_Secondary;
            // While rhythm mode is on, locals 6 to 8 are marked secondary because the drums use
            // their operators.
            channelCategory[base + local] = cat;
        }
        for(size_t local = kFirstRhythm; local < kSlots; ++local)
        {
            channelCategory[base + local] = rhythmMode
                ? (uint32_t)(ChanCat_Rhythm_Bass + (local - kFirstRhythm))
                : (uint32_t)ChanCat_Rhythm_Secondary;
        }
    }

    // Six pairs per chip: locals (0,3) (1,4) (2,5) (9,12) (10,13) (11,14).
    size_t p = 0;
    // The pairs overwrite the categories set above, so this loop must come last. From pair 2 at
    // slot 2 the step of 7 leads to slot 9, and from pair 5 at slot 11 the step of 12 leads to 23,
    // the next chip's first slot.
    for(uint32_t k = 0; k < pairs; ++k)
    {
        channelCategory[p] = ChanCat_4op_First;
        channelCategory[p + 3] = ChanCat_4op_Second;
        switch(k % 6)
        {
        case 2: p += 7; break;
        case 5: p += 12; break;
        default: p += 1; break;
        }
    }
}

// Held drums are released here as well, since the cached byte is replaced rather than merged.
// Categories stay as they are, so a change of rhythmMode needs updateChannelCategories() instead.
void OPL3::commitDeepFlags()
{
    const uint32_t bd = deepFlagsBD();
    for(size_t chip = 0; chip < regBD.size(); ++chip)
    {
        regBD[chip] = bd;
        writeChip(chip, opl_reg::kRhythm, (uint8_t)bd);
    }
}

void OPL3::silenceAll()
{
    if(chips.empty())
        return;

    commitDeepFlags();

    for(size_t c = 0; c < numChannels; ++c)
    {
        const size_t chip = chipOf(c);
        const size_t local = localOf(c);
        // Locals 9..17 do not exist on an OPL2 chip.
        if(isOPL2() && local >= 9 && local < kFirstRhythm)
            continue;

        noteOff(c);

        const uint16_t *ops = operatorPair(local);
        for(size_t i = 0; i < 2; ++i)
        {
            if(ops[i] == NONE)
                continue;
            // Full attenuation cuts the sound at once, and the next write sets the fastest release
            // so that no tail lingers.
            writeChip(chip, (uint16_t)(opl_reg::kKslTl + ops[i]), 0x3F);
            writeChip(chip, (uint16_t)(opl_reg::kSlRr + ops[i]), 0xFF);
        }
        // Makes the next noteOn() on a melodic slot restore the operators' multiplier registers
        // from the timbre, even if no offset is due, unless setPatch() rewrites them first.
        mulOffsetApplied[c] = 1;
    }
}

// ---- voice programming -----------------------------------------------------

void OPL3::setPatch(size_t c, const OplTimbre *timbre)
{
    if(c >= numChannels || !timbre)
        return;
    // Timbres are compared by address, not content. After quickRelease() the release rates on the
    // chip no longer match the timbre, so the same patch has to be written again.
    if(insCache[c] == timbre && !releaseWritten[c])
        return;

    // Only the pointer is kept, and later calls read through it, so the timbre must stay alive
    // while it is the channel's patch.
    insCache[c] = timbre;
    releaseWritten[c] = 0;
    mulOffsetApplied[c] = 0;

    const size_t chip = chipOf(c);
    const size_t local = localOf(c);
    const uint16_t *ops = operatorPair(local);
    const uint16_t mod = ops[0], car = ops[1];

    // Under the DMX models the timbre's raw levels are loaded together with the patch on
    // two-operator channels. Elsewhere the level registers are left to touchNote().
    if(channelCategory[c] == ChanCat_Regular &&
       (m_model->id == OplModel_DMX || m_model->id == OplModel_DMXFixed))
    {
        if(mod != NONE)
            writeChip(chip, (uint16_t)(opl_reg::kKslTl + mod), timbre->modulator40);
        if(car != NONE)
            writeChip(chip, (uint16_t)(opl_reg::kKslTl + car), timbre->carrier40);
    }

    static const uint16_t bases[4] = {opl_reg::kAmVibEgtKsrMult,
                                      opl_reg::kArDr, opl_reg::kSlRr, opl_reg::kWave};
    // Four register bytes are packed into one word, lowest first. For 0x0005B381 the writes are
    // 0x81, 0xB3, 0x05 and 0x00, in the order of the bases.
    for(size_t k = 0; k < 4; ++k)
    {
        const unsigned shift = (unsigned)(8 * k);
        if(mod != NONE)
            writeChip(chip, (uint16_t)(bases[k] + mod), (uint8_t)(timbre->modulatorE862 >> shift));
        if(car != NONE)
            writeChip(chip, (uint16_t)(bases[k] + car), (uint8_t)(timbre->carrierE862 >> shift));
    }

    const uint16_t fb = g_channelsMapFBConn[local];
    const uint16_t pan = g_channelsMapPan[local];
    const bool panBits = !isOPL2() && pan != NONE;
    if(fb != NONE)
    {
        // Feedback, connection and panning share one register, so the remembered panning is merged
        // in; without it a new patch would lose the channel's position.
        uint8_t v = timbre->feedConn;
        if(panBits)
            v |= (uint8_t)(regC0[c] & 0x30);
        writeChip(chip, (uint16_t)(opl_reg::kFeedbackConnect + fb), v);
    }
    else if(panBits)
        writeChip(chip, (uint16_t)(opl_reg::kFeedbackConnect + pan), (uint8_t)(regC0[c] & 0x30));
}

// For a four-operator voice c2 must be the second half of c1's pair, because its operators are
// written on c1's chip.
void OPL3::noteOn(size_t c1, size_t c2, double tone)
{
    if(c1 >= numChannels)
        return;
    // A two-operator note has no second channel, so an out-of-range c2 becomes 0 to keep the cache
    // reads below in range. Nothing is written to channel 0 for it, as count is then 2.
    if(c2 >= numChannels)
        c2 = 0;

    const size_t chip = chipOf(c1);
    const size_t local = localOf(c1);
    const uint16_t r = (musicMode == MODE_CMF) ? g_channelsMapPan[local] : g_channelsMap[local];

    // Also catches NaN, which the models must never see.
    if(!(tone >= 0.0))
        tone = 0.0;
    uint32_t mulOffset = 0;
    // The low byte of the result is the low frequency register, and the high byte holds octave and
    // top frequency bits. mulOffset is what the operators' multipliers must be raised by to reach
    // the tone.
    const uint16_t v = m_model->frequency(tone, &mulOffset);

    if(local >= kFirstRhythm)
    {
        if(r != NONE)
        {
            writeChip(chip, (uint16_t)(opl_reg::kFnumLow + r), (uint8_t)(v & 0xFF));
            // The key-on bit is left out on purpose: a drum is started by its bit in the rhythm
            // register, not by the channel it borrows.
            writeChip(chip, (uint16_t)(opl_reg::kKeyBlockFnumHigh + r), (uint8_t)(v >> 8));
            keyBlockFNumCache[c1] = (uint32_t)(v >> 8);
        }
        if(rhythmMode)
        {
            // Slots 18 to 22 map to bits 0x10, 0x08, 0x04, 0x02 and 0x01.
            regBD[chip] |= (0x10u >> (local - kFirstRhythm));
            writeChip(chip, opl_reg::kRhythm, (uint8_t)regBD[chip]);
        }
        return;
    }

    const OplTimbre *t1 = insCache[c1];
    const OplTimbre *t2 = insCache[c2];
    const uint16_t *p1 = operatorPair(local);
    const uint16_t *p2 = operatorPair(localOf(c2));
    const uint16_t ops[4] = {p1[0], p1[1], p2[0], p2[1]};
    const uint8_t refs[4] =
    {
        (uint8_t)(t1->modulatorE862 & 0xFF), (uint8_t)(t1->carrierE862 & 0xFF),
        (uint8_t)(t2->modulatorE862 & 0xFF), (uint8_t)(t2->carrierE862 & 0xFF)
    };
    // Taken before the loop, which changes the flags while the second operator of the same half
    // still needs the old value.
    const bool applied[2] = {mulOffsetApplied[c1] != 0, mulOffsetApplied[c2] != 0};
    // A half whose first operator took the (capped) offset keeps its flag,
    // so the next note puts that operator back.
    bool offsetNow[2] = {false, false};
    const size_t count = (channelCategory[c1] == ChanCat_4op_First) ? 4 : 2;

    for(size_t i = 0; i < count; ++i)
    {
        if(ops[i] == NONE)
            continue;
        const size_t ch = (i < 2) ? c1 : c2;
        const uint8_t ref = refs[i];
        if(mulOffset != 0)
        {
            // The multiplier has four bits. A timbre value of 14 with an offset of 2 gives 16,
            // which is held at 15, and the offset is then dropped for the operators that follow.
            // The upper four bits of the byte are kept.
            uint32_t mul = (ref & 0x0Fu) + mulOffset;
            if(mul > 15)
            {
                mul = 15;
                mulOffset = 0;
            }
            writeChip(chip, (uint16_t)(opl_reg::kAmVibEgtKsrMult + ops[i]),
                      (uint8_t)((ref & 0xF0) | mul));
            mulOffsetApplied[ch] = 1;
            offsetNow[i < 2 ? 0 : 1] = true;
        }
        else if(applied[i < 2 ? 0 : 1])
        {
            writeChip(chip, (uint16_t)(opl_reg::kAmVibEgtKsrMult + ops[i]), ref);
            if(!offsetNow[i < 2 ? 0 : 1])
                mulOffsetApplied[ch] = 0;
        }
    }

    // 0x2000 becomes the key-on bit 0x20 in the high byte. That byte is written after the low one,
    // so the note starts with its frequency complete.
    const uint8_t high = (uint8_t)((v | 0x2000) >> 8);
    writeChip(chip, (uint16_t)(opl_reg::kFnumLow + r), (uint8_t)(v & 0xFF));
    writeChip(chip, (uint16_t)(opl_reg::kKeyBlockFnumHigh + r), high);
    keyBlockFNumCache[c1] = high;
}

void OPL3::noteOff(size_t c)
{
    if(c >= numChannels)
        return;
    const size_t chip = chipOf(c);
    const size_t local = localOf(c);

    if(local < kFirstRhythm)
    {
        if(isOPL2() && local >= 9)
            return;
        // Clearing just the key-on bit keeps the release at the note's pitch: a cached 0x31 is
        // written as 0x11. The cache is unchanged, so a second call is harmless.
        writeChip(chip, (uint16_t)(opl_reg::kKeyBlockFnumHigh + g_channelsMap[local]),
                  (uint8_t)(keyBlockFNumCache[c] & 0xDF));
        return;
    }

    if(rhythmMode)
    {
        regBD[chip] &= ~(0x10u >> (local - kFirstRhythm));
        writeChip(chip, opl_reg::kRhythm, (uint8_t)regBD[chip]);
    }
}

// Must be followed by setPatch() before the channel plays normally again; releaseWritten makes
// that call reload the registers. Rhythm voices get a plain noteOff().
void OPL3::quickRelease(size_t c)
{
    if(c >= numChannels)
        return;
    const size_t local = localOf(c);
    if(local < kFirstRhythm && !(isOPL2() && local >= 9))
    {
        const size_t chip = chipOf(c);
        const uint16_t *ops = operatorPair(local);
        const OplTimbre *t = insCache[c];
        // The sustain level in the upper half is kept and the release set to its fastest, so 0x55
        // becomes 0x5F. It is written before the key-off so that the note already fades at that
        // rate.
        if(ops[0] != NONE)
            writeChip(chip, (uint16_t)(opl_reg::kSlRr + ops[0]),
                      (uint8_t)(((t->modulatorE862 >> 16) & 0xF0) | 0x0F));
        if(ops[1] != NONE)
            writeChip(chip, (uint16_t)(opl_reg::kSlRr + ops[1]),
                      (uint8_t)(((t->carrierE862 >> 16) & 0xF0) | 0x0F));
        releaseWritten[c] = 1;
    }
    noteOff(c);
}

void OPL3::touchNote(size_t c,
                     unsigned velocity,
                     unsigned channelVolume,
                     unsigned channelExpression,
                     uint8_t brightness,
                     bool isDrum)
{
    if(c >= numChannels)
        return;

    const uint32_t cat = channelCategory[c];
    if(isOPL2() && cat == ChanCat_None)
        return;

    const size_t chip = chipOf(c);
    const size_t local = localOf(c);
    const OplTimbre *t = insCache[c];
    const uint16_t *ops = operatorPair(local);

    OplVolumeParams vol = OplVolumeParams();
    // Inputs are expected in 0 to 127; the mask wraps larger values rather than limiting them, so
    // 200 would become 72.
    vol.velocity = (uint8_t)(velocity & 0x7F);
    vol.channelVolume = (uint8_t)(channelVolume & 0x7F);
    vol.channelExpression = (uint8_t)(channelExpression & 0x7F);
    vol.masterVolume = (uint8_t)(masterVolume & 0x7F);
    vol.feedbackConnection = t->feedConn;
    vol.modulatorTL = (uint8_t)(t->modulator40 & 0x3F);
    vol.carrierTL = (uint8_t)(t->carrier40 & 0x3F);
    vol.isDrum = isDrum;

    // The mode picks a row of kDoOps: 0 and 1 for two operators, 2 to 5 for the first half of a
    // pair, 6 to 9 for the second. With both connection bits set, the halves get 2 + 1 + 2 = 5 and
    // 6 + 1 + 2 = 9.
    uint8_t mode;
    switch(cat)
    {
    case ChanCat_Regular:
    case ChanCat_Rhythm_Bass:
        mode = (uint8_t)(t->feedConn & 1);
        break;
    case ChanCat_4op_First:
        mode = (uint8_t)(2 + (t->feedConn & 1) + 2 * (insCache[c + 3]->feedConn & 1));
        break;
    case ChanCat_4op_Second:
        mode = (uint8_t)(6 + (insCache[c - 3]->feedConn & 1) + 2 * (t->feedConn & 1));
        break;
    default:
        // Single-operator drums take row 1, where both halves follow the volume, so it does not
        // matter which half holds their operator.
        mode = 1;
        break;
    }
    vol.voiceMode = mode;

    const bool scaleMod = kDoOps[mode][0] ? true : scaleModulators;
    const bool scaleCar = kDoOps[mode][1] ? true : scaleModulators;
    vol.scaleModulator = scaleMod;
    vol.scaleCarrier = scaleCar;

    // The model replaces the two levels inside vol, so the brightness step below works on levels
    // already scaled.
    m_model->volume(&vol);

    // Brightness darkens only the operators that do not carry the volume.
    if(brightness < 127 && !isDrum)
    {
        // Higher levels are quieter. A b of 63 leaves the level alone and 0 gives 63, the
        // quietest; level 20 with b at 42 becomes 13 - 42 + 63 = 34.
        const int b = (int)oplModels_xgBrightnessToOPL(brightness);
        if(!scaleMod)
            vol.modulatorTL = (uint8_t)((int)vol.modulatorTL * b / 63 - b + 63);
        if(!scaleCar)
            vol.carrierTL = (uint8_t)((int)vol.carrierTL * b / 63 - b + 63);
    }

    // The top two bits hold key scaling, not volume, and are put back from the timbre.
    if(ops[0] != NONE)
        writeChip(chip, (uint16_t)(opl_reg::kKslTl + ops[0]),
                  (uint8_t)((t->modulator40 & 0xC0) | (vol.modulatorTL & 0x3F)));
    if(ops[1] != NONE)
        writeChip(chip, (uint16_t)(opl_reg::kKslTl + ops[1]),
                  (uint8_t)((t->carrier40 & 0xC0) | (vol.carrierTL & 0x3F)));
}

void OPL3::setPan(size_t c, uint8_t value)
{
    if(c >= numChannels)
        return;
    if(isOPL2())
    {
        regC0[c] = 0x30;
        return;
    }

    const size_t chip = chipOf(c);
    const uint16_t p = g_channelsMapPan[localOf(c)];
    // The chip is tested here because writePan() below is called on it directly, without the check
    // in writeChip().
    if(p == NONE || chip >= chips.size())
        return;

    OPLChipBase *ch = chips[chip].get();
    const uint8_t feedConn = insCache[c]->feedConn;

    if(softPanningSupported && softPanning)
    {
        ch->writePan(p, value);
        // Both sides stay on, since the core does the placing; a single side bit would mute half
        // of it. setPatch() later merges the same bits.
        regC0[c] = 0x30;
        writeChip(chip, (uint16_t)(opl_reg::kFeedbackConnect + p), (uint8_t)(feedConn | 0x30));
        return;
    }

    // Without soft panning there are three positions: below 48 is left, 48 to 79 both sides, 80
    // and up right.
    uint8_t bits = 0x30;
    if(value < 48)
        bits = 0x10;
    else if(value > 79)
        bits = 0x20;
    regC0[c] = bits;
    // A core with continuous panning keeps its last position otherwise.
    ch->writePan(p, 64);
    writeChip(chip, (uint16_t)(opl_reg::kFeedbackConnect + p), (uint8_t)(feedConn | bits));
}

// Forgetting the pointers makes the next setPatch() write its registers even if a new timbre sits
// at an old one's address. Categories, frequencies and panning are kept, unlike in
// resetChannelState().
void OPL3::clearInstCache()
{
    insCache.assign(numChannels, &c_defaultInsCache);
    releaseWritten.assign(numChannels, 0);
    mulOffsetApplied.assign(numChannels, 0);
}

// ---- model selection -------------------------------------------------------

void OPL3::setVolumeScaleModel(int model)
{
    // An unknown number leaves the model in force, so m_model is not replaced by null.
    if(const OplModelRow *row = oplModels_find(model))
        m_model = row;
}

// ---- embedded bank sets -----------------------------------------------------------

namespace
{

void loadEmbeddedMidiBanks(BasicBankMap<OPL3::Bank> &store, size_t first, size_t count, bool percussion)
{
    for(size_t i = 0; i < count; ++i)
    {
        const BanksDump::MidiBankEntry &midi = g_embeddedBanksMidi[g_embeddedBanksMidiIndex[first + i]];
        // Bank 1:2 gets id 1 * 256 + 2 = 258. The percussion flag keeps a drum bank apart from a
        // melodic one of the same numbers.
        size_t id = ((size_t)midi.msb << 8) + midi.lsb;
        if(percussion)
            id += kvlBankIdPercussion;
        kvlFillFromMidiBank(store[id], midi);
    }
}

} // namespace

// Also called by MIDIplay::configure() at a reset, without reloading instruments. An out-of-range
// number leaves the current defaults in place.
void OPL3::takeEmbeddedBankSetup(uint32_t bank)
{
    if(bank >= g_embeddedBanksCount)
        return;
    const uint16_t word = g_embeddedBanks[bank].bankSetup;
    m_insBankSetup.volumeModel = word & BanksDump::BankSetup_ModelMask;
    m_insBankSetup.deepTremolo = (word & BanksDump::BankSetup_DeepTremolo) != 0;
    m_insBankSetup.deepVibrato = (word & BanksDump::BankSetup_DeepVibrato) != 0;
    m_insBankSetup.mt32Defaults = (word & BanksDump::BankSetup_MT32) != 0;
}

void OPL3::setEmbeddedBank(uint32_t bank)
{
    // The number is recorded before the range check, so one past the end selects an empty
    // instrument store and leaves the bank defaults as they were.
    embeddedBank = bank;
    m_insBanks.clear();
    if(bank >= g_embeddedBanksCount)
        return;

    const BanksDump::BankEntry &set = g_embeddedBanks[bank];
    takeEmbeddedBankSetup(bank);
    // The packed setup word supplies no value for this flag, so it is cleared separately.
    m_insBankSetup.scaleModulators = false;

    loadEmbeddedMidiBanks(m_insBanks, set.banksOffsetMelodic, set.banksMelodicCount, false);
    loadEmbeddedMidiBanks(m_insBanks, set.banksOffsetPercussion, set.banksPercussionCount, true);
    clearInstCache();
}
