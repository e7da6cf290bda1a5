// SPDX-License-Identifier: MIT
// fmtape: renders music files into WAV files through the public interface
// only: one file (fmtape in.mid out.wav seconds [volume_model], or -o), or
// many at once into a directory with parallel workers.
#include <korvel.h>

#include <cli_common.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fmtape_wav.h"

namespace
{

using namespace fmtape;

const char kUsage[] = "usage: fmtape in.mid out.wav seconds [volume_model]\n";
// The most frames renderPass asks for in one step. It also sets how often the interrupt flag is
// polled, since that happens once per chunk.
const unsigned kChunkFrames = kScratchFrames;

// ---------------------------------------------------------------------------
// Interruption: SIGINT/SIGTERM set a flag the render loops poll; the
// half-written files are removed before the process ends by the signal.

volatile sig_atomic_t g_signal = 0;

// Only stores the number. Locking a mutex or walking a set is not allowed in a signal handler, so
// the clean-up waits for finishSignal on the normal path.
void onSignal(int sig)
{
    g_signal = sig;
}

std::mutex g_tempMutex;
// Names of the temporary files that exist right now. WavFile::open adds one, commit and abort take
// it out again, and the mutex is needed because batch workers do this at the same time.
std::set<std::string> g_tempFiles;

void registerTemp(const std::string &p)
{
    std::lock_guard<std::mutex> lock(g_tempMutex);
    g_tempFiles.insert(p);
}

void forgetTemp(const std::string &p)
{
    std::lock_guard<std::mutex> lock(g_tempMutex);
    g_tempFiles.erase(p);
}

// Unlinks what is still registered when a signal ends the run; files already renamed to their
// final name have left the set and stay.
void removeTemps()
{
    std::lock_guard<std::mutex> lock(g_tempMutex);
    for(const std::string &p : g_tempFiles)
        ::unlink(p.c_str());
    g_tempFiles.clear();
}

// Takes the number as an argument, so a caller reads errno before a later call such as close can
// change it.
std::string errnoText(int e)
{
    return std::strerror(e);
}

// ---------------------------------------------------------------------------
// Options

struct Options
{
    kvlcli::CommonOptions common;
    SampleFormat format = FormatS16;
    double seconds = -1.0;   // negative: no limit
    int loops = 0;           // 0: the loop is not played
    double fade = 0.0;
    int song = -1;           // -1: the default song
    bool allSongs = false;
    bool tail = true;
    bool normalize = true;
    // gainDb counts only while fixedGain is true. The option handlers never leave fixedGain and
    // normalize both true; with both false the gain is 1.
    double gainDb = 0.0;
    bool fixedGain = false;
    bool dcFilter = true;
    std::string output;      // -o
    std::string outputDir;   // -d
    bool recursive = false;
    int jobs = 0;            // 0: one per CPU
};

enum
{
    // Starts where the common options end, so the codes getopt_long returns for the two groups
    // cannot collide. main's switch passes codes it does not know to the common handler.
    OPT_FADE = kvlcli::OPT_COMMON_END,
    OPT_TAIL,
    OPT_NO_TAIL,
    OPT_NORMALIZE,
    OPT_NO_NORMALIZE,
    OPT_GAIN,
    OPT_DC_FILTER,
    OPT_NO_DC_FILTER,
    OPT_RAW
};

void printHelp()
{
    std::printf(
        "Usage: fmtape [OPTION]... IN OUT SECONDS [VOLUME_MODEL]\n"
        "  or:  fmtape [OPTION]... -o OUT IN\n"
        "  or:  fmtape [OPTION]... -d DIR IN...\n"
        "Renders music files (MIDI, RMI, XMI, MUS, HMI/HMP, CMF, GMF, RSXX, IMF/WLF, KLM)\n"
        "through emulated OPL2/OPL3 FM chips into WAV files. IN may be a pipe or '-'\n"
        "(standard input); OUT '-' writes a streaming WAV to standard output.\n"
        "\n"
        "Output:\n"
        "  -o, --output FILE        the WAV file to write ('-': standard output)\n"
        "  -d, --output-dir DIR     batch mode: one WAV per input, named after it\n"
        "  -R, --recursive          walk directories given as inputs (batch mode)\n"
        "  -j, --jobs N             parallel workers in batch mode (default: CPUs)\n"
        "  -f, --format FMT         s16 (default), s24, s32 or f32\n"
        "  -t, --length SECONDS     render at most this long (default: the whole song)\n"
        "\n"
        "Song:\n"
        "  -s, --song N|all         song of a multi-song file (XMI); all: one WAV per song\n"
        "  -l, --loops N            play the song's loop N times\n"
        "      --fade SECONDS       fade out over the last SECONDS\n"
        "      --tail               render on until every voice is silent, at most 4 s (default)\n"
        "      --no-tail            cut at End of Track\n"
        "\n"
        "Level:\n"
        "      --normalize          raise quiet renderings to a peak of 24000 of 32768,\n"
        "                           at most x12, measured in a first pass (default)\n"
        "      --gain DB            a fixed gain instead of normalisation\n"
        "      --no-normalize       the level as rendered\n"
        "      --dc-filter          a 5 Hz high-pass, as a sound card's output (default)\n"
        "      --no-dc-filter       no high-pass\n"
        "      --raw                the emulator's samples untouched: no filter, no gain\n"
        "\n"
        "Synthesis:\n");
    kvlcli::printCommonHelp(stdout);
    std::printf(
        "  -h, --help               this help\n"
        "  -V, --version            library version, cores and CPU level\n"
        "\n"
        "Defaults: two chips, the embedded bank 0, volume model 3 (dmx), emulator 0.\n"
        "\n");
    kvlcli::printModels(stdout);
    std::printf("\n");
    kvlcli::printEmulators(stdout);
    std::printf(
        "\nExit status: 0 done, 1 a player, input or output failed (in batch mode: any\n"
        "file), 2 usage error.\n");
}

// Returns the exit status 2, so main can report and leave in one return statement.
int usageError(const std::string &what)
{
    std::fprintf(stderr, "fmtape: %s\nTry 'fmtape --help' for more information.\n", what.c_str());
    return 2;
}

// The match is exact and case-sensitive. On failure f keeps its old value.
bool parseFormat(const char *t, SampleFormat &f)
{
    const struct { const char *name; SampleFormat f; } names[] = {
        {"s16", FormatS16}, {"s24", FormatS24}, {"s32", FormatS32}, {"f32", FormatF32}};
    for(const auto &n : names)
        if(std::strcmp(t, n.name) == 0)
        {
            f = n.f;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------
// Input: read whole, so that pipes and FIFOs work and two passes read once.

bool readInput(const std::string &path, std::vector<unsigned char> &data, std::string &err)
{
    int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if(fd < 0)
    {
        err = errnoText(errno);
        return false;
    }
    // Opening a directory read-only succeeds, so it has to be recognised here to give a clear
    // reason before any read.
    struct stat st;
    if(::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        err = errnoText(EISDIR);
        ::close(fd);
        return false;
    }
    data.clear();
    unsigned char buf[65536];
    for(;;)
    {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // A read broken off by an unrelated signal is repeated. After SIGINT or SIGTERM it falls
        // through to the error return instead, so waiting on an idle pipe ends and main can see
        // g_signal.
        if(n < 0 && errno == EINTR && !g_signal)
            continue;
        if(n < 0)
        {
            err = errnoText(errno);
            if(fd != 0)
                ::close(fd);
            return false;
        }
        if(n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    if(fd != 0)
        ::close(fd);
    return true;
}

// ---------------------------------------------------------------------------
// Output: a temporary file beside the target, renamed over it on success;
// devices, FIFOs and standard output are written directly.

class WavFile
{
public:
    // Covers the early returns in renderJob: whatever was not committed is closed and its
    // temporary file removed. After a successful commit both m_fd and m_temp are cleared, and this
    // does nothing.
    ~WavFile() { abort(); }

    // Picks one of two routes. Standard output and existing non-regular files are direct, with
    // m_temp left empty; everything else goes to a temporary file that commit renames.
    bool open(const std::string &path, std::string &err)
    {
        m_path = path;
        if(path == "-")
        {
            m_fd = 1;
            m_direct = true;
            return true;
        }
        struct stat st;
        // stat follows links, so a link to a device also takes the direct route. A path that does
        // not exist yet fails here and goes on to the temporary file.
        if(::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        {
            if(S_ISDIR(st.st_mode))
            {
                err = errnoText(EISDIR);
                return false;
            }
            // No O_CREAT or O_TRUNC: the node is known to exist and is only written to.
            m_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if(m_fd < 0)
            {
                err = errnoText(errno);
                return false;
            }
            m_direct = true;
            return true;
        }
        // A symbolic link is written through, not replaced.
        std::string target = path;
        if(::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        {
            // realpath allocates the result, hence the free. It fails when the link's target does
            // not exist, which leads to the readlink branch.
            if(char *real = ::realpath(path.c_str(), NULL))
            {
                target = real;
                std::free(real);
            }
            else
            {
                // A link to a file yet to be made.
                char buf[4096];
                ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
                if(n > 0)
                {
                    // readlink does not terminate the buffer, so the string is built from the
                    // returned length. A relative target counts from the link's directory:
                    // out/a.wav pointing to b.wav gives out/b.wav.
                    std::string to(buf, (size_t)n);
                    size_t at = path.rfind('/');
                    target = to[0] == '/' || at == std::string::npos ? to : path.substr(0, at + 1) + to;
                }
            }
        }
        // commit renames onto m_path, so it must hold the resolved target; with the given path the
        // rename would replace the link itself.
        m_path = target;
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        // The same directory keeps the rename within one file system, where it is atomic. For
        // out/a.wav the template is out/.a.wav.XXXXXX, and mkostemp replaces the six X's.
        std::string tmpl = dir + "." + base + ".XXXXXX";
        // mkostemp writes the chosen name into its argument, so it needs a writable, terminated
        // buffer rather than c_str().
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if(m_fd < 0)
        {
            err = errnoText(errno);
            return false;
        }
        // Set only once the file exists. From here on a non-empty m_temp marks the temporary route
        // for seekable, commit and abort.
        m_temp = name.data();
        registerTemp(m_temp);
        // mkstemp makes it private; a WAV gets the usual permissions.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(m_fd, 0666 & ~mask);
        return true;
    }

    // Direct outputs count as streams whatever they are, so their header has to be right the first
    // time.
    bool seekable() const { return !m_temp.empty(); }

    // write may take only part of the data, as on a pipe, so the loop moves on by what was
    // accepted until nothing is left. A return of 0 sets no errno and is reported as EIO.
    bool write(const void *data, size_t bytes, std::string &err)
    {
        const unsigned char *p = (const unsigned char *)data;
        while(bytes > 0)
        {
            ssize_t n = ::write(m_fd, p, bytes);
            if(n < 0 && errno == EINTR && !g_signal)
                continue;
            if(n <= 0)
            {
                err = errnoText(n < 0 ? errno : EIO);
                return false;
            }
            p += n;
            bytes -= (size_t)n;
        }
        return true;
    }

    bool rewriteHeader(const unsigned char *h, size_t bytes, std::string &err)
    {
        // pwrite works at offset 0 without moving the file position. A short write counts as a
        // failure.
        if(::pwrite(m_fd, h, bytes, 0) != (ssize_t)bytes)
        {
            err = errnoText(errno ? errno : EIO);
            return false;
        }
        return true;
    }

    // Closes before renaming, because close can still report a write error and the target must be
    // replaced only by a complete file. On failure m_temp stays set, so a following abort removes
    // the file.
    bool commit(std::string &err)
    {
        if(m_direct)
        {
            m_fd = -1;
            return true;
        }
        int fd = m_fd;
        m_fd = -1;
        if(::close(fd) != 0)
        {
            err = errnoText(errno);
            return false;
        }
        if(::rename(m_temp.c_str(), m_path.c_str()) != 0)
        {
            err = errnoText(errno);
            return false;
        }
        forgetTemp(m_temp);
        m_temp.clear();
        return true;
    }

    // Can be called repeatedly: each resource is marked as gone once released. Descriptor 1 is
    // left open because it belongs to the process.
    void abort()
    {
        if(m_fd >= 0 && !(m_direct && m_fd == 1))
            ::close(m_fd);
        m_fd = -1;
        if(!m_temp.empty())
        {
            ::unlink(m_temp.c_str());
            forgetTemp(m_temp);
            m_temp.clear();
        }
    }

private:
    // m_path is the final name with links resolved, or the path as given for direct output. m_temp
    // is empty unless a temporary file is waiting for commit or abort.
    std::string m_path, m_temp;
    int m_fd = -1;
    bool m_direct = false;
};

// ---------------------------------------------------------------------------
// Progress on a terminal: percentage, elapsed time, speed against real time.

class Progress
{
public:
    Progress(bool on, double rate) : m_on(on), m_rate(rate), m_start(now()) {}

    // Draws at most every 0.2 s. doneWork and totalWork count frames over all passes and give the
    // percentage; audioFrames divided by the rate and the elapsed time gives the speed.
    void update(double doneWork, double totalWork, double audioFrames)
    {
        if(!m_on)
            return;
        double t = now();
        if(t - m_last < 0.2)
            return;
        m_last = t;
        double pct = totalWork > 0 ? 100.0 * doneWork / totalWork : 0.0;
        // The total is an estimate and may be passed before the work ends, so the bar stops at 99
        // %. That also keeps the bar's padding from going negative.
        if(pct > 99.0)
            pct = 99.0;
        const double elapsed = t - m_start;
        const double speed = elapsed > 0 ? audioFrames / m_rate / elapsed : 0.0;
        // At 50 % filled is 15: the precision cuts the string to 15 marks and the field width adds
        // 15 blanks.
        const int width = 30, filled = (int)(pct / 100.0 * width);
        std::fprintf(stderr, "\r[%.*s%*s] %3.0f%% %d:%02d x%.1f realtime ", filled,
                     "##############################", width - filled, "", pct,
                     (int)elapsed / 60, (int)elapsed % 60, speed);
        m_shown = true;
    }

    // Blanks the line only if a bar was drawn, so renderJob can call it before any message, and
    // more than once.
    void finish()
    {
        if(m_shown)
            std::fprintf(stderr, "\r%*s\r", 70, "");
        m_shown = false;
    }

    // A steady clock, so a change of the system time cannot disturb the elapsed time. runBatch
    // uses it for its total as well.
    static double now()
    {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

private:
    bool m_on;
    double m_rate;
    double m_start;
    double m_last = 0.0;
    bool m_shown = false;
};

// ---------------------------------------------------------------------------
// Rendering

struct Job
{
    std::string input;
    std::string output;
    int song = -1;  // -1: as the options say
};

struct Outcome
{
    // False until the very end of renderJob, so an early return only has to fill in error.
    bool ok = false;
    std::string error;   // one line: what failed, with the path and reason
    uint32_t frames = 0;
    std::string chip = "OPL3";
};

// Returns a player with the song opened, which the caller must close, or NULL with err set. Chips,
// model, loops, song and filter are all set before kvl_openData. renderJob calls it again for the
// second pass, so both passes start from the same state.
KVL_Player *makePlayer(const Options &o, const std::vector<unsigned char> &data, int song,
                       const std::string &input, std::string &err)
{
    KVL_Player *p = kvl_init(o.common.rate);
    if(!p)
    {
        err = "kvl_init failed";
        return NULL;
    }
    // A copy, because the options are shared by all workers. Negative values mean the user chose
    // nothing and are replaced by this tool's defaults.
    kvlcli::CommonOptions c = o.common;
    if(c.volumeModel < 0)
        c.volumeModel = KORVEL_VolumeModel_DMX;
    if(c.chips < 0)
        c.chips = 2;
    std::string why;
    if(kvlcli::applyCommon(p, c, why) != 0)
    {
        err = why;
        kvl_close(p);
        return NULL;
    }
    if(o.loops > 0)
    {
        kvl_setLoopEnabled(p, 1);
        kvl_setLoopCount(p, o.loops);
    }
    // A negative song leaves the choice to the library.
    if(song >= 0)
        kvl_selectSongNum(p, song);
    if(o.dcFilter)
        kvl_setOutputFilter(p, 5.0);
    if(kvl_openData(p, data.data(), (unsigned long)data.size()) != 0)
    {
        // The reason is read from the player, so this must come before kvl_close.
        err = "cannot open " + input + ": " + kvlcli::oneLine(kvl_errorInfo(p));
        kvl_close(p);
        return NULL;
    }
    return p;
}

// One pass over the song: the chips' mix (unclamped, in 16-bit steps) goes
// to `sink` chunk by chunk. Returns false when interrupted or when the sink
// fails.
template <class Sink>
bool renderPass(KVL_Player *p, const Options &o, uint32_t target, Sink sink)
{
    // Two values per frame, left and right interleaved.
    std::vector<float> buf(2 * kChunkFrames);
    std::vector<int32_t> mix(2 * kChunkFrames);
    // Each sample takes 4 bytes, and the next one of the same channel lies 8 bytes on. With r
    // starting one float after l, the two channels interleave in buf.
    const KORVEL_AudioFormat fmt = {KORVEL_SampleType_F32, 4, 8};
    const double rate = (double)o.common.rate;
    uint32_t rendered = 0;
    while(rendered < target)
    {
        if(g_signal)
            return false;
        uint32_t n = target - rendered;
        if(n > kChunkFrames)
            n = kChunkFrames;
        uint8_t *l = (uint8_t *)buf.data(), *r = (uint8_t *)(buf.data() + 1);
        // The library plays the release tail after End of Track itself.
        int got = kvl_playFormat(p, (int)(2 * n), l, r, &fmt);
        // No more samples means the song is over. That is a normal end: the pass still returns
        // true and may be shorter than target.
        if(got <= 0)
            break;
        // The call counts samples of both channels, so 2048 samples are 1024 frames.
        uint32_t frames = (uint32_t)got / 2;
        bool cut = false;
        if(!o.tail && kvl_atEnd(p))
        {
            // Drop what this chunk holds past End of Track (the length less
            // the library's 1 s of tail).
            const double past = kvl_positionTell(p) - (kvl_totalTimeLength(p) - 1.0);
            // The position is already at the end of the chunk, so the excess is cut from its back.
            // At 44100 Hz, 0.01 s past the end is 441 frames, and a chunk of 1024 keeps 583.
            const double drop = past > 0.0 ? std::floor(past * rate + 0.5) : 0.0;
            // An excess longer than the chunk gives 0 frames; plain unsigned subtraction would
            // wrap to a huge count.
            frames = drop >= (double)frames ? 0 : frames - (uint32_t)drop;
            cut = true;
        }
        for(uint32_t i = 0; i < 2 * frames; ++i)
            // The float format is the mix / 32767, exact back to the integer.
            mix[i] = (int32_t)std::lrint((double)buf[i] * 32767.0);
        // An empty chunk is not passed on, so a sink can count on at least one frame.
        if(frames > 0 && !sink(mix.data(), frames))
            return false;
        rendered += frames;
        if(cut)
            break;
    }
    // A signal during the last chunk also makes the pass count as interrupted.
    return !g_signal;
}

inline int32_t clamp16(int32_t v)
{
    return v > 32767 ? 32767 : (v < -32768 ? -32768 : v);
}

// Peak of a rendering as the output format sees it: 16-bit output clamps
// first (and -32768 counts as 32768), the wider ones keep the whole mix.
struct PeakMeter
{
    // Set by the owner before the first add; it has no default.
    bool clamp;
    int64_t peak = 0;
    uint64_t frames = 0;
    void add(const int32_t *m, uint32_t frames_)
    {
        for(uint32_t i = 0; i < 2 * frames_; ++i)
        {
            // 64 bits leave room to negate the lowest 32-bit value. A mix of -40000 counts as
            // 32768 with clamp set and as 40000 without.
            int64_t v = clamp ? clamp16(m[i]) : m[i];
            v = v < 0 ? -v : v;
            peak = v > peak ? v : peak;
        }
        frames += frames_;
    }
};

class Encoder
{
public:
    // The total and the fade are in frames. A fade needs the true total, which renderJob has
    // because any fade forces the measuring pass.
    Encoder(SampleFormat f, double gain, uint32_t total, uint32_t fadeFrames)
        : m_f(f), m_gain(gain), m_total(total), m_fade(fadeFrames)
    {
    }

    // Appends `frames` frames of the mix, encoded, to out.
    void encode(const int32_t *m, uint32_t frames, std::vector<unsigned char> &out)
    {
        const unsigned bps = bytesPerSample(m_f);
        // The buffer is resized to exactly this chunk and filled from its start, so a vector
        // reused between calls holds only the latest chunk.
        out.resize((size_t)frames * 2 * bps);
        unsigned char *d = out.data();
        for(uint32_t j = 0; j < frames; ++j, ++m_pos)
        {
            double g = m_gain;
            // The gain falls in a straight line over the last m_fade frames. With a total of 1000
            // and a fade of 100, frame 900 has factor 1.0, frame 950 has 0.5 and frame 999 has
            // 0.01.
            if(m_fade > 0 && m_pos + m_fade >= m_total)
            {
                const double left = m_pos < m_total ? (double)(m_total - m_pos) : 0.0;
                g *= left / (double)m_fade;
            }
            for(int c = 0; c < 2; ++c, d += bps)
                put(d, m[2 * j + c], g);
        }
    }

private:
    void put(unsigned char *d, int32_t m, double g)
    {
        switch(m_f)
        {
        case FormatS16:
            // Clamps before the gain is applied, the same order in which PeakMeter measures 16-bit
            // output, so the gain chosen from the peak fits these values.
            putLE16(d, (uint16_t)applyGain16((int16_t)clamp16(m), g));
            break;
        case FormatS24:
        {
            // The mix is in 16-bit steps, so 256 scales it to 24 bits. At gain 1, 1000 becomes
            // 256000, while 40000 becomes 10240000 and is limited to 8388607.
            double v = std::nearbyint((double)m * g * 256.0);
            v = v > 8388607.0 ? 8388607.0 : (v < -8388608.0 ? -8388608.0 : v);
            uint32_t u = (uint32_t)(int32_t)v;
            d[0] = (unsigned char)u;
            d[1] = (unsigned char)(u >> 8);
            d[2] = (unsigned char)(u >> 16);
            break;
        }
        case FormatS32:
        {
            // Limited while still a double, because converting an out-of-range double to int32_t
            // is undefined. Both limits are exact in a double.
            double v = std::nearbyint((double)m * g * 65536.0);
            v = v > 2147483647.0 ? 2147483647.0 : (v < -2147483648.0 ? -2147483648.0 : v);
            putLE32(d, (uint32_t)(int32_t)v);
            break;
        }
        case FormatF32:
        {
            // Full scale is 1.0 and nothing is clamped: a mix of 65536 at gain 1 is stored as 2.0.
            float v = (float)((double)m * g / 32768.0);
            uint32_t u;
            // Copies the bit pattern; reading the float through an integer pointer would break the
            // aliasing rules.
            std::memcpy(&u, &v, 4);
            putLE32(d, u);
            break;
        }
        }
    }

    SampleFormat m_f;
    double m_gain;
    uint32_t m_total, m_fade;
    // Runs on across encode calls to place the fade, so one Encoder serves one output and must get
    // its chunks in order.
    uint32_t m_pos = 0;
};

struct Reporter
{
    int verbosity;
    bool batch;
    // Held by batch workers while they print a result line.
    std::mutex mutex;
};

void printMetadata(KVL_Player *p, const Options &o, const std::string &input)
{
    // A missing and an empty text are both shown as a dash.
    const char *title = kvl_metaMusicTitle(p), *copy = kvl_metaMusicCopyright(p);
    std::fprintf(stderr, "%s:\n", input.c_str());
    std::fprintf(stderr, "  title:     %s\n", title && *title ? title : "-");
    std::fprintf(stderr, "  copyright: %s\n", copy && *copy ? copy : "-");
    std::fprintf(stderr, "  length:    %.3f s\n", kvl_totalTimeLength(p));
    // A loop counts only when its start is not negative and its end lies after it; renderJob
    // applies the same test to its estimate.
    const double ls = kvl_loopStartTime(p), le = kvl_loopEndTime(p);
    if(ls >= 0 && le > ls)
        std::fprintf(stderr, "  loop:      %.3f s .. %.3f s\n", ls, le);
    else
        std::fprintf(stderr, "  loop:      none\n");
    if(kvl_getSongsCount(p) > 1)
        std::fprintf(stderr, "  songs:     %d\n", kvl_getSongsCount(p));
    std::fprintf(stderr, "  emulator:  %s, %d chip(s) of %s\n", kvl_chipEmulatorName(p),
                 kvl_getNumChipsObtained(p), kvl_chipTypeName(p));
    std::fprintf(stderr, "  volume:    model %d (%s)\n", kvl_getVolumeRangeModel(p),
                 kvlcli::volumeModelName(kvl_getVolumeRangeModel(p)));
    (void)o;
}

bool sameFile(const std::string &a, const std::string &b)
{
    // Compares device and inode, so links and different spellings of one path are recognised. An
    // output that does not exist yet fails stat and counts as different.
    struct stat sa, sb;
    return a != "-" && b != "-" && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Renders one job; prints its lines in single-file mode.
Outcome renderJob(const Options &o, const Job &job, const std::vector<unsigned char> &data,
                  Reporter &rep, bool showProgress)
{
    Outcome res;
    const bool single = !rep.batch;
    // A song number in the job, as set for "all songs", goes before the one from the options.
    const int song = job.song >= 0 ? job.song : o.song;

    std::string err;
    KVL_Player *p = makePlayer(o, data, song, job.input, err);
    if(!p)
    {
        res.error = err;
        return res;
    }
    res.chip = kvl_chipTypeName(p);
    const int songs = kvl_getSongsCount(p) > 1 ? kvl_getSongsCount(p) : 1;
    // The number of songs is known only after opening. Numbering starts at 0, so song 2 of a file
    // with 2 songs is refused.
    if(song >= songs)
    {
        res.error = "cannot open " + job.input + ": no song " + std::to_string(song) + " (" +
                    std::to_string(songs) + (songs == 1 ? " song)" : " songs)");
        kvl_close(p);
        return res;
    }
    if(single && rep.verbosity >= 2)
        printMetadata(p, o, job.input);

    // Checked before the output is opened, since committing would replace the input with the
    // rendering.
    if(sameFile(job.input, job.output))
    {
        res.error = "cannot write " + job.output + ": it is the input file";
        kvl_close(p);
        return res;
    }

    const unsigned rate = (unsigned)o.common.rate;
    const uint32_t cap = maxFramesFor(o.format);
    // The format's frame limit applies in both cases: as the target when no length is given, and
    // as the upper bound when one is.
    const uint32_t target = o.seconds < 0 ? cap : frameTarget(o.seconds, rate, cap);
    // The gain depends on the peak of the whole song and the fade on its last frame, and both must
    // be known before the first sample is encoded.
    const bool twoPass = o.normalize || o.fade > 0.0;
    double estimate = kvl_totalTimeLength(p) * rate;
    if(o.loops > 1)
    {
        // Without loop points the whole song is the loop.
        const double ls = kvl_loopStartTime(p), le = kvl_loopEndTime(p);
        const double loop = ls >= 0 && le > ls ? le - ls : kvl_totalTimeLength(p);
        // The length already holds one pass of the loop, so only the others are added: 30 s with a
        // 10 s loop played 3 times gives 50 s.
        estimate += (o.loops - 1) * loop * rate;
    }
    // The comparison is written to catch NaN as well as zero and negative lengths. The estimate
    // only feeds the progress bar; rendering stops by target.
    if(estimate > target || !(estimate > 0))
        estimate = target;
    const double work = twoPass ? 2 * estimate : estimate;
    Progress progress(showProgress, rate);

    // Opened before the first pass, so an output that cannot be created fails before any rendering
    // is done.
    WavFile out;
    if(!out.open(job.output, err))
    {
        res.error = "cannot write " + job.output + ": " + err;
        kvl_close(p);
        return res;
    }

    // First pass: the length and the peak, nothing kept.
    PeakMeter meter;
    meter.clamp = o.format == FormatS16;
    uint32_t total = 0;
    bool knownLength = false;
    if(twoPass)
    {
        bool ok = renderPass(p, o, target, [&](const int32_t *m, uint32_t f) {
            meter.add(m, f);
            progress.update((double)meter.frames, work, (double)meter.frames);
            return true;
        });
        // This player has reached the end of the song. The second pass gets a new one, built from
        // the same options and data.
        kvl_close(p);
        p = NULL;
        if(!ok)
        {
            progress.finish();
            res.error = "interrupted";
            return res;
        }
        // The measured length replaces the estimate: it goes into the first header, limits the
        // second pass and places the fade.
        total = (uint32_t)meter.frames;
        knownLength = true;
        p = makePlayer(o, data, song, job.input, err);
        if(!p)
        {
            progress.finish();
            res.error = err;
            return res;
        }
    }

    double gain = 1.0;
    // A fixed gain wins over normalisation. 20 dB gives a factor of 10 and -20 dB a factor of 0.1.
    if(o.fixedGain)
        gain = std::pow(10.0, o.gainDb / 20.0);
    else if(o.normalize)
    {
        gain = gainForPeak((int)(meter.peak > 0x7FFFFFFF ? 0x7FFFFFFF : meter.peak));
        if(single && rep.verbosity >= 1)
        {
            progress.finish();
            std::fprintf(stderr, "peak %d, gain x%.1f\n", (int)meter.peak, gain);
        }
    }
    uint32_t fadeFrames = 0;
    if(o.fade > 0.0)
        fadeFrames = frameTarget(o.fade, rate, total);

    unsigned char header[68];
    // The last argument is true only when the length is unknown and the header cannot be rewritten
    // later, as in a single pass to a pipe. A single pass to a file writes a total of 0 here for
    // now.
    unsigned hs = makeWavHeader(header, o.format, rate, total, !knownLength && !out.seekable());
    bool ok = out.write(header, hs, err);
    Encoder enc(o.format, gain, total, fadeFrames);
    std::vector<unsigned char> bytes;
    PeakMeter written;
    written.clamp = meter.clamp;
    // With two passes the measured total is the limit, so the second pass cannot write more frames
    // than the header announced.
    if(ok)
        ok = renderPass(p, o, twoPass ? total : target, [&](const int32_t *m, uint32_t f) {
            written.add(m, f);
            // In the second pass the first one counts as done: with a total of 1000, 200 frames
            // written and 2000 frames of work, the bar shows 60 %.
            progress.update((twoPass ? (double)total : 0.0) + (double)written.frames, work,
                            (double)(total + written.frames));
            enc.encode(m, f, bytes);
            return out.write(bytes.data(), bytes.size(), err);
        });
    progress.finish();
    kvl_close(p);
    res.frames = (uint32_t)written.frames;
    if(ok && g_signal)
        ok = false;
    // renderPass returns false both for a signal and for a failed write. Only a failed write fills
    // err, so an empty err means interruption; the WavFile destructor then removes the temporary
    // file.
    if(!ok && err.empty())
    {
        res.error = "interrupted";
        return res;
    }
    if(ok && out.seekable())
    {
        // Written again with the frames actually rendered, which a single pass knows only now.
        hs = makeWavHeader(header, o.format, rate, res.frames);
        ok = out.rewriteHeader(header, hs, err);
    }
    if(ok)
        ok = out.commit(err);
    if(!ok)
    {
        out.abort();
        res.error = "cannot write " + job.output + ": " + err;
        return res;
    }
    // Without normalisation the peak is known only after the writing pass, so the line comes here
    // rather than before it.
    if(!o.normalize && single && rep.verbosity >= 1)
        std::fprintf(stderr, "peak %d, gain x%.1f\n", (int)written.peak, gain);
    res.ok = true;
    return res;
}

// ---------------------------------------------------------------------------
// Batch mode

const char *const kMusicExtensions[] = {".mid", ".midi", ".kar", ".rmi", ".smf", ".xmi",
                                        ".mus", ".hmi", ".hmp", ".cmf", ".gmf", ".rsx",
                                        ".imf", ".wlf", ".klm"};

// Ignores case, so SONG.MID matches. Only walk uses this filter; a file named on the command line
// is taken whatever its name.
bool isMusicName(const std::string &name)
{
    size_t dot = name.rfind('.');
    if(dot == std::string::npos)
        return false;
    std::string ext = name.substr(dot);
    // The cast matters because tolower is undefined for negative values, which bytes above 127 can
    // be in a plain char.
    for(char &ch : ext)
        ch = (char)std::tolower((unsigned char)ch);
    for(const char *e : kMusicExtensions)
        if(ext == e)
            return true;
    return false;
}

// A dot in a directory name does not count, and neither does one that starts the name after a
// slash: a.b/c becomes a.b/c.wav and dir/.mid becomes dir/.mid.wav.
std::string replaceExtension(const std::string &name, const std::string &ext)
{
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if(dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        return name.substr(0, dot) + ext;
    return name + ext;
}

std::string baseName(const std::string &p)
{
    // Trailing slashes go first, so music/ gives music and not an empty name.
    std::string s = p;
    while(s.size() > 1 && s.back() == '/')
        s.pop_back();
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Files under dir (sorted, music files only), as paths relative to dir.
void walk(const std::string &dir, const std::string &rel, std::vector<std::string> &found)
{
    // A directory that cannot be opened adds nothing and is not reported.
    DIR *d = ::opendir((dir + (rel.empty() ? "" : "/" + rel)).c_str());
    if(!d)
        return;
    std::vector<std::string> names;
    while(struct dirent *e = ::readdir(d))
        if(std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the order of the items, and so of the failure
    // list, repeatable.
    std::sort(names.begin(), names.end());
    for(const std::string &n : names)
    {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if(::stat((dir + "/" + r).c_str(), &st) != 0)
            continue;
        if(S_ISDIR(st.st_mode))
            walk(dir, r, found);
        else if(isMusicName(n))
            found.push_back(r);
    }
}

bool makeDirs(const std::string &path)
{
    // Creates each leading part in turn: for a/b first a, then a/b. Starting at 1 skips the root
    // slash. EEXIST is accepted, so existing directories and two workers creating the same one are
    // no failure.
    for(size_t at = 1; at <= path.size(); ++at)
        if(at == path.size() || path[at] == '/')
        {
            std::string part = path.substr(0, at);
            if(::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
                return false;
        }
    return true;
}

struct BatchItem
{
    Job job;
    std::string error;  // known before rendering (a directory without -R, ...)
};

std::string songName(const std::string &out, int song)
{
    // For out.wav and song 2 this gives out-2.wav.
    return replaceExtension(out, "") + "-" + std::to_string(song) + ".wav";
}

// Builds the full list of items first, then lets workers render them, and sums up once they have
// all finished. Returns 0, or 1 if anything failed, or -1 after a signal so that main ends through
// finishSignal.
int runBatch(const Options &o, const std::vector<std::string> &inputs, Reporter &rep)
{
    std::vector<BatchItem> items;
    for(const std::string &in : inputs)
    {
        struct stat st;
        if(in != "-" && ::stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        {
            if(!o.recursive)
            {
                // The failure becomes an item of its own, so the other inputs are still rendered
                // and this one appears in the summary.
                BatchItem it;
                it.job.input = in;
                it.error = "cannot open " + in + ": " + errnoText(EISDIR) + " (use -R)";
                items.push_back(it);
                continue;
            }
            std::vector<std::string> found;
            walk(in, "", found);
            std::string top = baseName(in);
            for(const std::string &r : found)
            {
                BatchItem it;
                it.job.input = in + "/" + r;
                // Keeps the tree below the input's own name: x/y.mid found under /a/music goes to
                // DIR/music/x/y.wav.
                it.job.output = o.outputDir + "/" + top + "/" + replaceExtension(r, ".wav");
                items.push_back(it);
            }
            continue;
        }
        BatchItem it;
        it.job.input = in;
        it.job.output = o.outputDir + "/" + replaceExtension(in == "-" ? "stdin" : baseName(in), ".wav");
        items.push_back(it);
    }

    // Two inputs must not write one file.
    std::set<std::string> used;
    // The first input keeps the name and later ones fail: a/x.mid and b/x.mid both map to
    // DIR/x.wav, so the second is not rendered.
    for(BatchItem &it : items)
        if(it.error.empty() && !used.insert(it.job.output).second)
            it.error = "cannot write " + it.job.output + ": already written for another input";

    struct Done
    {
        std::vector<Outcome> outcomes;  // one per song
        std::vector<std::string> outputs;
        double seconds = 0;
    };
    // Sized before the workers start and never resized, so each worker can fill its own element
    // without a lock.
    std::vector<Done> done(items.size());
    std::atomic<size_t> next(0);
    const double t0 = Progress::now();

    auto worker = [&]() {
        for(;;)
        {
            // The atomic counter hands each index to exactly one worker. After a signal no new
            // item is started.
            size_t i = next++;
            if(i >= items.size() || g_signal)
                return;
            BatchItem &it = items[i];
            Done &d = done[i];
            if(!it.error.empty())
            {
                Outcome r;
                r.error = it.error;
                d.outcomes.push_back(r);
                continue;
            }
            // Read once per input; all songs of the file are rendered from this buffer.
            std::vector<unsigned char> data;
            std::string err;
            if(!readInput(it.job.input, data, err))
            {
                Outcome r;
                r.error = "cannot open " + it.job.input + ": " + err;
                d.outcomes.push_back(r);
                continue;
            }
            size_t slash = it.job.output.rfind('/');
            if(slash != std::string::npos && !makeDirs(it.job.output.substr(0, slash)))
            {
                Outcome r;
                r.error = "cannot write " + it.job.output + ": " + errnoText(errno);
                d.outcomes.push_back(r);
                continue;
            }
            std::vector<Job> jobs;
            if(o.allSongs)
            {
                std::string e;
                // Opened only to learn the number of songs; each job then makes its own player.
                KVL_Player *p = makePlayer(o, data, -1, it.job.input, e);
                int songs = p ? kvl_getSongsCount(p) : 0;
                kvl_close(p);
                if(!p)
                {
                    Outcome r;
                    r.error = e;
                    d.outcomes.push_back(r);
                    continue;
                }
                for(int s = 0; s < (songs > 0 ? songs : 1); ++s)
                    jobs.push_back(Job{it.job.input, songName(it.job.output, s), s});
            }
            else
                jobs.push_back(it.job);
            for(const Job &j : jobs)
            {
                Outcome r = renderJob(o, j, data, rep, false);
                d.outcomes.push_back(r);
                d.outputs.push_back(j.output);
                if(r.ok)
                    d.seconds += (double)r.frames / (double)o.common.rate;
                // Taken after rendering and held to the end of this iteration, so result lines do
                // not mix and the rendering itself stays parallel.
                std::lock_guard<std::mutex> lock(rep.mutex);
                if(r.ok && rep.verbosity >= 1)
                    std::fprintf(stderr, "%s -> %s: %u frames of %s (%.3f s)\n", j.input.c_str(),
                                 j.output.c_str(), (unsigned)r.frames, r.chip.c_str(),
                                 (double)r.frames / (double)o.common.rate);
            }
        }
    };

    // hardware_concurrency may return 0 when the count is unknown, which the next check turns into
    // 1.
    unsigned jobs = o.jobs > 0 ? (unsigned)o.jobs : std::thread::hardware_concurrency();
    if(jobs < 1)
        jobs = 1;
    // More workers than items would find nothing to do.
    if(jobs > items.size())
        jobs = (unsigned)(items.empty() ? 1 : items.size());
    // A single worker runs on the calling thread.
    if(jobs == 1)
        worker();
    else
    {
        std::vector<std::thread> threads;
        for(unsigned k = 0; k < jobs; ++k)
            threads.emplace_back(worker);
        for(std::thread &t : threads)
            t.join();
    }
    if(g_signal)
        return -1;

    const double wall = Progress::now() - t0;
    size_t converted = 0, failed = 0;
    double audio = 0;
    for(const Done &d : done)
    {
        // Counts outcomes, not inputs: a file with three songs rendered with "all" adds three.
        for(const Outcome &r : d.outcomes)
            r.ok ? ++converted : ++failed;
        audio += d.seconds;
    }
    // Failures are listed even when the verbosity is below 1.
    if(rep.verbosity >= 1 || failed > 0)
    {
        std::fprintf(stderr, "%zu converted, %zu failed", converted, failed);
        if(rep.verbosity >= 1 && wall > 0)
            std::fprintf(stderr, " (%.1f s of audio in %.2f s: %.1f files/s, x%.1f realtime, %u jobs)",
                         audio, wall, (double)converted / wall, audio / wall, jobs);
        std::fprintf(stderr, "\n");
        for(const Done &d : done)
            for(const Outcome &r : d.outcomes)
                if(!r.ok)
                    std::fprintf(stderr, "failed: %s\n", r.error.c_str());
    }
    return failed > 0 ? 1 : 0;
}

// Restores the default action and raises the signal again, so the parent process sees an end by
// signal. The temporary files must go first, because raise normally does not return; 128 + sig is
// the fallback status.
int finishSignal()
{
    removeTemps();
    int sig = g_signal;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return 128 + sig;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<struct option> table = {
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {"output", required_argument, NULL, 'o'},
        {"output-dir", required_argument, NULL, 'd'},
        {"recursive", no_argument, NULL, 'R'},
        {"jobs", required_argument, NULL, 'j'},
        {"format", required_argument, NULL, 'f'},
        {"length", required_argument, NULL, 't'},
        {"song", required_argument, NULL, 's'},
        {"loops", required_argument, NULL, 'l'},
        {"fade", required_argument, NULL, OPT_FADE},
        {"tail", no_argument, NULL, OPT_TAIL},
        {"no-tail", no_argument, NULL, OPT_NO_TAIL},
        {"normalize", no_argument, NULL, OPT_NORMALIZE},
        {"no-normalize", no_argument, NULL, OPT_NO_NORMALIZE},
        {"gain", required_argument, NULL, OPT_GAIN},
        {"dc-filter", no_argument, NULL, OPT_DC_FILTER},
        {"no-dc-filter", no_argument, NULL, OPT_NO_DC_FILTER},
        {"raw", no_argument, NULL, OPT_RAW},
    };
    kvlcli::addCommonLongOptions(table);
    // getopt_long stops at an all-zero row, so it must come after the common options.
    table.push_back({NULL, 0, NULL, 0});
    // GNU order: options may follow the inputs.
    const std::string shortOpts = std::string("hVo:d:Rj:f:t:s:l:") + kvlcli::kCommonShortOptions;
    const char *shorts = shortOpts.c_str();

    bool listed = false;
    // Silences getopt's own messages; the '?' case below words them instead.
    opterr = 0;
    int c;
    while((c = getopt_long(argc, argv, shorts, table.data(), NULL)) != -1)
    {
        long v;
        double d;
        std::string err;
        switch(c)
        {
        case 'h':
            printHelp();
            return 0;
        case 'V':
            std::printf("%s", kvlcli::versionText("fmtape").c_str());
            return 0;
        case 'o':
            o.output = optarg;
            break;
        case 'd':
            o.outputDir = optarg;
            break;
        case 'R':
            o.recursive = true;
            break;
        case 'j':
            if(!kvlcli::parseInt(optarg, 1, 1024, v))
                return usageError(std::string("bad job count '") + optarg + "' (1..1024)");
            o.jobs = (int)v;
            break;
        case 'f':
            if(!parseFormat(optarg, o.format))
                return usageError(std::string("bad sample format '") + optarg + "' (s16, s24, s32, f32)");
            break;
        case 't':
            if(!kvlcli::parseDouble(optarg, d) || d < 0)
                return usageError(std::string("bad length '") + optarg + "' (seconds, a finite number >= 0)");
            o.seconds = d;
            break;
        case 's':
            if(std::strcmp(optarg, "all") == 0)
                o.allSongs = true;
            else if(kvlcli::parseInt(optarg, 0, 65535, v))
            {
                o.song = (int)v;
                o.allSongs = false;
            }
            else
                return usageError(std::string("bad song '") + optarg + "' (a number from 0, or all)");
            break;
        case 'l':
            if(!kvlcli::parseInt(optarg, 1, 100000, v))
                return usageError(std::string("bad loop count '") + optarg + "' (1 or more)");
            o.loops = (int)v;
            break;
        case OPT_FADE:
            if(!kvlcli::parseDouble(optarg, d) || d < 0)
                return usageError(std::string("bad fade '") + optarg + "' (seconds, a finite number >= 0)");
            o.fade = d;
            break;
        case OPT_TAIL:
            o.tail = true;
            break;
        case OPT_NO_TAIL:
            o.tail = false;
            break;
        case OPT_NORMALIZE:
            o.normalize = true;
            o.fixedGain = false;
            break;
        case OPT_NO_NORMALIZE:
            o.normalize = false;
            o.fixedGain = false;
            break;
        case OPT_GAIN:
            if(!kvlcli::parseDouble(optarg, d) || d < -96 || d > 96)
                return usageError(std::string("bad gain '") + optarg + "' (dB, -96..96)");
            o.gainDb = d;
            o.fixedGain = true;
            o.normalize = false;
            break;
        case OPT_DC_FILTER:
            o.dcFilter = true;
            break;
        case OPT_NO_DC_FILTER:
            o.dcFilter = false;
            break;
        case OPT_RAW:
            // Options act in order of appearance: --raw --gain 6 still applies 6 dB, while --gain
            // 6 --raw does not.
            o.dcFilter = false;
            o.normalize = false;
            o.fixedGain = false;
            break;
        case '?':
            // An option letter that is in the short list can only have failed for want of its
            // value; any other is unknown.
            if(optopt)
                return usageError(std::string("option '-") + (char)optopt + "' " +
                                  (std::strchr(shorts, optopt) ? "needs a value" : "is unknown"));
            return usageError(std::string("unknown or incomplete option '") + argv[optind - 1] + "'");
        default:
        {
            // A negative result is a bad value explained in err, and 0 means the code belongs to
            // no option.
            int h = kvlcli::handleCommonOption(c, optarg, o.common, listed, err);
            if(h < 0)
                return usageError(err);
            if(h == 0)
                return usageError("unknown option");
        }
        }
    }
    // Checked after the whole command line has been read, so a mistake in a later option is still
    // reported.
    if(listed)
        return 0;

    std::vector<std::string> pos(argv + optind, argv + argc);
    Reporter rep;
    rep.verbosity = o.common.verbosity;
    rep.batch = !o.outputDir.empty();

    // sa_flags stays 0, so without SA_RESTART a blocked read or write returns EINTR and the loops
    // get to see g_signal.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, NULL);
    ::sigaction(SIGTERM, &sa, NULL);
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error with a reason

    if(rep.batch)
    {
        if(!o.output.empty())
            return usageError("-o and -d exclude each other");
        if(pos.empty())
            return usageError("no input files");
        int rc = runBatch(o, pos, rep);
        return rc < 0 ? finishSignal() : rc;
    }

    Job job;
    if(!o.output.empty())
    {
        if(pos.size() != 1)
            return usageError("-o takes exactly one input (use -d for several)");
        job.input = pos[0];
        job.output = o.output;
    }
    else
    {
        // The older positional form needs input, output and length; the volume model may follow.
        if(pos.size() < 3)
        {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
        // Arguments past the fourth are ignored, as they always were.
        job.input = pos[0];
        job.output = pos[1];
        double d;
        if(!kvlcli::parseDouble(pos[2].c_str(), d) || d < 0)
            return usageError("bad length '" + pos[2] + "' (seconds, a finite number >= 0)");
        // Replaces a length given with -t, and the fourth argument likewise replaces a volume
        // model set by an option.
        o.seconds = d;
        if(pos.size() > 3)
        {
            long v;
            if(!kvlcli::parseInt(pos[3].c_str(), 0, KORVEL_VolumeModel_Count - 1, v))
                return usageError("bad volume model '" + pos[3] + "' (0.." +
                                  std::to_string(KORVEL_VolumeModel_Count - 1) + ", see --list-models)");
            o.common.volumeModel = (int)v;
        }
    }
    if(o.allSongs && job.output == "-")
        return usageError("-s all writes one file per song, not standard output");

    std::vector<unsigned char> data;
    std::string err;
    if(!readInput(job.input, data, err))
    {
        // The read may have failed only because of the signal; then the process ends by it,
        // without an error message.
        if(g_signal)
            return finishSignal();
        std::fprintf(stderr, "cannot open %s: %s\n", job.input.c_str(), err.c_str());
        return 1;
    }

    std::vector<Job> jobs;
    if(o.allSongs)
    {
        // Opened only to count the songs. A count of 0 still gives one job, for song 0.
        KVL_Player *p = makePlayer(o, data, -1, job.input, err);
        if(!p)
        {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        int songs = kvl_getSongsCount(p);
        kvl_close(p);
        for(int s = 0; s < (songs > 0 ? songs : 1); ++s)
            jobs.push_back(Job{job.input, songName(job.output, s), s});
    }
    else
        jobs.push_back(job);

    // No bar when standard error is redirected, where the carriage returns would clutter a log.
    const bool showProgress = rep.verbosity >= 1 && ::isatty(2);
    int rc = 0;
    for(const Job &j : jobs)
    {
        Outcome r = renderJob(o, j, data, rep, showProgress);
        // Tested before the result, so an interrupted job ends by the signal and not with
        // "interrupted" and status 1.
        if(g_signal)
            return finishSignal();
        // The first failure ends the run; songs already written stay in place.
        if(!r.ok)
        {
            std::fprintf(stderr, "%s\n", r.error.c_str());
            return 1;
        }
        if(rep.verbosity >= 1)
        {
            if(jobs.size() > 1)
                std::fprintf(stderr, "%s: ", j.output.c_str());
            std::fprintf(stderr, "rendered %u frames of %s (%.3f s)\n", (unsigned)r.frames,
                         r.chip.c_str(), (double)r.frames / (double)o.common.rate);
        }
    }
    return rc;
}
