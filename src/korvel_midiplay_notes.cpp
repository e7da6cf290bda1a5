// SPDX-License-Identifier: MIT
// Note-on with instrument selection and voice placement; note update,
// note-off, sustain and sostenuto.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_bank.hpp"

#include <cmath>

typedef MIDIplay::MIDIchannel::NoteInfo NoteInfo;
typedef NoteInfo::Phys Phys;

namespace
{
// A glide rate of infinity marks a note that does not glide. The gliding note counter rests on
// this, so new notes must start with it and not with zero.
const double kInfinity = std::numeric_limits<double>::infinity();

bool hasRhythmKind(const OplInstMeta &ins)
{
    // The test is a range, so it relies on the rhythm flags from bass drum to hi-hat being
    // consecutive values inside the mask.
    const unsigned kind = ins.flags & InstFlag_RhythmMask;
    return kind >= InstFlag_RM_BassDrum && kind <= InstFlag_RM_HiHat;
}

// Category a two-operator voice of a rhythm-kind instrument must land on.
unsigned rhythmCategory(unsigned kind)
{
    switch(kind)
    {
    case InstFlag_RM_BassDrum: return OPL3::ChanCat_Rhythm_Bass;
    case InstFlag_RM_Snare: return OPL3::ChanCat_Rhythm_Snare;
    case InstFlag_RM_TomTom: return OPL3::ChanCat_Rhythm_Tom;
    case InstFlag_RM_Cymbal: return OPL3::ChanCat_Rhythm_Cymbal;
    case InstFlag_RM_HiHat: return OPL3::ChanCat_Rhythm_HiHat;
    // An instrument with no rhythm kind lands on a regular channel even while rhythm mode is on.
    default: return OPL3::ChanCat_Regular;
    }
}
}

// ---------------------------------------------------------------------------
// Helpers over notes and users
// ---------------------------------------------------------------------------

void MIDIplay::eraseNote(size_t midiChan, MIDIchannel::notes_iterator i)
{
    MIDIchannel &ch = midiChannels[midiChan];
    // Keeps the two counters in step with the list. Blank notes were never counted, so they are
    // left out; any other note must be removed through here and not by a bare erase.
    if(!i->isBlank)
    {
        if(std::isfinite(i->glideRate) && ch.glidingNoteCount > 0)
            --ch.glidingNoteCount;
        if(i->timeToLive > 0 && ch.extendedNoteCount > 0)
            --ch.extendedNoteCount;
    }
    ch.activeNotes.erase(i);
}

// Takes the chip channel away from every note of the MIDI channel.
void MIDIplay::releaseChipChannelFromNotes(size_t midiChan, unsigned chipChan)
{
    if(midiChan >= midiChannels.size())
        return;
    MIDIchannel &ch = midiChannels[midiChan];
    for(MIDIchannel::notes_iterator it = ch.activeNotes.begin(); it != ch.activeNotes.end();)
    {
        MIDIchannel::notes_iterator next = it.next();
        if(it->phys_find(chipChan))
        {
            // Only the note's side of the link is cut. The caller still has to erase the channel's
            // user and key the voice off. A note left with no voice is removed, which is why the
            // next iterator was taken first.
            it->phys_erase(chipChan);
            if(it->chipChannelCount == 0)
                eraseNote(midiChan, it);
        }
        it = next;
    }
}

// The note behind a chip channel user: the first with its key that holds the
// channel (another note with the same key may sit elsewhere).
bool MIDIplay::findUserNote(const KvlChannel::LocationData &user, unsigned chipChan,
                            MIDIchannel::notes_iterator &out) const
{
    // A user whose MIDI channel lies outside the list has no note, and the index must not be used.
    if(user.loc.midiChannel >= midiChannels.size())
        return false;
    const MIDIchannel &ch = midiChannels[user.loc.midiChannel];
    out = ch.find_note_holding(user.loc.note, chipChan);
    return out != ch.activeNotes.end();
}

// A full note list gives up a blank note, else a note without chip channels,
// else its oldest note.
void MIDIplay::makeRoomForNote(size_t midiChan)
{
    MIDIchannel &ch = midiChannels[midiChan];
    if(!ch.activeNotes.full())
        return;
    MIDIchannel::notes_iterator it = ch.activeNotes.begin();
    for(; it != ch.activeNotes.end(); ++it)
    {
        if(it->isBlank)
            break;
    }
    if(it == ch.activeNotes.end())
    {
        for(it = ch.activeNotes.begin(); it != ch.activeNotes.end(); ++it)
        {
            if(it->chipChannelCount == 0)
                break;
        }
    }
    if(it == ch.activeNotes.end())
        it = ch.activeNotes.begin();
    // Switching the note off frees the slot in every case: a blank note is erased directly, and
    // any other loses its voices one by one and is erased with the last. With the pedal down its
    // sound stays on as a held user.
    noteUpdate(midiChan, it, UPD_OFF, -1);
}

void MIDIplay::reportMissingBank(size_t midiChan, bool isPercussion, size_t bank, size_t midiIns)
{
    if(!onDebugMessage)
        return;
    std::set<size_t> &missing = isPercussion ? missingPercussionBanks : missingMelodicBanks;
    // insert reports whether the bank is new, so each bank is named once per kind and not on every
    // note.
    if(!missing.insert(bank).second)
        return;
    debugMessage("[%i] Playing missing %s MIDI bank %i (patch %i)",
                   (int)midiChan, isPercussion ? "percussion" : "melodic",
                   (int)(bank & ~(size_t)kvlBankIdPercussion), (int)midiIns);
}

// Bank lookup with its fallbacks: the bank itself, the bank with its LSB
// cleared, then bank 0 of the same kind.
const OplInstMeta *MIDIplay::selectInstrument(size_t midiChan, bool isPercussion, size_t midiIns, size_t &bank)
{
    typedef BasicBankMap<OPL3::Bank> BankMap;
    BankMap &banks = synth->m_insBanks;
    const OplInstMeta *ains = &OPL3::m_emptyInstrument;
    // The percussion bit is masked off so that drum bank 0 also counts as bank 0 and goes straight
    // to the last step.
    const size_t bankNumber = bank & ~(size_t)kvlBankIdPercussion;

    if(bankNumber != 0)
    {
        BankMap::iterator it = banks.find(bank);
        const bool bankMissing = (it == banks.end());
        if(!bankMissing)
        {
            ains = &it->value.ins[midiIns];
            // A blank slot in an existing bank falls through just like a missing bank. For bank
            // 0x0105 the order is 0x0105, 0x0100, then 0. A drum kit works the same way: kit 25
            // falls back to kit 0.
            if(!(ains->flags & InstFlag_Blank))
                return ains;
        }

        if((bank & 0x7F) != 0)
        {
            BankMap::iterator it2 = banks.find(bank & ~(size_t)0x7F);
            if(it2 != banks.end())
            {
                ains = &it2->value.ins[midiIns];
                if(!(ains->flags & InstFlag_Blank))
                    return ains;
            }
            else if(bankMissing)
                reportMissingBank(midiChan, isPercussion, bank, midiIns);
        }
        else if(bankMissing)
            reportMissingBank(midiChan, isPercussion, bank, midiIns);
    }

    BankMap::iterator it0 = banks.find(isPercussion ? (size_t)kvlBankIdPercussion : 0);
    if(it0 != banks.end())
        ains = &it0->value.ins[midiIns];
    // The result is never null but may still be blank, so the caller has to check the flag. It
    // points into the bank, and notes keep that pointer, so the entry has to outlive them.
    return ains;
}

// ---------------------------------------------------------------------------
// Note-on
// ---------------------------------------------------------------------------

bool MIDIplay::realTime_NoteOn(uint8_t channel, uint8_t note, uint8_t velocity)
{
    NoteHookDefer deferHooks(*this);
    if(note > 127)
        note = 127;
    const size_t ch = mapChannel(channel);
    MIDIchannel &midiChan = midiChannels[ch];

    // RSXX songs repeat a note-on to change the loudness of a sounding note.
    if(synth->musicMode == OPL3::MODE_RSXX && velocity != 0)
    {
        MIDIchannel::notes_iterator i = midiChan.find_activenote(note);
        if(i != midiChan.activeNotes.end())
        {
            int vol = velocity + (i->instrument ? i->instrument->velocityOffset : 0);
            // Velocity plus the instrument's offset is clamped to 1 to 127, the same range a new
            // note gets below. With velocity 120 and offset 20 the note plays at 127.
            i->velocity = (uint8_t)(vol > 127 ? 127 : (vol < 1 ? 1 : vol));
            if(i->instrument)
                noteUpdate(ch, i, UPD_VOLUME, -1);
            return false;
        }
    }

    if(velocity == 0)
    {
        // A note-on with velocity 0 is a note-off. It is not forced, so a drum note still gets its
        // minimum length.
        noteOff(ch, note, false);
        return false;
    }

    // The remainder makes the tenth channel of each group of 16 a drum channel, so index 25 counts
    // as well as 9.
    const bool isPercussion = (ch % 16 == 9) || midiChan.isDrumChannel;
    const uint8_t program = midiChan.program & 0x7F;
    size_t midiIns;
    size_t bank;
    if(isPercussion)
    {
        // On drums the roles swap: the key picks the instrument and the program picks the kit. In
        // XG mode, bank MSB 126 moves to a second set of kits 0x80 higher.
        midiIns = note;
        bank = kvlBankIdPercussion + program;
        if((synthMode & Mode_XG) && midiChan.bankMsb == 126)
            bank = kvlBankIdPercussion + 0x80 + program;
    }
    else
    {
        midiIns = program;
        bank = (size_t)midiChan.bankMsb * 256 + midiChan.bankLsb;
    }

    const OplInstMeta *ains = selectInstrument(ch, isPercussion, midiIns, bank);
    const bool isBlankIns = (ains->flags & InstFlag_Blank) != 0;

    if(!isPercussion && bank != 0 && isBlankIns)
    {
        if(onDebugMessage && missingInstruments.insert(midiIns).second)
            debugMessage("[%i] Caught a blank instrument %i (offset %i) in the MIDI bank %u",
                           (int)ch, (int)midiChan.program, (int)midiIns, (unsigned)bank);
        bank = 0;
        midiIns = midiChan.program;
    }

    int vel = (int)velocity + ains->velocityOffset;
    const uint8_t noteVelocity = (uint8_t)(vel < 1 ? 1 : (vel > 127 ? 127 : vel));

    int16_t tone = note;
    // A percussion key of 0 means that the played key sets the pitch. Values from 128 up are
    // shifted down, so 188 plays tone 60.
    if((isPercussion || (ains->flags & InstFlag_FixedNote)) && ains->percussionKey != 0)
        tone = ains->percussionKey >= 128 ? ains->percussionKey - 128 : ains->percussionKey;

    if(isBlankIns)
    {
        if(onDebugMessage && missingInstruments.insert(midiIns).second)
            debugMessage("[%i] Playing missing instrument %i", (int)ch, (int)midiIns);
        // A missing instrument still gets an entry, so the key's note-off has something to find
        // and remove. It holds no chip channel. It also becomes the portamento source, so the next
        // note can glide from a key that made no sound.
        makeRoomForNote(ch);
        NoteInfo blank = NoteInfo();
        blank.note = note;
        blank.isBlank = true;
        blank.glideRate = kInfinity;
        midiChan.activeNotes.push_back(blank);
        midiChan.portamentoSource = (int8_t)note;
        return false;
    }

    // Voices: one two-operator voice, a four-operator pair or two voices.
    Phys voices[2] = {};
    voices[0].timbre = &ains->timbres[0];
    voices[0].pseudo4op = false;
    voices[1].timbre = (ains->flags & (InstFlag_FourOp | InstFlag_DoubleVoice)) ? &ains->timbres[1] : &ains->timbres[0];
    voices[1].pseudo4op = (ains->flags & InstFlag_DoubleVoice) != 0;
    const bool rhythmKind = hasRhythmKind(*ains);
    // Making both voices equal turns needVoice2 off below, so a rhythm instrument takes a single
    // channel.
    if(synth->rhythmMode && (rhythmKind || (cmfPercussionMode && ch > 10)))
        voices[1] = voices[0];
    const bool isFourOp = (ains->flags & InstFlag_FourOp) && !(ains->flags & InstFlag_DoubleVoice);
    bool needVoice2 = voices[1].timbre != voices[0].timbre || voices[1].pseudo4op;

    int chans[2] = {-1, -1};
    bool searched = true;
    // When every usable regular channel is taken, this frees the quietest second voice of a
    // double-voice note. The new note then gets that one channel, drops its own second voice and
    // skips the search. Four-operator and rhythm instruments need particular channels, so they
    // always search.
    if(!setup.autoArpeggio && !isFourOp && !rhythmKind)
    {
        int stolen = -1;
        if(killSecondVoicesIfOverflow(stolen))
        {
            chans[0] = stolen;
            needVoice2 = false;
            searched = false;
        }
    }

    if(searched)
    {
        unsigned expected = OPL3::ChanCat_Regular;
        if(synth->rhythmMode)
        {
            if(!cmfPercussionMode)
                expected = rhythmCategory(ains->flags & InstFlag_RhythmMask);
            else if(ch > 10)
                expected = (unsigned)(ch - 8);
        }

        const unsigned voiceCount = needVoice2 ? 2 : 1;
        const size_t numChannels = chipChannels.size();
        for(unsigned v = 0; v < voiceCount; ++v)
        {
            // Built anew for each voice, because placing the first one changes the users that
            // these counts describe.
            buildYoungTimbreCounts();
            int best = -1;
            int32_t bestScore = -2147483647;
            for(size_t c = 0; c < numChannels; ++c)
            {
                if(v == 1 && (int)c == chans[0])
                    continue;
                if(hostReserved(c))
                    continue;
                const unsigned cat = synth->channelCategory[c];
                if(isFourOp)
                {
                    if(v == 0 && cat != OPL3::ChanCat_4op_First)
                        continue;
                    // On the OPL3 a four-operator voice joins channel n with channel n + 3, so the
                    // second half has just one possible place.
                    if(v == 1 && (int)c != chans[0] + 3)
                        continue;
                }
                else if(cat != expected)
                    continue;

                const int32_t score = (int32_t)calculateChipChannelGoodness(c, voices[v]);
                // The comparison is strict, so among equal scores the lowest channel wins.
                if(score > bestScore)
                {
                    bestScore = score;
                    best = (int)c;
                }
            }

            // The counts are a snapshot for this search alone. The preparation below changes
            // users, and any later scoring must not read stale numbers.
            m_youngCountsValid = false;
            if(best < 0)
            {
                if(onDebugMessage)
                    debugMessage("ignored unplaceable note [bank %i, inst %i, note %i, MIDI channel %i]",
                                   (int)bank, (int)midiChan.program, (int)note, (int)ch);
                // Without a first voice nothing has been changed and no note is made. Without a
                // second, the note goes on with the one voice already prepared.
                if(v == 0)
                    return false;
                break;
            }

            prepareChipChannelForNewNote((size_t)best, voices[v]);
            chans[v] = best;
        }
    }

    uint8_t finalVelocity = noteVelocity;
    // The soft pedal takes a fifth off and cuts the fraction: 100 becomes 80 and 101 also becomes
    // 80. It acts when the note starts, so moving the pedal leaves sounding notes alone.
    if(midiChan.softPedal)
        finalVelocity = (uint8_t)(int)((float)finalVelocity * 0.8f);

    // Comes after the voices are prepared, because taking a channel may already have removed a
    // note from this list. The push_back below needs a free slot.
    makeRoomForNote(ch);

    NoteInfo ni = NoteInfo();
    ni.note = note;
    ni.velocity = finalVelocity;
    ni.pressure = midiChan.keyPressure[note];
    ni.noteTone = tone;
    ni.currentTone = tone;
    ni.glideRate = kInfinity;
    ni.midiInstrument = midiIns;
    ni.isPercussion = isPercussion;
    ni.instrument = ains;
    MIDIchannel::notes_iterator i = midiChan.activeNotes.push_back(ni);

    // The old source has to be read before this note replaces it. A negative source means there is
    // no earlier key to glide from.
    const int8_t prevSource = midiChan.portamentoSource;
    midiChan.portamentoSource = (int8_t)note;
    if(midiChan.portamentoOn && std::isfinite(midiChan.portamentoRate) && prevSource >= 0 && !isPercussion)
    {
        // The pitch starts at the previous key while noteTone keeps the target. From key 60 to key
        // 64 the first key-on sounds at 60.
        i->currentTone = prevSource;
        i->glideRate = midiChan.portamentoRate;
        ++midiChan.glidingNoteCount;
    }
    if(isPercussion && !std::isfinite(i->glideRate))
    {
        // Drum notes last at least 0.03 seconds. A note-off before that only marks the note, so a
        // very short hit is still heard. eraseNote takes the counter down again.
        i->timeToLive = 0.03;
        ++midiChan.extendedNoteCount;
    }

    for(unsigned v = 0; v < 2; ++v)
    {
        if(chans[v] < 0)
            continue;
        // The voices have to be attached before the update below, since noteUpdate walks this list
        // and erases a note that has none.
        i->phys_ensure((unsigned)chans[v], voices[v].timbre, voices[v].pseudo4op);
    }

    noteUpdate(ch, i, UPD_ALL, -1);

    for(unsigned v = 0; v < 2; ++v)
    {
        if(chans[v] < 0)
            continue;
        KvlChannel &chip = chipChannels[(size_t)chans[v]];
        // Remembered beyond the end of the note: scoring compares it with new voices while the
        // sound fades, and killSecondVoicesIfOverflow uses it to spot second voices.
        chip.recentTimbre = voices[v];
        chip.recentTimbre.chipChan = (uint16_t)chans[v];
        chip.addAge(0);
    }
    return true;
}

int MIDIplay::resolvedAllocMode() const
{
    int mode = synth->channelAllocMode;
    // An explicit mode always wins. Under AUTO, CMF music comes before the driver model, and a
    // model not listed uses the release-delay rule.
    if(mode != KORVEL_ChanAlloc_AUTO)
        return mode;
    if(synth->musicMode == OPL3::MODE_CMF)
        return KORVEL_ChanAlloc_SameInst;
    switch(synth->driverModel())
    {
    case OplModel_HMI:
    case OplModel_HMIOld:
        return KORVEL_ChanAlloc_AnyReleased;
    case OplModel_MSAdLib:
    case OplModel_DMXFixedHMI:
        return KORVEL_ChanAlloc_SameInst;
    default:
        return KORVEL_ChanAlloc_OffDelay;
    }
}

// A higher score is a better channel. A silent channel with no users scores 0, a fading one
// between 0 and about -40000 less its remaining milliseconds, and one with users starts millions
// or hundreds of thousands below that.
int64_t MIDIplay::calculateChipChannelGoodness(size_t c, const Phys &voice) const
{
    const KvlChannel &chan = chipChannels[c];
    const int64_t koffMs = chan.keyOffTimeLeftUs / 1000;
    const int mode = resolvedAllocMode();

    if(chan.keyOffTimeLeftUs >= 1000 && chan.users.empty())
    {
        // Released: its sound is fading out.
        if(voice.timbre == chan.recentTimbre.timbre)
        {
            const bool samePseudo = voice.pseudo4op == chan.recentTimbre.pseudo4op;
            switch(mode)
            {
            // With 500 ms of release left, the same timbre scores -500 and a different one -40500.
            // So this mode prefers a channel that already carries the instrument, and among those
            // the one closest to silence.
            case KORVEL_ChanAlloc_OffDelay: return samePseudo ? -koffMs : -40000 - koffMs;
            case KORVEL_ChanAlloc_SameInst: return samePseudo ? 0 : -40000 - koffMs;
            case KORVEL_ChanAlloc_AnyReleased: return 0;
            default: return -40000 - koffMs;
            }
        }
        if(mode == KORVEL_ChanAlloc_AnyReleased)
            return 0;
        return -40000 - koffMs;
    }

    int64_t s = -koffMs;
    const unsigned cat = synth->channelCategory[c];
    const size_t numChannels = chipChannels.size();
    for(KvlChannel::users_iterator j = chan.users.begin(); j != chan.users.end(); ++j)
    {
        const KvlChannel::LocationData &u = *j;
        // A voice only a pedal holds gives way before any held key: the
        // oldest first, and of two of about one age the quieter.
        if(u.sustained == SUSTAIN_NONE)
            s -= u.keyOnTimeLeftUs / 1000 + 4000000;
        else
            s -= u.keyOnTimeLeftUs / 2000 + 500000 + 4 * (int64_t)u.velocity;

        if(u.loc.midiChannel < midiChannels.size())
        {
            const MIDIchannel &mc = midiChannels[u.loc.midiChannel];
            MIDIchannel::notes_iterator k = mc.find_activenote(u.loc.note);
            if(k != mc.activeNotes.end())
            {
                if(u.timbre == voice)
                    s += (u.ageUs < 70000 || u.keyOnTimeLeftUs > 20000000) ? 310 : 300;
                if(k->isPercussion)
                    s += 50;
            }
        }

        // Same timbre just started elsewhere: sharing keeps chords together.
        if(m_youngCountsValid)
        {
            uint32_t own = 0;
            for(KvlChannel::users_iterator m = chan.users.begin(); m != chan.users.end(); ++m)
            {
                if(m->sustained == SUSTAIN_NONE && m->ageUs < 200000 && m->timbre == u.timbre)
                    ++own;
            }
            // The table counts the whole category including this channel, so its own users are
            // subtracted. With three young users of the timbre in the category and one of them
            // here, the bonus is 4 * 2 = 8, the same as the loop below finds.
            s += 4 * (int64_t)(youngTimbreCount(cat, u.timbre) - own);
            continue;
        }
        // The slow way, used when there is no valid table: it visits every other channel of the
        // category for every user.
        for(size_t c2 = 0; c2 < numChannels; ++c2)
        {
            if(c2 == c || synth->channelCategory[c2] != cat)
                continue;
            const KvlChannel &other = chipChannels[c2];
            for(KvlChannel::users_iterator m = other.users.begin(); m != other.users.end(); ++m)
            {
                if(m->sustained == SUSTAIN_NONE && m->ageUs < 200000 && m->timbre == u.timbre)
                    s += 4;
            }
        }
    }
    return s;
}

void MIDIplay::buildYoungTimbreCounts()
{
    m_youngCountsSize = 0;
    m_youngCountsValid = true;
    for(size_t c = 0; c < chipChannels.size(); ++c)
    {
        const KvlChannel &chan = chipChannels[c];
        if(chan.users.empty())
            continue;
        const unsigned cat = synth->channelCategory[c];
        for(KvlChannel::users_iterator m = chan.users.begin(); m != chan.users.end(); ++m)
        {
            // Counts only users younger than 0.2 seconds that no pedal holds. This test must stay
            // the same as the two in calculateChipChannelGoodness, or the fast and slow ways would
            // disagree.
            if(m->sustained != SUSTAIN_NONE || m->ageUs >= 200000)
                continue;
            size_t k = 0;
            while(k < m_youngCountsSize && !(m_youngCounts[k].category == cat && m_youngCounts[k].timbre == m->timbre))
                ++k;
            if(k == m_youngCountsSize)
            {
                if(k == kYoungTimbreSlots)
                {
                    m_youngCountsValid = false; // too varied: score the slow way
                    return;
                }
                m_youngCounts[k].category = cat;
                m_youngCounts[k].timbre = m->timbre;
                m_youngCounts[k].count = 0;
                ++m_youngCountsSize;
            }
            ++m_youngCounts[k].count;
        }
    }
}

uint32_t MIDIplay::youngTimbreCount(unsigned category, const Phys &timbre) const
{
    for(size_t k = 0; k < m_youngCountsSize; ++k)
    {
        if(m_youngCounts[k].category == category && m_youngCounts[k].timbre == timbre)
            return m_youngCounts[k].count;
    }
    return 0;
}

// Clears the chosen channel for a new voice. A channel without users has been keyed off already
// and needs nothing. With arpeggio on, some users may stay and share it, and then the voice is
// left running.
void MIDIplay::prepareChipChannelForNewNote(size_t c, const Phys &voice)
{
    NoteHookDefer deferHooks(*this);
    KvlChannel &chan = chipChannels[c];
    if(chan.users.empty())
        return;

    if(setup.autoArpeggio)
    {
        for(KvlChannel::users_iterator j = chan.users.begin(); j != chan.users.end();)
        {
            KvlChannel::users_iterator next = j.next();
            // A user gives way when it has another timbre, or when it is at least 70 ms old with
            // no more than 20 seconds of key-on time left. A younger one of the same timbre stays
            // and alternates with the new note.
            const bool replace = (j->ageUs > 69999 && j->keyOnTimeLeftUs <= 20000000) || !(j->timbre == voice);
            if(j->sustained == SUSTAIN_NONE && replace)
            {
                MIDIchannel::notes_iterator note;
                if(findUserNote(*j, (unsigned)c, note))
                    killOrEvacuate(c, j, note);
                else
                    chan.users.erase(j);
            }
            j = next;
        }
        // Has to follow the loop: a note switched off there under a pedal leaves its user behind
        // as pedal-held, and this removes it.
        killSustainingNotes(-1, (int32_t)c, SUSTAIN_ANY);
        if(!chan.users.empty())
            return;
    }
    else
    {
        for(KvlChannel::users_iterator j = chan.users.begin(); j != chan.users.end();)
        {
            KvlChannel::users_iterator next = j.next();
            // The note lets go of the channel before the user is erased, because the user is what
            // tells which MIDI channel to search.
            releaseChipChannelFromNotes(j->loc.midiChannel, (unsigned)c);
            chan.users.erase(j);
            j = next;
        }
    }

    // A regular voice taken while keyed on fades at the fastest release, and
    // the new note starts on it after a short gap: the chip then restarts the
    // envelope, where a key-off and key-on in one instant would go unseen and
    // leave the new note at the old one's faded level. The old sound is not
    // cut (no click). Four-operator and rhythm voices are keyed off at once.
    if(synth->channelCategory[c] == OPL3::ChanCat_Regular)
    {
        synth->quickRelease(c);
        beginRetrigger(c);
    }
    else
        synth->noteOff(c);
}

void MIDIplay::beginRetrigger(size_t c)
{
    KvlChannel &chan = chipChannels[c];
    // 2 ms: the fastest release has taken the old sound down by about 60 dB.
    int64_t gap = (int64_t)((double)clock.sampleRate * 0.002 + 0.5);
    if(gap < 1)
        gap = 1;
    // A channel taken again within its gap is already counted. Only its deadline moves, so the
    // counter keeps matching the number of channels with a deadline.
    if(chan.retriggerAt < 0)
        ++pendingRetriggers;
    chan.retriggerAt = renderedFrames + gap;
    // Cancels the start of any voice that was waiting here. noteUpdate sets it again once the new
    // note has attached its patch.
    chan.retriggerStart = false;
}

void MIDIplay::startAfterGap(size_t c)
{
    KvlChannel &chan = chipChannels[c];
    chan.retriggerStart = false;
    if(chan.users.empty())
        return;
    const KvlChannel::LocationData &u = chan.users.front();
    MIDIchannel::notes_iterator note;
    // The note may have gone during the gap. Nothing is started then.
    if(!findUserNote(u, (unsigned)c, note))
        return;
    for(uint32_t k = 0; k < note->chipChannelCount; ++k)
    {
        if(note->chipChannels[k].chipChan != (unsigned)c)
            continue;
        // The timbre goes in before the update, whose pitch step keys the voice on. UPD_PATCH is
        // not used, as it would reset the age and pedal state of the user.
        synth->setPatch(c, note->chipChannels[k].timbre);
        noteUpdate(u.loc.midiChannel, note, UPD_PAN | UPD_VOLUME | UPD_PITCH, (int32_t)c);
        return;
    }
}

int64_t MIDIplay::framesToRetrigger() const
{
    int64_t next = INT64_MAX;
    if(pendingRetriggers == 0)
        return next;
    for(size_t c = 0; c < chipChannels.size(); ++c)
    {
        const int64_t at = chipChannels[c].retriggerAt;
        if(at >= 0 && at - renderedFrames < next)
            next = at - renderedFrames;
    }
    // A gap that is due or overdue still yields 1, so the result is never zero or negative.
    // INT64_MAX means that no channel is waiting.
    return next < 1 ? 1 : next;
}

void MIDIplay::framesRendered(int64_t frames)
{
    renderedFrames += frames;
    if(pendingRetriggers == 0)
        return;
    for(size_t c = 0; c < chipChannels.size() && pendingRetriggers > 0; ++c)
    {
        KvlChannel &chan = chipChannels[c];
        if(chan.retriggerAt < 0 || chan.retriggerAt > renderedFrames)
            continue;
        // Must be cleared before startAfterGap: noteUpdate treats a channel with a deadline as
        // still waiting and would skip the key-on.
        chan.retriggerAt = -1;
        --pendingRetriggers;
        if(chan.retriggerStart)
            startAfterGap(c);
    }
}

void MIDIplay::killOrEvacuate(size_t from, KvlChannel::users_iterator j, MIDIchannel::notes_iterator i)
{
    KvlChannel &src = chipChannels[from];
    const size_t limit = chipChannels.size() < 1800 ? chipChannels.size() : 1800;
    const unsigned cat = synth->channelCategory[from];

    for(size_t b = 0; b < limit; ++b)
    {
        if(b == from || synth->channelCategory[b] != cat)
            continue;
        KvlChannel &dst = chipChannels[b];
        // An empty channel plays nothing the user could join, and a full one cannot take it. The
        // next test keeps a channel from holding two users for the same key.
        if(dst.users.full() || dst.users.empty())
            continue;
        if(dst.find_user(j->loc) != dst.users.end())
            continue;

        bool sameTimbreRecent = false;
        for(KvlChannel::users_iterator m = dst.users.begin(); m != dst.users.end(); ++m)
        {
            if((m->ageUs < 200000 || m->keyOnTimeLeftUs > 9999999) && m->timbre == j->timbre)
            {
                sameTimbreRecent = true;
                break;
            }
        }
        if(!sameTimbreRecent)
            continue;

        // Move the user: b already plays that timbre, so no register changes.
        callNoteHook(from, i->noteTone, (int)i->midiInstrument, 0, 0.0);
        callNoteHook(b, i->noteTone, (int)i->midiInstrument, i->velocity, 0.0);
        // The note and the channel lists are changed together: the note swaps its entry, the user
        // is copied to the new channel, and only then is the old one erased, since j is read until
        // that point.
        i->phys_erase((unsigned)from);
        i->phys_ensure((unsigned)b, j->timbre.timbre, j->timbre.pseudo4op);
        KvlChannel::LocationData moved = *j;
        moved.timbre.chipChan = (uint16_t)b;
        dst.users.push_back(moved);
        src.users.erase(j);
        return;
    }

    // No channel plays the same timbre, so the note loses this voice. Its other voices stay, and
    // the note goes only when this was the last.
    noteUpdate(j->loc.midiChannel, i, UPD_OFF, (int32_t)from);
}

// Whether the host keeps chip channel c for its own register writes.
bool MIDIplay::hostReserved(size_t c) const
{
    // There are 23 channels to a chip, so channel 25 is bit 2 of chip 1. A chip beyond the list
    // has nothing reserved.
    const size_t chip = c / 23;
    return chip < chipReservedChannels.size() && ((chipReservedChannels[chip] >> (c % 23)) & 1);
}

bool MIDIplay::killSecondVoicesIfOverflow(int &chipChannel)
{
    const size_t numChannels = chipChannels.size();
    int best = -1;
    long bestScore = 0;
    for(size_t c = 0; c < numChannels; ++c)
    {
        // The host's channels are neither room nor voices to take.
        if(synth->channelCategory[c] != OPL3::ChanCat_Regular || hostReserved(c))
            continue;
        const KvlChannel &chan = chipChannels[c];
        // One usable channel without users is room enough, so no voice is taken. The output
        // argument is set only when the result is true.
        if(chan.users.empty())
            return false;
        if(!chan.recentTimbre.pseudo4op)
            continue;
        const KvlChannel::LocationData &u = chan.users.front();
        if(u.loc.midiChannel >= midiChannels.size())
            continue;
        const MIDIchannel &mc = midiChannels[u.loc.midiChannel];
        // The score is channel volume plus expression plus note velocity, and the lowest is taken.
        // At 100 + 127 + 40 = 267 a voice goes before one at 100 + 127 + 90 = 317.
        long score = (long)mc.volume + mc.expression;
        MIDIchannel::notes_iterator k = mc.find_activenote(u.loc.note);
        if(k != mc.activeNotes.end())
            score += k->velocity;
        if(best < 0 || score < bestScore)
        {
            best = (int)c;
            bestScore = score;
        }
    }
    if(best < 0)
        return false;

    // Every user goes: the arpeggio may share the channel, and a user left
    // behind would hold it for a note that no longer does.
    KvlChannel &chan = chipChannels[(size_t)best];
    while(!chan.users.empty())
    {
        releaseChipChannelFromNotes(chan.users.front().loc.midiChannel, (unsigned)best);
        chan.users.erase(chan.users.begin());
    }
    synth->noteOff((size_t)best);
    chipChannel = best;
    return true;
}

// ---------------------------------------------------------------------------
// Note update
// ---------------------------------------------------------------------------

void MIDIplay::noteUpdate(size_t midiChan, MIDIchannel::notes_iterator i, unsigned props, int32_t select)
{
    NoteHookDefer deferHooks(*this);
    MIDIchannel &ch = midiChannels[midiChan];
    NoteInfo &info = *i;
    const KvlChannel::Location loc = {(uint16_t)midiChan, info.note};

    if(info.isBlank)
    {
        if(props & UPD_OFF)
            ch.activeNotes.erase(i);
        return;
    }

    // Entries left over from a larger chip layout cannot be addressed.
    for(uint32_t k = 0; k < info.chipChannelCount;)
    {
        if(info.chipChannels[k].chipChan >= chipChannels.size())
            info.phys_erase(info.chipChannels[k].chipChan);
        else
            ++k;
    }

    // A four-operator pair gets both timbres before anything else touches
    // it. Only for a patch update: the step also resets the users, which on
    // a pitch or off update would drop their pedal holds and ages.
    if((props & UPD_PATCH) && info.chipChannelCount == 2 && !info.chipChannels[1].pseudo4op)
    {
        for(uint32_t k = 0; k < info.chipChannelCount; ++k)
        {
            if(select >= 0 && info.chipChannels[k].chipChan != (unsigned)select)
                continue;
            noteUpdPatch(loc, info.chipChannels[k], info.instrument);
        }
        props &= ~(unsigned)UPD_PATCH;
    }

    uint32_t k = 0;
    if(select >= 0)
    {
        // If the note does not hold the selected channel, k ends at the count and the loop below
        // does nothing.
        while(k < info.chipChannelCount && info.chipChannels[k].chipChan != (unsigned)select)
            ++k;
    }

    while(k < info.chipChannelCount)
    {
        // A copy, not a reference: noteUpdOff erases this entry from the note while the values are
        // still needed.
        const Phys entry = info.chipChannels[k];
        KvlChannel &chip = chipChannels[entry.chipChan];
        // A voice in its retrigger gap still fades out the sound it was
        // taken from: the note takes it over (timbre, pan, volume, pitch and
        // key-on) when the gap ends.
        const bool waiting = chip.retriggerAt >= 0;
        if(props & UPD_PATCH)
        {
            // While the channel waits, only the user is registered. Writing the timbre now would
            // change the old sound as it fades.
            noteUpdPatch(loc, entry, info.instrument, !waiting);
            if(waiting)
                chip.retriggerStart = true;
        }

        if(props & UPD_OFF)
        {
            if(waiting && chip.retriggerStart)
            {
                // Released within the gap: a pedal keeps it sounding, so it
                // starts now; otherwise it never starts.
                chip.retriggerStart = false;
                if(ch.sustainPedal)
                {
                    synth->setPatch(entry.chipChan, entry.timbre);
                    synth->setPan(entry.chipChan, ch.panning);
                    noteUpdVolume(midiChan, info, entry);
                    noteUpdFreq(midiChan, loc, info, entry);
                }
            }
            noteUpdOff(midiChan, info, loc, entry, (props & UPD_MUTE) != 0);
            if(select >= 0)
                break;
            // k stays, since the entry just handled is gone and the next one has its index.
            continue;
        }

        if(waiting)
        {
            if(select >= 0)
                break;
            ++k;
            // Nothing is lost by skipping: pan, volume and pitch are read from the MIDI channel
            // and the note when the gap ends.
            continue;
        }

        if(props & UPD_PAN)
            synth->setPan(entry.chipChan, ch.panning);
        if(props & UPD_VOLUME)
            noteUpdVolume(midiChan, info, entry);
        // Pitch comes last because it also keys the voice on, and pan and level should be in place
        // by then.
        if(props & UPD_PITCH)
            noteUpdFreq(midiChan, loc, info, entry);

        if(select >= 0)
            break;
        ++k;
    }

    // A note without voices is dropped here, whether they were switched off now or fell outside
    // the chip layout.
    if(info.chipChannelCount == 0)
        eraseNote(midiChan, i);
}

void MIDIplay::noteUpdPatch(const KvlChannel::Location &loc, const Phys &entry, const OplInstMeta *ains,
                            bool writeTimbre)
{
    if(writeTimbre)
        synth->setPatch(entry.chipChan, entry.timbre);
    KvlChannel &chan = chipChannels[entry.chipChan];
    KvlChannel::users_iterator u = chan.find_user(loc);
    // A repeated patch reuses the note's existing user, so a channel has one user per key. The
    // fields below restart it as a freshly pressed key.
    if(u == chan.users.end())
    {
        if(chan.users.full())
            return;
        KvlChannel::LocationData d = KvlChannel::LocationData();
        d.loc = loc;
        u = chan.users.push_back(d);
    }
    const unsigned keyOnMs = ains ? ains->keyOnMs : 0;
    u->sustained = SUSTAIN_NONE;
    u->velocity = 0;
    u->ageUs = 0;
    u->fixedSustain = (keyOnMs == 40000);
    u->timbre = entry;
    u->keyOnTimeLeftUs = (int64_t)keyOnMs * 1000;
}

void MIDIplay::noteUpdOff(size_t midiChan, NoteInfo &info, const KvlChannel::Location &loc,
                          const Phys &entry, bool requireStop)
{
    MIDIchannel &ch = midiChannels[midiChan];
    const unsigned c = entry.chipChan;
    KvlChannel &chan = chipChannels[c];
    KvlChannel::users_iterator u = chan.find_user(loc);

    if(!ch.sustainPedal)
    {
        // A user held by sostenuto stays on the channel. The hook hears the note end, but the
        // voice sounds until that pedal is released.
        if(u == chan.users.end() || (u->sustained & SUSTAIN_SOSTENUTO))
        {
            callNoteHook(c, info.noteTone, (int)info.midiInstrument, 0, 0.0);
        }
        else
        {
            chan.users.erase(u);
            callNoteHook(c, info.noteTone, (int)info.midiInstrument, 0, 0.0);
            // Other notes may share the channel, so the voice is keyed off only when its last user
            // leaves.
            if(chan.users.empty())
            {
                synth->noteOff(c);
                if(requireStop)
                {
                    synth->touchNote(c, 0, 0, 0, 127, false);
                    chan.keyOffTimeLeftUs = 0;
                }
                else
                {
                    // The release time, from milliseconds to microseconds, lets the scoring see
                    // that the channel is still fading. A muted voice gets 0 above and counts as
                    // silent at once.
                    chan.keyOffTimeLeftUs = info.instrument ? (int64_t)info.instrument->keyOffMs * 1000 : 0;
                }
            }
        }
    }
    else
    {
        if(u == chan.users.end() && !chan.users.full())
        {
            KvlChannel::LocationData d = KvlChannel::LocationData();
            d.loc = loc;
            d.timbre = entry;
            u = chan.users.push_back(d);
        }
        if(u != chan.users.end())
        {
            // With the pedal down nothing is keyed off. The user is marked and takes the velocity,
            // which scoring uses to choose between pedal-held voices. killSustainingNotes ends it
            // later.
            u->sustained |= SUSTAIN_PEDAL;
            u->velocity = info.velocity;
        }
        callNoteHook(c, info.noteTone, (int)info.midiInstrument, -1, 0.0);
    }

    // Done on every path, also when a pedal keeps the sound: from here on only the channel's user
    // stands for it. Callers that loop rely on the entry being gone.
    info.phys_erase(c);
}

void MIDIplay::noteUpdVolume(size_t midiChan, NoteInfo &info, const Phys &entry)
{
    const MIDIchannel &ch = midiChannels[midiChan];
    const bool isDrum = (midiChan == 9) || ch.isDrumChannel;
    unsigned brightness = ch.brightness;
    if(!setup.fullRangeBrightness)
        brightness = brightness < 64 ? brightness * 2 : 127;
    synth->touchNote(entry.chipChan, info.velocity, ch.volume, ch.expression, (uint8_t)brightness, isDrum);
}

void MIDIplay::noteUpdFreq(size_t midiChan, const KvlChannel::Location &loc, NoteInfo &info, const Phys &entry)
{
    const MIDIchannel &ch = midiChannels[midiChan];
    KvlChannel &chan = chipChannels[entry.chipChan];
    KvlChannel::users_iterator u = chan.find_user(loc);
    const bool hasUser = (u != chan.users.end());
    if(hasUser && u->sustained != SUSTAIN_NONE)
        return; // a held sound keeps its pitch

    const double bend = ch.bendSensitivity * (double)ch.pitchBend;
    // The strongest of modulation, channel pressure and key pressure sets the vibrato depth; they
    // do not add up.
    unsigned depth = ch.modulation;
    if(ch.channelPressure > depth)
        depth = ch.channelPressure;
    if(info.pressure > depth)
        depth = info.pressure;

    double tone = (double)entry.timbre->noteOffset + bend;
    // Vibrato waits until the voice is older than the delay. A voice without a user has no age to
    // compare, so it gets the vibrato right away.
    if(depth != 0 && (!hasUser || u->ageUs >= ch.vibratoDelayUs))
        tone += (double)depth * ch.vibratoDepth * std::sin(ch.vibratoPhase);

    double fine = 0.0;
    if(info.instrument && (info.instrument->flags & InstFlag_DoubleVoice) && entry.pseudo4op)
        fine = info.instrument->voice2FineTune;

    // Only a real four-operator pair passes its second half; anything else
    // (a pair whose second voice was never placed) passes the channel itself.
    size_t second = entry.chipChan;
    if(info.chipChannelCount >= 2 && info.chipChannels[1].chipChan == (unsigned)entry.chipChan + 3)
        second = info.chipChannels[1].chipChan;

    // currentTone, not noteTone, goes to the chip, so a gliding note sounds at its present
    // position. This call is also what keys the voice on.
    synth->noteOn(entry.chipChan, second, tone + info.currentTone + fine);
    callNoteHook(entry.chipChan, info.noteTone, (int)info.midiInstrument, info.velocity, bend);
}

// ---------------------------------------------------------------------------
// Note-off and pedals
// ---------------------------------------------------------------------------

void MIDIplay::noteOff(size_t midiChan, uint8_t note, bool forceNow)
{
    MIDIchannel &ch = midiChannels[midiChan];
    MIDIchannel::notes_iterator i = ch.find_activenote(note);
    if(i == ch.activeNotes.end())
        return;
    if(forceNow || i->timeToLive <= 0)
        noteUpdate(midiChan, i, UPD_OFF, -1);
    else
        i->isOnExtendedLifetime = true;
}

void MIDIplay::realTime_NoteOff(uint8_t channel, uint8_t note)
{
    noteOff(mapChannel(channel), note, false);
}

// Switches off every note of every key at once; a key can sound twice.
void MIDIplay::noteOffAllKeys(size_t midiChan)
{
    MIDIchannel &ch = midiChannels[midiChan];
    for(unsigned key = 0; key < 128; ++key)
    {
        // Forced, because the loop ends only when the note is really removed. Without it a drum
        // note with time left would just be marked, and the loop could find it again and again.
        while(ch.find_activenote(key) != ch.activeNotes.end())
            noteOff(midiChan, (uint8_t)key, true);
    }
}

// Ends users held by the given pedal types; -1 for either number means all MIDI channels or all
// chip channels.
void MIDIplay::killSustainingNotes(int32_t midiChan, int32_t chipChan, unsigned sustainType)
{
    NoteHookDefer deferHooks(*this);
    size_t first = 0;
    size_t last = chipChannels.size();
    if(chipChan >= 0)
    {
        first = (size_t)chipChan;
        // For an index beyond the layout, last stays at the channel count and the loop does not
        // run.
        last = first + 1 < last ? first + 1 : last;
    }

    for(size_t c = first; c < last; ++c)
    {
        KvlChannel &chan = chipChannels[c];
        // Skipping channels that are empty already means the key-off below reaches only those
        // emptied by this call.
        if(chan.users.empty())
            continue;
        for(KvlChannel::users_iterator j = chan.users.begin(); j != chan.users.end();)
        {
            KvlChannel::users_iterator next = j.next();
            if((midiChan < 0 || j->loc.midiChannel == midiChan) && (j->sustained & sustainType))
            {
                callNoteHook(c, j->loc.note, 63, 0, 0.0);
                // Only the given pedal is lifted. A user held by both sustain and sostenuto
                // survives the release of one and ends with the other.
                j->sustained &= ~sustainType;
                // A key still down goes on holding its channel: erased, the
                // channel would sound on with no user to key it off.
                MIDIchannel::notes_iterator held;
                if(j->sustained == SUSTAIN_NONE && !findUserNote(*j, (unsigned)c, held))
                    chan.users.erase(j);
            }
            j = next;
        }
        if(chan.users.empty())
            synth->noteOff(c);
    }
}

void MIDIplay::markSostenutoNotes(int32_t midiChan)
{
    for(size_t c = 0; c < chipChannels.size(); ++c)
    {
        KvlChannel &chan = chipChannels[c];
        for(KvlChannel::users_iterator j = chan.users.begin(); j != chan.users.end(); ++j)
        {
            // Sostenuto catches only keys not held by a pedal at this moment; notes started later
            // are not marked. When such a key goes up, noteUpdOff sees the mark and leaves the
            // user in place.
            if(j->loc.midiChannel == midiChan && j->sustained == SUSTAIN_NONE)
                j->sustained = SUSTAIN_SOSTENUTO;
        }
    }
}

void MIDIplay::realTime_panic()
{
    for(size_t ch = 0; ch < midiChannels.size(); ++ch)
        noteOffAllKeys(ch);
    // Comes second because a note switched off under the sustain pedal turns into a pedal-held
    // user, which only this call removes.
    killSustainingNotes(-1, -1, SUSTAIN_ANY);
}
