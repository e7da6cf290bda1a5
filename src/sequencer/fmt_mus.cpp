// SPDX-License-Identifier: MIT
// MUS reader (DMX score): one event stream over up to 16 MUS channels with
// controller numbers of its own, converted into one track of MIDI events.
// MUS channels get MIDI channels in order of first use; channel 15 is the
// percussion channel 9.
//
// Layout (little endian): "MUS\x1A", score length and score start (16 bits
// each) at 4, primary channel count at 8, instrument count at 14, then that
// many 16-bit instrument numbers; the score runs from its start for its
// length.
#include "fmt_common.hpp"
#include "sq_formats.hpp"

using namespace fmt_detail;

namespace {

// DMX plays scores at 140 ticks per second (Doom, Heretic, Hexen, Strife);
// some games ran theirs at 70. A tick is one quarter note of one second, so
// any whole rate is exact.
const uint32_t kMusDefaultRate = 140;
const uint32_t kMusTempo = 1000000; // microseconds per quarter note
const uint32_t kMaxDelay = 0x7FFFFFFF;

// MUS controller -> MIDI controller (entry 0: kind 3 only; kind 4 is a program).
const uint8_t kMusControllers[15] = {0, 0, 1, 7, 10, 11, 91, 93, 64, 67, 120, 123, 126, 127, 121};

// Reads the score through one counter. Reads that bypass byte() would leave consumed short, and
// the event loop would run past the score length.
struct MusReader
{
    FileAndMemReader &fr;
    uint32_t consumed; // 32 bits: a 16-bit counter wraps on long scores

    bool byte(uint8_t &out)
    {
        unsigned char b;
        if(fr.read(&b, 1, 1) != 1)
            return false;
        ++consumed;
        out = b;
        return true;
    }

    // Delay: 7 bits per byte, most significant first; saturates at 31 bits
    // so that a row never moves before the previous one.
    bool delay(uint32_t &out)
    {
        uint64_t value = 0;
        uint8_t b;
        do
        {
            if(!byte(b))
                return false;
            // Bytes 0x81 0x05 give 1 * 128 + 5 = 133. Once past the bound the value is pinned at
            // 0x80000000; the next shift makes 2^38, which fits 64 bits and is pinned again, so a
            // long run of continuation bytes cannot wrap it.
            value = (value << 7) | (b & 0x7F);
            if(value > kMaxDelay)
                value = kMaxDelay + 1ull; // keep the bound without overflowing the shift
        } while(b & 0x80);
        out = value > kMaxDelay ? kMaxDelay : (uint32_t)value;
        return true;
    }
};

} // namespace

bool sqReadMUS(SqSongBuilder &song, FileAndMemReader &fr)
{
    const std::string path = fr.fileName();
    const size_t fsize = fr.fileSize();
    unsigned char h[16];
    if(fr.read(h, 1, 16) != 16)
    {
        song.error().set("MUS: Unexpected end of file at header!\n");
        return false;
    }
    if(std::memcmp(h, "MUS\x1A", 4) != 0)
    {
        song.error().set(path.c_str());
        song.error().append(": Invalid format, MUS\\x1A signature is not found!\n");
        return false;
    }

    const size_t scoreLength = (size_t)readLEint(h + 4, 2);
    const size_t scoreStart = (size_t)readLEint(h + 6, 2);
    const size_t primaryChannels = (size_t)readLEint(h + 8, 2);
    const size_t instrumentCount = (size_t)readLEint(h + 14, 2);

    if(scoreStart < instrumentCount * 2 + 16)
    {
        song.error().set("MUS file is invalid: instruments list is larger than song offset!\n");
        return false;
    }
    if(scoreStart + scoreLength > fsize)
    {
        song.error().setFmt("MUS file is invalid: song length (%ul) is longer than file size (%ul)!\n",
                           (unsigned)scoreLength, (unsigned)fsize);
        return false;
    }
    if(primaryChannels > 15)
    {
        song.error().setFmt("MUS file is invalid: more than 15 primary channels! (Actual value: %u)\n",
                           (unsigned)primaryChannels);
        return false;
    }

    // Programs are 7-bit: only list entries below 128 can ever match.
    bool listedProgram[128];
    std::memset(listedProgram, 0, sizeof(listedProgram));
    for(size_t i = 0; i < instrumentCount; ++i)
    {
        unsigned char w[2];
        if(fr.read(w, 1, 2) != 2)
        {
            song.error().set("Unexpected end of file at instruments numbers list!\n");
            return false;
        }
        size_t number = (size_t)readLEint(w, 2);
        if(number < 128)
            listedProgram[number] = true;
    }

    fr.seek((long)scoreStart, SEEK_SET);
    if(!song.beginTracks(1))
        return false;
    if(!song.reserveEvents(scoreLength / 56 + 16) || !song.reserveData(1000))
        return song.failOutOfMemory();

    const uint32_t rate = song.musRate() ? song.musRate() : kMusDefaultRate;
    const Tempo_t invDeltaTicks = fraction(1, (uint64_t)rate * 1000000);
    Tempo_t tempo;
    tempo_mul(&tempo, &invDeltaTicks, kMusTempo);
    song.setTiming(invDeltaTicks, tempo);
    SqTempoList tempos;
    TempoEvent te;
    te.tempo = kMusTempo;
    te.absPosition = 0;
    if(!tempos.push_back(te))
        return song.failOutOfMemory();

    MidiTrackRow row;
    clearRow(row);
    bool oom = false;
    auto add = [&](const MidiEvent &e) {
        if(!song.addEvent(row, e))
            oom = true;
    };
    auto fail = [&](const char *text) {
        song.error().set(text);
        return false;
    };

    add(makeSpecial(MidiEvent::SongBeginHook));
    add(makeTempoEvent(kMusTempo));
    add(makeChannelEvent(MidiEvent::ControlChange, 9, 7, 100, 2));

    int8_t channelMap[16];
    std::memset(channelMap, -1, sizeof(channelMap));
    channelMap[15] = 9;
    uint8_t nextChannel = 0;
    uint8_t lastVelocity[16];
    std::memset(lastVelocity, 64, sizeof(lastVelocity));

    MusReader in = {fr, 0};
    uint64_t tick = 0;

    while(in.consumed < scoreLength && !oom)
    {
        uint8_t desc;
        if(!in.byte(desc))
            return fail("Failed to read MUS data: Failed to read event type!\n");
        const size_t musChannel = desc & 0x0F;
        const unsigned kind = (desc >> 4) & 0x07;

        if(channelMap[musChannel] < 0)
        {
            channelMap[musChannel] = (int8_t)nextChannel;
            add(makeChannelEvent(MidiEvent::ControlChange, nextChannel, 7, 100, 2));
            if(++nextChannel == 9)
                ++nextChannel;
        }
        const size_t ch = (size_t)channelMap[musChannel];

        uint8_t a = 0, b = 0;
        bool scoreEnd = false;
        switch(kind)
        {
        case 0:
            if(!in.byte(a))
                return fail("Failed to read MUS data: Can't read Note OFF event data!\n");
            add(makeChannelEvent(MidiEvent::NoteOff, ch, a & 0x7F, 0, 2));
            break;
        case 1:
            if(!in.byte(a))
                return fail("Failed to read MUS data: Can't read Note ON event data!\n");
            if(a & 0x80)
            {
                if(!in.byte(b))
                    return fail("Failed to read MUS data: Can't read Note ON's velocity data!\n");
                lastVelocity[ch] = b;
            }
            add(makeChannelEvent(MidiEvent::NoteOn, ch, a & 0x7F, lastVelocity[ch], 2));
            break;
        case 2:
            if(!in.byte(a))
                return fail("Failed to read MUS data: Can't read Pitch Bend event data!\n");
            add(makeChannelEvent(MidiEvent::PitchWheel, ch, 0, a >> 1, 2));
            break;
        case 3:
            if(!in.byte(a))
                return fail("Failed to read MUS data: Can't read System Event data!\n");
            a &= 0x7F;
            if(a <= 14)
                add(makeChannelEvent(MidiEvent::ControlChange, ch, kMusControllers[a], 0, 2));
            break;
        case 4:
            if(!in.byte(a) || !in.byte(b))
                return fail("Failed to read MUS data: Can't read System Event data!\n");
            a &= 0x7F;
            b &= 0x7F;
            if(a > 14)
                break;
            if(a == 0)
            {
                if(instrumentCount != 0 && !listedProgram[b])
                    return fail("Failed to read MUS data: Instrument number is not presented in the list!\n");
                add(makeChannelEvent(MidiEvent::PatchChange, ch, b, 0, 1));
            }
            else
                add(makeChannelEvent(MidiEvent::ControlChange, ch, kMusControllers[a], b, 2));
            break;
        case 6:
            add(makeSpecial(MidiEvent::MetaEndTrack));
            scoreEnd = true;
            break;
        default: // 5 measure end, 7 undefined
            break;
        }

        uint32_t delay = 0;
        if((desc & 0x80) && !in.delay(delay))
            return fail("Failed to read MUS data: Can't read one of delay bytes!\n");

        if(delay > 0 || scoreEnd || in.consumed >= scoreLength)
        {
            row.delay = delay;
            row.absPos = tick;
            tick += delay;
            if(!song.appendRow(0, row))
                return song.failOutOfMemory();
            clearRow(row);
        }
    }
    if(oom)
        return song.failOutOfMemory();

    song.closeTrack(0);
    if(!song.finish(tempos, 0, 0))
        return false;
    song.setTrackLayout(0);
    return true;
}
