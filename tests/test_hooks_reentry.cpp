// SPDX-License-Identifier: MIT
// Hooks that call back into the same player: every hook type against every
// call that is refused, queued or allowed while a hook runs. Under ASan a
// call that frees what the running render walks shows as a use after free.
#include <gtest/gtest.h>

#include <korvel.h>

#include "korvel_midiplay.hpp"
#include "korvel_private.hpp"
#include "test_sequencer_util.hpp"
#include "korvel_components.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

using sqtest::Bytes;
using sqtest::Track;

namespace
{
const long kRate = 44100;

// Overlapping notes on two channels, a GM System On (a debug message), a
// controller 119 and loop markers: every hook of an SMF fires.
const Bytes &smfSong()
{
    // Built on the first call and kept for the life of the process, so the reference stays valid
    // while any player reads the bytes.
    static const Bytes song = [] {
        Track t;
        t.tempo(0, 250000);
        t.raw(0, {0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
        t.pc(0, 0, 0).pc(0, 1, 33);
        t.marker(0, "loopStart");
        // Each turn lasts 96 ticks, one quarter of 250000 us. For i = 0, keys 60 and 40 start
        // together, 72 takes over from 60 at tick 48 while 40 is still held, and both end at tick
        // 96. Eight turns give 24 notes in about two seconds, all between the loop markers.
        for(int i = 0; i < 8; ++i)
            t.on(0, 0, 60 + i).on(0, 1, 40 + i).off(48, 0, 60 + i).on(0, 0, 72 + i).off(48, 1, 40 + i).off(0, 0, 72 + i);
        t.marker(0, "loopEnd");
        t.end(0);
        return sqtest::smf(0, 96, {t});
    }();
    return song;
}

// A CMF song with its trigger controller (102) between notes.
const Bytes &cmfSong()
{
    static const Bytes song = [] {
        // Eleven bytes are given and the other five are zero, since the block must be 16 bytes
        // long for the offsets in the header to hold.
        const uint8_t instrument[16] = {0x01, 0x11, 0x4F, 0x00, 0xF1, 0xD2, 0x53, 0x74, 0x00, 0x00, 0x06};
        Track t;
        t.pc(0, 0, 0);
        // Controller 102 comes six times with values 0 to 5, each time while a note is held, so
        // the trigger hook runs with notes active.
        for(int i = 0; i < 6; ++i)
            t.on(0, 0, 60 + i).cc(10, 0, 102, i).on(0, 0, 67 + i).off(30, 0, 60 + i).off(0, 0, 67 + i);
        t.end(0);
        Bytes head(40, 0);
        std::memcpy(head.data(), "CTMF", 4);
        head[4] = 1;
        head[5] = 1;
        // Bytes 6 and 8 hold the offsets of the two blocks appended below: the instrument at 40,
        // right after this header, and the events at 40 + 16 = 56. Changing the size of the header
        // or the number of instruments means changing these too.
        head[6] = 40;
        head[8] = 40 + 16;
        head[10] = 120;
        head[12] = 120;
        head[36] = 1;
        head[38] = 0x80;
        Bytes out = head;
        out.insert(out.end(), instrument, instrument + 16);
        // The events come straight from the track's bytes, not through smf() as in the other song.
        out.insert(out.end(), t.d.begin(), t.d.end());
        return out;
    }();
    return song;
}

// The values index kHookNames, and the test loops from kNote to kTrigger. A new hook type needs a
// name at the same position, a case in install(), and a place inside that range.
enum HookType { kNote, kRawEvent, kDebug, kLoopStart, kLoopEnd, kTrigger };
const char *const kHookNames[] = {"note", "raw event", "debug message", "loop start", "loop end", "trigger"};

// What a call from a hook must do.
enum Outcome { kRefused, kQueued, kAtOnce };

struct Call
{
    // Used in failure messages, and also compared by the test to pick out the two queued calls
    // that return 1, so renaming an entry can change the expected result.
    const char *name;
    Outcome outcome;
    int refusedResult; // the result of a refused call (void calls: 0)
    int (*run)(KVL_Player *p);
};

// Global because Call::run is a plain function pointer: its lambdas cannot capture a buffer. The
// rendering calls ask for 1024 samples, well within its size.
std::vector<short> g_scratch(4096);

// Each lambda reduces its call to one int. Void calls return 0, and the immediate calls turn
// success into 0, as where kvl_rt_rawOPL3 returns 1. A missing file or a one-byte bank could give
// -1 even outside a hook, so the result alone does not prove a refusal; the test also looks at the
// error text.
const Call kCalls[] = {
    {"kvl_close", kRefused, 0, [](KVL_Player *p) { kvl_close(p); return 0; }},
    {"kvl_reset", kRefused, 0, [](KVL_Player *p) { kvl_reset(p); return 0; }},
    {"kvl_openData", kRefused, -1,
     [](KVL_Player *p) { return kvl_openData(p, smfSong().data(), smfSong().size()); }},
    {"kvl_openFile", kRefused, -1, [](KVL_Player *p) { return kvl_openFile(p, "/nonexistent/x.mid"); }},
    {"kvl_openBankData", kRefused, -1, [](KVL_Player *p) { return kvl_openBankData(p, "x", 1); }},
    {"kvl_openBankFile", kRefused, -1, [](KVL_Player *p) { return kvl_openBankFile(p, "/nonexistent/x.fmbk"); }},
    {"kvl_setBank", kRefused, -1, [](KVL_Player *p) { return kvl_setBank(p, 1); }},
    {"kvl_reserveBanks", kRefused, -1, [](KVL_Player *p) { return kvl_reserveBanks(p, 64); }},
    {"kvl_getBank", kRefused, -1,
     [](KVL_Player *p) {
         KVL_BankId id = {0, 5, 0};
         KVL_Bank b;
         return kvl_getBank(p, &id, KORVEL_BankFlag_Create, &b);
     }},
    {"kvl_removeBank", kRefused, -1,
     [](KVL_Player *p) {
         // The bank only serves as an argument. The result of the lookup is not checked, as the
         // case is judged by the call after it.
         KVL_Bank b;
         kvl_getFirstBank(p, &b);
         return kvl_removeBank(p, &b);
     }},
    {"kvl_setInstrument", kRefused, -1,
     [](KVL_Player *p) {
         KVL_Bank b;
         kvl_getFirstBank(p, &b);
         KVL_Instrument ins = KVL_Instrument();
         return kvl_setInstrument(p, &b, 0, &ins);
     }},
    {"kvl_loadEmbeddedBank", kRefused, -1,
     [](KVL_Player *p) {
         KVL_Bank b;
         kvl_getFirstBank(p, &b);
         return kvl_loadEmbeddedBank(p, &b, 1);
     }},
    {"kvl_setNumChips", kRefused, -1, [](KVL_Player *p) { return kvl_setNumChips(p, 1); }},
    {"kvl_setNumFourOpsChn", kRefused, -1, [](KVL_Player *p) { return kvl_setNumFourOpsChn(p, 0); }},
    {"kvl_reserveChipChannels", kRefused, -1, [](KVL_Player *p) { return kvl_reserveChipChannels(p, 0, 9); }},
    {"kvl_switchEmulator", kRefused, -1,
     [](KVL_Player *p) { return kvl_switchEmulator(p, KORVEL_EMU_DOSBOX_OPL3); }},
    {"kvl_setRunAtPcmRate", kRefused, -1, [](KVL_Player *p) { return kvl_setRunAtPcmRate(p, 1); }},
    {"kvl_selectSongNum", kRefused, 0, [](KVL_Player *p) { kvl_selectSongNum(p, 1); return 0; }},
    {"kvl_positionSeek", kRefused, 0, [](KVL_Player *p) { kvl_positionSeek(p, 0.0); return 0; }},
    {"kvl_positionRewind", kRefused, 0, [](KVL_Player *p) { kvl_positionRewind(p); return 0; }},
    {"kvl_play", kRefused, 0, [](KVL_Player *p) { return kvl_play(p, 1024, g_scratch.data()); }},
    {"kvl_generate", kRefused, 0, [](KVL_Player *p) { return kvl_generate(p, 1024, g_scratch.data()); }},
    {"kvl_tickEvents", kRefused, -1, [](KVL_Player *p) { return (int)kvl_tickEvents(p, 0.1, 0.001); }},
    {"kvl_tickIterators", kRefused, 0, [](KVL_Player *p) { kvl_tickIterators(p, 0.1); return 0; }},
    {"kvl_rt_noteOn", kQueued, 0, [](KVL_Player *p) { return kvl_rt_noteOn(p, 2, 64, 100); }},
    {"kvl_rt_noteOff", kQueued, 0, [](KVL_Player *p) { kvl_rt_noteOff(p, 0, 60); return 0; }},
    {"kvl_rt_controllerChange", kQueued, 0,
     [](KVL_Player *p) { kvl_rt_controllerChange(p, 0, 123, 0); return 0; }},
    {"kvl_rt_patchChange", kQueued, 0, [](KVL_Player *p) { kvl_rt_patchChange(p, 0, 40); return 0; }},
    {"kvl_rt_systemExclusive", kQueued, 0,
     [](KVL_Player *p) {
         // Static, so the bytes still exist after the lambda has returned; the message is expected
         // to be queued, not handled on the spot.
         static const uint8_t gsReset[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
         return kvl_rt_systemExclusive(p, gsReset, sizeof(gsReset));
     }},
    {"kvl_rt_resetState", kQueued, 0, [](KVL_Player *p) { kvl_rt_resetState(p); return 0; }},
    {"kvl_panic", kQueued, 0, [](KVL_Player *p) { kvl_panic(p); return 0; }},
    {"kvl_positionTell", kAtOnce, 0, [](KVL_Player *p) { return kvl_positionTell(p) >= 0.0 ? 0 : -1; }},
    {"kvl_setTempo", kAtOnce, 0, [](KVL_Player *p) { kvl_setTempo(p, 1.5); return 0; }},
    {"kvl_describeChannels", kAtOnce, 0,
     [](KVL_Player *p) {
         char text[64], attr[64];
         return kvl_describeChannels(p, text, attr, sizeof(text));
     }},
    {"kvl_rt_rawOPL3", kAtOnce, 0, [](KVL_Player *p) { return kvl_rt_rawOPL3(p, 0, 0xB8, 0) == 1 ? 0 : -1; }},
};

// User data of the installed hook. The test fills it by position, so the order of the members
// matters. results[i] and errors[i] belong to the same call.
struct Context
{
    KVL_Player *p;
    const Call *call;
    int fired;
    std::vector<int> results;
    std::vector<std::string> errors;
};

void act(Context *c)
{
    // Counted before the limit below, so fired covers every run of the hook while results stops at
    // eight.
    ++c->fired;
    // A few calls per render are enough, and keep a hook from flooding.
    if(c->results.size() >= 8)
        return;
    // When the debug hook is the one under test, this removes it as well, so a single firing has
    // to be enough for that type.
    kvl_setDebugMessageHook(c->p, NULL, NULL); // errors of the call itself stay quiet
    c->results.push_back(c->call->run(c->p));
    // Copied at once into a string, before another call on the player can change the error text.
    c->errors.push_back(kvl_errorInfo(c->p));
}

void debugHook(void *u, const char *, ...)
{
    act(static_cast<Context *>(u));
}

// Sets one hook and leaves the others alone, so every entry in the context comes from the type
// under test. The player keeps a pointer to c, which must outlive the rendering.
void install(HookType type, Context &c)
{
    switch(type)
    {
    case kNote:
        kvl_setNoteHook(c.p, [](void *u, int, int, int, int, double) { act(static_cast<Context *>(u)); }, &c);
        break;
    case kRawEvent:
        kvl_setRawEventHook(
            c.p, [](void *u, uint8_t, uint8_t, uint8_t, const uint8_t *, size_t) { act(static_cast<Context *>(u)); },
            &c);
        break;
    case kDebug:
        kvl_setDebugMessageHook(c.p, debugHook, &c);
        break;
    case kLoopStart:
        kvl_setLoopStartHook(c.p, [](void *u) { act(static_cast<Context *>(u)); }, &c);
        break;
    case kLoopEnd:
        kvl_setLoopEndHook(c.p, [](void *u) { act(static_cast<Context *>(u)); }, &c);
        break;
    case kTrigger:
        kvl_setTriggerHandler(c.p, [](void *u, unsigned, size_t) { act(static_cast<Context *>(u)); }, &c);
        break;
    }
}

// Renders the song to its end (looping twice), at most 20 s.
void renderToEnd(KVL_Player *p)
{
    // 1554 samples are 777 stereo frames. A return below the full buffer is taken as the end of
    // the song; the frame limit stops a song that never ends.
    std::vector<short> buf(2 * 777);
    for(long frames = 0; frames < 20 * kRate; frames += 777)
        if(kvl_play(p, (int)buf.size(), buf.data()) < (int)buf.size())
            break;
}
} // namespace

// Each pair gets a new player, so an error text left by one case cannot count for another.
TEST(HookReentry, EveryHookAgainstEveryCall)
{
    KORVEL_REQUIRE_BANK_DB();
    for(int type = kNote; type <= kTrigger; ++type)
        for(const Call &call : kCalls)
        {
#ifdef KORVEL_NO_GAME_FORMATS
            // Triggers come from CMF songs only.
            if(type == kTrigger)
                continue;
#endif
            const std::string what = std::string(kHookNames[type]) + " hook calling " + call.name;
            KVL_Player *p = kvl_init(kRate);
            ASSERT_NE(p, nullptr);
            const Bytes &song = type == kTrigger ? cmfSong() : smfSong();
            ASSERT_EQ(kvl_openData(p, song.data(), song.size()), 0) << kvl_errorInfo(p);
            kvl_setLoopEnabled(p, 1);
            // A finite count lets the loop end hook fire and still brings the song to its end.
            kvl_setLoopCount(p, 2);
            kvl_positionRewind(p);
            Context c = {p, &call, 0, {}, {}};
            // Installed after loading and rewinding, so what is counted comes from rendering, not
            // from opening the song.
            install((HookType)type, c);
            renderToEnd(p);

            // Without this check a hook that never fired would pass, as the loop below would have
            // nothing to compare.
            EXPECT_GT(c.fired, 0) << what << ": the hook never ran";
            for(size_t i = 0; i < c.results.size(); ++i)
            {
                const bool refusedText = c.errors[i].find("from a hook") != std::string::npos;
                if(call.outcome == kRefused)
                {
                    EXPECT_EQ(c.results[i], call.refusedResult) << what;
                    EXPECT_TRUE(refusedText) << what << ": " << c.errors[i];
                }
                else
                {
                    EXPECT_FALSE(refusedText) << what << ": " << c.errors[i];
                    EXPECT_EQ(c.results[i], call.outcome == kQueued && std::string(call.name) == "kvl_rt_noteOn" ? 1
                                          : call.outcome == kQueued && std::string(call.name) == "kvl_rt_systemExclusive" ? 1
                                                                                                       : 0)
                        << what;
                }
            }
            // Back outside the hooks everything works again.
            kvl_setNoteHook(p, NULL, NULL);
            kvl_setRawEventHook(p, NULL, NULL);
            kvl_setDebugMessageHook(p, NULL, NULL);
            kvl_setLoopStartHook(p, NULL, NULL);
            kvl_setLoopEndHook(p, NULL, NULL);
            kvl_setTriggerHandler(p, NULL, NULL);
            // The hooks are cleared first, so this load cannot run the tested call again. It also
            // shows that a refused kvl_close left the player alive and that the refusal ended with
            // the hook.
            EXPECT_EQ(kvl_openData(p, smfSong().data(), smfSong().size()), 0) << what;
            kvl_reset(p);
            std::vector<short> buf(2048);
            // The reopened song lasts about two seconds and 2048 samples only 23 ms, so a full
            // buffer is due.
            EXPECT_EQ(kvl_play(p, (int)buf.size(), buf.data()), (int)buf.size()) << what;
            kvl_close(p);
        }
}

namespace
{
struct NoteLog
{
    KVL_Player *p;
    // Number of hook calls now running. Entering with a value above zero means that one hook call
    // started inside another.
    int depth = 0;
    bool nested = false;
    bool answered = false;
    // Starts at -1, to tell a call that was never made from one that returned 0.
    int answer = -1;
    std::vector<int> started;
    int stopsStillListed = 0;
    int stops = 0;
};

// True when a note of this key still holds the chip channel in the engine's
// lists.
bool stillListed(MIDIplay &play, int chipChannel, int key)
{
    // Searches every MIDI channel, since the callback does not use the one it is told; the key and
    // the chip channel must both match.
    for(size_t m = 0; m < play.midiChannels.size(); ++m)
        for(MIDIplay::MIDIchannel::notes_iterator i = play.midiChannels[m].activeNotes.begin();
            i != play.midiChannels[m].activeNotes.end(); ++i)
            if(i->note == key)
                for(uint32_t k = 0; k < i->chipChannelCount; ++k)
                    if(i->chipChannels[k].chipChan == (unsigned)chipChannel)
                        return true;
    return false;
}
} // namespace

// A stopped note has left its lists when its hook runs, and a note started
// from a hook sounds once the hook has returned, with its own hook call not
// nested in the first.
TEST(HookReentry, NoteHookSeesSettledNotes)
{
    KORVEL_REQUIRE_BANK_DB();
    KVL_Player *p = kvl_init(kRate);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kvl_openData(p, smfSong().data(), smfSong().size()), 0);
    NoteLog log;
    log.p = p;
    kvl_setNoteHook(
        p,
        [](void *u, int chipChannel, int note, int, int pressure, double) {
            NoteLog &l = *static_cast<NoteLog *>(u);
            if(l.depth > 0)
                l.nested = true;
            ++l.depth;
            // Pressure above zero is a start and exactly zero a stop; a negative value counts as
            // neither.
            if(pressure > 0)
                l.started.push_back(note);
            if(pressure == 0)
            {
                ++l.stops;
                if(stillListed(*l.p->engine, chipChannel, note))
                    ++l.stopsStillListed;
            }
            if(pressure > 0 && note == 60 && !l.answered)
            {
                // Only the first start of key 60 injects a note. If that note sounded at once, its
                // own hook call would arrive with depth at 1 and set nested.
                l.answered = true;
                l.answer = kvl_rt_noteOn(l.p, 3, 90, 100);
            }
            --l.depth;
        },
        &log);
    renderToEnd(p);
    // The hook is still installed here, so log has to outlive the player.
    kvl_close(p);
    EXPECT_FALSE(log.nested);
    EXPECT_EQ(log.answer, 1);
    // The song uses keys 40 to 47, 60 to 67 and 72 to 79, so a start of key 90 can only be the
    // injected note.
    EXPECT_NE(std::find(log.started.begin(), log.started.end(), 90), log.started.end());
    // Shows that the stop branch really ran, so that the zero expected below means something.
    EXPECT_GT(log.stops, 10);
    EXPECT_EQ(log.stopsStillListed, 0);
}
