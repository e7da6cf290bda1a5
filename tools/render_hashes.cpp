// SPDX-License-Identifier: MIT
// render_hashes: renders songs through the public API under many settings and
// prints one FNV-1a hash per render, so a restructuring can show that it
// changed no sample. Only the C interface is used, so the program builds
// unchanged against any state of the library.
//   render_hashes SONG...
// Each line: "SONG LABEL HASH tell=SECONDS". tools/render_hashes.sh runs it
// over the corpus, Freedoom songs and the register traces.
#include <korvel.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Plays songs under a table of settings and reduces the samples of each render to one 64-bit
// value. main builds the table once through renders, then renderOne gives each pairing of song and
// entry a player of its own, so no player state carries over. The order within a render is fixed:
// create the player, run the before hook, open the song, run the after hook, then play and hash in
// chunks. The hash covers samples as they lie in memory, so it also depends on the sample format
// and the machine's byte order.
struct Hash
{
    uint64_t value = 1469598103934665603ull;
    // The state carries over between calls, so hashing a render chunk by chunk gives the same
    // value as hashing it in one piece.
    void add(const void *data, size_t bytes)
    {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        for(size_t i = 0; i < bytes; ++i)
        {
            value ^= p[i];
            value *= 1099511628211ull;
        }
    }
};

// What one render sets before and after loading.
struct Render
{
    std::string label;
    // Length of the output, not of the song passage: at tempo 2, three seconds of output cover
    // about six of the song.
    double seconds = 2.0;
    // Passed to kvl_init, so a hook could not set it.
    long rate = 44100;
    std::function<void(KVL_Player *)> before;
    // For calls that need a loaded song, such as a seek to a fraction of its length.
    std::function<void(KVL_Player *)> after;
    bool asFloat = false;
};

const int kEmulators[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13};

// The table also depends on the library's bank count and on RENDER_HASH_BANKS, so two runs list
// the same renders only if both agree.
std::vector<Render> renders()
{
    std::vector<Render> list;
    // Rate and sample format are not parameters here; entries that need them change list.back()
    // straight after the call.
    auto add = [&](std::string label, double seconds, std::function<void(KVL_Player *)> before,
                   std::function<void(KVL_Player *)> after = nullptr) {
        Render r;
        r.label = std::move(label);
        r.seconds = seconds;
        r.before = std::move(before);
        r.after = std::move(after);
        list.push_back(std::move(r));
    };
    // A null hook becomes an empty std::function, which renderOne tests before calling.
    add("default", 4.0, nullptr);
    // The hooks run after this function has returned, so they must capture by value; a reference
    // to the loop variable would dangle.
    for(int emu : kEmulators)
        add("emu" + std::to_string(emu), 2.0, [emu](KVL_Player *p) { kvl_switchEmulator(p, emu); });
    for(int vm = 0; vm <= 14; ++vm)
        add("volmodel" + std::to_string(vm), 1.5, [vm](KVL_Player *p) { kvl_setVolumeRangeModel(p, vm); });
    // The same setting as above, made once the song is open; the suffix keeps the two labels
    // apart.
    for(int vm : {1, 5, 9})
        add("volmodel" + std::to_string(vm) + "-after", 1.5, nullptr,
            [vm](KVL_Player *p) { kvl_setVolumeRangeModel(p, vm); });
    struct ChipSetting { int chips, ops4; };
    // Labels carry the counts asked for, such as "chips2-ops-1", while the chips= and ops4= fields
    // show what the player reports.
    for(ChipSetting c : {ChipSetting{1, 0}, ChipSetting{1, 6}, ChipSetting{2, -1}, ChipSetting{2, 0},
                         ChipSetting{2, 7}, ChipSetting{4, -1}, ChipSetting{8, 12}})
        add("chips" + std::to_string(c.chips) + "-ops" + std::to_string(c.ops4), 2.0,
            [c](KVL_Player *p) { kvl_setNumChips(p, c.chips); kvl_setNumFourOpsChn(p, c.ops4); });
    add("chips3-after", 2.0, nullptr, [](KVL_Player *p) { kvl_setNumChips(p, 3); });
    // At normal tempo, a loop that ends later than 14 seconds into the song is not reached by
    // these three renders.
    add("loop-on", 14.0, [](KVL_Player *p) { kvl_setLoopEnabled(p, 1); });
    add("loop-count2", 14.0, [](KVL_Player *p) { kvl_setLoopEnabled(p, 1); kvl_setLoopCount(p, 2); });
    add("loop-off", 14.0, [](KVL_Player *p) { kvl_setLoopEnabled(p, 0); });
    add("seek-mid", 2.0, nullptr,
        [](KVL_Player *p) { kvl_positionSeek(p, kvl_totalTimeLength(p) * 0.4); });
    // Playback starts at the beginning again, so state left over from the seek would show as a
    // changed hash.
    add("seek-rewind", 2.0, nullptr, [](KVL_Player *p) {
        kvl_positionSeek(p, kvl_totalTimeLength(p) * 0.7);
        kvl_positionRewind(p);
    });
    add("tempo0.5", 2.0, nullptr, [](KVL_Player *p) { kvl_setTempo(p, 0.5); });
    add("tempo2", 3.0, nullptr, [](KVL_Player *p) { kvl_setTempo(p, 2.0); });
    add("deep", 2.0, [](KVL_Player *p) { kvl_setHVibrato(p, 1); kvl_setHTremolo(p, 1); });
    add("deep-off", 2.0, [](KVL_Player *p) { kvl_setHVibrato(p, 0); kvl_setHTremolo(p, 0); });
    add("scalemod", 2.0, [](KVL_Player *p) { kvl_setScaleModulators(p, 1); });
    add("fullbright", 2.0, [](KVL_Player *p) { kvl_setFullRangeBrightness(p, 1); });
    add("softpan", 2.0, [](KVL_Player *p) { kvl_setSoftPanEnabled(p, 1); });
    add("arpeggio", 2.0, [](KVL_Player *p) { kvl_setAutoArpeggio(p, 1); });
    add("logvol", 2.0, [](KVL_Player *p) { kvl_setLogarithmicVolumes(p, 1); });
    add("perc", 2.0, [](KVL_Player *p) { kvl_setPercMode(p, 1); });
    for(int mode = 0; mode <= 2; ++mode)
        add("chanalloc" + std::to_string(mode), 2.0,
            [mode](KVL_Player *p) { kvl_setChannelAllocMode(p, mode); });
    add("pcmrate", 2.0, [](KVL_Player *p) { kvl_setRunAtPcmRate(p, 1); });
    add("emidi", 2.0, [](KVL_Player *p) { kvl_setModeEMIDI(p, 1); });
    add("musrate70", 2.0, [](KVL_Player *p) { kvl_setMusRate(p, 70); kvl_setImfRate(p, 280); });
    add("filter", 2.0, nullptr, [](KVL_Player *p) { kvl_setOutputFilter(p, 30.0); });
    // The L suffixes make this a list of long, the type of Render::rate. The frame count follows
    // the rate: two seconds at 11025 are 22050 frames.
    for(long rate : {11025L, 22050L, 48000L, 49716L})
    {
        add("rate" + std::to_string(rate), 2.0, nullptr);
        list.back().rate = rate;
    }
    add("float", 2.0, nullptr);
    list.back().asFloat = true;
    int banks = kvl_getBanksCount();
    for(int b = 0; b < banks; ++b)
        add("bank" + std::to_string(b), 0.6, [b](KVL_Player *p) { kvl_setBank(p, b); });
    // Bank files (RENDER_HASH_BANKS, paths split by ':'), each with the
    // volume model it asks for.
    if(const char *env = std::getenv("RENDER_HASH_BANKS"))
    {
        std::string paths = env;
        size_t start = 0;
        while(start < paths.size())
        {
            size_t end = paths.find(':', start);
            if(end == std::string::npos)
                end = paths.size();
            std::string path = paths.substr(start, end - start);
            // Advanced before the test for an empty path, or the continue would repeat forever.
            // "a::b" yields "a", a skipped empty path and "b"; the last path sets start past the
            // end and stops the loop.
            start = end + 1;
            if(path.empty())
                continue;
            // Without a slash, npos + 1 wraps to 0 and the whole name is kept. Files of one name
            // in different directories get the same label.
            add("bankfile-" + path.substr(path.find_last_of('/') + 1), 1.0,
                [path](KVL_Player *p) { kvl_openBankFile(p, path.c_str()); });
        }
    }
    return list;
}

// A failure prints a line of its own and returns, so the remaining renders still run.
void renderOne(const char *song, const Render &r)
{
    KVL_Player *p = kvl_init(r.rate);
    if(!p)
    {
        std::printf("%s %s init-failed\n", song, r.label.c_str());
        return;
    }
    if(r.before)
        r.before(p);
    if(kvl_openFile(p, song) != 0)
    {
        std::printf("%s %s open-failed\n", song, r.label.c_str());
        kvl_close(p);
        return;
    }
    if(r.after)
        r.after(p);
    Hash h;
    // 1.5 seconds at 44100 are 66150 frames, played as 66 chunks of 1000 and one of 150.
    long frames = static_cast<long>(r.seconds * r.rate);
    const int chunk = 1000; // frames; not a power of two, so call edges move
    std::vector<short> buf(chunk * 2);
    std::vector<float> fbuf(chunk * 2);
    // Describes interleaved stereo: each sample takes 4 bytes and the next one of the same channel
    // lies 8 bytes on, which is why the right channel starts one float after the left.
    KORVEL_AudioFormat f32 = {KORVEL_SampleType_F32, sizeof(float), 2 * sizeof(float)};
    long done = 0;
    while(done < frames)
    {
        int want = static_cast<int>(std::min<long>(chunk, frames - done));
        int got;
        if(r.asFloat)
        {
            uint8_t *left = reinterpret_cast<uint8_t *>(fbuf.data());
            got = kvl_playFormat(p, want * 2, left, left + sizeof(float), &f32);
            h.add(fbuf.data(), sizeof(float) * static_cast<size_t>(got > 0 ? got : 0));
        }
        else
        {
            got = kvl_play(p, want * 2, buf.data());
            // got counts samples of both channels, so a full chunk of 2000 shorts hashes 4000
            // bytes. A negative result hashes nothing.
            h.add(buf.data(), sizeof(short) * static_cast<size_t>(got > 0 ? got : 0));
        }
        // The song has ended or the call failed; frames= then shows fewer frames than were asked
        // for.
        if(got <= 0)
            break;
        done += got / 2;
    }
    // Must come before kvl_close, as the position and the counts are read from the player.
    std::printf("%s %s %016llx frames=%ld tell=%.6f chips=%d ops4=%d vm=%d\n", song, r.label.c_str(),
                static_cast<unsigned long long>(h.value), done, kvl_positionTell(p),
                kvl_getNumChipsObtained(p), kvl_getNumFourOpsChnObtained(p),
                kvl_getVolumeRangeModel(p));
    kvl_close(p);
}

} // namespace

int main(int argc, char **argv)
{
    if(argc < 2)
    {
        std::fprintf(stderr, "usage: render_hashes SONG...\n");
        return 2;
    }
    // Whole lines, so parallel runs sharing one pipe do not interleave.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<Render> list = renders();
    // Failed renders show up in the printed lines only; the exit status stays 0.
    for(int i = 1; i < argc; ++i)
        for(const Render &r : list)
            renderOne(argv[i], r);
    return 0;
}
