// fmtape: its arithmetic directly, its command line as a user runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "../utils/fmtape/fmtape_wav.h"

namespace
{

// Runs the built fmtape program through the shell and checks its exit status, its stderr text and
// the bytes of the WAV it writes, while the frame-count and gain functions are called directly. A
// command-line test builds an argument string, gets a RunResult from runFmtape and, where a file
// should exist, loads it with readFile and decodes header fields with le32. Tests share only the
// sample song's path and a temporary name scheme.
struct RunResult
{
    int status;
    std::string err;
};

std::string tempPath(const std::string &name)
{
    const char *t = std::getenv("TMPDIR");
    // The process id keeps test processes running side by side apart. Within one process the same
    // name gives the same path, so runFmtape reuses one stderr file and its calls must not
    // overlap.
    return std::string(t ? t : "/tmp") + "/korvel_fmtape_" + std::to_string(::getpid()) + "_" + name;
}

// The shell splits args at spaces, and only stderr is captured.
RunResult runFmtape(const std::string &args)
{
    std::string errFile = tempPath("stderr.txt");
    std::string cmd = std::string(KORVEL_BIN_DIR) + "/fmtape " + args + " 2>" + errFile;
    int rc = std::system(cmd.c_str());
    RunResult r;
    // -1 marks a run that did not exit normally; no test expects that value.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(errFile.c_str());
    return r;
}

std::vector<unsigned char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

uint32_t le32(const std::vector<unsigned char> &d, size_t at)
{
    // Each byte is widened before shifting, since a byte of 0x80 or more shifted by 24 would
    // overflow int. Callers check the size first, as at + 3 must be in range.
    return (uint32_t)d[at] | ((uint32_t)d[at + 1] << 8) | ((uint32_t)d[at + 2] << 16) |
           ((uint32_t)d[at + 3] << 24);
}

const std::string kSong = std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid";

} // namespace

TEST(FmtapeWav, FrameTargetIsSafeForAnyLength)
{
    using fmtape::frameTarget;
    EXPECT_EQ(frameTarget(1.0), 44100u);
    EXPECT_EQ(frameTarget(0.5), 22050u);
    EXPECT_EQ(frameTarget(0.0), 0u);
    EXPECT_EQ(frameTarget(-3.0), 0u);
    EXPECT_EQ(frameTarget(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(frameTarget(std::numeric_limits<double>::infinity()), 0u);
    // A huge finite length is capped, whereas infinity above gives 0.
    EXPECT_EQ(frameTarget(1e300), fmtape::kMaxFrames);
    // Both size fields stay exact at the cap.
    uint64_t data = (uint64_t)fmtape::kMaxFrames * 4;
    // 36 is the 44-byte header less the 8 bytes that the RIFF size leaves out.
    EXPECT_LE(data + 36, 0xFFFFFFFFull);
}

TEST(FmtapeWav, Normalisation)
{
    struct Case { std::vector<int16_t> in; int peak; double gain; std::vector<int16_t> out; };
    // The gain is 24000 / peak kept between 1 and 12: peak 1000 would need 24 and gets 12, peak
    // 32768 would need about 0.73 and stays at 1.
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
        // normalise changes the samples in place, so it works on a copy.
        std::vector<int16_t> s = c.in;
        int peak = fmtape::peakOf(s);
        EXPECT_EQ(peak, c.peak);
        EXPECT_DOUBLE_EQ(fmtape::normalise(s, peak), c.gain);
        EXPECT_EQ(s, c.out);
    }
    // Truncation toward zero and no -32768 after gain.
    std::vector<int16_t> s = {7, -7, 2001};
    // The gain is about 11.994, so 7 becomes 83.958 and is cut to 83; -7 must give -83, where
    // rounding down would give -84.
    double g = fmtape::normalise(s, 2001);
    EXPECT_EQ(s[0], (int16_t)std::trunc(7 * g));
    EXPECT_EQ(s[1], (int16_t)std::trunc(-7 * g));
}

TEST(FmtapeCli, Usage)
{
    RunResult r = runFmtape("a b");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: fmtape in.mid out.wav seconds [volume_model]\n");
}

TEST(FmtapeCli, UnreadableInputCreatesNoOutput)
{
    std::string out = tempPath("never.wav");
    // A leftover file would make the final check fail wrongly.
    std::remove(out.c_str());
    RunResult r = runFmtape("/nonexistent/song.mid " + out + " 5");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("cannot open /nonexistent/song.mid: ", 0), 0u) << r.err;
    // The reason comes from the player's own error text, so it is not empty.
    EXPECT_GT(r.err.size(), std::string("cannot open /nonexistent/song.mid: \n").size()) << r.err;
    std::ifstream check(out);
    EXPECT_FALSE(check.good());
}

TEST(FmtapeCli, UnwritableOutput)
{
    RunResult r = runFmtape(kSong + " /nonexistent/dir/out.wav 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write /nonexistent/dir/out.wav\n");
}

TEST(FmtapeCli, FullDiskIsAnError)
{
    // This device opens normally but refuses writes for lack of space, so the failure appears only
    // after a successful open.
    std::ifstream full("/dev/full");
    if(!full.good())
        GTEST_SKIP() << "/dev/full is not available";
    RunResult r = runFmtape(kSong + " /dev/full 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write /dev/full\n"), std::string::npos) << r.err;
}

TEST(FmtapeCli, EmptyRenderings)
{
    for(const char *len : {"0", "-2", "abc", "nan", "inf"})
    {
        std::string out = tempPath(std::string("empty_") + len + ".wav");
        RunResult r = runFmtape(kSong + " " + out + " " + len);
        EXPECT_EQ(r.status, 0) << len << ": " << r.err;
        EXPECT_EQ(r.err, "peak 0, gain x1.0\nrendered 0 frames of OPL3\n") << len;
        std::vector<unsigned char> d = readFile(out);
        // Stops here on a short file, because le32 below reads up to byte 43.
        ASSERT_EQ(d.size(), 44u) << len;
        EXPECT_EQ(le32(d, 4), 36u);
        EXPECT_EQ(le32(d, 40), 0u);
        std::remove(out.c_str());
    }
}

TEST(FmtapeCli, RendersTheSampleSong)
{
    std::string out = tempPath("song.wav");
    RunResult r = runFmtape(kSong + " " + out + " 2.5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rendered 110250 frames of OPL3\n"), std::string::npos) << r.err;
    std::vector<unsigned char> d = readFile(out);
    // A frame is 4 bytes, so 2.5 s gives 2.5 * 44100 = 110250 frames and 441000 data bytes.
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
    for(size_t i = 44; i + 1 < d.size(); i += 2)
    {
        // The cast restores the sign: bytes 00 80 give -32768, whose absolute value 32768 fits in
        // int and would fail the upper limit below.
        int s = (int16_t)(d[i] | (d[i + 1] << 8));
        peak = std::max(peak, std::abs(s));
    }
    EXPECT_GT(peak, 1000) << "the song should not be silent";
    EXPECT_LE(peak, 32767);
    std::remove(out.c_str());
}
