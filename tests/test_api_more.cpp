// SPDX-License-Identifier: MIT
// More of the C interface: the chip setup lock of the register-level and CMF
// formats, settings that must reach chips already built, extreme arguments,
// and running out of memory in kvl_init and kvl_openData.
#include <gtest/gtest.h>
#include "korvel_components.h"

#include <korvel.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Allocation failure injection: with g_failIn > 0 the g_failIn-th allocation
// from now on throws, once.
namespace
{
long g_failIn = 0;
long g_failures = 0;
} // namespace

void *operator new(size_t size)
{
    if(g_failIn > 0 && --g_failIn == 0)
    {
        ++g_failures;
        throw std::bad_alloc();
    }
    void *p = std::malloc(size ? size : 1);
    if(!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try
    {
        return operator new(size);
    }
    catch(...)
    {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace
{
const long kRate = 44100;

struct Player
{
    KVL_Player *p;
    explicit Player(long rate = kRate) : p(kvl_init(rate)) {}
    ~Player() { kvl_close(p); }
    operator KVL_Player *() const { return p; }
};

std::vector<unsigned char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fixture(const char *rel)
{
    return std::string(KORVEL_SOURCE_DIR) + "/" + rel;
}

std::vector<short> renderFrames(KVL_Player *p, long frames)
{
    std::vector<short> out((size_t)frames * 2);
    long done = 0;
    while(done < frames)
    {
        const long want = std::min<long>(1024, frames - done);
        const int got = kvl_play(p, (int)(2 * want), out.data() + 2 * done);
        if(got <= 0)
            break;
        done += got / 2;
    }
    out.resize((size_t)done * 2);
    return out;
}

int peakOf(const std::vector<short> &x)
{
    int peak = 0;
    for(short s : x)
        peak = std::max(peak, std::abs((int)s));
    return peak;
}

struct LockedCase
{
    const char *file;
    int volumeModel; // read back while the song is loaded
};

const LockedCase kLocked[] = {{"tests/data/formats/basic.cmf", -1},
                              {"tests/data/formats/basic.imf", -1},
                              {"tests/data/formats/basic.klm", -1},
                              {"tests/data/formats/basic.rsx", KORVEL_VolumeModel_NativeOPL3}};

// Changes every setting that the lock holds back.
void changeLockedSettings(KVL_Player *p)
{
    EXPECT_EQ(kvl_setNumChips(p, 4), 0);
    EXPECT_EQ(kvl_setNumFourOpsChn(p, 2), 0);
    kvl_setHVibrato(p, 1);
    kvl_setHTremolo(p, 1);
    kvl_setVolumeRangeModel(p, KORVEL_VolumeModel_AIL);
    kvl_setScaleModulators(p, 1);
    EXPECT_EQ(kvl_setRunAtPcmRate(p, 1), 0);
}
} // namespace

// While CMF, IMF, KLM or RSXX music is loaded the chip setup is the song's:
// the setters store their values and report success, the chips stay as the
// song set them up, and the song sounds as if nothing had been set. The next
// MIDI load applies the stored values.
TEST(ApiLock, SettersStoreButKeepTheSongsChips)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    for(const LockedCase &c : kLocked)
    {
        SCOPED_TRACE(c.file);
        const std::vector<unsigned char> song = readFile(fixture(c.file));
        ASSERT_FALSE(song.empty());

        Player plain, changed;
        ASSERT_EQ(kvl_openData(plain, song.data(), song.size()), 0) << kvl_errorInfo(plain);
        ASSERT_EQ(kvl_openData(changed, song.data(), song.size()), 0) << kvl_errorInfo(changed);
        const int vibrato = kvl_getHVibrato(changed), tremolo = kvl_getHTremolo(changed);
        const int model = kvl_getVolumeRangeModel(changed);
        if(c.volumeModel >= 0)
        {
            EXPECT_EQ(model, c.volumeModel);
        }

        changeLockedSettings(changed);
        EXPECT_EQ(kvl_getNumChips(changed), 4);
        EXPECT_EQ(kvl_getNumChipsObtained(changed), 1);
        EXPECT_EQ(kvl_getNumFourOpsChn(changed), 2);
        EXPECT_EQ(kvl_getNumFourOpsChnObtained(changed), 0);
        EXPECT_EQ(kvl_getHVibrato(changed), vibrato);
        EXPECT_EQ(kvl_getHTremolo(changed), tremolo);
        EXPECT_EQ(kvl_getVolumeRangeModel(changed), model);
        // Rejected values stay rejected under the lock.
        EXPECT_EQ(kvl_setNumChips(changed, 0), -1);
        EXPECT_EQ(kvl_setNumFourOpsChn(changed, 25), -1);
        EXPECT_EQ(kvl_getNumChips(changed), 4);

        const std::vector<short> a = renderFrames(plain, kRate);
        const std::vector<short> b = renderFrames(changed, kRate);
        EXPECT_GT(peakOf(a), 0);
        EXPECT_EQ(a, b) << "the stored settings changed the locked song";

        const std::vector<unsigned char> midi = readFile(fixture("tests/data/sequencer/seeds/type1.mid"));
        ASSERT_EQ(kvl_openData(changed, midi.data(), midi.size()), 0) << kvl_errorInfo(changed);
        EXPECT_EQ(kvl_getNumChipsObtained(changed), 4);
        EXPECT_EQ(kvl_getNumFourOpsChnObtained(changed), 2);
        EXPECT_EQ(kvl_getHVibrato(changed), 1);
        EXPECT_EQ(kvl_getHTremolo(changed), 1);
        EXPECT_EQ(kvl_getVolumeRangeModel(changed), KORVEL_VolumeModel_AIL);
    }
}

// Switching the emulator is not held back by the lock; the song keeps its one
// chip and goes on sounding through the new core.
TEST(ApiLock, EmulatorSwitchKeepsTheSongsChip)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    KORVEL_REQUIRE_EMULATOR(KORVEL_EMU_DOSBOX_OPL3);
    const std::vector<unsigned char> song = readFile(fixture("tests/data/formats/basic.cmf"));
    Player p;
    ASSERT_EQ(kvl_openData(p, song.data(), song.size()), 0) << kvl_errorInfo(p);
    ASSERT_EQ(kvl_setNumChips(p, 3), 0);
    ASSERT_EQ(kvl_switchEmulator(p, KORVEL_EMU_DOSBOX_OPL3), 0);
    EXPECT_STREQ(kvl_chipEmulatorName(p), "DOSBox 0.74-r4111 OPL3");
    EXPECT_EQ(kvl_getNumChipsObtained(p), 1);
    EXPECT_GT(peakOf(renderFrames(p, kRate)), 0);
}

// The output-rate mode must reach chips that already exist: set after the
// emulator, it renders what it renders when set before.
TEST(ApiSettings, RunAtPcmRateReachesExistingChips)
{
    KORVEL_REQUIRE_EMULATOR(KORVEL_EMU_DOSBOX_OPL3);
    const std::vector<unsigned char> midi = readFile(fixture("examples/sample_song.mid"));
    auto render = [&](bool before, bool pcm) {
        Player p(22050);
        if(before)
            kvl_setRunAtPcmRate(p, pcm);
        EXPECT_EQ(kvl_switchEmulator(p, KORVEL_EMU_DOSBOX_OPL3), 0);
        if(!before)
        {
            EXPECT_EQ(kvl_setRunAtPcmRate(p, pcm), 0);
        }
        EXPECT_EQ(kvl_openData(p, midi.data(), midi.size()), 0);
        return renderFrames(p, 22050);
    };
    const std::vector<short> native = render(true, false);
    const std::vector<short> pcmBefore = render(true, true);
    ASSERT_NE(native, pcmBefore) << "the core runs at the output rate at all";
    EXPECT_EQ(render(false, true), pcmBefore);

    // Back to the native rate on the same chips.
    Player p(22050);
    kvl_setRunAtPcmRate(p, 1);
    ASSERT_EQ(kvl_switchEmulator(p, KORVEL_EMU_DOSBOX_OPL3), 0);
    ASSERT_EQ(kvl_setRunAtPcmRate(p, 0), 0);
    ASSERT_EQ(kvl_openData(p, midi.data(), midi.size()), 0);
    EXPECT_EQ(renderFrames(p, 22050), native);
}

// A CMF song's instruments replace the bank only for that song: a MIDI file
// loaded after it plays with the embedded bank again, not with the few CMF
// instruments (which left it nearly silent).
TEST(ApiLoad, MidiAfterCmfGetsTheEmbeddedBankBack)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    const std::vector<unsigned char> cmf = readFile(fixture("tests/data/formats/basic.cmf"));
    const std::vector<unsigned char> midi = readFile(fixture("examples/sample_song.mid"));
    Player fresh;
    ASSERT_EQ(kvl_openData(fresh, midi.data(), midi.size()), 0);
    const int expected = peakOf(renderFrames(fresh, kRate));
    ASSERT_GT(expected, 1000);

    Player p;
    ASSERT_EQ(kvl_openData(p, cmf.data(), cmf.size()), 0) << kvl_errorInfo(p);
    EXPECT_GT(peakOf(renderFrames(p, kRate / 2)), 0);
    ASSERT_EQ(kvl_openData(p, midi.data(), midi.size()), 0) << kvl_errorInfo(p);
    const int peak = peakOf(renderFrames(p, kRate));
    EXPECT_GT(peak, expected / 2);
    EXPECT_LT(peak, expected * 2);

    // Twice in a row, and with a failed load between.
    ASSERT_EQ(kvl_openData(p, cmf.data(), cmf.size()), 0);
    ASSERT_EQ(kvl_openData(p, cmf.data(), cmf.size()), 0);
    EXPECT_EQ(kvl_openData(p, "garbage!", 8), -1);
    ASSERT_EQ(kvl_openData(p, midi.data(), midi.size()), 0);
    EXPECT_GT(peakOf(renderFrames(p, kRate)), expected / 2);

    // A failed load keeps the CMF song, and its instruments with it: the
    // store holds the CMF banks, not the embedded set.
    auto banks = [](KVL_Player *pl) {
        int n = 0;
        KVL_Bank b;
        for(int rc = kvl_getFirstBank(pl, &b); rc == 0; rc = kvl_getNextBank(pl, &b))
            ++n;
        return n;
    };
    const int embedded = banks(p);
    ASSERT_EQ(kvl_openData(p, cmf.data(), cmf.size()), 0);
    const int ofCmf = banks(p);
    ASSERT_NE(ofCmf, embedded);
    EXPECT_EQ(kvl_openData(p, "garbage!", 8), -1);
    EXPECT_EQ(banks(p), ofCmf);
    ASSERT_EQ(kvl_openData(p, midi.data(), midi.size()), 0);
    EXPECT_EQ(banks(p), embedded);

    // A bank that fails to load changes nothing, so the embedded bank still
    // comes back after the CMF song.
    ASSERT_EQ(kvl_openData(p, cmf.data(), cmf.size()), 0);
    EXPECT_EQ(kvl_openBankData(p, "FMBK3-BANK", 10), -1);
    EXPECT_EQ(kvl_openBankFile(p, fixture("tests/no_such_bank.fmbk").c_str()), -1);
    ASSERT_EQ(kvl_openData(p, midi.data(), midi.size()), 0);
    EXPECT_GT(peakOf(renderFrames(p, kRate)), expected / 2);
}

// Paths that open but are no music file fail with a text, without reading
// the stream's idea of their size into memory (a directory reports up to
// LONG_MAX bytes).
TEST(ApiLoad, PathsThatAreNoFiles)
{
    Player p;
    const std::string dir = fixture("tests");
    for(const std::string &path : {dir, std::string("/dev/null"), fixture("tests/data/fuzz/missing.mid")})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(kvl_openFile(p, path.c_str()), -1);
        EXPECT_STRNE(kvl_errorInfo(p), "");
    }
    EXPECT_EQ(kvl_play(p, 64, std::vector<short>(64).data()), 0);
}

// Arguments at the ends of their types are refused or clamped, never used.
TEST(ApiArguments, ExtremeValues)
{
    EXPECT_EQ(kvl_init(LONG_MAX), nullptr);
    EXPECT_EQ(kvl_init(LONG_MIN), nullptr);

    Player p;
    for(int n : {INT_MIN, -1, 0, 101, INT_MAX})
        EXPECT_EQ(kvl_setNumChips(p, n), -1) << n;
    EXPECT_EQ(kvl_getNumChips(p), 2);

    EXPECT_EQ(kvl_setNumFourOpsChn(p, INT_MAX), -1);
    EXPECT_EQ(kvl_setNumFourOpsChn(p, INT_MIN), 0); // any negative: automatic
    ASSERT_EQ(kvl_setNumChips(p, 1), 0);
    EXPECT_EQ(kvl_getNumFourOpsChn(p), -1) << "a request below -1 reads back as automatic";

    for(int e : {INT_MIN, -1, 9, 10, 14, 31, 32, INT_MAX})
        EXPECT_EQ(kvl_switchEmulator(p, e), -1) << e;
    EXPECT_STREQ(kvl_chipEmulatorName(p), "Nuked OPL3 (v 1.8)");

    EXPECT_EQ(kvl_setDeviceIdentifier(p, UINT_MAX), -1);
    EXPECT_EQ(kvl_reserveChipChannels(p, INT_MAX, 1), -2);
    EXPECT_EQ(kvl_getReservedChipChannels(p, INT_MAX), 0);
    EXPECT_EQ(kvl_rt_rawOPL3(p, INT_MAX, 0x20, 1), 0);
    kvl_setVolumeRangeModel(p, INT_MIN);
    EXPECT_EQ(kvl_getVolumeRangeModel(p), KORVEL_VolumeModel_DMX) << "automatic: the bank's model";

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(kvl_tickEvents(p, nan, 0.001), -1.0);
    EXPECT_EQ(kvl_tickEvents(p, 0.1, inf), -1.0);
    EXPECT_EQ(kvl_tickEventsOnly(p, -inf, 0.001), -1.0);
    kvl_tickIterators(p, nan);
    kvl_tickIterators(p, -1.0);

    short buf[16];
    EXPECT_EQ(kvl_play(p, INT_MIN, buf), 0);
    EXPECT_EQ(kvl_generate(p, -2, buf), 0);
    KORVEL_AudioFormat f = {KORVEL_SampleType_S16, 2, 4};
    EXPECT_EQ(kvl_playFormat(p, 4, nullptr, (uint8_t *)buf, &f), 0);
    EXPECT_EQ(kvl_generateFormat(p, 4, (uint8_t *)buf, (uint8_t *)(buf + 1), nullptr), 0);

    EXPECT_EQ(kvl_rt_systemExclusive(p, nullptr, 10), 0);
    const uint8_t reset[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    EXPECT_EQ(kvl_rt_systemExclusive(p, reset, 0), 0);
    EXPECT_EQ(kvl_openData(p, reset, 0), -1);
    EXPECT_STRNE(kvl_errorInfo(p), "");
    EXPECT_EQ(kvl_openBankData(p, reset, -1), -1);
    EXPECT_EQ(kvl_openBankFile(p, nullptr), -1);
    EXPECT_STREQ(kvl_metaMarker(p, SIZE_MAX).label, "INVALID");
    EXPECT_STREQ(kvl_metaTrackTitle(p, SIZE_MAX), "INVALID");
    EXPECT_EQ(kvl_setChannelEnabled(p, SIZE_MAX, 0), -1);
}

// Extreme times and tempos on a loaded, looping song: refused ones change
// nothing, accepted ones never stall the next kvl_play.
TEST(ApiArguments, ExtremeTimesOnALoopingSong)
{
    const std::vector<unsigned char> midi = readFile(fixture("tests/data/sequencer/seeds/loop_markers.mid"));
    Player p;
    kvl_setLoopEnabled(p, 1);
    ASSERT_EQ(kvl_openData(p, midi.data(), midi.size()), 0) << kvl_errorInfo(p);
    renderFrames(p, 4096);
    const double at = kvl_positionTell(p);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for(double t : {nan, -0.5, -std::numeric_limits<double>::infinity()})
    {
        kvl_positionSeek(p, t);
        EXPECT_EQ(kvl_positionTell(p), at) << t;
    }
    for(double t : {nan, 0.0, -2.0, std::numeric_limits<double>::infinity()})
        kvl_setTempo(p, t);
    EXPECT_EQ(renderFrames(p, 512).size(), 1024u);

    for(double t : {1e300, std::numeric_limits<double>::infinity()})
    {
        renderFrames(p, 4096);
        kvl_positionSeek(p, t);
        EXPECT_NEAR(kvl_positionTell(p), 0.0, 1e-9) << "past the end starts again: " << t;
    }
    kvl_setTempo(p, 1e-300);
    EXPECT_EQ(renderFrames(p, 2048).size(), 4096u);
    kvl_setTempo(p, 1e6);
    EXPECT_EQ(renderFrames(p, 2048).size(), 4096u);
    kvl_setTempo(p, 1.0);
    EXPECT_GE(kvl_tickEvents(p, 1e7, 1.0 / kRate), 0.0);
    EXPECT_EQ(renderFrames(p, 2048).size(), 4096u);
}

// Time steps far beyond any song (finite, so accepted) age the sounding and
// the released voices without overflowing their microsecond counters.
TEST(ApiArguments, HugeTimeSteps)
{
    Player p;
    kvl_rt_controllerChange(p, 0, 1, 100); // vibrato
    for(double s : {1e13, 1e300, std::numeric_limits<double>::max()})
    {
        SCOPED_TRACE(s);
        ASSERT_EQ(kvl_rt_noteOn(p, 0, 60, 100), 1);
        kvl_tickIterators(p, s);
        kvl_tickIterators(p, s);
        EXPECT_GE(kvl_tickEvents(p, s, 1.0 / kRate), 0.0);
        kvl_rt_noteOff(p, 0, 60);
        kvl_tickIterators(p, s);
        EXPECT_GE(kvl_tickEventsOnly(p, s, s), 0.0);
        ASSERT_EQ(kvl_rt_noteOn(p, 0, 62, 100), 1) << "voices stay usable";
        kvl_panic(p);
    }
    short buf[256];
    EXPECT_EQ(kvl_generate(p, 256, buf), 256);
}

// The channel description writes at most size bytes into each buffer, the
// terminator included, and nothing without a text buffer.
TEST(ApiArguments, DescribeChannelsStaysInItsBuffers)
{
    Player p;
    kvl_rt_noteOn(p, 0, 60, 100);
    for(size_t size : {0u, 1u, 5u, 46u, 47u, 200u})
    {
        SCOPED_TRACE(size);
        std::vector<char> text(size + 8, 'X'), attr(size + 8, 'X');
        EXPECT_EQ(kvl_describeChannels(p, text.data(), attr.data(), size), 0);
        for(size_t i = size; i < text.size(); ++i)
        {
            EXPECT_EQ(text[i], 'X') << i;
            EXPECT_EQ(attr[i], 'X') << i;
        }
        if(size > 0)
        {
            const size_t len = std::strlen(text.data());
            EXPECT_LE(len, size - 1);
            EXPECT_EQ(attr[len], '\0');
        }
    }
    EXPECT_EQ(kvl_describeChannels(p, nullptr, nullptr, 10), 0);
    char attr[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(kvl_describeChannels(p, nullptr, attr, sizeof(attr)), 0);
    EXPECT_EQ(attr[0], 'X');
}

// Every allocation of kvl_init may fail: the result is a usable player or
// NULL with the out-of-memory text, never a crash or a leak.
TEST(ApiMemory, InitSurvivesEveryFailedAllocation)
{
    long n = 1;
    for(;; ++n)
    {
        SCOPED_TRACE(n);
        g_failures = 0;
        g_failIn = n;
        KVL_Player *p = kvl_init(kRate);
        g_failIn = 0;
        if(g_failures == 0)
        {
            ASSERT_NE(p, nullptr);
            kvl_close(p);
            break;
        }
        if(p)
        {
            short buf[256];
            kvl_rt_noteOn(p, 0, 60, 100);
            kvl_generate(p, 256, buf);
            kvl_close(p);
        }
        else
        {
            EXPECT_STREQ(kvl_errorString(), "Can't initialize KORVEL: out of memory!");
        }
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 1) << "kvl_init allocates";
}

// Every allocation of a music load may fail: the load reports it and the
// player goes on working (playing, loading again).
TEST(ApiMemory, LoadSurvivesEveryFailedAllocation)
{
    const std::vector<unsigned char> midi = readFile(fixture("tests/data/sequencer/seeds/type1.mid"));
    ASSERT_FALSE(midi.empty());
    long n = 1;
    for(;; ++n)
    {
        SCOPED_TRACE(n);
        Player p;
        ASSERT_NE(p.p, nullptr);
        g_failures = 0;
        g_failIn = n;
        const int rc = kvl_openData(p, midi.data(), midi.size());
        g_failIn = 0;
        if(g_failures == 0)
        {
            EXPECT_EQ(rc, 0);
            break;
        }
        if(rc != 0)
        {
            EXPECT_STRNE(kvl_errorInfo(p), "");
        }
        renderFrames(p, 2048);
        EXPECT_EQ(kvl_openData(p, midi.data(), midi.size()), 0) << kvl_errorInfo(p);
        EXPECT_GT(peakOf(renderFrames(p, kRate / 2)), 0);
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 1) << "a load allocates";
}
