// SPDX-License-Identifier: MIT
// Instrument conversions, the embedded bank sets, the bank file loader and
// the bank functions of the public interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "korvel_bank.hpp"
#include "korvel_opl3.hpp"
#include "banks/bank_formats.h"
#include "fmbk_file.h"
#include "inst_db.h"
#include "korvel_midiplay.hpp"
#include "korvel_private.hpp"
#include "sequencer/sq_reader.hpp"

// The bank store's map type. Its keys are the numbers bankKey builds, and its iterators are what a
// KVL_Bank handle carries from one public call to the next.
typedef BasicBankMap<OPL3::Bank> BankMap;

// ---- conversions ------------------------------------------------------------

double kvlDetuneToFineTune(int detune)
{
    if(detune == 0)
        return 0.0;
    // Halves the detune, rounding down, then scales it by 1/32: 2 gives 0.03125, 1 gives 0 and -1
    // gives -0.03125. Adding 128 first keeps the shifted number non-negative for detunes from -128
    // up, since shifting a negative int right is implementation-defined before C++20.
    return (double)(((detune + 128) >> 1) - 64) * 0.03125;
}

namespace {

// Bits in passMask are copied at the position they already have, so the rhythm and fixed-note
// flags must share their bit values between the public and the internal set.
uint8_t instFlagsFromPublic(uint8_t pub, uint8_t passMask)
{
    uint8_t flags = 0;
    // The public side uses two bits where the engine has two exclusive flags: 4op with Pseudo4op
    // becomes DoubleVoice, 4op alone becomes FourOp, and Pseudo4op without 4op sets neither.
    if((pub & KVL_Ins_4op) && (pub & KVL_Ins_Pseudo4op))
        flags |= InstFlag_DoubleVoice;
    else if(pub & KVL_Ins_4op)
        flags |= InstFlag_FourOp;
    if(pub & KVL_Ins_IsBlank)
        flags |= InstFlag_Blank;
    return (uint8_t)(flags | (pub & passMask));
}

// Puts the register bytes in ascending order from the lowest byte up: 0x21, 0xF3, 0x75 and 0x02
// give 0x0275F321. unpackOperator takes the word apart in the same order, so the two have to
// change together.
uint32_t packE862(uint8_t r20, uint8_t r60, uint8_t r80, uint8_t rE0)
{
    // Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a
    // large rE0 moved by 24 bits would not fit.
    return (uint32_t)r20 | ((uint32_t)r60 << 8) | ((uint32_t)r80 << 16) | ((uint32_t)rE0 << 24);
}

void setOperator(uint32_t &e862, uint8_t &r40, const BanksDump::OperatorEntry &op)
{
    e862 = op.regE862;
    r40 = op.reg40;
}

void unpackOperator(KVL_Operator &out, uint32_t e862, uint8_t r40)
{
    out.avekf_20 = (uint8_t)(e862 & 0xFF);
    out.ksl_l_40 = r40;
    out.atdec_60 = (uint8_t)((e862 >> 8) & 0xFF);
    out.susrel_80 = (uint8_t)((e862 >> 16) & 0xFF);
    out.waveform_E0 = (uint8_t)((e862 >> 24) & 0xFF);
}

void packOperator(uint32_t &e862, uint8_t &r40, const KVL_Operator &in)
{
    e862 = packE862(in.avekf_20, in.atdec_60, in.susrel_80, in.waveform_E0);
    r40 = in.ksl_l_40;
}

// A negative index marks a missing operator. A voice counts as present only when both operators of
// its pair exist.
bool operatorsPresent(const BanksDump::InstrumentEntry &in, size_t first)
{
    return in.ops[first] >= 0 && in.ops[first + 1] >= 0;
}

// Embedded entries list the modulator first and the carrier second, the reverse of FMBKInstrument
// and KVL_Instrument. Call operatorsPresent for the same pair beforehand, because the indices go
// straight into the operator table.
void voiceFromEntry(OplTimbre &t, const BanksDump::InstrumentEntry &in, size_t first)
{
    setOperator(t.modulatorE862, t.modulator40, g_embeddedBanksOperators[in.ops[first]]);
    setOperator(t.carrierE862, t.carrier40, g_embeddedBanksOperators[in.ops[first + 1]]);
}

} // namespace

// Does not clear out first: a timbre whose operators are missing keeps what it held, while flags,
// key and durations are written in either case.
void kvlFromInstrument(const BanksDump::InstrumentEntry &in, OplInstMeta &out)
{
    out.voice2FineTune = kvlDetuneToFineTune(in.secondVoiceDetune);
    out.velocityOffset = in.velocityOffset;
    out.percussionKey = in.percussionKey;
    // The fixed-note bit is not taken from embedded entries.
    out.flags = instFlagsFromPublic(in.instFlags, KVL_Ins_RhythmModeMask);
    if(operatorsPresent(in, 0))
    {
        voiceFromEntry(out.timbres[0], in, 0);
        // fbConn holds both voices, the first in the low byte and the second in the high byte:
        // 0x0A04 gives 0x04 here and 0x0A below.
        out.timbres[0].feedConn = (uint8_t)(in.fbConn & 0xFF);
        out.timbres[0].noteOffset = (int8_t)(in.noteOffset1 & 0xFF);
        // The second voice is looked at only when the first exists, so an entry cannot fill
        // timbres[1] alone.
        if(operatorsPresent(in, 2))
        {
            voiceFromEntry(out.timbres[1], in, 2);
            out.timbres[1].feedConn = (uint8_t)(in.fbConn >> 8);
            out.timbres[1].noteOffset = (int8_t)(in.noteOffset2 & 0xFF);
        }
    }
    out.keyOnMs = in.delayOnMs;
    out.keyOffMs = in.delayOffMs;
}

void kvlFromFmbkInstrument(const FMBKInstrument &in, OplInstMeta &out)
{
    // Zeroing the record first means that a field not assigned below reads as zero instead of
    // whatever the slot held.
    std::memset(&out, 0, sizeof(out));
    out.voice2FineTune = kvlDetuneToFineTune(in.secondVoiceDetune);
    out.velocityOffset = in.velocityOffset;
    out.percussionKey = in.percussionKey;
    out.flags = instFlagsFromPublic(in.instFlags, KVL_Ins_RhythmModeMask | KVL_Ins_FixedNote);
    for(size_t v = 0; v < 2; ++v)
    {
        OplTimbre &t = out.timbres[v];
        // The file stores the carrier before the modulator in each voice: operators 0 and 1 belong
        // to timbres[0], 2 and 3 to timbres[1].
        const FMBKOperator &car = in.operators[v * 2];
        const FMBKOperator &mod = in.operators[v * 2 + 1];
        t.carrierE862 = packE862(car.reg20, car.reg60, car.reg80, car.regE0);
        t.carrier40 = car.reg40;
        t.modulatorE862 = packE862(mod.reg20, mod.reg60, mod.reg80, mod.regE0);
        t.modulator40 = mod.reg40;
    }
    out.timbres[0].noteOffset = (int8_t)(in.noteOffset1 & 0xFF);
    out.timbres[1].noteOffset = (int8_t)(in.noteOffset2 & 0xFF);
    out.timbres[0].feedConn = in.fbConn1;
    out.timbres[1].feedConn = in.fbConn2;
    out.keyOnMs = in.delayOnMs;
    out.keyOffMs = in.delayOffMs;
}

// Counterpart of cvt_FMIns_to_KVLI. The version field is not looked at here; kvlBankSetInstrument
// checks it before calling.
void cvt_KVLI_to_FMIns(OplInstMeta &out, const KVL_Instrument &in)
{
    out.voice2FineTune = kvlDetuneToFineTune(in.voice2Detune);
    out.velocityOffset = in.velocityOffset;
    out.percussionKey = in.percussionKey;
    out.flags = instFlagsFromPublic(in.instFlags, KVL_Ins_RhythmModeMask | KVL_Ins_FixedNote);
    for(size_t v = 0; v < 2; ++v)
    {
        OplTimbre &t = out.timbres[v];
        packOperator(t.carrierE862, t.carrier40, in.operators[v * 2]);
        packOperator(t.modulatorE862, t.modulator40, in.operators[v * 2 + 1]);
    }
    out.timbres[0].noteOffset = (int8_t)(in.noteOffset1 & 0xFF);
    out.timbres[1].noteOffset = (int8_t)(in.noteOffset2 & 0xFF);
    out.timbres[0].feedConn = in.fbConn1;
    out.timbres[1].feedConn = in.fbConn2;
    out.keyOnMs = in.keyOnMs;
    out.keyOffMs = in.keyOffMs;
}

void cvt_FMIns_to_KVLI(KVL_Instrument &out, const OplInstMeta &in)
{
    out.voice2Detune = 0;
    // Undoes kvlDetuneToFineTune: 1.5 becomes 48, then 96. The odd step lost there does not come
    // back, so a detune of 3 returns as 2. The range -2.0 to 1.96875 gives -128 to 126, which fits
    // int8_t.
    if(in.voice2FineTune != 0.0)
        out.voice2Detune = (int8_t)((int)(in.voice2FineTune * 32.0) * 2);
    out.velocityOffset = in.velocityOffset;
    out.percussionKey = in.percussionKey;
    uint8_t flags = 0;
    // DoubleVoice has to set both public bits, since instFlagsFromPublic ignores Pseudo4op when
    // 4op is absent.
    if(in.flags & (InstFlag_DoubleVoice | InstFlag_FourOp))
        flags |= KVL_Ins_4op;
    if(in.flags & InstFlag_DoubleVoice)
        flags |= KVL_Ins_Pseudo4op;
    if(in.flags & InstFlag_Blank)
        flags |= KVL_Ins_IsBlank;
    out.instFlags = (uint8_t)(flags | (in.flags & (InstFlag_RhythmMask | InstFlag_FixedNote)));
    for(size_t v = 0; v < 2; ++v)
    {
        const OplTimbre &t = in.timbres[v];
        unpackOperator(out.operators[v * 2], t.carrierE862, t.carrier40);
        unpackOperator(out.operators[v * 2 + 1], t.modulatorE862, t.modulator40);
    }
    out.noteOffset1 = in.timbres[0].noteOffset;
    out.noteOffset2 = in.timbres[1].noteOffset;
    out.fbConn1 = in.timbres[0].feedConn;
    out.fbConn2 = in.timbres[1].feedConn;
    out.keyOnMs = in.keyOnMs;
    out.keyOffMs = in.keyOffMs;
}

// ---- embedded bank sets -------------------------------------------------------

size_t kvlEmbeddedBanksCount()
{
    return g_embeddedBanksCount;
}

// Covers the 128 programs of one bank. A program without an instrument only gets its flags
// replaced by the blank flag; its timbres and durations stay as they were.
void kvlFillFromMidiBank(OPL3::Bank &bank, const BanksDump::MidiBankEntry &midi)
{
    for(size_t p = 0; p < 128; ++p)
    {
        const int16_t index = midi.insts[p];
        if(index < 0)
            bank.ins[p].flags = InstFlag_Blank;
        else
            kvlFromInstrument(g_embeddedBanksInstruments[index], bank.ins[p]);
    }
}

namespace {

// Combines the id into one number: MSB 2 and LSB 3 give 0x0203, and percussion adds
// kvlBankIdPercussion on top. kvlBankGetId reads the parts back with shifts, so the layout must
// match there and in cmfBankKey.
size_t bankKey(size_t msb, size_t lsb, bool percussion)
{
    return (msb << 8) + lsb + (percussion ? (size_t)kvlBankIdPercussion : 0);
}

} // namespace

// OPL3::setEmbeddedBank lives with the chip manager (korvel_opl3.cpp) and
// fills the store with kvlFillFromMidiBank, as kvlBankLoadEmbedded does.

// ---- bank file into the store ------------------------------------------------

const char *kvlFmbkErrorText(int code)
{
    // The texts are string literals, so callers may keep the pointer and must not free it. A code
    // without a case of its own gets the general text.
    switch(code)
    {
    case FMBK_ERR_BAD_MAGIC:
        return "Custom bank: Invalid magic!";
    case FMBK_ERR_UNEXPECTED_ENDING:
        return "Custom bank: Unexpected ending!";
    case FMBK_ERR_INVALID_BANKS_COUNT:
        return "Custom bank: Invalid banks count!";
    case FMBK_ERR_NEWER_VERSION:
        return "Custom bank: Version is newer than supported by this library!";
    case FMBK_ERR_OUT_OF_MEMORY:
        return "Custom bank: Out of memory!";
    case FMBK_ERR_BAD_VERSION:
        return "Custom bank: Invalid version!";
    default:
        return "Custom bank: Unknown error!";
    }
}

namespace {

// Indexing the map creates a bank that is not there yet. If the file names the same id twice, the
// later bank replaces all 128 instruments of the earlier one.
void storeFmbkBanks(OPL3 &synth, const FMBKBank *banks, size_t count, bool percussion)
{
    for(size_t b = 0; b < count; ++b)
    {
        // Whole bytes, unmasked: an MSB of 128 or more lands among the
        // percussion ids, as older files rely on.
        OPL3::Bank &bank = synth.m_insBanks[bankKey(banks[b].msb, banks[b].lsb, percussion)];
        for(size_t p = 0; p < 128; ++p)
            kvlFromFmbkInstrument(banks[b].ins[p], bank.ins[p]);
    }
}

} // namespace

// Replaces the whole store and the chip-wide settings with those of the file. Instruments are
// converted by value, so the caller may free the file afterwards. Notes have to be silenced first,
// as loadBankStream does with realTime_panic.
void kvlBankLoadFmbk(OPL3 &synth, const FMBKFile &file)
{
    OplBankSetup &setup = synth.m_insBankSetup;
    setup.scaleModulators = false;
    setup.deepTremolo = (file.oplFlags & FMBK_Flag_DeepTremolo) != 0;
    setup.deepVibrato = (file.oplFlags & FMBK_Flag_DeepVibrato) != 0;
    setup.mt32Defaults = (file.oplFlags & FMBK_Flag_MT32Defaults) != 0;
    setup.volumeModel = oplModels_fromFileByte(file.volumeModel);

    synth.m_insBanks.clear();
    storeFmbkBanks(synth, file.banksMelodic, file.banksCountMelodic, false);
    storeFmbkBanks(synth, file.banksPercussion, file.banksCountPercussion, true);
    // Dropped after the store is refilled, so nothing cached from the previous banks is used with
    // the new ones.
    synth.clearInstCache();
    // This value says that the store holds no embedded set. LoadMIDI_post tests it to decide
    // whether the bank a CMF song replaces can be restored later.
    synth.embeddedBank = ~0u;
}

// ---- bank functions over one store ----------------------------------------

namespace {

// Rebuilds the iterator from the three pointers setHandle stored: bucket array, slot and bucket
// index, the last one being a number kept in a pointer. The result is unchecked; go through slotOf
// before using it.
BankMap::iterator iteratorOf(const KVL_Bank &bank)
{
    return BankMap::iterator((BankMap::Slot **)bank.pointer[0], (BankMap::Slot *)bank.pointer[1],
                             (size_t)bank.pointer[2]);
}

void setHandle(KVL_Bank &bank, const BankMap::iterator &it)
{
    bank.pointer[0] = (void *)it.buckets;
    bank.pointer[1] = (void *)it.slot;
    bank.pointer[2] = (void *)it.index;
}

// The slot a handle names, or null for a handle that is stale or foreign.
BankMap::Slot *slotOf(OPL3 &synth, const KVL_Bank *bank)
{
    if(!bank)
        return NULL;
    BankMap::iterator it = iteratorOf(*bank);
    // The store itself judges the iterator, and the slot is handed out only after that, so callers
    // need just a null test.
    return synth.m_insBanks.isValid(it) ? it.slot : NULL;
}

// Meant for a slot that was just created: it sets the flags alone, which would discard the flags
// of instruments already stored.
void markAllBlank(OPL3::Bank &bank)
{
    for(size_t p = 0; p < 128; ++p)
        bank.ins[p].flags = InstFlag_Blank;
}

} // namespace

int kvlBankReserve(OPL3 &synth, unsigned count)
{
    BankMap &map = synth.m_insBanks;
    // The limit is checked before the store is touched, so a refused request changes nothing.
    if(count > kvlMaxBankSlots)
        return -1;
    try
    {
        map.reserve(count);
    }
    catch(const std::bad_alloc &)
    {
        // Turned into a return value because the caller is a function with C linkage, whose users
        // may have no way to catch an exception.
        return -1;
    }
    // This is the store's total capacity, not the number of slots added by the call.
    return (int)map.capacity();
}

int kvlBankGet(OPL3 &synth, const KVL_BankId *id, int flags, KVL_Bank *bank)
{
    // Holding MSB and LSB to seven bits keeps them clear of the percussion bit, so a melodic id
    // cannot produce a percussion key.
    if(!id || !bank || id->msb > 127 || id->lsb > 127 || id->percussive > 1)
        return -1;
    BankMap &map = synth.m_insBanks;
    const size_t key = bankKey(id->msb, id->lsb, id->percussive != 0);
    BankMap::iterator it = map.find(key);
    if(it == map.end())
    {
        // Without the create flag this is a plain lookup, and NoAlloc has no effect on its own. A
        // found bank is returned with its contents untouched.
        if(!(flags & KORVEL_BankFlag_Create))
            return -1;
        if(flags & KORVEL_BankFlag_NoAlloc)
        {
            // Uses a slot that is already reserved; end() means none was left, so callers reserve
            // with kvl_reserveBanks beforehand.
            it = map.insertNoAlloc(key);
            if(it == map.end())
                return -1;
        }
        else
        {
            try
            {
                map[key];
            }
            catch(const std::bad_alloc &)
            {
                return -1;
            }
            // Indexing yields the value but no iterator, so the new key is looked up again to fill
            // the handle.
            it = map.find(key);
        }
        markAllBlank(it->value);
    }
    setHandle(*bank, it);
    return 0;
}

int kvlBankGetId(OPL3 &synth, const KVL_Bank *bank, KVL_BankId *id)
{
    BankMap::Slot *slot = slotOf(synth, bank);
    if(!slot || !id)
        return -1;
    const size_t key = slot->key;
    // Reverses bankKey: 0x8203 gives percussive 1, MSB 2 and LSB 3.
    id->percussive = (uint8_t)((key >> 15) & 1);
    id->msb = (uint8_t)((key >> 8) & 0x7F);
    id->lsb = (uint8_t)(key & 0x7F);
    return 0;
}

int kvlBankRemove(OPL3 &synth, KVL_Bank *bank)
{
    // A stale handle (the bank was removed or the store reloaded) would put
    // its slot on the free list twice.
    if(!slotOf(synth, bank))
        return -1;
    // The caller's handle is not altered and is stale from here on. Code that removes while
    // walking must fetch the next handle first, because kvlBankNext needs one that slotOf accepts.
    synth.m_insBanks.erase(iteratorOf(*bank));
    return 0;
}

int kvlBankFirst(OPL3 &synth, KVL_Bank *bank)
{
    if(!bank)
        return -1;
    BankMap::iterator it = synth.m_insBanks.begin();
    // An empty store reports -1 and leaves the handle unwritten.
    if(it == synth.m_insBanks.end())
        return -1;
    setHandle(*bank, it);
    return 0;
}

int kvlBankNext(OPL3 &synth, KVL_Bank *bank)
{
    if(!slotOf(synth, bank))
        return -1;
    BankMap::iterator it = iteratorOf(*bank);
    ++it;
    // At the last bank the handle keeps naming that bank, so a walk ends on the return value, not
    // on a changed handle.
    if(it == synth.m_insBanks.end())
        return -1;
    setHandle(*bank, it);
    return 0;
}

int kvlBankGetInstrument(OPL3 &synth, const KVL_Bank *bank, unsigned index, KVL_Instrument *ins)
{
    BankMap::Slot *slot = slotOf(synth, bank);
    if(!slot || !ins || index > 127)
        return -1;
    cvt_FMIns_to_KVLI(*ins, slot->value.ins[index]);
    // The conversion leaves version alone. Zero is the version kvlBankSetInstrument accepts, so an
    // instrument read here can be edited and written back.
    ins->version = 0;
    return 0;
}

int kvlBankSetInstrument(OPL3 &synth, KVL_Bank *bank, unsigned index, const KVL_Instrument *ins)
{
    BankMap::Slot *slot = slotOf(synth, bank);
    if(!slot || !ins || index > 127 || ins->version != 0)
        return -1;
    // Overwrites the instrument inside its slot, so the handle and the other 127 programs are
    // unaffected.
    cvt_KVLI_to_FMIns(slot->value.ins[index], *ins);
    return 0;
}

int kvlBankLoadEmbedded(OPL3 &synth, KVL_Bank *bank, int num)
{
    BankMap::Slot *slot = slotOf(synth, bank);
    // The sign is tested before the cast, since a negative number would turn into a huge size_t.
    if(!slot || num < 0 || (size_t)num >= g_embeddedBanksCount)
        return -1;
    const BanksDump::BankEntry &set = g_embeddedBanks[num];
    // The kind comes from the target bank's own key: the same set number fills a percussion bank
    // with drums and a melodic bank with melodic programs.
    const bool percussion = (slot->key & kvlBankIdPercussion) != 0;
    const size_t count = percussion ? set.banksPercussionCount : set.banksMelodicCount;
    // With no bank of this kind the offset would not name one of this set, so the target is left
    // as it is.
    if(count == 0)
        return -1;
    const size_t offset = percussion ? set.banksOffsetPercussion : set.banksOffsetMelodic;
    // Takes the first bank of that kind in the set, going through the index table to the actual
    // entry. Further banks of the set are not loaded.
    kvlFillFromMidiBank(slot->value, g_embeddedBanksMidi[g_embeddedBanksMidiIndex[offset]]);
    return 0;
}

// ---- the engine's side ---------------------------------------------------------

extern "C" KORVEL_EXPORT int kvl_getBanksCount(void)
{
    return (int)g_embeddedBanksCount;
}

extern "C" KORVEL_EXPORT const char *const *kvl_getBankNames(void)
{
    return g_embeddedBankNames;
}

namespace {

// Reads a whole stream and loads it as a bank of any known format; `path`
// (may be null) lends its extension where the content cannot tell.
bool loadBankStream(MIDIplay &play, FileAndMemReader &fr, const char *path)
{
    if(!fr.isValid())
    {
        play.setErrorString("Custom bank: Invalid data stream!");
        return false;
    }
    fr.seek(0, SEEK_END);
    const size_t size = fr.tell();
    fr.seek(0, SEEK_SET);

    // At least one byte is requested, because malloc(0) may return null and an empty stream would
    // then be reported as out of memory.
    unsigned char *data = (unsigned char *)std::malloc(size ? size : 1);
    if(!data)
    {
        play.setErrorString("Custom bank: Out of memory before of read!");
        return false;
    }
    // Parsing goes by the bytes really read, so a short read does not expose the uninitialised
    // rest of the buffer.
    const size_t got = fr.read(data, 1, size);

    std::string error;
    FMBKFile *file = kvlReadBankFile(data, got, path, error, NULL);
    // Released before the result is checked, which covers both outcomes. The parsed file must
    // therefore not point into this buffer.
    std::free(data);
    if(!file)
    {
        play.setErrorString(error.c_str());
        return false;
    }
    // The returned pointer replaces the old one; it is the one used and freed from here on.
    file = kvlAddCompanionDrums(file, path);

    // Comes after parsing, so a bad file leaves the current bank and the sounding notes alone, and
    // before the store is cleared, because notes point into it.
    play.realTime_panic();
    kvlBankLoadFmbk(*play.synth, *file);
    // Earlier choices are reset before applySetup runs, which then works with the new bank's
    // settings already in the synth.
    play.setup.deepTremolo = -1;
    play.setup.deepVibrato = -1;
    play.setup.volumeModel = 0;
    play.applySetup();
    FMBK_Free(file);
    return true;
}

} // namespace

bool MIDIplay::LoadBank(FileAndMemReader &fr)
{
    return loadBankStream(*this, fr, NULL);
}

bool MIDIplay::LoadBank(const std::string &path)
{
    // An open that fails is not checked here; it shows up as an invalid stream in loadBankStream,
    // which sets the error text.
    FileAndMemReader fr;
    fr.openFile(path.c_str());
    return loadBankStream(*this, fr, path.c_str());
}

bool MIDIplay::LoadBank(const void *data, size_t size)
{
    FileAndMemReader fr;
    fr.openData(data, size);
    return loadBankStream(*this, fr, NULL);
}

namespace {

// Gives null for a missing player or engine, so the public functions turn both into their error
// result with one test.
OPL3 *synthOf(KVL_Player *device)
{
    if(!device || !device->engine)
        return NULL;
    return device->engine->synth.get();
}

// Bank changes free or move what sounding notes point at: refused while a
// hook of the player runs.
bool refusedInHook(KVL_Player *device, const char *call)
{
    // A null player is not refused here but falls through to the caller's own null check.
    return device && device->engine && device->engine->refuseInHook(call);
}

} // namespace

extern "C" {

KORVEL_EXPORT int kvl_setBank(KVL_Player *device, int bank)
{
    if(refusedInHook(device, "kvl_setBank"))
        return -1;
    if(!device || !device->engine)
        return -1;
    MIDIplay *play = device->engine;
    // Negative numbers select bank 0 instead of failing, unlike kvl_loadEmbeddedBank, which
    // rejects them.
    if(bank < 0)
        bank = 0;
    // Tested on its own first: with no banks, the upper bound printed below would wrap from 0 - 1
    // to a huge number.
    if(g_embeddedBanksCount == 0)
    {
        play->setErrorString("This build of korvel has no embedded banks: load a bank file!\n");
        return -1;
    }
    if((size_t)bank >= g_embeddedBanksCount)
    {
        char text[150];
        std::snprintf(text, sizeof(text), "Embedded bank number may only be 0..%u!\n",
                      (unsigned)(g_embeddedBanksCount - 1));
        play->setErrorString(text);
        return -1;
    }
    play->selectEmbeddedBank((unsigned)bank);
    return 0;
}

KORVEL_EXPORT int kvl_reserveBanks(KVL_Player *device, unsigned banks)
{
    if(refusedInHook(device, "kvl_reserveBanks"))
        return -1;
    OPL3 *synth = synthOf(device);
    if(!synth)
        return -1;
    const int got = kvlBankReserve(*synth, banks);
    if(got < 0)
    {
        // Covers both failures of kvlBankReserve, a count above the limit and an allocation that
        // failed. The store's capacity is returned on success.
        char text[120];
        std::snprintf(text, sizeof(text), "Can't reserve %u banks: at most %u bank slots fit in memory",
                      banks, (unsigned)kvlMaxBankSlots);
        device->engine->setErrorString(text);
    }
    return got;
}

KORVEL_EXPORT int kvl_getBank(KVL_Player *device, const KVL_BankId *id, int flags, KVL_Bank *bank)
{
    // A lookup alone changes nothing in the store and stays allowed inside a hook; only creating a
    // bank is refused there.
    if((flags & KORVEL_BankFlag_Create) && refusedInHook(device, "kvl_getBank"))
        return -1;
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankGet(*synth, id, flags, bank) : -1;
}

KORVEL_EXPORT int kvl_getBankId(KVL_Player *device, const KVL_Bank *bank, KVL_BankId *id)
{
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankGetId(*synth, bank, id) : -1;
}

KORVEL_EXPORT int kvl_removeBank(KVL_Player *device, KVL_Bank *bank)
{
    if(refusedInHook(device, "kvl_removeBank"))
        return -1;
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankRemove(*synth, bank) : -1;
}

KORVEL_EXPORT int kvl_getFirstBank(KVL_Player *device, KVL_Bank *bank)
{
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankFirst(*synth, bank) : -1;
}

KORVEL_EXPORT int kvl_getNextBank(KVL_Player *device, KVL_Bank *bank)
{
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankNext(*synth, bank) : -1;
}

KORVEL_EXPORT int kvl_getInstrument(KVL_Player *device, const KVL_Bank *bank, unsigned index,
                                    KVL_Instrument *ins)
{
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankGetInstrument(*synth, bank, index, ins) : -1;
}

KORVEL_EXPORT int kvl_setInstrument(KVL_Player *device, KVL_Bank *bank, unsigned index,
                                    const KVL_Instrument *ins)
{
    // Refused in a hook although no slot moves, since the instrument is rewritten in place while
    // notes may refer to it.
    if(refusedInHook(device, "kvl_setInstrument"))
        return -1;
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankSetInstrument(*synth, bank, index, ins) : -1;
}

KORVEL_EXPORT int kvl_loadEmbeddedBank(KVL_Player *device, KVL_Bank *bank, int num)
{
    if(refusedInHook(device, "kvl_loadEmbeddedBank"))
        return -1;
    OPL3 *synth = synthOf(device);
    return synth ? kvlBankLoadEmbedded(*synth, bank, num) : -1;
}

} // extern "C"
