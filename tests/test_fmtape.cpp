// SPDX-License-Identifier: MIT
// fmtape: its arithmetic directly, its command line as a user runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <korvel.h>
#include <vector>

#include "../utils/fmtape/fmtape_wav.h"
#include "korvel_components.h"

namespace
{

// Checks fmtape at two levels: the WAV arithmetic is called directly, and the program itself is
// started through a shell, with its exit status, both output streams and the files it leaves
// examined. Command lines are built as strings, run with the streams redirected to temporary
// files, and read back into one result. Rendered files are then picked apart by byte offset and
// compared with each other, with the library's own output, or with what sox and Python report when
// these are installed. Each command must finish, and close its files, before they are read. Tests
// that need several files work in a directory that is emptied on entry and deleted on exit.
struct RunResult
{
    int status;
    std::string err;
    std::string out;
};

// The process id keeps test processes that run side by side apart. Within one process the same
// name gives the same path again, so a test can call this a second time to delete its file.
std::string tempPath(const std::string &name)
{
    const char *t = std::getenv("TMPDIR");
    return std::string(t ? t : "/tmp") + "/korvel_fmtape_" + std::to_string(::getpid()) + "_" + name;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kFmtape = std::string(KORVEL_BIN_DIR) + "/fmtape";

// Runs a shell command line; FMTAPE in it stands for the binary.
RunResult runShell(std::string cmdline)
{
    // The search starts from the front after each replacement, so the loop ends only because the
    // binary's path does not itself contain the placeholder in capitals.
    for(size_t at; (at = cmdline.find("FMTAPE")) != std::string::npos;)
        cmdline.replace(at, 6, kFmtape);
    std::string errFile = tempPath("stderr.txt"), outFile = tempPath("stdout.txt");
    // The parentheses make the redirections cover a whole pipeline or list. Streams redirected
    // inside the command line keep their own targets, and the status is that of the last command
    // in it.
    std::string cmd = "(" + cmdline + ") 2>" + errFile + " >" + outFile;
    int rc = std::system(cmd.c_str());
    RunResult r;
    // The exit code is valid only after a normal exit; anything else becomes -1, which no test
    // expects.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.err = slurp(errFile);
    r.out = slurp(outFile);
    std::remove(errFile.c_str());
    std::remove(outFile.c_str());
    return r;
}

RunResult runFmtape(const std::string &args)
{
    // An empty standard input keeps fmtape from waiting on the terminal, should it read from
    // there.
    return runShell("FMTAPE " + args + " </dev/null");
}

// Follows symbolic links, so a link whose target is missing counts as not existing.
bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool haveCommand(const char *name)
{
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Files of a directory whose names start with a dot (fmtape's temporaries).
int hiddenFiles(const std::string &dir)
{
    int n = 0;
    // A directory that cannot be opened counts as zero, so a result of 0 proves something only
    // when the directory is known to exist.
    if(DIR *d = ::opendir(dir.c_str()))
    {
        while(struct dirent *e = ::readdir(d))
            if(e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ++n;
        ::closedir(d);
    }
    return n;
}

// A scratch directory tied to a scope. It is removed before being created, so leftovers of a run
// with the same process id cannot disturb the test, and the destructor also runs when an ASSERT
// leaves the test early.
struct TempDir
{
    std::string path;
    explicit TempDir(const std::string &name) : path(tempPath(name))
    {
        std::system(("rm -rf '" + path + "' && mkdir -p '" + path + "'").c_str());
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::vector<unsigned char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. The caller must make sure that at + 3 lies inside the vector, since
// nothing is checked here.
uint32_t le32(const std::vector<unsigned char> &d, size_t at)
{
    return (uint32_t)d[at] | ((uint32_t)d[at + 1] << 8) | ((uint32_t)d[at + 2] << 16) |
           ((uint32_t)d[at + 3] << 24);
}

// Goes into most command lines without quotes, so the source directory must have no blanks or
// shell characters in its path.
const std::string kSong = std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid";
const std::string kFormats = std::string(KORVEL_SOURCE_DIR) + "/tests/data/formats/";

// Left and right samples of a 16-bit WAV with the 44-byte header.
std::vector<int16_t> samples16(const std::vector<unsigned char> &d)
{
    std::vector<int16_t> s;
    // Stopping at i + 1 ignores an odd last byte, and a file of 44 bytes or fewer gives no
    // samples. Left and right alternate, so frame n starts at index 2 * n.
    for(size_t i = 44; i + 1 < d.size(); i += 2)
        s.push_back((int16_t)(d[i] | (d[i + 1] << 8)));
    return s;
}

} // namespace

TEST(FmtapeWav, FrameTargetIsSafeForAnyLength)
{
    using fmtape::frameTarget;
    EXPECT_EQ(frameTarget(1.0), 44100u);
    EXPECT_EQ(frameTarget(0.5), 22050u);
    EXPECT_EQ(frameTarget(0.0), 0u);
    EXPECT_EQ(frameTarget(-3.0), 0u);
    // Values that are not finite give no frames at all, unlike a finite length that is merely too
    // large, which is cut to the cap. The checks matter because converting such a double to an
    // integer is undefined.
    EXPECT_EQ(frameTarget(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(frameTarget(std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(frameTarget(1e300), fmtape::kMaxFrames);
    // Both size fields stay exact at the cap.
    uint64_t data = (uint64_t)fmtape::kMaxFrames * 4;
    // The RIFF size counts everything after its own eight bytes: the data plus 44 - 8 = 36 bytes
    // of header. It is the larger of the two size fields, so if it fits in 32 bits, the data size
    // does too.
    EXPECT_LE(data + 36, 0xFFFFFFFFull);
}

TEST(FmtapeWav, Normalisation)
{
    struct Case { std::vector<int16_t> in; int peak; double gain; std::vector<int16_t> out; };
    // The gain is 24000 / peak, held between 1 and 12. A peak of 1000 would ask for 24 and gets
    // 12, so -3 becomes -36; a peak at or above 24000 is left alone. Silence has a peak of 0 and
    // must give 1 without a division.
    const Case cases[] = {
        {{0, 0}, 0, 1.0, {0, 0}},
        {{2000, -1000}, 2000, 12.0, {24000, -12000}},
        {{1000, -3}, 1000, 12.0, {12000, -36}},          // capped at 12
        {{12000, -7}, 12000, 2.0, {24000, -14}},
        {{-32768, 5}, 32768, 1.0, {-32768, 5}},           // -32768 counts as 32768
        {{24000, 1}, 24000, 1.0, {24000, 1}},
        {{23999, -23999}, 23999, 24000.0 / 23999.0, {24000, -24000}},
        {{3, -3}, 3, 12.0, {36, -36}},
    };
    for(const Case &c : cases)
    {
        std::vector<int16_t> s = c.in;
        // The peak is an int because the magnitude of -32768 does not fit in 16 bits.
        int peak = fmtape::peakOf(s);
        EXPECT_EQ(peak, c.peak);
        EXPECT_DOUBLE_EQ(fmtape::normalise(s, peak), c.gain);
        EXPECT_EQ(s, c.out);
    }
    // Truncation toward zero and no -32768 after gain.
    std::vector<int16_t> s = {7, -7, 2001};
    // The gain is 24000 / 2001, about 11.994, so 7 becomes 83.96. Truncation gives 83 and -83,
    // where rounding would give 84 and -84.
    double g = fmtape::normalise(s, 2001);
    EXPECT_EQ(s[0], (int16_t)std::trunc(7 * g));
    EXPECT_EQ(s[1], (int16_t)std::trunc(-7 * g));
}

TEST(FmtapeWav, HeadersOfEveryFormat)
{
    struct Case { fmtape::SampleFormat f; unsigned size, tag, bits, fmtSize; };
    // Tag 1 is integer PCM, 3 is floating point and 0xFFFE the extensible form, whose 40-byte
    // format chunk explains the longer header: 12 + 48 + 8 = 68 bytes.
    const Case cases[] = {
        {fmtape::FormatS16, 44, 1, 16, 16},
        {fmtape::FormatS24, 68, 0xFFFE, 24, 40},
        {fmtape::FormatS32, 68, 0xFFFE, 32, 40},
        {fmtape::FormatF32, 58, 3, 32, 18},
    };
    for(const Case &c : cases)
    {
        // Filled with a pattern instead of zeros, so that a header byte left unwritten cannot pass
        // for a correct zero.
        std::vector<unsigned char> h(68, 0xEE);
        ASSERT_EQ(fmtape::makeWavHeader(h.data(), c.f, 48000, 1000), c.size);
        ASSERT_EQ(fmtape::headerSize(c.f), c.size);
        const unsigned block = 2 * c.bits / 8;
        // With 24 bits a stereo frame takes 6 bytes, so 1000 frames are 6000 bytes of data and the
        // RIFF size is 6000 + 68 - 8 = 6060.
        EXPECT_EQ(le32(h, 4), 1000 * block + c.size - 8) << c.bits;
        EXPECT_EQ(le32(h, 16), c.fmtSize);
        EXPECT_EQ(h[20] | (h[21] << 8), (int)c.tag);
        EXPECT_EQ(le32(h, 24), 48000u);
        EXPECT_EQ(le32(h, 28), 48000u * block);
        EXPECT_EQ(h[32] | (h[33] << 8), (int)block);
        // The data chunk's name and size are the last eight bytes of every format's header, which
        // is why both are located from its end.
        EXPECT_EQ(std::string((const char *)&h[c.size - 8], 4), "data");
        EXPECT_EQ(le32(h, c.size - 4), 1000 * block);
        // The caps keep both 32-bit size fields exact.
        EXPECT_LE((uint64_t)fmtape::maxFramesFor(c.f) * block + c.size - 8, 0xFFFFFFFFull);
        // One frame more must overflow, which shows that the cap is the largest possible and not
        // merely small enough.
        EXPECT_GT((uint64_t)(fmtape::maxFramesFor(c.f) + 1) * block + c.size - 8, 0xFFFFFFFFull);
    }
    std::vector<unsigned char> h(68);
    // The last argument asks for the form used when the length is not known in advance: both size
    // fields hold all ones, whatever the frame count.
    fmtape::makeWavHeader(h.data(), fmtape::FormatS16, 44100, 0, true);
    EXPECT_EQ(le32(h, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(h, 40), 0xFFFFFFFFu);
    // The classic header is the one fmtape always wrote.
    std::vector<unsigned char> classic(44), now(44);
    fmtape::makeHeader(classic.data());
    fmtape::makeWavHeader(now.data(), fmtape::FormatS16, 44100, 0);
    // With no frames the new function still counts the header in the RIFF size, so the size fields
    // at 4 and 40 are cleared and the comparison rests on the rest.
    for(size_t i : {4, 40})
        now[i] = now[i + 1] = now[i + 2] = now[i + 3] = 0;
    EXPECT_EQ(now, classic);
}

// Command lines and what they answer. %S is the sample song, %O an output
// path in a fresh directory, %D that directory.
TEST(FmtapeCli, CommandTable)
{
    struct Case
    {
        const char *args;
        int status;
        const char *err;      // expected standard error: all of it when it starts with '=',
                              // else a part
        const char *out;      // a part of standard output ("" for nothing)
        bool createsOutput;
    };
    // Status 2 stands for a command line that was refused and 1 for a file that could not be used:
    // a song given as a bank is 1, an unknown bank name 2. An empty expected error matches
    // anything, so such a row checks only the status. The emulator rows depend on the build,
    // because without the fast core other names are available.
    const Case cases[] = {
        {"", 2, "=usage: fmtape in.mid out.wav seconds [volume_model]\n", "", false},
        {"a b", 2, "=usage: fmtape in.mid out.wav seconds [volume_model]\n", "", false},
        {"%S %O abc", 2, "fmtape: bad length 'abc'", "", false},
        {"%S %O nan", 2, "fmtape: bad length 'nan'", "", false},
        {"%S %O inf", 2, "fmtape: bad length 'inf'", "", false},
        {"%S %O 1e999", 2, "fmtape: bad length", "", false},
        {"%S %O -- -2", 2, "fmtape: bad length '-2'", "", false},
        {"%S %O 3 99", 2, "fmtape: bad volume model '99'", "", false},
        {"%S %O 3 -1", 2, "", "", false},
        {"%S %O 3 dmx", 2, "fmtape: bad volume model 'dmx'", "", false},
        {"/nonexistent/song.mid %O 5", 1,
         "=cannot open /nonexistent/song.mid: No such file or directory\n", "", false},
        {"%D %O 5", 1, "Is a directory\n", "", false},
        {"%S /nonexistent/dir/out.wav 1", 1,
         "=cannot write /nonexistent/dir/out.wav: No such file or directory\n", "", false},
        {"%S %D 1", 1, ": Is a directory\n", "", false},
        {"--help", 0, "=", "--output-dir", false},
        {"-h", 0, "=", "Nuked OPL3 (v 1.8)", false},
        {"--version", 0, "=", "korvel 1.6.3", false},
        {"-V", 0, "=", "CPU level", false},
        {"--list-models", 0, "=", "  3  dmx", false},
#ifdef KORVEL_NO_FAST_CORE
        {"--list-emulators", 0, "=", "nuked-cqm", false},
        {"-m apogee -e nuked -c 1 -4 0 -b 0 -t 0.5 -o %O %S", 0, "rendered 22050 frames of OPL3 (0.500 s)\n", "", true},
#else
        {"--list-emulators", 0, "=", "dosbox-opl2", false},
        {"-m apogee -e opal -c 1 -4 0 -b 0 -t 0.5 -o %O %S", 0, "rendered 22050 frames of OPL3 (0.500 s)\n", "", true},
#endif
        {"--list-banks", 0, "=", "Embedded banks:", false},
        {"--bogus %S %O 1", 2, "fmtape: unknown or incomplete option '--bogus'", "", false},
        {"-x %S %O 1", 2, "fmtape: option '-x' is unknown", "", false},
        {"%S %O 1 -t", 2, "fmtape: option '-t' needs a value", "", false},
        {"-f s8 -o %O %S", 2, "fmtape: bad sample format 's8'", "", false},
        {"-e 9 -o %O %S", 2, "unknown emulator '9'", "", false},
        {"-e nosuch -o %O %S", 2, "unknown emulator 'nosuch'", "", false},
        {"-b 99999 -o %O %S", 2, "unknown bank 99999", "", false},
        {"-b nosuchbank -o %O %S", 2, "unknown bank 'nosuchbank'", "", false},
        {"-b %S -o %O %S", 1, "cannot load bank ", "", false},
        {"-c 0 -o %O %S", 2, "bad chip count '0'", "", false},
        {"-r 1000 -o %O %S", 2, "bad sample rate '1000'", "", false},
        {"-m 15 -o %O %S", 2, "unknown volume model '15'", "", false},
        {"-j 0 -d %D %S", 2, "bad job count '0'", "", false},
        {"--gain loud -o %O %S", 2, "bad gain 'loud'", "", false},
        {"--fade -1 -o %O %S", 2, "bad fade '-1'", "", false},
        {"-l 0 -o %O %S", 2, "bad loop count '0'", "", false},
        {"-s first -o %O %S", 2, "bad song 'first'", "", false},
        {"-o %O %S %S", 2, "-o takes exactly one input", "", false},
        {"-o %O -d %D %S", 2, "-o and -d exclude each other", "", false},
        {"-d %D", 2, "no input files", "", false},
        {"-s all -o - %S", 2, "not standard output", "", false},
        {"%S %O 0", 0, "=peak 0, gain x1.0\nrendered 0 frames of OPL3 (0.000 s)\n", "", true},
        {"-q %S %O 0.5", 0, "=", "", true},
        {"-t 0.5 -e nuked-opl2 -o %O %S", 0, "rendered 22050 frames of OPL2 (0.500 s)\n", "", true},
    };
    TempDir dir("table");
    const std::string outPath = dir.path + "/out.wav";
    for(const Case &c : cases)
    {
        // The placeholders are filled in at run time since the paths are not known when the table
        // is built. As with the binary's name, a path must not contain the placeholder it
        // replaces.
        std::string args = c.args;
        for(size_t at; (at = args.find("%S")) != std::string::npos;)
            args.replace(at, 2, kSong);
        for(size_t at; (at = args.find("%O")) != std::string::npos;)
            args.replace(at, 2, outPath);
        for(size_t at; (at = args.find("%D")) != std::string::npos;)
            args.replace(at, 2, dir.path);
        // Removes the output of the previous row, so the existence check further down speaks for
        // this command alone.
        std::remove(outPath.c_str());
        RunResult r = runFmtape(args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        std::string want = c.err;
        for(size_t at; (at = want.find("%O")) != std::string::npos;)
            want.replace(at, 2, outPath);
        // The equals sign is only a marker and is stripped before comparing. A lone "=" therefore
        // demands that standard error be empty.
        if(!want.empty() && want[0] == '=')
        {
            EXPECT_EQ(r.err, want.substr(1)) << c.args;
        }
        else
        {
            EXPECT_NE(r.err.find(want), std::string::npos) << c.args << "\n" << r.err;
        }
        // A failure is one line (and GNU's hint after a usage error).
        if(c.status == 1)
        {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        }
        if(c.out[0])
        {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
        }
        EXPECT_EQ(exists(outPath), c.createsOutput) << c.args;
        // Checked after successes and failures alike: a render must neither leave its temporary
        // file beside the output nor leave it behind when it gives up.
        EXPECT_EQ(hiddenFiles(dir.path), 0) << c.args << ": a temporary file was left";
    }
}

TEST(FmtapeCli, FullDiskIsAnError)
{
    if(!exists("/dev/full"))
        GTEST_SKIP() << "/dev/full is not available";
    // Every write to this device fails with "no space left", so the error path for a full disk
    // runs without filling one.
    RunResult r = runFmtape(kSong + " /dev/full 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device\n"), std::string::npos) << r.err;
    // Cleaning up after the failure must not delete the output path here, because it is a device
    // and not a file fmtape made.
    EXPECT_TRUE(exists("/dev/full"));
}

TEST(FmtapeCli, OutputThatIsTheInputIsRefused)
{
    TempDir dir("same");
    const std::string song = dir.path + "/song.mid", link = dir.path + "/link.wav";
    // A hard link gives the song a second name with nothing in the path to reveal it. Together
    // with the "/./" spelling below, this means that comparing path strings would not be enough to
    // notice the clash.
    ASSERT_EQ(std::system(("cp '" + kSong + "' '" + song + "' && ln '" + song + "' '" + link + "'").c_str()), 0);
    const std::vector<unsigned char> before = readFile(song);
    for(const std::string &out : {song, link, dir.path + "/./song.mid"})
    {
        RunResult r = runFmtape(song + " " + out + " 3");
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.err, "cannot write " + out + ": it is the input file\n");
        // Read back after each attempt, as a refusal that came after the output had been opened
        // would already have emptied the song.
        EXPECT_EQ(readFile(song), before);
    }
    EXPECT_EQ(hiddenFiles(dir.path), 0);

    // A link to another file is written through and stays a link.
    const std::string target = dir.path + "/target.wav", viaLink = dir.path + "/via.wav";
    ASSERT_EQ(::symlink(target.c_str(), viaLink.c_str()), 0);
    ASSERT_EQ(runFmtape("-q " + song + " " + viaLink + " 0.5").status, 0);
    struct stat st;
    // Uses lstat because stat would follow the link and describe the target, even if the link had
    // been kept.
    ASSERT_EQ(::lstat(viaLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Half a second is 22050 frames of four bytes after the 44-byte header.
    EXPECT_EQ(readFile(target).size(), 44u + 22050u * 4u);
}

TEST(FmtapeCli, LoadFailureIsOneLineWithTheReason)
{
    TempDir dir("bad");
    const std::string empty = dir.path + "/empty.mid", junk = dir.path + "/junk.mid";
    std::ofstream(empty).close();
    // (odd-sized: without a signature any multiple of four bytes can pass as
    // an IMF register stream)
    std::ofstream(junk) << "this is no music file";
    for(const std::string &in : {empty, junk})
    {
        RunResult r = runFmtape(in + " " + dir.path + "/out.wav 3");
        EXPECT_EQ(r.status, 1) << in;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The size check after it then proves that some reason follows the colon, without
        // fixing its wording.
        EXPECT_EQ(r.err.rfind("cannot open " + in + ": ", 0), 0u) << r.err;
        EXPECT_GT(r.err.size(), ("cannot open " + in + ": \n").size()) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(exists(dir.path + "/out.wav"));
    }
}

TEST(FmtapeCli, RendersTheSampleSong)
{
    std::string out = tempPath("song.wav");
    RunResult r = runFmtape(kSong + " " + out + " 2.5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rendered 110250 frames of OPL3 (2.500 s)\n"), std::string::npos) << r.err;
    std::vector<unsigned char> d = readFile(out);
    // 2.5 s at 44100 Hz is 110250 frames, or 441000 bytes of data. The fields below follow from
    // this: a RIFF size of 441036 and a byte rate of 44100 * 4 = 176400.
    ASSERT_EQ(d.size(), 44u + 110250u * 4u);
    const char *magic[] = {"RIFF", "WAVE", "fmt ", "data"};
    const size_t at[] = {0, 8, 12, 36};
    for(int i = 0; i < 4; ++i)
        EXPECT_EQ(std::string((const char *)&d[at[i]], 4), magic[i]);
    EXPECT_EQ(le32(d, 4), 110250u * 4u + 36u);
    EXPECT_EQ(le32(d, 16), 16u);
    EXPECT_EQ(le32(d, 24), 44100u);
    EXPECT_EQ(le32(d, 28), 176400u);
    EXPECT_EQ(le32(d, 40), 110250u * 4u);
    int peak = 0;
    // Samples are widened to int before taking the magnitude, so -32768 is handled correctly.
    for(int16_t s : samples16(d))
        peak = std::max(peak, std::abs((int)s));
    EXPECT_GT(peak, 1000) << "the song should not be silent";
    EXPECT_LE(peak, 32767);
    // Peak normalisation to 24000 (the song is quiet, the gain below 12).
    EXPECT_NEAR(peak, 24000, 12) << r.err;
    // A second reader that shares no code with this test confirms the header. Without Python the
    // rest of the test still counts.
    if(haveCommand("python3"))
    {
        RunResult py = runShell("python3 -c \"import wave; w = wave.open('" + out +
                                "'); print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\"");
        EXPECT_EQ(py.out, "2 2 44100 110250\n") << py.err;
    }
    std::remove(out.c_str());
}

TEST(FmtapeCli, SampleFormatsAsReadersSeeThem)
{
    if(!haveCommand("soxi"))
        GTEST_SKIP() << "sox (soxi) is not installed";
    TempDir dir("formats");
    struct Case { const char *format; const char *encoding; const char *bits; };
    const Case cases[] = {
        {"s16", "Signed Integer PCM", "16"},
        {"s24", "Signed Integer PCM", "24"},
        {"s32", "Signed Integer PCM", "32"},
        {"f32", "Floating Point PCM", "32"},
    };
    for(const Case &c : cases)
    {
        const std::string out = dir.path + "/" + c.format + ".wav";
        RunResult r = runFmtape(std::string("-q -f ") + c.format + " -r 48000 -t 1.5 -o " + out + " " + kSong);
        ASSERT_EQ(r.status, 0) << c.format << ": " << r.err;
        // Five separate queries print one line each, in this order: encoding, bits, rate, channels
        // and samples per channel. 1.5 s at 48000 Hz gives 72000.
        RunResult info = runShell("soxi -e '" + out + "'; soxi -b '" + out + "'; soxi -r '" + out +
                                  "'; soxi -c '" + out + "'; soxi -s '" + out + "'");
        EXPECT_EQ(info.out, std::string(c.encoding) + "\n" + c.bits + "\n48000\n2\n72000\n")
            << c.format << ": " << info.err;
        // A header that sox could read but found odd would bring a warning, so nothing may appear
        // here.
        EXPECT_EQ(info.err, "") << c.format;
    }
}

TEST(FmtapeCli, RawIsTheLibrarysOutputAndTheFilterRemovesItsOffset)
{
    const std::string raw = tempPath("raw.wav"), filtered = tempPath("filtered.wav");
    ASSERT_EQ(runFmtape("--raw -q -t 3 -o " + raw + " " + kSong).status, 0);
    ASSERT_EQ(runFmtape("--no-normalize -q -t 3 -o " + filtered + " " + kSong).status, 0);
    std::vector<int16_t> a = samples16(readFile(raw)), b = samples16(readFile(filtered));
    // Three seconds of two channels: 264600 values, not frames.
    ASSERT_EQ(a.size(), 2u * 3 * 44100);
    ASSERT_EQ(b.size(), a.size());

    // --raw: sample for sample what kvl_play gives with fmtape's settings.
    KVL_Player *p = kvl_init(44100);
    ASSERT_NE(p, nullptr);
    kvl_setVolumeRangeModel(p, 3);
    kvl_setNumChips(p, 2);
    ASSERT_EQ(kvl_openFile(p, kSong.c_str()), 0);
    std::vector<short> lib(a.size());
    for(size_t done = 0; done < lib.size();)
    {
        // The count passed and the count returned are single values of both channels together, so
        // the buffer advances by the same number. The last request is shortened to what is left,
        // which keeps the write inside the vector.
        int got = kvl_play(p, (int)std::min<size_t>(4096, lib.size() - done), lib.data() + done);
        // Without this check a player that returned 0 or an error would keep the loop running
        // forever.
        ASSERT_GT(got, 0);
        done += (size_t)got;
    }
    kvl_close(p);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), lib.begin()));

    // The average over many samples is the constant offset of the signal, since the sound itself
    // swings both ways. Raw output must have a clear one, more than 30 steps, or the filter would
    // have nothing to prove; filtering must leave less than a fifth of it.
    double meanA = 0, meanB = 0;
    for(size_t i = 0; i < a.size(); ++i)
    {
        meanA += a[i];
        meanB += b[i];
    }
    meanA /= a.size();
    meanB /= b.size();
    EXPECT_GT(std::fabs(meanA), 30.0);
    EXPECT_LT(std::fabs(meanB), std::fabs(meanA) / 5) << meanA << " " << meanB;
    std::remove(raw.c_str());
    std::remove(filtered.c_str());
}

TEST(FmtapeCli, StreamsToAPipe)
{
    if(!haveCommand("sox"))
        GTEST_SKIP() << "sox is not installed";
    // Normalised (two passes: the sizes are known) and not (all-ones sizes).
    for(const char *opts : {"", "--no-normalize"})
    {
        // sox writes its statistics to standard error, so they are merged into the stream that
        // ends up in r.out. The pipeline's status is the status of sox, and fmtape is judged by
        // what arrives.
        RunResult r = runShell("FMTAPE -q " + std::string(opts) + " -t 4 -o - " + kSong +
                               " | sox -t wav - -n stat 2>&1");
        ASSERT_EQ(r.status, 0) << opts << r.err;
        // sox counts the values of both channels: 4 * 44100 * 2 = 352800.
        EXPECT_NE(r.out.find("Samples read:            352800"), std::string::npos) << opts << r.out;
        // Without the first pass the length is unknown: all-ones sizes, which
        // sox reads to the end with a warning.
        if(*opts)
        {
            EXPECT_NE(r.out.find("Premature EOF"), std::string::npos) << r.out;
        }
        else
        {
            EXPECT_EQ(r.out.find("WARN"), std::string::npos) << r.out;
        }
        if(!*opts)
        {
            // The normalised peak of 24000 is 24000 / 32768 = 0.732 of full scale.
            EXPECT_NE(r.out.find("Maximum amplitude:     0.73"), std::string::npos) << r.out;
        }
    }
    // The positional form takes '-' too.
    RunResult r = runShell("FMTAPE " + kSong + " - 1 | sox -t wav - -n stat 2>&1");
    EXPECT_NE(r.out.find("Samples read:             88200"), std::string::npos) << r.out;
    // A reader that goes away is a write error with its reason.
    r = runShell("FMTAPE -q --no-normalize -o - " + kSong + " | head -c 100 >/dev/null");
    EXPECT_NE(r.err.find("cannot write -: Broken pipe\n"), std::string::npos) << r.err;
}

TEST(FmtapeCli, ReadsPipesAndFifos)
{
    TempDir dir("pipes");
    const std::string direct = dir.path + "/direct.wav", piped = dir.path + "/piped.wav",
                      fifoOut = dir.path + "/fifo.wav", fifo = dir.path + "/in.fifo";
    ASSERT_EQ(runFmtape("-q -t 2 -o " + direct + " " + kSong).status, 0);
    // Goes through runShell directly, because runFmtape would put /dev/null in place of the piped
    // song.
    RunResult r = runShell("cat " + kSong + " | FMTAPE -q -t 2 -o " + piped + " -");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(piped), readFile(direct));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so cat has to run in the
    // background. The closing wait collects it and also supplies the status of the whole line,
    // which leaves the file comparison to prove that the render worked.
    r = runShell("cat " + kSong + " >" + fifo + " & FMTAPE -q " + fifo + " " + fifoOut + " 2; wait");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(fifoOut), readFile(direct));
}

TEST(FmtapeCli, InterruptionLeavesNoFile)
{
    TempDir dir("sigint");
    const std::string out = dir.path + "/long.wav";
    // Existing contents show that an interrupted render leaves the old output as it was. The file
    // is written once for both signals, so the second round also depends on the first having
    // spared it.
    std::ofstream(out) << "previous contents";
    // A render long enough to be stopped half-way: 100 chips at 384 kHz,
    // the song looped 100 times.
    for(int sig : {SIGINT, SIGTERM})
    {
        // Started with fork and exec instead of a shell, so that the process id is fmtape's own
        // and the signal reaches it directly.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if(pid == 0)
        {
            ::freopen("/dev/null", "w", stderr);
            ::execl(kFmtape.c_str(), "fmtape", "-r", "384000", "-c", "100", "-l", "100", "-o",
                    out.c_str(), kSong.c_str(), (char *)NULL);
            ::_exit(127);
        }
        // Wait until the temporary file exists: the render is running.
        for(int i = 0; i < 500 && hiddenFiles(dir.path) == 0; ++i)
            ::usleep(10000);
        // The wait above gives up after 500 rounds of 10 ms, so this tells a render that never
        // began, or has already ended, from one in progress.
        EXPECT_EQ(hiddenFiles(dir.path), 1);
        ::usleep(200000);
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // fmtape has to end by the signal itself after cleaning up. An ordinary exit, even with an
        // error code, would hide the interruption from a calling shell.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(hiddenFiles(dir.path), 0) << "a temporary file was left";
        EXPECT_EQ(slurp(out), "previous contents");
    }
}

TEST(FmtapeCli, EverySongOfAnXmi)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    const std::string xmi = kFormats + "songs.xmi";
    KVL_Player *p = kvl_init(44100);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kvl_openFile(p, xmi.c_str()), 0);
    // The number of songs comes from the library, so the test follows the data file, and at least
    // two are needed for the numbered outputs to mean anything.
    const int songs = kvl_getSongsCount(p);
    kvl_close(p);
    ASSERT_GT(songs, 1);
    TempDir dir("xmi");
    RunResult r = runFmtape("-s all -o " + dir.path + "/x.wav " + xmi);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<unsigned char>> files;
    for(int s = 0; s < songs; ++s)
    {
        // With all songs selected, the number goes before the extension and counts from 0: x.wav
        // becomes x-0.wav, x-1.wav and so on.
        const std::string f = dir.path + "/x-" + std::to_string(s) + ".wav";
        ASSERT_TRUE(exists(f)) << f;
        files.push_back(readFile(f));
        // -s N renders the same song alone.
        const std::string one = dir.path + "/one.wav";
        ASSERT_EQ(runFmtape("-q -s " + std::to_string(s) + " -o " + one + " " + xmi).status, 0);
        EXPECT_EQ(readFile(one), files.back()) << s;
    }
    // Numbering starts at 0, so a file with the song count in its name would be one too many. The
    // same number is used next as the first invalid choice for -s.
    EXPECT_FALSE(exists(dir.path + "/x-" + std::to_string(songs) + ".wav"));
    r = runFmtape("-s " + std::to_string(songs) + " -o " + dir.path + "/none.wav " + xmi);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open " + xmi + ": no song " + std::to_string(songs) + " (" +
                         std::to_string(songs) + " songs)\n");
    r = runFmtape("-s 1 -o " + dir.path + "/none.wav " + kSong);
    EXPECT_EQ(r.err, "cannot open " + kSong + ": no song 1 (1 song)\n");
    EXPECT_FALSE(exists(dir.path + "/none.wav"));
    // Different contents rule out that each file holds the same song under another number.
    EXPECT_NE(files[0], files[1]);
}

TEST(FmtapeCli, ReportsTheChipTypeInUse)
{
    struct Case { std::string file; const char *chip; };
    const Case cases[] = {{kFormats + "basic.imf", "OPL2"}, {kFormats + "basic.cmf", "OPL2"},
                          {kFormats + "basic.mus", "OPL3"}, {kSong, "OPL3"}};
    for(const Case &c : cases)
    {
#ifdef KORVEL_NO_GAME_FORMATS
        if(c.file != kSong)
            continue;
#endif
        // All cases write to the same path, which is why a single removal after the loop is
        // enough.
        RunResult r = runFmtape(c.file + " " + tempPath("chip.wav") + " 0.5");
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_NE(r.err.find(std::string(" frames of ") + c.chip + " ("), std::string::npos) << c.file << r.err;
    }
    std::remove(tempPath("chip.wav").c_str());
}

TEST(FmtapeCli, LengthTailLoopsAndFade)
{
    TempDir dir("length");
    // Renders with the given options and derives the frame count from the file size, at four bytes
    // per 16-bit stereo frame. It checks the status with EXPECT because an ASSERT returns without
    // a value and cannot be used where one is returned.
    auto frames = [&](const std::string &opts) {
        const std::string out = dir.path + "/o.wav";
        RunResult r = runFmtape("-q " + opts + " -o " + out + " " + kSong);
        EXPECT_EQ(r.status, 0) << opts << r.err;
        return (readFile(out).size() - 44) / 4;
    };
    KVL_Player *p = kvl_init(44100);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kvl_openFile(p, kSong.c_str()), 0);
    const double songLength = kvl_totalTimeLength(p);
    kvl_close(p);
    const size_t cut = frames("--no-tail"), tail = frames(""), loops = frames("--no-tail -l 3");
    // --no-tail cuts at End of Track (the length less its 1 s of tail).
    EXPECT_NEAR((double)cut / 44100, songLength - 1.0, 0.02);
    // The release rings on past the last event, for at most 4 s.
    EXPECT_GT(tail, cut);
    EXPECT_LE(tail, cut + 44100 * 4);
    // Three times the song's loop (here nearly all of the song).
    EXPECT_GT((double)loops, 2.9 * cut);
    // Repeats can add no more than the song itself, so three passes give at most three times the
    // cut length.
    EXPECT_LE((double)loops, 3.0 * cut);
    EXPECT_EQ(frames("-t 1.25"), 55125u);

    // A fade of the last second: full level before, silence at the end.
    const std::string plain = dir.path + "/plain.wav", faded = dir.path + "/faded.wav";
    // A fixed gain of 0 dB replaces normalisation in both runs, so the two files may differ only
    // by the fade and can be compared sample by sample.
    ASSERT_EQ(runFmtape("-q --gain 0 -t 4 -o " + plain + " " + kSong).status, 0);
    ASSERT_EQ(runFmtape("-q --gain 0 -t 4 --fade 1 -o " + faded + " " + kSong).status, 0);
    std::vector<int16_t> a = samples16(readFile(plain)), b = samples16(readFile(faded));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), 2u * 4 * 44100);
    // The fade starts 3 s into the 4 s render, so the first 2 * 3 * 44100 = 264600 values have to
    // be identical.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 2 * 3 * 44100, b.begin()));
    int tailPeak = 0, halfPeak = 0, halfPlain = 0;
    // The last 441 frames are 10 ms, where a linear fade of one second is down to 1 percent or
    // less.
    for(size_t i = a.size() - 2 * 441; i < a.size(); ++i)
        tailPeak = std::max(tailPeak, std::abs((int)b[i]));
    // Looks at 400 frames around the middle of the fade, 3.5 s in. The level moves by less than 1
    // percent within this window, so its peak should be half that of the plain render, with a
    // little room for truncation.
    for(size_t i = 2 * (3 * 44100 + 22050) - 400; i < 2 * (3 * 44100 + 22050) + 400; ++i)
    {
        halfPeak = std::max(halfPeak, std::abs((int)b[i]));
        halfPlain = std::max(halfPlain, std::abs((int)a[i]));
    }
    EXPECT_LT(tailPeak, 100);
    EXPECT_NEAR(halfPeak, halfPlain / 2.0, halfPlain * 0.05 + 2);
}

TEST(FmtapeCli, GainInDecibels)
{
    const std::string a = tempPath("g0.wav"), b = tempPath("g6.wav");
    ASSERT_EQ(runFmtape("-q --gain 0 -t 2 -o " + a + " " + kSong).status, 0);
    // 6.0206 dB is a factor of 10^(6.0206 / 20), which is 2 to within rounding; the sample
    // comparison below can therefore use exactly 2, with one step of tolerance.
    RunResult r = runFmtape("--gain 6.0206 -t 2 -o " + b + " " + kSong);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("gain x2.0\n"), std::string::npos) << r.err;
    std::vector<int16_t> x = samples16(readFile(a)), y = samples16(readFile(b));
    ASSERT_EQ(x.size(), y.size());
    for(size_t i = 0; i < x.size(); ++i)
        ASSERT_LE(std::abs(y[i] - 2 * x[i]), 1) << i;
    std::remove(a.c_str());
    std::remove(b.c_str());
}

TEST(FmtapeCli, BatchIntoADirectory)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    TempDir in("batch_in"), out("batch_out");
    ASSERT_EQ(std::system(("mkdir -p " + in.path + "/sub && cp " + kSong + " " + in.path + "/a.mid && cp " +
                           kSong + " " + in.path + "/sub/b.mid && cp " + kFormats + "basic.mus " + in.path +
                           "/sub/c.mus && echo junk > " + in.path + "/sub/bad.mid && echo text > " +
                           in.path + "/notes.txt").c_str()),
              0);
    RunResult r = runFmtape("-t 1 -j 3 -R -d " + out.path + " " + in.path + " " + kSong);
    // One bad file makes the whole batch exit with 1, yet the other files must still be written.
    EXPECT_EQ(r.status, 1) << r.err;
    // A directory given as input is recreated under the output directory by its own last name,
    // with its subdirectories. A file named directly, like the sample song, lands at the top.
    const std::string top = out.path + "/" + in.path.substr(in.path.rfind('/') + 1);
    for(const std::string &f : {top + "/a.wav", top + "/sub/b.wav", top + "/sub/c.wav", out.path + "/sample_song.wav"})
    {
        EXPECT_TRUE(exists(f)) << f;
        // basic.mus ends, tail and all, within the second.
        if(f == top + "/sub/c.wav")
        {
            EXPECT_GT(readFile(f).size(), 44u + 44100u * 4u / 2) << f;
            EXPECT_LE(readFile(f).size(), 44u + 44100u * 4u) << f;
        }
        else
            EXPECT_EQ(readFile(f).size(), 44u + 44100u * 4u) << f;
    }
    EXPECT_FALSE(exists(top + "/sub/bad.wav"));
    EXPECT_FALSE(exists(top + "/notes.wav"));
    EXPECT_EQ(hiddenFiles(top + "/sub"), 0);
    // Three good files come from the directory and one from the command line, and bad.mid fails.
    // notes.txt is in neither number: -R passes over it instead of reporting it.
    EXPECT_NE(r.err.find("4 converted, 1 failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failed: cannot open " + in.path + "/sub/bad.mid: "), std::string::npos) << r.err;
    // The same song twice under one name, and a directory without -R.
    r = runFmtape("-q -t 1 -d " + out.path + " " + kSong + " " + kSong + " " + in.path);
    EXPECT_EQ(r.status, 1);
    // sample_song.wav already exists from the first batch and the first copy still converts, so
    // the clash is judged within one run and not by the file's presence. The second copy and the
    // directory are the two failures, and -q does not hide the summary when there are any.
    EXPECT_NE(r.err.find("1 converted, 2 failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("already written for another input"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Is a directory (use -R)"), std::string::npos) << r.err;
    // All good: exit 0, and -j 1 gives the same files as parallel workers.
    r = runFmtape("-q -t 1 -j 1 -d " + out.path + "/serial " + in.path + "/a.mid " + in.path + "/sub/c.mus");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(out.path + "/serial/a.wav"), readFile(top + "/a.wav"));
    EXPECT_EQ(readFile(out.path + "/serial/c.wav"), readFile(top + "/sub/c.wav"));
}

TEST(FmtapeCli, WideFormatsCarryTheSameSamples)
{
    TempDir dir("wide");
    auto render = [&](const std::string &format) {
        const std::string out = dir.path + "/" + format + ".wav";
        EXPECT_EQ(runFmtape("-q --raw -t 1 -f " + format + " -o " + out + " " + kSong).status, 0);
        return readFile(out);
    };
    const std::vector<unsigned char> s16 = render("s16"), s24 = render("s24"), s32 = render("s32"),
                                     f32 = render("f32");
    const size_t n = 2 * 44100;
    // The header sizes differ by format (44, 68, 68 and 58 bytes), and the reads in the loop have
    // to start from the matching one.
    ASSERT_EQ(s16.size(), 44 + 2 * n);
    ASSERT_EQ(s24.size(), 68 + 3 * n);
    ASSERT_EQ(s32.size(), 68 + 4 * n);
    ASSERT_EQ(f32.size(), 58 + 4 * n);
    size_t loud = 0;
    for(size_t i = 0; i < n; ++i)
    {
        const int32_t a = (int16_t)(s16[44 + 2 * i] | (s16[45 + 2 * i] << 8));
        const unsigned char *p24 = &s24[68 + 3 * i];
        // The three bytes go into the top of a 32-bit word, and the shift back down copies the
        // sign. For a 16-bit sample of -1 the bytes are 00 FF FF, the word is 0xFFFF0000, and the
        // shift gives -256, which is -1 * 256.
        const int32_t b = (int32_t)((uint32_t)p24[0] << 8 | (uint32_t)p24[1] << 16 | (uint32_t)p24[2] << 24) >> 8;
        const int32_t c = (int32_t)le32(s32, 68 + 4 * i);
        uint32_t u = le32(f32, 58 + 4 * i);
        float f;
        // Copying the bits is the defined way to read them as a float; a pointer cast would break
        // the aliasing rules.
        std::memcpy(&f, &u, 4);
        // The chips' mix stays within 16 bits here, so the wide formats are
        // the same samples shifted (and the float one scaled to +-1).
        ASSERT_EQ(b, a * 256) << i;
        ASSERT_EQ(c, a * 65536) << i;
        // Exact equality is justified: a 16-bit value divided by a power of two fits in a float
        // without rounding.
        ASSERT_EQ(f, (float)(a / 32768.0)) << i;
        loud += std::abs(a) > 1000;
    }
    // Silence would satisfy all three comparisons above, so some samples have to be clearly
    // audible.
    EXPECT_GT(loud, 100u);
}

TEST(FmtapeCli, PositionalAndOptionFormsAgree)
{
    TempDir dir("forms");
    struct Case { std::string positional, options; };
    // Each row names the same render in both forms, and whole files are compared, so the header
    // has to match too. The first two rows together show that the options spelled out in the
    // second are what fmtape uses when they are left off.
    const Case cases[] = {
        {"1.5", "-t 1.5"},              // three arguments: the DMX model
        {"1.5", "-t 1.5 -m dmx -c 2 -b 0 -e 0"},
        {"1.5 5", "-t 1.5 -m win9x"},
        {"1.5 0", "-t 1.5 -m auto"},
    };
    for(const Case &c : cases)
    {
        const std::string a = dir.path + "/a.wav", b = dir.path + "/b.wav";
        ASSERT_EQ(runFmtape(kSong + " " + a + " " + c.positional).status, 0) << c.positional;
        ASSERT_EQ(runFmtape(c.options + " -o " + b + " " + kSong).status, 0) << c.options;
        EXPECT_EQ(readFile(a), readFile(b)) << c.positional << " | " << c.options;
    }
    // ... and the volume model reaches the player.
    const std::string m3 = dir.path + "/m3.wav", m5 = dir.path + "/m5.wav";
    ASSERT_EQ(runFmtape(kSong + " " + m3 + " 1.5 3").status, 0);
    ASSERT_EQ(runFmtape(kSong + " " + m5 + " 1.5 5").status, 0);
    // If the model number were parsed but never applied, the agreeing pairs above could still
    // match; two models with different output rule that out.
    EXPECT_NE(readFile(m3), readFile(m5));
}
