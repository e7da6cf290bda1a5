// SPDX-License-Identifier: MIT
// The register trace reader shared by opltrace and the core tests.
#include <gtest/gtest.h>

#include "../utils/opltrace/opl_trace.h"

namespace
{

// Feeds short trace texts to oplTraceParse and checks the commands it produces or, for a bad line,
// the exact error text.
TEST(OplTraceReader, ReadsWritesDelaysAndComments)
{
    std::vector<OplTraceCommand> c;
    std::string err;
    // Several spellings at once: registers and values are hex with or without 0x, delays are
    // decimal, and a carriage return, a leading tab, a blank line or a missing last newline does
    // not matter.
    ASSERT_TRUE(oplTraceParse("# header\n\nw 0x1B0 0x3f   # key\r\nw 20 A1\n\td 49716\nd 0", c, err)) << err;
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].kind, OplTraceCommand::Write);
    EXPECT_EQ(c[0].reg, 0x1B0);
    EXPECT_EQ(c[0].value, 0x3F);
    EXPECT_EQ(c[1].reg, 0x20);
    EXPECT_EQ(c[1].value, 0xA1);
    EXPECT_EQ(c[2].kind, OplTraceCommand::Delay);
    EXPECT_EQ(c[2].frames, 49716u);
    // A delay of zero frames is kept as a command, not dropped.
    EXPECT_EQ(c[3].frames, 0u);
    EXPECT_EQ(oplTraceFrames(c), 49716u);
}

TEST(OplTraceReader, EmptyTraceIsValid)
{
    std::vector<OplTraceCommand> c;
    std::string err;
    EXPECT_TRUE(oplTraceParse("", c, err));
    EXPECT_TRUE(oplTraceParse("# nothing\n\n", c, err));
    EXPECT_TRUE(c.empty());
}

TEST(OplTraceReader, RejectsBadLinesWithTheirNumber)
{
    struct Case { const char *text; const char *error; };
    const Case cases[] = {
        {"x 1 2", "line 1: unknown command \"x\""},
        {"w 20\n", "line 1: expected \"w REG VALUE\""},
        {"d 1\nw 20 1 2", "line 2: expected \"w REG VALUE\""},
        {"\n\nw 200 00", "line 3: bad register \"200\" (hex 0-1FF)"},
        {"w 0x 00", "line 1: bad register \"0x\" (hex 0-1FF)"},
        {"w 20 100", "line 1: bad value \"100\" (hex 0-FF)"},
        {"w 20 -1", "line 1: bad value \"-1\" (hex 0-FF)"},
        {"w 2G 00", "line 1: bad register \"2G\" (hex 0-1FF)"},
        {"d", "line 1: expected \"d FRAMES\""},
        {"d 0x10", "line 1: bad frame count \"0x10\""},
        {"d -5", "line 1: bad frame count \"-5\""},
        {"d 99999999999999999999", "line 1: bad frame count \"99999999999999999999\""},
        {"d 100000001", "line 1: bad frame count \"100000001\""},
        {"W 20 00", "line 1: unknown command \"W\""},
    };
    for(const Case &tc : cases)
    {
        std::vector<OplTraceCommand> c;
        std::string err;
        EXPECT_FALSE(oplTraceParse(tc.text, c, err)) << tc.text;
        EXPECT_EQ(err, tc.error) << tc.text;
    }
}

} // namespace
