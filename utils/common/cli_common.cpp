// SPDX-License-Identifier: MIT
// Shared command-line helpers of korvel's tools.
#include "cli_common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KORVEL_INSTALL_DATADIR
// Used when the build defines no data directory of its own. bankSearchDirs() appends
// "/korvel/banks" and compares directories as plain text, so a value ending in a slash would no
// longer match the same directory found through the executable.
#define KORVEL_INSTALL_DATADIR "/usr/local/share"
#endif

namespace kvlcli
{

// Leaves out untouched on failure, so the resolvers below can try a text as a number first and
// then go on to names. strtol itself skips leading blanks and takes a plus sign, so " +7" passes
// as 7, while "7x" and an empty text fail.
bool parseInt(const char *text, long lo, long hi, long &out)
{
    if(!text || !*text)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    char *end = NULL;
    long v = std::strtol(text, &end, 10);
    // An overflowing text comes back as LONG_MAX or LONG_MIN, which could lie inside lo..hi; the
    // errno test is what rejects it then.
    if(errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parseDouble(const char *text, double &out)
{
    if(!text || !*text)
        return false;
    errno = 0;
    char *end = NULL;
    double v = std::strtod(text, &end);
    // ERANGE covers numbers too large for a double. The isfinite test is still needed, because
    // strtod reads "inf" and "nan" as valid input without an error.
    if(errno == ERANGE || end == text || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

std::string oneLine(const char *text)
{
    std::string s = text ? text : "";
    // Trimming comes first, or the final line breaks would turn into trailing spaces. "a\r\nb\n"
    // becomes "a\r\nb" here and then "a  b" with two spaces, since each break character is
    // replaced by itself.
    while(!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    for(char &c : s)
        if(c == '\n' || c == '\r')
            c = ' ';
    return s;
}

namespace
{

// "auto", then the names of the library's driver-model table, whose rows run
// in public-number order; RSXX, the row past the public range, has none.
const char *const kModelNames[] = {
    "auto",
#define OPL_MODEL(id, key, name, volume, frequency, reads, file, cli) cli,
#include "models/opl_model_table.def"
#undef OPL_MODEL
};
// Ties the table to the public enumeration: "auto" plus the table rows must be one more than the
// count. A row added on one side alone stops the build instead of shifting names against numbers.
static_assert(sizeof(kModelNames) / sizeof(kModelNames[0]) == KORVEL_VolumeModel_Count + 1,
              "one row past the public models (RSXX)");
// Leaves out the last array element, RSXX. Loops over kModelNames must stop here and not at the
// array's size, because that element has no name to compare or print.
const int kModelCount = KORVEL_VolumeModel_Count;

struct EmuName
{
    int id;
    const char *shortName;
};
// The ids are not array positions (9 and 10 are absent), so look entries up by id. The order here
// is the order of emulators(), and versionText() takes the first entry as the default, so id 0 has
// to stay in front.
const EmuName kEmuNames[] = {
    {0, "nuked"},       {1, "nuked-fast"},  {2, "dosbox"},     {3, "opal"},
    {4, "java"},        {5, "esfmu"},       {6, "mame-opl2"},  {7, "ymfm-opl2"},
    {8, "ymfm-opl3"},   {11, "nuked-opl2"}, {12, "nuked-cqm"}, {13, "dosbox-opl2"},
};

bool isDir(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts whatever exists and is not a directory, so pipes and devices count as files too. stat
// follows symbolic links, so a link is judged by its target.
bool isFile(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Finds the install prefix from the running executable's path; an empty result means there is none
// to use, and bankSearchDirs() then skips that directory.
std::string exePrefix()
{
    char buf[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if(n <= 0)
        return std::string();
    std::string p(buf, (size_t)n);
    // PREFIX/bin/tool -> PREFIX
    for(int i = 0; i < 2; ++i)
    {
        // Each pass cuts one path component: "/opt/k/bin/tool" becomes "/opt/k/bin", then
        // "/opt/k". For "/tool" the first pass leaves an empty string, and the second finds no
        // slash and gives up.
        size_t s = p.rfind('/');
        if(s == std::string::npos)
            return std::string();
        p.erase(s);
    }
    return p;
}

} // namespace

int volumeModelCount() { return kModelCount; }

const char *volumeModelName(int model)
{
    return model >= 0 && model < kModelCount ? kModelNames[model] : NULL;
}

// Numbers go before names, and model is written only on success. text must not be null: parseInt()
// would tolerate it, but the name comparison and the message would not.
bool resolveVolumeModel(const char *text, int &model, std::string &err)
{
    long v;
    if(parseInt(text, 0, kModelCount - 1, v))
    {
        model = (int)v;
        return true;
    }
    for(int i = 0; i < kModelCount; ++i)
        if(strcasecmp(text, kModelNames[i]) == 0)
        {
            model = i;
            return true;
        }
    err = std::string("unknown volume model '") + text + "' (0.." +
          std::to_string(kModelCount - 1) + " or a name, see --list-models)";
    return false;
}

// Builds the list once, on the first call, by switching a temporary player to each known emulator
// and keeping those the library accepts. Later calls return the same vector, so references to it
// and to its entries stay valid.
const std::vector<EmulatorInfo> &emulators()
{
    static std::vector<EmulatorInfo> list;
    static bool probed = false;
    if(probed)
        return list;
    probed = true;
    KVL_Player *p = kvl_init(44100);
    for(const EmuName &e : kEmuNames)
    {
        EmulatorInfo info;
        info.id = e.id;
        info.shortName = e.shortName;
        // A refused switch drops the entry. If no player could be created, nothing can be tested,
        // and every entry is kept with an empty display name.
        if(p && kvl_switchEmulator(p, e.id) == 0)
            info.name = kvl_chipEmulatorName(p);
        else if(p)
            continue;
        list.push_back(info);
    }
    kvl_close(p);
    return list;
}

bool resolveEmulator(const char *text, int &id, std::string &err)
{
    long v;
    // When the text is a number, only ids are compared. A number above 1000 fails this parse, is
    // then compared as a name, and ends in the same error.
    const bool numeric = parseInt(text, 0, 1000, v);
    for(const EmulatorInfo &e : emulators())
        if((numeric && e.id == v) ||
           (!numeric && (strcasecmp(text, e.shortName) == 0 || strcasecmp(text, e.name.c_str()) == 0)))
        {
            id = e.id;
            return true;
        }
    err = std::string("unknown emulator '") + text + "' (see --list-emulators)";
    return false;
}

// The order is the precedence: resolveBank() takes the first directory that holds the bank, so the
// user's directories win over the installed ones.
std::vector<std::string> bankSearchDirs()
{
    std::vector<std::string> dirs;
    if(const char *env = std::getenv("KORVEL_BANK_PATH"))
    {
        std::string s(env);
        size_t at = 0;
        // Empty parts are skipped: "a::b" yields "a" at 0, nothing at 2 and "b" at 3, then at
        // becomes 5, past the size of 4, and the loop ends.
        while(at <= s.size())
        {
            size_t c = s.find(':', at);
            if(c == std::string::npos)
                c = s.size();
            if(c > at)
                dirs.push_back(s.substr(at, c - at));
            at = c + 1;
        }
    }
    std::string prefix = exePrefix();
    if(!prefix.empty())
        dirs.push_back(prefix + "/share/korvel/banks");
    dirs.push_back(std::string(KORVEL_INSTALL_DATADIR) + "/korvel/banks");
    // Drops repeats but keeps the first occurrence, which sorting would not. A tool run from
    // /usr/local/bin with the default data directory yields /usr/local/share/korvel/banks twice.
    std::vector<std::string> unique;
    for(const std::string &d : dirs)
        if(std::find(unique.begin(), unique.end(), d) == unique.end())
            unique.push_back(d);
    return unique;
}

std::vector<std::string> installedBanks()
{
    std::vector<std::string> names;
    for(const std::string &d : bankSearchDirs())
    {
        DIR *dir = ::opendir(d.c_str());
        if(!dir)
            continue;
        while(struct dirent *ent = ::readdir(dir))
        {
            std::string n = ent->d_name;
            // Requires more than the five characters of the extension, so a file called just
            // ".fmbk" gives no empty name. The comparison is case-sensitive, matching the name
            // resolveBank() builds.
            if(n.size() > 5 && n.compare(n.size() - 5, 5, ".fmbk") == 0)
                names.push_back(n.substr(0, n.size() - 5));
        }
        ::closedir(dir);
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. The same
    // name in two directories is listed once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Tries number, embedded name, installed name and file path in that order, and the first match
// wins. A file whose name is a number or an embedded bank's name therefore needs a path such as
// "./5". bank changes only on success.
bool resolveBank(const char *text, BankChoice &bank, std::string &err)
{
    const int count = kvl_getBanksCount();
    const char *const *names = kvl_getBankNames();
    long v;
    // The upper bound keeps the value within int for the cast below. A number past the last bank
    // fails at once and is not tried as a file name.
    if(parseInt(text, 0, 1L << 30, v))
    {
        if(v >= count)
        {
            err = std::string("unknown bank ") + text + " (0.." + std::to_string(count - 1) +
                  ", see --list-banks)";
            return false;
        }
        bank.kind = BankChoice::Embedded;
        bank.number = (int)v;
        bank.label = names[v];
        return true;
    }
    for(int i = 0; i < count && names[i]; ++i)
        if(strcasecmp(text, names[i]) == 0)
        {
            bank.kind = BankChoice::Embedded;
            bank.number = i;
            bank.label = names[i];
            return true;
        }
    // An installed bank by name (no path separators), then any file.
    if(!std::strchr(text, '/'))
        for(const std::string &d : bankSearchDirs())
        {
            std::string p = d + "/" + text + ".fmbk";
            if(isFile(p))
            {
                bank.kind = BankChoice::File;
                bank.path = p;
                bank.label = text;
                return true;
            }
        }
    if(isFile(text))
    {
        bank.kind = BankChoice::File;
        bank.path = text;
        bank.label = text;
        return true;
    }
    // At this point the text is either a directory or something stat could not find, hence the two
    // error codes. Text without a slash that is no directory was more likely meant as a bank name,
    // so it gets the other message.
    if(std::strchr(text, '/') || isDir(text))
        err = std::string("cannot open bank ") + text + ": " +
              std::strerror(isDir(text) ? EISDIR : ENOENT);
    else
        err = std::string("unknown bank '") + text + "' (see --list-banks)";
    return false;
}

// kind alone decides which field is read; number or path may still hold values from an earlier
// choice. With Default neither branch runs, and the player keeps the bank it has.
int applyBank(KVL_Player *player, const BankChoice &bank, std::string &err)
{
    if(bank.kind == BankChoice::Embedded && kvl_setBank(player, bank.number) != 0)
    {
        err = std::string("cannot use bank ") + bank.label + ": " + oneLine(kvl_errorInfo(player));
        return -1;
    }
    if(bank.kind == BankChoice::File && kvl_openBankFile(player, bank.path.c_str()) != 0)
    {
        err = std::string("cannot load bank ") + bank.path + ": " + oneLine(kvl_errorInfo(player));
        return -1;
    }
    return 0;
}

void printBanks(FILE *f)
{
    const char *const *names = kvl_getBankNames();
    const int count = kvl_getBanksCount();
    std::fprintf(f, "Embedded banks:\n");
    for(int i = 0; i < count && names[i]; ++i)
        std::fprintf(f, "  %3d  %s\n", i, names[i]);
    std::vector<std::string> inst = installedBanks();
    std::fprintf(f, "Installed banks (NAME.fmbk in");
    for(const std::string &d : bankSearchDirs())
        std::fprintf(f, " %s", d.c_str());
    std::fprintf(f, "):\n");
    if(inst.empty())
        std::fprintf(f, "  (none)\n");
    for(const std::string &n : inst)
        std::fprintf(f, "  %s\n", n.c_str());
}

// The first call may open a temporary player, because the list comes from emulators().
void printEmulators(FILE *f)
{
    std::fprintf(f, "Emulators:\n");
    for(const EmulatorInfo &e : emulators())
        std::fprintf(f, "  %3d  %-12s %s%s\n", e.id, e.shortName, e.name.c_str(),
                     e.id == 0 ? " (default)" : "");
}

void printModels(FILE *f)
{
    std::fprintf(f, "Volume models:\n");
    for(int i = 0; i < kModelCount; ++i)
        std::fprintf(f, "  %3d  %s\n", i, kModelNames[i]);
}

std::string versionText(const char *tool)
{
    std::string s = std::string(tool) + " (korvel " + kvl_linkedLibraryVersion() + ")\n";
    s += "cores: exact (sample-exact OPL3/OPL2) and fast (table-driven)\n";
    if(!emulators().empty())
        s += "default emulator: " + emulators()[0].name + "\n";
    // The level is worked out here from the CPU's features, not asked of the library. Tests run
    // from the highest level down, since a CPU with AVX-512 would also pass the AVX2 test.
    const char *level = "portable C++";
#if(defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
       __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2"))
        level = "AVX-512BW";
    else if(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        level = "AVX2";
#endif
    s += std::string("CPU level of the vector kernels: ") + level + "\n";
    return s;
}

// A colon marks an option that takes a value. The letters must agree with the table below, which
// returns the same codes for the long forms. The extern declaration in the header gives this
// constant external linkage; a const would otherwise be private to this source.
const char kCommonShortOptions[] = "b:e:c:4:r:m:qv";

void addCommonLongOptions(std::vector<struct option> &table)
{
    const struct option common[] = {
        {"bank", required_argument, NULL, 'b'},
        {"emulator", required_argument, NULL, 'e'},
        {"chips", required_argument, NULL, 'c'},
        {"four-op", required_argument, NULL, '4'},
        {"rate", required_argument, NULL, 'r'},
        {"volume-model", required_argument, NULL, 'm'},
        {"quiet", no_argument, NULL, 'q'},
        {"verbose", no_argument, NULL, 'v'},
        {"list-banks", no_argument, NULL, OPT_LIST_BANKS},
        {"list-emulators", no_argument, NULL, OPT_LIST_EMULATORS},
        {"list-models", no_argument, NULL, OPT_LIST_MODELS},
    };
    // The entries are copied, and their names are string literals, so they outlive this function.
    // Inserting may move the vector's storage, so take the pointer for getopt_long only after the
    // table is complete.
    table.insert(table.end(), std::begin(common), std::end(common));
}

// Only stores settings; applyCommon() later passes them to a player. arg must be non-null for the
// options that take a value, while the others never read it.
int handleCommonOption(int code, const char *arg, CommonOptions &opts, bool &listed,
                       std::string &err)
{
    long v;
    switch(code)
    {
    case 'b':
        return resolveBank(arg, opts.bank, err) ? 1 : -1;
    case 'e':
        return resolveEmulator(arg, opts.emulator, err) ? 1 : -1;
    case 'c':
        if(!parseInt(arg, 1, 100, v))
        {
            err = std::string("bad chip count '") + arg + "' (1..100)";
            return -1;
        }
        opts.chips = (int)v;
        return 1;
    case '4':
        // 600 is 100 chips times 6 channels. The chip count may come later on the command line, so
        // "-4 50 -c 2" passes here and is left to the library when applyCommon() sets it.
        if(!parseInt(arg, 0, 600, v))
        {
            err = std::string("bad four-operator channel count '") + arg + "' (0..6 per chip)";
            return -1;
        }
        opts.fourOps = (int)v;
        return 1;
    case 'r':
        if(!parseInt(arg, 8000, 384000, v))
        {
            err = std::string("bad sample rate '") + arg + "' (8000..384000)";
            return -1;
        }
        opts.rate = v;
        return 1;
    case 'm':
        return resolveVolumeModel(arg, opts.volumeModel, err) ? 1 : -1;
    case 'q':
        opts.verbosity = 0;
        return 1;
    case 'v':
        opts.verbosity = 2;
        return 1;
    case OPT_LIST_BANKS:
        printBanks(stdout);
        listed = true;
        return 1;
    case OPT_LIST_EMULATORS:
        printEmulators(stdout);
        listed = true;
        return 1;
    case OPT_LIST_MODELS:
        printModels(stdout);
        listed = true;
        return 1;
    default:
        return 0;
    }
}

// Ranges and defaults are written out by hand here, so a change to the limits in
// handleCommonOption(), the model table or CommonOptions has to be repeated in this text.
void printCommonHelp(FILE *f)
{
    std::fprintf(f,
                 "  -b, --bank N|NAME|FILE   embedded bank set by number or name, an installed\n"
                 "                           bank by name, or a bank file\n"
                 "  -e, --emulator ID|NAME   chip emulator (default 0, nuked)\n"
                 "  -c, --chips N            number of chips, 1..100\n"
                 "  -4, --four-op N          four-operator channels over all chips (default: automatic)\n"
                 "  -r, --rate HZ            sample rate, 8000..384000 (default 44100)\n"
                 "  -m, --volume-model N|NAME  volume model, 0..14 or a name\n"
                 "  -q, --quiet              print errors only\n"
                 "  -v, --verbose            print the song's metadata too\n"
                 "      --list-banks, --list-emulators, --list-models\n");
}

// Stops at the first failure, leaving the earlier settings in place on the player. rate and
// verbosity are not applied here; the rate is an argument of kvl_init(), so the tool has to pass
// it when it creates the player.
int applyCommon(KVL_Player *player, const CommonOptions &opts, std::string &err)
{
    if(opts.emulator >= 0 && kvl_switchEmulator(player, opts.emulator) != 0)
    {
        err = std::string("cannot use emulator ") + std::to_string(opts.emulator) + ": " +
              oneLine(kvl_errorInfo(player));
        return -1;
    }
    if(opts.chips > 0 && kvl_setNumChips(player, opts.chips) != 0)
    {
        err = std::string("cannot use ") + std::to_string(opts.chips) + " chips: " +
              oneLine(kvl_errorInfo(player));
        return -1;
    }
    if(applyBank(player, opts.bank, err) != 0)
        return -1;
    // Comes after the bank, so that a model chosen on the command line is set last; bank files
    // carry a volume model field too.
    if(opts.volumeModel >= 0)
        kvl_setVolumeRangeModel(player, opts.volumeModel);
    // Zero is a real request for no four-operator channels, and only -1 means automatic. The count
    // spans all chips, so the chip count must already be set.
    if(opts.fourOps >= 0 && kvl_setNumFourOpsChn(player, opts.fourOps) != 0)
    {
        err = std::string("cannot use ") + std::to_string(opts.fourOps) +
              " four-operator channels: " + oneLine(kvl_errorInfo(player));
        return -1;
    }
    return 0;
}

} // namespace kvlcli
