// fmbank: converts DMX instrument banks into FMBK bank files and prints FMBK
// bank and instrument files as text.
//
//   fmbank convert IN OUT [VERSION]   IN: a GENMIDI lump, an .op2 file or a WAD
//   fmbank print FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dmx_genmidi.h"
#include "fmbk_file.h"

namespace {

// Grows data in blocks of up to 64 KiB until fread returns 0; ferror then tells a read failure
// from the end of the file. An empty file succeeds with data empty. After a read error data still
// holds the blocks read so far, so use it only when the result is true.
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
    // fclose comes first in the expression so that the stream is closed even after a short write.
    // Its result counts because buffered bytes may fail to reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

// Returns 2 so that main can return it directly; the commands themselves return 1 for failures.
int usage()
{
    std::fprintf(stderr,
                 "usage: fmbank convert IN OUT [VERSION]  DMX GENMIDI lump, .op2 or WAD -> FMBK bank\n"
                 "       fmbank print FILE                FMBK bank or instrument file as text\n");
    return 2;
}

// Returns the exit code of the process. OUT is opened only once the bank has been converted and
// serialised in memory, so a bad input leaves an existing OUT untouched.
int convert(const char *in, const char *out, unsigned version)
{
    std::vector<uint8_t> data, lump;
    if(!readFile(in, data))
    {
        std::fprintf(stderr, "fmbank: cannot read %s\n", in);
        return 1;
    }
    // Input that yields no GENMIDI lump is taken to be the lump itself, which covers bare lumps
    // and .op2 files; dmxToFmbk then decides whether it is valid. The reference avoids a copy, and
    // both vectors outlive it.
    const std::vector<uint8_t> &source = dmxFindGenmidiInWad(data, lump) ? lump : data;
    std::string error;
    FMBKFile *file = dmxToFmbk(source, error);
    if(!file)
    {
        std::fprintf(stderr, "fmbank: %s: %s\n", in, error.c_str());
        return 1;
    }
    // The size must be computed for the same version that is passed to the save call below,
    // because the buffer is not grown afterwards.
    std::vector<uint8_t> bytes(FMBK_CalculateBankFileSize(file, (uint16_t)version));
    const int code = FMBK_SaveBankToMem(file, bytes.data(), bytes.size(), (uint16_t)version, 0);
    // Freed before the code is examined, so the error return below needs no release of its own.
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

// Stops at the first zero byte or after size bytes, so a name that fills its whole field needs no
// terminator. Control characters, bytes above 126 and double quotes become '?', which keeps the
// quoted name on one line.
std::string printable(const char *name, size_t size)
{
    std::string s;
    for(size_t i = 0; i < size && name[i]; ++i)
        s += (name[i] >= 32 && name[i] < 127 && name[i] != '"') ? name[i] : '?';
    return s;
}

std::string flagText(uint8_t flags)
{
    std::string s;
    // Both low bits must be set for "double"; bit 0x02 alone falls through to "2op".
    if((flags & 0x03) == 0x03)
        s = "double";
    else if(flags & 0x01)
        s = "4op";
    else
        s = "2op";
    static const char *const rhythm[8] = {"", ",bass", ",snare", ",tom", ",cymbal", ",hihat", ",rm6", ",rm7"};
    // Bits 3 to 5 select the rhythm name, and the mask keeps the index within the eight entries.
    // Flags 0x51 give (0x51 >> 3) & 7 = 2, so the text becomes "4op,snare,fixed".
    s += rhythm[(flags >> 3) & 7];
    if(flags & 0x40)
        s += ",fixed";
    if(flags & 0x04)
        s += ",blank";
    return s;
}

void printInstrument(const char *where, unsigned index, const FMBKInstrument &ins, bool delays)
{
    std::printf("%s #%03u \"%s\" %02X %s key=%u note=%d/%d vel=%d det=%d fb=%02X/%02X",
                where, index, printable(ins.name, 32).c_str(), ins.instFlags,
                flagText(ins.instFlags).c_str(), ins.percussionKey, ins.noteOffset1,
                ins.noteOffset2, ins.velocityOffset, ins.secondVoiceDetune, ins.fbConn1, ins.fbConn2);
    if(delays)
        std::printf(" on=%u off=%u", ins.delayOnMs, ins.delayOffMs);
    static const char *const opNames[4] = {"C1", "M1", "C2", "M2"};
    // The four operators are printed for two-operator and blank instruments too, so the lines keep
    // the same columns and can be compared as text.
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
        // The prefix joins the kind with both bank numbers: a melodic bank with msb 0 and lsb 1
        // becomes "M000:001".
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
    // The first ten bytes choose the loader. The size test comes first so that memcmp does not
    // read past the end of a shorter file; whatever does not match goes to the bank loader.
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
        printInstrument(inst.isPercussion ? "P" : "M", 0, inst.inst, false);
        return 0;
    }
    int code = 0;
    FMBKFile *file = FMBK_LoadBankFromMem(data.data(), data.size(), &code);
    if(!file)
    {
        std::fprintf(stderr, "fmbank: %s: bank file error %d\n", path, code);
        return 1;
    }
    std::printf("FMBK bank v%u: %u melodic, %u percussion, volume model %u, chip flags %02X\n",
                file->version, file->banksCountMelodic, file->banksCountPercussion,
                file->volumeModel, file->oplFlags);
    printBanks(file->banksMelodic, file->banksCountMelodic, false);
    printBanks(file->banksPercussion, file->banksCountPercussion, true);
    FMBK_Free(file);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if(argc >= 4 && argc <= 5 && std::strcmp(argv[1], "convert") == 0)
    {
        unsigned version = FMBK_LATEST_VERSION;
        if(argc == 5)
        {
            char *end = NULL;
            version = (unsigned)std::strtoul(argv[4], &end, 10);
            // A nonzero *end means characters were left over, as in "2x". An empty argument parses
            // as 0 and is caught by the lower bound.
            if(!end || *end || version < 1 || version > FMBK_LATEST_VERSION)
                return usage();
        }
        return convert(argv[2], argv[3], version);
    }
    if(argc == 3 && std::strcmp(argv[1], "print") == 0)
        return print(argv[2]);
    return usage();
}
