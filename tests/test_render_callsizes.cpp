// SPDX-License-Identifier: MIT
// The rendered samples do not depend on the host's buffer sizes: songs of the
// shared corpus and of Freedoom, and real-time events given between calls,
// give the same bytes with one huge call, odd sizes, random sizes and single
// frames, on every emulator.
#include <gtest/gtest.h>

#include <korvel.h>
#include "korvel_components.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Compares renders byte for byte: a reference with the longest calls possible, then the same music
// on a fresh player with its frames split another way. Calls picks the length of the next call;
// renderSong and renderEvents ask it in a loop and join the pieces into one buffer.
// firstDifference then gives the first frame where two buffers part, or -1. Calls is passed by
// value, so a render starts from the seed it was given and can be repeated exactly.
const long kRate = 44100;

// The environment variable wins over the path compiled in; set but empty counts as unset.
std::string sharedDir()
{
    const char *dir = std::getenv("KORVEL_SHARED_DIR");
    return dir && *dir ? dir : KORVEL_SHARED_DIR;
}

// Songs of the corpus, then the Freedoom songs the build extracted.
std::vector<std::string> songs()
{
    std::vector<std::string> files;
    std::ifstream in(sharedDir() + "/corpus/SOURCES.tsv");
    std::string line;
    // Drops the first line of the table. If the file cannot be opened, both reads fail and the
    // corpus adds no songs.
    std::getline(in, line);
    while(std::getline(in, line))
    {
        // The first column is the path. In a line without a tab, find gives npos and substr takes
        // the whole line.
        std::string file = line.substr(0, line.find('\t'));
        if(!file.empty() && file.rfind("banks/", 0) != 0)
            files.push_back(sharedDir() + "/corpus/" + file);
    }
    const std::string dir = std::string(KORVEL_BINARY_DIR) + "/freedoom-songs";
    if(DIR *d = opendir(dir.c_str()))
    {
        std::vector<std::string> found;
        while(dirent *e = readdir(d))
        {
            std::string name = e->d_name;
            // The size test comes first because size() - 4 would wrap around for shorter names
            // such as "..".
            if(name.size() > 4 && (name.compare(name.size() - 4, 4, ".mid") == 0 ||
                                   name.compare(name.size() - 4, 4, ".mus") == 0))
                found.push_back(dir + "/" + name);
        }
        closedir(d);
        // readdir promises no order; without the sort, taking every fourth could pick other songs
        // on another machine. Ten files give indexes 0, 4 and 8.
        std::sort(found.begin(), found.end());
        // Every fourth keeps the run short and still covers both WADs.
        for(size_t i = 0; i < found.size(); i += 4)
            files.push_back(found[i]);
    }
#ifdef KORVEL_NO_GAME_FORMATS
    // Only the songs this build reads.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const std::string &f) {
                                   // The extension is put in lower case before the comparison, so
                                   // "A.MID" stays in the list.
                                   std::string ext = f.substr(f.rfind('.') + 1);
                                   for(char &c : ext)
                                       c = (char)std::tolower((unsigned char)c);
                                   return ext != "mid" && ext != "midi" && ext != "rmi";
                               }),
                files.end());
#endif
    return files;
}

const int kEmulators[] = {KORVEL_EMU_NUKED_OPL3, KORVEL_EMU_NUKED_OPL3_FAST, KORVEL_EMU_DOSBOX_OPL3,
                          KORVEL_EMU_OPAL, KORVEL_EMU_JAVA, KORVEL_EMU_ESFMU, KORVEL_EMU_MAME_OPL2,
                          KORVEL_EMU_YMFM_OPL2, KORVEL_EMU_YMFM_OPL3, KORVEL_EMU_NUKED_OPL2,
                          KORVEL_EMU_NUKED_CQM, KORVEL_EMU_DOSBOX_OPL2};

// How a render splits its frames into calls.
enum Split { kOneCall, kOdd, kRandom, kSingleFrames };
// Indexed by the Split value, so the order must follow the enum.
const char *const kSplitNames[] = {"one call", "odd sizes", "random sizes", "single frames"};

struct Calls
{
    Split split;
    std::mt19937 rng;
    // Position in the cycle of odd sizes. It counts calls, not frames, and moves on even when the
    // size is then cut to left.
    int odd = 0;
    explicit Calls(Split s, unsigned seed = 1) : split(s), rng(seed) {}
    // Frames of the next call, at most left.
    long next(long left)
    {
        long f = left;
        switch(split)
        {
        case kOneCall: break;
        case kOdd: { static const long sizes[] = {1, 3, 511, 513, 97, 1025, 2047}; f = sizes[odd++ % 7]; break; }
        // 1 to 3000 frames; the added 1 rules out an empty call.
        case kRandom: f = 1 + (long)(rng() % 3000); break;
        case kSingleFrames: f = 1; break;
        }
        // With 100 frames left, a size of 511 becomes 100, so the buffer is never overrun.
        return f < left ? f : left;
    }
};

// Renders frames of the loaded song; stops early at its end.
std::vector<short> renderSong(KVL_Player *p, long frames, Calls calls)
{
    std::vector<short> out((size_t)frames * 2);
    long done = 0;
    while(done < frames)
    {
        long f = calls.next(frames - done);
        // The library counts samples, two to a frame: 511 frames ask for 1022 samples, written at
        // twice the frames done.
        int got = kvl_play(p, (int)(2 * f), out.data() + 2 * done);
        done += got / 2;
        // A short count marks the end of the song. Its frames were added to done just before, so
        // the last partial block is kept.
        if(got < 2 * f)
            break;
    }
    // Cut to what was rendered, so a song that ends too early shows as a length difference and not
    // as trailing zeros.
    out.resize((size_t)done * 2);
    return out;
}

// Gives a player with the song loaded, which the caller must close, or null. When the emulator or
// the file is refused, the player is closed here.
KVL_Player *open(const std::string &song, int emulator)
{
    KVL_Player *p = kvl_init(kRate);
    if(!p)
        return nullptr;
    if(kvl_switchEmulator(p, emulator) != 0 || kvl_openFile(p, song.c_str()) != 0)
    {
        kvl_close(p);
        return nullptr;
    }
    return p;
}

std::string base(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// First differing frame, or -1.
long firstDifference(const std::vector<short> &a, const std::vector<short> &b)
{
    // Samples are interleaved, so indexes 6 and 7 both belong to frame 3. If the common part
    // agrees but the lengths are 200 and 210 samples, the answer is frame 100, the first one
    // missing.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for(size_t i = 0; i < n; ++i)
        if(a[i] != b[i])
            return (long)(i / 2);
    return a.size() == b.size() ? -1 : (long)(n / 2);
}
} // namespace

// Every song on the default emulator: every split against one huge call.
TEST(CallSizes, SongsRenderTheSameWhateverTheCalls)
{
    const std::vector<std::string> files = songs();
    if(files.empty())
        GTEST_SKIP() << "no songs: neither " << sharedDir() << "/corpus nor the Freedoom songs";
    for(const std::string &song : files)
    {
        const long frames = 4 * kRate;
        std::vector<short> ref;
        {
            KVL_Player *p = open(song, KORVEL_EMU_NUKED_OPL3);
            ASSERT_NE(p, nullptr) << song;
            ref = renderSong(p, frames, Calls(kOneCall));
            kvl_close(p);
        }
        for(Split split : {kOdd, kRandom})
        {
            KVL_Player *p = open(song, KORVEL_EMU_NUKED_OPL3);
            // The seed is the length of the path, which varies the random sizes between songs yet
            // repeats on the next run. The odd sizes ignore it.
            std::vector<short> got = renderSong(p, frames, Calls(split, (unsigned)song.size()));
            kvl_close(p);
            EXPECT_EQ(firstDifference(ref, got), -1) << base(song) << ", " << kSplitNames[split];
        }
    }
}

// Every emulator, one MIDI and one game-music song, single frames included.
TEST(CallSizes, EveryEmulator)
{
    const std::vector<std::string> files = songs();
    if(files.empty())
        GTEST_SKIP() << "no songs: neither " << sharedDir() << "/corpus nor the Freedoom songs";
    std::vector<std::string> picked;
    for(const std::string &s : files)
        if(s.find("/freedoom-songs/") != std::string::npos || s.find(".XMI") != std::string::npos)
            picked.push_back(s);
    // Keeps the first and the last match. songs() lists the corpus before Freedoom, so when both
    // are there, this leaves one XMI and one Freedoom song.
    if(picked.size() > 2)
        picked.erase(picked.begin() + 1, picked.end() - 1);
    for(int emu : kEmulators)
        for(const std::string &song : picked)
        {
            if(kvl_emulatorMissingText(emu))
                continue;
            // Half a second is 22050 frames, which the single-frame split turns into as many calls
            // per song and emulator.
            const long frames = kRate / 2;
            std::vector<short> ref;
            {
                KVL_Player *p = open(song, emu);
                ASSERT_NE(p, nullptr) << song << " emulator " << emu;
                ref = renderSong(p, frames, Calls(kOneCall));
                kvl_close(p);
            }
            for(Split split : {kRandom, kSingleFrames})
            {
                KVL_Player *p = open(song, emu);
                std::vector<short> got = renderSong(p, frames, Calls(split, 7u + (unsigned)emu));
                kvl_close(p);
                EXPECT_EQ(firstDifference(ref, got), -1)
                    << base(song) << ", emulator " << emu << ", " << kSplitNames[split];
            }
        }
}

namespace
{
// Real-time events at given frames; the host renders up to each and gives it
// between two calls. Modulation and the arpeggio exercise the iterators.
struct RtEvent
{
    // Must not decrease along the list, since renderEvents walks it once with a single index.
    long frame;
    int kind; // 0 note on, 1 note off, 2 controller, 3 pitch bend
    // Meaning depends on kind: key and velocity for note on, key for note off, number and value
    // for a controller. A pitch bend puts its whole 14-bit value in a and leaves b unused.
    int channel, a, b;
};

std::vector<short> renderEvents(int emulator, bool withSong, const std::string &song,
                                const std::vector<RtEvent> &events, long frames, Calls calls)
{
    KVL_Player *p = withSong ? open(song, emulator) : kvl_init(kRate);
    std::vector<short> out((size_t)frames * 2);
    if(!p)
        return {};
    if(!withSong)
        kvl_switchEmulator(p, emulator);
    kvl_setAutoArpeggio(p, 1);
    long done = 0;
    size_t e = 0;
    while(done < frames)
    {
        // Gives all events that are due, including several on one frame. Afterwards the next event
        // lies beyond done, so the call below has at least one frame to render.
        while(e < events.size() && events[e].frame <= done)
        {
            const RtEvent &ev = events[e++];
            switch(ev.kind)
            {
            case 0: kvl_rt_noteOn(p, (uint8_t)ev.channel, (uint8_t)ev.a, (uint8_t)ev.b); break;
            case 1: kvl_rt_noteOff(p, (uint8_t)ev.channel, (uint8_t)ev.a); break;
            case 2: kvl_rt_controllerChange(p, (uint8_t)ev.channel, (uint8_t)ev.a, (uint8_t)ev.b); break;
            case 3: kvl_rt_pitchBend(p, (uint8_t)ev.channel, (uint16_t)ev.a); break;
            }
        }
        // A call stops at the next event. With one at frame 500, even the huge call is cut to 500
        // frames, so the event falls on the same frame under any split.
        long until = e < events.size() ? events[e].frame : frames;
        long f = calls.next(until - done);
        int got = withSong ? kvl_play(p, (int)(2 * f), out.data() + 2 * done)
                           : kvl_generate(p, (int)(2 * f), out.data() + 2 * done);
        // Unlike in renderSong, a short but positive count does not stop the loop; the next pass
        // goes on from the new position. With no samples left, the remaining events are not given.
        if(got <= 0)
            break;
        done += got / 2;
    }
    kvl_close(p);
    out.resize((size_t)done * 2);
    return out;
}
} // namespace

TEST(CallSizes, RealTimeEventsBetweenCalls)
{
    // The fixed seed and a list built once give the same events to all emulators and splits.
    std::mt19937 rng(5);
    std::vector<RtEvent> events;
    long frame = 0;
    for(int i = 0; i < 120; ++i)
    {
        // Steps of 1 to 900 frames keep the list in rising order; 120 of them reach frame 108000
        // at most, about 2.4 s.
        frame += 1 + (long)(rng() % 900);
        const int ch = (int)(rng() % 3);
        const int kind = (int)(rng() % 4);
        const int note = 40 + (int)(rng() % 40);
        switch(kind)
        {
        case 0: events.push_back({frame, 0, ch, note, 100}); break;
        case 1: events.push_back({frame, 1, ch, note, 0}); break;
        // Controller 1 is the modulation wheel, with values from 0 to 127.
        case 2: events.push_back({frame, 2, ch, 1, (int)(rng() % 128)}); break;
        // The bend covers the full range 0 to 16383, whose centre is 8192.
        default: events.push_back({frame, 3, ch, (int)(rng() % 16384), 0}); break;
        }
    }
    // A quarter second, 11025 frames, follows the last event so that its effect is compared too.
    const long frames = frame + kRate / 4;
    const std::vector<std::string> files = songs();
    for(int emu : kEmulators)
        for(bool withSong : {false, true})
        {
            if(kvl_emulatorMissingText(emu))
                continue;
            if(withSong && files.empty())
                continue;
            const std::string song = withSong ? files.front() : std::string();
            std::vector<short> ref = renderEvents(emu, withSong, song, events, frames, Calls(kOneCall));
            ASSERT_FALSE(ref.empty());
            for(Split split : {kOdd, kRandom})
            {
                std::vector<short> got =
                    renderEvents(emu, withSong, song, events, frames, Calls(split, 11u + (unsigned)emu));
                EXPECT_EQ(firstDifference(ref, got), -1) << "emulator " << emu << (withSong ? ", song " : ", ")
                                                         << kSplitNames[split];
            }
        }
}
