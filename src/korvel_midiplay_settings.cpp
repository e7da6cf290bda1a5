// SPDX-License-Identifier: MIT
// The engine's settings: each setter stores the host's value in `setup`
// and, unless music that programs the chips itself holds them, applies it
// to the chip manager at once. The reset step (applySetup) applies them all
// again the same way, so both routes share the resolutions below.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_bank.hpp"

#include <cstdio>

namespace
{

// A tri-state setting: negative takes the bank's own value.
bool resolveTriState(int value, bool bankDefault)
{
    return value < 0 ? bankDefault : (value != 0);
}

} // namespace

// The settings' way into the chip manager at a reset: every automatic
// choice (the bank's defaults for the tri-state flags, the volume model,
// the four-operator count) is resolved here, once.
void MIDIplay::configure()
{
    OPL3 &s = *synth;
    s.runAtPcmRate = setup.runAtPcmRate;
    if(s.embeddedBank != ~0u)
        s.takeEmbeddedBankSetup(setup.bankNumber);
    applyDeepFlagsAndScaling();
    applyVolumeModel();
    s.chipCount = setup.chipCount;
    cmfPercussionMode = false;
    applyFourOpChannels();
}

void MIDIplay::applyDeepFlagsAndScaling()
{
    OPL3 &s = *synth;
    const OplBankSetup &bank = s.m_insBankSetup;
    s.deepTremolo = resolveTriState(setup.deepTremolo, bank.deepTremolo);
    s.deepVibrato = resolveTriState(setup.deepVibrato, bank.deepVibrato);
    s.scaleModulators = resolveTriState(setup.scaleModulators, bank.scaleModulators);
}

// Logarithmic volumes force the native model; the automatic model (0) takes
// the bank's, which then wins over the native one too.
void MIDIplay::applyVolumeModel()
{
    OPL3 &s = *synth;
    s.setVolumeScaleModel(setup.logarithmicVolumes ? (int)KORVEL_VolumeModel_NativeOPL3
                                                   : setup.volumeModel);
    if(setup.volumeModel == KORVEL_VolumeModel_AUTO)
        s.setVolumeScaleModel(s.m_insBankSetup.volumeModel);
}

void MIDIplay::applyFourOpChannels()
{
    if(setup.fourOpChannels < 0)
        kvlCalculateFourOpChannels(this, true);
    else
        synth->fourOpCount = (unsigned)setup.fourOpChannels;
}

void MIDIplay::setChipCount(unsigned chips)
{
    setup.chipCount = chips;
    const int most = 6 * (int)chips;
    if(setup.fourOpChannels > most)
        setup.fourOpChannels = most;
    else if(setup.fourOpChannels < -1)
        setup.fourOpChannels = -1;
    if(synth->setupLocked())
        return;
    synth->chipCount = chips;
    applyFourOpChannels();
    partialReset();
}

bool MIDIplay::setFourOpChannels(int ops4)
{
    if(ops4 > 6 * (int)setup.chipCount)
    {
        char buf[250];
        std::snprintf(buf, sizeof(buf),
                      "number of four-op channels may only be 0..%u when %u OPL3 cards are used.\n",
                      6u * setup.chipCount, setup.chipCount);
        setErrorString(buf);
        return false;
    }
    setup.fourOpChannels = ops4;
    if(synth->setupLocked())
        return true;
    applyFourOpChannels();
    synth->updateChannelCategories();
    return true;
}

// A tri-state flag of the chip manager; false when music holds the chips.
bool MIDIplay::setTriState(int value, int Setup::*stored, bool OPL3::*flag,
                           bool OplBankSetup::*bankDefault)
{
    setup.*stored = value;
    if(synth->setupLocked())
        return false;
    (*synth).*flag = resolveTriState(value, synth->m_insBankSetup.*bankDefault);
    return true;
}

void MIDIplay::setDeepVibrato(int value)
{
    if(setTriState(value, &Setup::deepVibrato, &OPL3::deepVibrato, &OplBankSetup::deepVibrato))
        synth->commitDeepFlags();
}

void MIDIplay::setDeepTremolo(int value)
{
    if(setTriState(value, &Setup::deepTremolo, &OPL3::deepTremolo, &OplBankSetup::deepTremolo))
        synth->commitDeepFlags();
}

// Takes effect at the next volume update.
void MIDIplay::setScaleModulators(int value)
{
    setTriState(value, &Setup::scaleModulators, &OPL3::scaleModulators, &OplBankSetup::scaleModulators);
}

void MIDIplay::setLogarithmicVolumes(bool on)
{
    setup.logarithmicVolumes = on;
    if(synth->setupLocked())
        return;
    // On, the native model holds until the next reset; the automatic
    // model's bank step belongs to switching it off.
    if(on)
        synth->setVolumeScaleModel(KORVEL_VolumeModel_NativeOPL3);
    else
        applyVolumeModel();
}

// Unlike the reset step, a model set here wins over logarithmic volumes
// until the next reset.
void MIDIplay::setVolumeModel(int model)
{
    setup.volumeModel = model;
    if(synth->setupLocked())
        return;
    synth->setVolumeScaleModel(model == KORVEL_VolumeModel_AUTO ? synth->m_insBankSetup.volumeModel
                                                                : model);
}

int MIDIplay::volumeModelInForce() const
{
    return synth->getVolumeScaleModel();
}

void MIDIplay::setEmulator(int emulator)
{
    setup.emulatorId = emulator;
    partialReset();
}

void MIDIplay::selectEmbeddedBank(unsigned bank)
{
    realTime_panic();
    setup.bankNumber = bank;
    synth->setEmbeddedBank(bank);
    applySetup();
}

void MIDIplay::setRunAtPcmRate(bool on)
{
    setup.runAtPcmRate = on;
    if(!synth->setupLocked())
        partialReset();
}

void MIDIplay::setSoftPanning(bool on)
{
    synth->softPanning = on;
}

void MIDIplay::setChannelAllocMode(int mode)
{
    synth->channelAllocMode = mode;
}

int MIDIplay::getChannelAllocMode() const
{
    return synth->channelAllocMode;
}

unsigned MIDIplay::chipsObtained() const
{
    return synth->chipCount;
}

unsigned MIDIplay::fourOpsObtained() const
{
    return synth->fourOpCount;
}

bool MIDIplay::deepVibratoOn() const
{
    return synth->deepVibrato;
}

bool MIDIplay::deepTremoloOn() const
{
    return synth->deepTremolo;
}

const char *MIDIplay::chipEmulatorName() const
{
    if(synth->chips.empty() || !synth->chips[0])
        return "Unknown";
    return synth->chips[0]->emulatorName();
}

const char *MIDIplay::chipTypeName() const
{
    const OPL3 &s = *synth;
    if(s.chips.empty())
        return "Unknown";
    if(s.isOPL2() || s.musicMode == OPL3::MODE_IMF || s.musicMode == OPL3::MODE_CMF)
        return "OPL2";
    return s.currentChipType == CHIPTYPE_ESFM ? "ESFM" : "OPL3";
}

// The automatic four-operator count: six per chip when nearly all melodic
// instruments (seven in eight) use four operators, four when some do, two
// when only drums do; rhythm mode when a drum asks for a rhythm voice.
int kvlCalculateFourOpChannels(MIDIplay *play, bool silent)
{
    OPL3 &synth = *play->synth;
    size_t total[2] = {0, 0};
    size_t fourOps[2] = {0, 0};
    bool rhythm = false;

    for(auto it = synth.m_insBanks.begin(); it != synth.m_insBanks.end(); ++it)
    {
        const size_t kind = (it->key & kvlBankIdPercussion) ? 1 : 0;
        for(size_t p = 0; p < 128; ++p)
        {
            const OplInstMeta &ins = it->value.ins[p];
            if(ins.flags & InstFlag_Blank)
                continue;
            ++total[kind];
            if(ins.flags & InstFlag_FourOp)
                ++fourOps[kind];
            if(kind == 1 && (ins.flags & InstFlag_RhythmMask))
                rhythm = true;
        }
    }

    uint32_t perChip = 0;
    if(fourOps[0] != 0)
        perChip = fourOps[0] >= ((7 * total[0]) >> 3) ? 6 : 4;
    else if(fourOps[1] != 0)
        perChip = 2;

    synth.fourOpCount = perChip * synth.chipCount;
    if(!silent)
        synth.updateChannelCategories();
    synth.rhythmMode = rhythm;
    return 0;
}
