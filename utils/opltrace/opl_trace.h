// SPDX-License-Identifier: MIT
// Reader of OPL register traces: "w REG VALUE" (hex, optional 0x) writes a
// register at once, "d N" (decimal) renders N native frames; '#' starts a
// comment. Header-only so the tests can use the same reader.
#ifndef KORVEL_OPL_TRACE_H
#define KORVEL_OPL_TRACE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Turns trace text into an ordered list of commands that a player replays from first to last. The
// file reader supplies the whole text, the parser cuts it into lines and words and checks each
// number against its range, and the frame counter sums the finished list. The functions share no
// state: results travel through reference parameters, and failure is a false return. Order in the
// list is the timing, since a write takes effect between the delays around it.
struct OplTraceCommand
{
    // Selects the fields that count: reg and value for Write, frames for Delay. The parser leaves
    // the others at zero.
    enum Kind { Write, Delay } kind;
    uint16_t reg;
    uint8_t value;
    uint32_t frames;
};

namespace opltrace_detail
{
// Accepts a token only if every character is a digit of the base and the value stays within limit;
// out is untouched on failure. With limit 0x1FF, "1FF" runs 1, 31, 511 and passes, while "200"
// reaches 512 and fails.
inline bool parseNumber(const std::string &tok, bool hex, uint32_t limit, uint32_t &out)
{
    size_t i = 0;
    // The prefix is skipped only when something follows it, so a bare "0x" fails at the 'x'.
    if(hex && tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X'))
        i = 2;
    if(i >= tok.size())
        return false;
    uint64_t v = 0;
    for(; i < tok.size(); ++i)
    {
        char c = tok[i];
        unsigned d;
        if(c >= '0' && c <= '9')
            d = (unsigned)(c - '0');
        else if(hex && c >= 'a' && c <= 'f')
            d = (unsigned)(c - 'a' + 10);
        else if(hex && c >= 'A' && c <= 'F')
            d = (unsigned)(c - 'A' + 10);
        else
            return false;
        v = v * (hex ? 16 : 10) + d;
        // Checking after each digit keeps v at or below a 32-bit limit, so the next multiplication
        // cannot overflow 64 bits however long the token is.
        if(v > limit)
            return false;
    }
    out = (uint32_t)v;
    return true;
}

// Carriage returns count as blanks, so lines ending in CR LF parse like those ending in LF.
inline std::vector<std::string> splitWords(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while(i < line.size())
    {
        while(i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while(i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if(i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}
} // namespace opltrace_detail

// Largest frame count one "d" line may ask for.
static const uint32_t kOplTraceMaxDelay = 100000000u;

// Parses a whole trace. On failure returns false with "line N: reason".
inline bool oplTraceParse(const std::string &text, std::vector<OplTraceCommand> &out,
                          std::string &error)
{
    using namespace opltrace_detail;
    // On failure, out keeps the commands parsed before the bad line, so callers must check the
    // result before using it.
    out.clear();
    size_t pos = 0;
    unsigned lineNo = 0;
    while(pos <= text.size())
    {
        size_t end = text.find('\n', pos);
        if(end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before blank and comment lines are dropped, so reported numbers match a text
        // editor's, starting at 1.
        ++lineNo;
        size_t hash = line.find('#');
        if(hash != std::string::npos)
            line.resize(hash);
        std::vector<std::string> w = splitWords(line);
        if(w.empty())
        {
            if(end == text.size())
                break;
            continue;
        }
        OplTraceCommand cmd = {OplTraceCommand::Write, 0, 0, 0};
        uint32_t a = 0, b = 0;
        if(w[0] == "w")
        {
            if(w.size() != 3)
            {
                error = "line " + std::to_string(lineNo) + ": expected \"w REG VALUE\"";
                return false;
            }
            if(!parseNumber(w[1], true, 0x1FF, a))
            {
                error = "line " + std::to_string(lineNo) + ": bad register \"" + w[1] + "\" (hex 0-1FF)";
                return false;
            }
            if(!parseNumber(w[2], true, 0xFF, b))
            {
                error = "line " + std::to_string(lineNo) + ": bad value \"" + w[2] + "\" (hex 0-FF)";
                return false;
            }
            cmd.reg = (uint16_t)a;
            cmd.value = (uint8_t)b;
        }
        else if(w[0] == "d")
        {
            if(w.size() != 2)
            {
                error = "line " + std::to_string(lineNo) + ": expected \"d FRAMES\"";
                return false;
            }
            if(!parseNumber(w[1], false, kOplTraceMaxDelay, a))
            {
                error = "line " + std::to_string(lineNo) + ": bad frame count \"" + w[1] + "\"";
                return false;
            }
            cmd.kind = OplTraceCommand::Delay;
            cmd.frames = a;
        }
        else
        {
            error = "line " + std::to_string(lineNo) + ": unknown command \"" + w[0] + "\"";
            return false;
        }
        out.push_back(cmd);
        if(end == text.size())
            break;
    }
    return true;
}

// Binary mode keeps the bytes as stored. A failed open leaves text unchanged, but a read error can
// leave part of the file in it.
inline bool oplTraceReadFile(const char *path, std::string &text)
{
    FILE *f = std::fopen(path, "rb");
    if(!f)
        return false;
    char buf[65536];
    size_t n;
    text.clear();
    while((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
    // and it must be asked before the close.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Total frames a parsed trace renders.
inline uint64_t oplTraceFrames(const std::vector<OplTraceCommand> &cmds)
{
    // The sum needs 64 bits: 43 delays of the maximum 100000000 frames already exceed a 32-bit
    // count.
    uint64_t n = 0;
    for(const OplTraceCommand &c : cmds)
        if(c.kind == OplTraceCommand::Delay)
            n += c.frames;
    return n;
}

#endif
