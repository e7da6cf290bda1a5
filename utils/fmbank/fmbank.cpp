// SPDX-License-Identifier: MIT
// fmbank: converts instrument banks of any format the library reads into
// FMBK bank files, and lists bank files as text.
//
//   fmbank convert IN... -o OUT [-v VERSION]   (also: convert IN OUT [VERSION])
//   fmbank print FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "banks/bank_formats.h"
#include "fmbk_file.h"

namespace {

// Reads until fread returns nothing, so it needs no file size and also works on pipes. On failure
// data may hold the part read so far, and callers must not use it.
bool readFile(const char *path, std::vector<uint8_t> &data)
{
    std::FILE *f = std::fopen(path, "rb");
    if(!f)
        return false;
    data.clear();
    uint8_t buf[65536];
    size_t got;
    while((got = std::fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + got);
    // A zero from fread means either end of file or an error, and only ferror tells them apart. It
    // must be asked before the file is closed.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool writeFile(const char *path, const std::vector<uint8_t> &data)
{
    std::FILE *f = std::fopen(path, "wb");
    if(!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so that the file is closed even after a short write. It
    // also flushes the buffer, so a full disk may show up only in its result.
    return std::fclose(f) == 0 && ok;
}

const char kHelp[] =
    "usage: fmbank convert IN... -o OUT [-v VERSION]\n"
    "       fmbank convert IN OUT [VERSION]\n"
    "       fmbank print FILE\n"
    "       fmbank --help\n"
    "\n"
    "convert  reads one or more bank files and writes them as one FMBK bank file\n"
    "         (VERSION 1-3, default 3). Give a melodic and a drum file together\n"
    "         (HMI MELODIC.BNK + DRUM.BNK, std.o3 + drums.o3) to get one bank with\n"
    "         its percussion: each input's instruments go to the bank of the same\n"
    "         kind and number, later inputs over earlier ones.\n"
    "print    lists a bank file: its format, its banks and every instrument with\n"
    "         name, flags, note offsets, percussion key and operator registers.\n"
    "\n"
    "Formats (found by content, by extension where the content cannot tell):\n"
    "  FMBK (.fmbk), DMX OP2 / GENMIDI lump / WAD, AIL Global Timbre Library\n"
    "  (.ad, .opl), AdLib and HMI .bnk, Creative .ibk and .sbi, OSS/ALSA .sb and\n"
    "  .o3, Apogee .tmb, the instrument block of a .cmf file.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read, was bad or could not be\n"
    "written (the reader's error text says why), 2 wrong usage.\n";

// Returns the exit status for wrong usage, so main can report and leave in one statement. why is
// read only during the call, which lets main pass the text of a temporary string. Null prints the
// help alone.
int usage(const char *why)
{
    if(why)
        std::fprintf(stderr, "fmbank: %s\n", why);
    std::fputs(kHelp, stderr);
    return 2;
}

// Reads and parses one bank file; null after printing the reason.
FMBKFile *load(const char *path, const BankFormat **format)
{
    std::vector<uint8_t> data;
    if(!readFile(path, data))
    {
        std::fprintf(stderr, "fmbank: cannot read %s\n", path);
        return NULL;
    }
    std::string error;
    // The path is passed along with the content because some formats can only be told apart by
    // extension. format may be null when the caller does not need it, as in convert(). The caller
    // frees the result with FMBK_Free.
    FMBKFile *file = kvlReadBankFile(data.data(), data.size(), path, error, format);
    if(!file)
        std::fprintf(stderr, "fmbank: %s: %s\n", path, error.c_str());
    return file;
}

// Loads every input before anything is written, so a bad input leaves the output file untouched,
// and the output may even be one of the inputs.
int convert(const std::vector<const char *> &inputs, const char *out, unsigned version)
{
    std::vector<FMBKFile *> files;
    for(size_t i = 0; i < inputs.size(); ++i)
    {
        FMBKFile *f = load(inputs[i], NULL);
        // One melodic file alone takes its drum file along, as the library does.
        if(f && inputs.size() == 1)
            f = kvlAddCompanionDrums(f, inputs[i]);
        if(!f)
        {
            // Frees the banks loaded before the failing one. The reason for a failed load has
            // already been printed by load().
            for(size_t j = 0; j < files.size(); ++j)
                FMBK_Free(files[j]);
            return 1;
        }
        files.push_back(f);
    }
    FMBKFile *file = files[0];
    if(files.size() > 1)
    {
        // The order of the array is the order of the command line, which decides whose instruments
        // win. The inputs are freed right after the merge, whether it worked or not, so from here
        // on file is the only bank left to free.
        file = kvlMergeBankFiles(files.data(), files.size());
        for(size_t j = 0; j < files.size(); ++j)
            FMBK_Free(files[j]);
        if(!file)
        {
            std::fprintf(stderr, "fmbank: out of memory\n");
            return 1;
        }
    }
    // The size depends on the version, so the same version must go to both the size calculation
    // and the save. The bank is freed before the result is checked, which covers the error path as
    // well.
    std::vector<uint8_t> bytes(FMBK_CalculateBankFileSize(file, (uint16_t)version));
    const int code = FMBK_SaveBankToMem(file, bytes.data(), bytes.size(), (uint16_t)version, 0);
    FMBK_Free(file);
    if(code != FMBK_ERR_OK)
    {
        std::fprintf(stderr, "fmbank: cannot write version %u (error %d)\n", version, code);
        return 1;
    }
    if(!writeFile(out, bytes))
    {
        std::fprintf(stderr, "fmbank: cannot write %s\n", out);
        return 1;
    }
    return 0;
}

// Makes a fixed-size name field fit for one quoted field of the listing. It stops at a zero byte
// or at size, so a name filling all 32 bytes needs no terminator. Quotes, control characters and
// non-ASCII bytes become question marks.
std::string printable(const char *name, size_t size)
{
    std::string s;
    for(size_t i = 0; i < size && name[i]; ++i)
        s += (name[i] >= 32 && name[i] < 127 && name[i] != '"') ? name[i] : '?';
    return s;
}

// Turns the flag byte into words. For 0x4C the low two bits are clear, giving "2op"; 0x4C >> 3 is
// 9, and 9 & 7 is 1, giving ",bass"; bits 0x40 and 0x04 add ",fixed" and ",blank". The result is
// "2op,bass,fixed,blank".
std::string flagText(uint8_t flags)
{
    std::string s;
    // Tests both bits together first, because a double-voice instrument has the 0x01 bit set too
    // and would otherwise be shown as "4op". Bit 0x02 alone still reads as "2op".
    if((flags & 0x03) == 0x03)
        s = "double";
    else if(flags & 0x01)
        s = "4op";
    else
        s = "2op";
    static const char *const rhythm[8] = {"", ",bass", ",snare", ",tom", ",cymbal", ",hihat", ",rm6", ",rm7"};
    s += rhythm[(flags >> 3) & 7];
    if(flags & 0x40)
        s += ",fixed";
    if(flags & 0x04)
        s += ",blank";
    return s;
}

// Writes one instrument as one line: the header fields, the optional sounding times, then five
// register bytes for each of the four operators. All four are printed even for two-operator
// instruments, so every line has the same columns.
void printInstrument(const char *where, unsigned index, const FMBKInstrument &ins, bool delays)
{
    std::printf("%s #%03u \"%s\" %02X %s key=%u note=%d/%d vel=%d det=%d fb=%02X/%02X",
                where, index, printable(ins.name, 32).c_str(), ins.instFlags,
                flagText(ins.instFlags).c_str(), ins.percussionKey, ins.noteOffset1,
                ins.noteOffset2, ins.velocityOffset, ins.secondVoiceDetune, ins.fbConn1, ins.fbConn2);
    if(delays)
        std::printf(" on=%u off=%u", ins.delayOnMs, ins.delayOffMs);
    static const char *const opNames[4] = {"C1", "M1", "C2", "M2"};
    for(size_t o = 0; o < 4; ++o)
    {
        const FMBKOperator &op = ins.operators[o];
        std::printf(" | %s %02X %02X %02X %02X %02X", opNames[o], op.reg20, op.reg40, op.reg60,
                    op.reg80, op.regE0);
    }
    std::printf("\n");
}

void printBanks(const FMBKBank *banks, size_t count, bool percussion)
{
    for(size_t b = 0; b < count; ++b)
    {
        const FMBKBank &bank = banks[b];
        char where[32];
        // Gives labels such as "M000:001" for melodic and "P000:001" for percussion banks. The
        // label is repeated on each instrument line, so a single line still names its bank when
        // the listing is filtered.
        std::snprintf(where, sizeof(where), "%c%03u:%03u", percussion ? 'P' : 'M', bank.msb, bank.lsb);
        std::printf("bank %s \"%s\"\n", where, printable(bank.name, 32).c_str());
        for(unsigned p = 0; p < 128; ++p)
            printInstrument(where, p, bank.ins[p], true);
    }
}

int print(const char *path)
{
    std::vector<uint8_t> data;
    if(!readFile(path, data))
    {
        std::fprintf(stderr, "fmbank: cannot read %s\n", path);
        return 1;
    }
    // Single-instrument files are recognised by their first ten bytes and handled here, before
    // load(), which returns whole banks. The size test keeps memcmp within short or empty files.
    if(data.size() >= 10 && std::memcmp(data.data(), "FMBK3-INST", 10) == 0)
    {
        FMBKInstFile inst;
        const int code = FMBK_LoadInstFromMem(&inst, data.data(), data.size());
        if(code != FMBK_ERR_OK)
        {
            std::fprintf(stderr, "fmbank: %s: instrument file error %d\n", path, code);
            return 1;
        }
        std::printf("FMBK instrument v%u %s\n", inst.version, inst.isPercussion ? "percussion" : "melodic");
        // There is no bank number to show, so the label is just the letter and the index is 0. The
        // sounding times are left out of this listing.
        printInstrument(inst.isPercussion ? "P" : "M", 0, inst.inst, false);
        return 0;
    }
    const BankFormat *format = NULL;
    FMBKFile *file = load(path, &format);
    if(!file)
        return 1;
    // load() has filled in format whenever it returns a bank. The version is shown for FMBK input
    // only; other formats are introduced by their own name.
    if(std::strcmp(format->name, "FMBK") == 0)
        std::printf("FMBK bank v%u: %u melodic, %u percussion, volume model %u, chip flags %02X\n",
                    file->version, file->banksCountMelodic, file->banksCountPercussion,
                    file->volumeModel, file->oplFlags);
    else
        std::printf("%s bank: %u melodic, %u percussion, volume model %u, chip flags %02X\n",
                    format->name, file->banksCountMelodic, file->banksCountPercussion,
                    file->volumeModel, file->oplFlags);
    printBanks(file->banksMelodic, file->banksCountMelodic, false);
    printBanks(file->banksPercussion, file->banksCountPercussion, true);
    FMBK_Free(file);
    return 0;
}

// version is overwritten even when the text is rejected, so it must not be used after false; both
// callers leave through usage(). Trailing characters such as in "3x" and an empty text are
// refused.
bool parseVersion(const char *text, unsigned &version)
{
    char *end = NULL;
    version = (unsigned)std::strtoul(text, &end, 10);
    return end && end != text && !*end && version >= 1 && version <= FMBK_LATEST_VERSION;
}

} // namespace

int main(int argc, char **argv)
{
    if(argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if(argc >= 2 && std::strcmp(argv[1], "convert") == 0)
    {
        std::vector<const char *> inputs;
        const char *out = NULL;
        unsigned version = FMBK_LATEST_VERSION;
        bool versionGiven = false;
        // Options and inputs may come in any order. A lone "-" has no second character, so it
        // counts as an input path and not as an unknown option.
        for(int i = 2; i < argc; ++i)
        {
            if(std::strcmp(argv[i], "-o") == 0)
            {
                // The increment moves to the option's value, so the loop does not see it again as
                // an input. A second -o is refused as well.
                if(++i >= argc || out)
                    return usage("-o needs one output file");
                out = argv[i];
            }
            else if(std::strcmp(argv[i], "-v") == 0)
            {
                if(++i >= argc || !parseVersion(argv[i], version))
                    return usage("-v needs a version 1-3");
                versionGiven = true;
            }
            else if(argv[i][0] == '-' && argv[i][1])
                return usage((std::string("unknown option ") + argv[i]).c_str());
            else
                inputs.push_back(argv[i]);
        }
        if(!out)
        {
            // The older form: convert IN OUT [VERSION].
            if(versionGiven || inputs.size() < 2 || inputs.size() > 3)
                return usage("convert needs -o OUT");
            // With three plain arguments the last must be a version: "convert a.op2 b.fmbk 2"
            // writes version 2, while three bank files without -o end in the usage text.
            if(inputs.size() == 3 && !parseVersion(inputs[2], version))
                return usage("the version must be 1-3");
            // The output has to be taken before the list is cut down to the one real input. It
            // points into argv, so shrinking the vector does not affect it.
            out = inputs[1];
            inputs.resize(1);
        }
        if(inputs.empty())
            return usage("convert needs at least one input file");
        return convert(inputs, out, version);
    }
    if(argc == 3 && std::strcmp(argv[1], "print") == 0)
        return print(argv[2]);
    return usage(NULL);
}
