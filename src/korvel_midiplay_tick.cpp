// SPDX-License-Identifier: MIT
// Periodic effects between renders (ageing, drum lifetimes, vibrato,
// automatic arpeggio, glide) and the chip channel report.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_sequencer.hpp"

#include <cmath>

// Moves time-dependent state forward by one step, in seconds, between stretches of rendered audio.
// TickIterators() is the entry: it ages the chip channels, ends drum notes whose minimum lifetime
// has run out, then runs vibrato, arpeggio and glide. These steps change state in the MIDI and
// chip channels and pass the result on through noteUpdate() or allNotesUpdate().
// describeChannels() stands apart and just reads the same channel lists to draw a text picture of
// them.
void MIDIplay::TickIterators(double s)
{
    // Any finite step is accepted; beyond a million seconds nothing ages
    // differently, and the counters and phases stay in range.
    if(!(s < 1e6))
        s = 1e6;
    // The negated test above also sends NaN to the cap, where a plain comparison would let it
    // reach this integer conversion. At the cap the result is 1e12 microseconds, well inside 64
    // bits.
    const int64_t us = (int64_t)(s * 1000000.0);
    for(size_t c = 0; c < chipChannels.size(); ++c)
        chipChannels[c].addAge(us);

    // Drum notes whose note-off came before their short lifetime ran out.
    for(size_t c = 0; c < midiChannels.size(); ++c)
    {
        MIDIchannel &ch = midiChannels[c];
        if(ch.extendedNoteCount == 0)
            continue;
        for(MIDIchannel::notes_iterator i = ch.activeNotes.begin(); i != ch.activeNotes.end();)
        {
            // The successor is fetched first so that the walk survives if the note-off below
            // erases the current note.
            MIDIchannel::notes_iterator next = i.next();
            if(i->timeToLive > 0)
            {
                // A note passes through here until its time reaches zero or less, after which the
                // outer test skips it, so it lowers extendedNoteCount once.
                i->timeToLive -= s;
                if(i->timeToLive <= 0)
                {
                    if(ch.extendedNoteCount > 0)
                        --ch.extendedNoteCount;
                    // If the note-off has not come yet, the note just loses its minimum lifetime
                    // and goes on sounding.
                    if(i->isOnExtendedLifetime)
                    {
                        i->isOnExtendedLifetime = false;
                        noteUpdate(c, i, UPD_OFF, -1);
                    }
                }
            }
            i = next;
        }
    }

    updateVibrato(s);
    updateArpeggio(s);
    // Only glide follows the song's tempo: at a multiplier of 2, a step of 0.01 s glides as far as
    // 0.02 s would.
    updateGlide(s * sequencer->getTempoMultiplier());
}

void MIDIplay::updateVibrato(double amount)
{
    for(size_t c = 0; c < midiChannels.size(); ++c)
    {
        MIDIchannel &ch = midiChannels[c];
        const bool nothingToModulate = ch.modulation == 0 && ch.channelPressure == 0 && !ch.keyPressureInUse;
        if(nothingToModulate || ch.activeNotes.empty())
        {
            // Going back to phase zero makes the next vibrato start from the same point of its
            // cycle.
            ch.vibratoPhase = 0.0;
            continue;
        }
        allNotesUpdate(c, UPD_PITCH);
        ch.vibratoPhase += amount * ch.vibratoSpeed;
    }
}

// The elapsed time is ignored: the counter rises by one per call, so the arpeggio's speed depends
// on how often ticks come.
void MIDIplay::updateArpeggio(double)
{
    if(!setup.autoArpeggio)
    {
        arpeggioCounter = 0;
        return;
    }
    ++arpeggioCounter;

    for(size_t c = 0; c < chipChannels.size(); ++c)
    {
        KvlChannel &chan = chipChannels[c];
        for(;;)
        {
            const size_t n = chan.users.size();
            if(n < 2)
                break;
            // Two users switch every 3 ticks, three every 2, and four or more on each tick. With
            // three users and the counter at 8, 8 / 2 = 4 and 4 % 3 = 1 picks the second user.
            const uint64_t stepLength = n == 2 ? 3 : (n == 3 ? 2 : 1);
            const size_t k = (size_t)((arpeggioCounter / stepLength) % n);
            KvlChannel::users_iterator u = chan.users.begin();
            for(size_t m = 0; m < k; ++m)
                ++u;
            if(u->sustained != SUSTAIN_NONE)
                break;

            MIDIchannel::notes_iterator note;
            if(!findUserNote(*u, (unsigned)c, note))
                break;
            const size_t midiChan = u->loc.midiChannel;

            if(u->keyOnTimeLeftUs > 0)
            {
                noteUpdate(midiChan, note, UPD_PAN | UPD_VOLUME | UPD_PITCH, (int32_t)c);
                break;
            }

            // Decayed: drop it here and look at the same channel again, but
            // only while that really removed a user.
            noteUpdate(midiChan, note, UPD_OFF, (int32_t)c);
            if(chan.users.size() >= n)
                break;
        }
    }
}

void MIDIplay::updateGlide(double amount)
{
    // Written as a negated test so that NaN is turned away along with zero and negative amounts.
    if(!(amount > 0))
        return;
    for(size_t c = 0; c < midiChannels.size(); ++c)
    {
        MIDIchannel &ch = midiChannels[c];
        if(ch.glidingNoteCount == 0)
            continue;
        for(MIDIchannel::notes_iterator i = ch.activeNotes.begin(); i != ch.activeNotes.end();)
        {
            MIDIchannel::notes_iterator next = i.next();
            const double rate = i->glideRate;
            // A rate that is infinite or NaN stands for no glide, and must not reach the
            // arithmetic below.
            if(!std::isfinite(rate) || i->isBlank)
            {
                i = next;
                continue;
            }
            // With a rate of 24 and an amount of 0.05 the step is 1.2, so a note at 60 heading for
            // 61 lands exactly on 61 instead of passing it.
            const double step = rate * amount;
            const double prev = i->currentTone;
            const double target = (double)i->noteTone;
            double cur = prev;
            if(prev < target)
                cur = prev + step > target ? target : prev + step;
            else if(prev > target)
                cur = prev - step < target ? target : prev - step;

            // Tones are compared in whole millionths, so a note resting on its target causes no
            // chip writes.
            if((int64_t)(cur * 1000000.0) != (int64_t)(prev * 1000000.0))
            {
                i->currentTone = cur;
                noteUpdate(c, i, UPD_PITCH, -1);
            }
            i = next;
        }
    }
}

void MIDIplay::describeChannels(char *text, char *attrs, size_t size)
{
    if(!text || size == 0)
        return;

    // One place is kept for the terminator, so a size of 1 gives an empty string. The attrs
    // buffer, when given, must be as long as text.
    const size_t maxChars = size - 1;
    size_t n = 0;
    for(size_t c = 0; c < chipChannels.size() && n < maxChars; ++c)
    {
        const unsigned cat = synth->channelCategory[c];
        if(cat == OPL3::ChanCat_None)
            continue;
        const KvlChannel &chan = chipChannels[c];
        char mark;
        if(chan.users.empty())
            mark = '-';
        else if(chan.users.size() >= 2)
            mark = '@';
        else if(cat == OPL3::ChanCat_Regular)
            mark = '+';
        else if(cat == OPL3::ChanCat_4op_First || cat == OPL3::ChanCat_4op_Second)
            mark = '#';
        else
            mark = 'r';
        text[n] = mark;
        if(attrs)
            attrs[n] = chan.users.empty() ? 0 : (char)(chan.users.front().loc.midiChannel & 0x0F);
        ++n;
    }
    text[n] = '\0';
    if(attrs)
        attrs[n] = '\0';
}
