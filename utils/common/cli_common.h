// SPDX-License-Identifier: MIT
// Helpers shared by korvel's command-line tools: strict number parsing,
// resolving banks, emulators and volume models by number or name, listing
// them, and the options every tool takes (GNU style, getopt_long).
#ifndef KORVEL_CLI_COMMON_H
#define KORVEL_CLI_COMMON_H

#include <korvel.h>

#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kvlcli
{

// The whole text is a base-10 integer within lo..hi (no sign-only, no
// trailing characters, no overflow).
bool parseInt(const char *text, long lo, long hi, long &out);
// The whole text is a finite decimal number.
bool parseDouble(const char *text, double &out);

// A library text as part of a one-line message: line breaks become spaces,
// trailing ones go.
std::string oneLine(const char *text);

// Volume models 0..14, by number or by short name ("dmx", "apogee", ...).
int volumeModelCount();
const char *volumeModelName(int model);  // NULL outside 0..14
bool resolveVolumeModel(const char *text, int &model, std::string &err);

struct EmulatorInfo
{
    int id;
    const char *shortName;  // "nuked", "dosbox", ...
    std::string name;       // the library's display name
};
// The emulators this build of the library offers.
const std::vector<EmulatorInfo> &emulators();
// By id, short name or display name (case-insensitive).
bool resolveEmulator(const char *text, int &id, std::string &err);

struct BankChoice
{
    enum Kind { Default, Embedded, File } kind = Default;
    int number = 0;      // Embedded
    std::string path;    // File
    std::string label;   // for messages
};
// Directories searched for installed banks (NAME.fmbk): KORVEL_BANK_PATH
// (colon-separated), then share/korvel/banks beside the executable's
// prefix, then the install prefix's.
std::vector<std::string> bankSearchDirs();
// Names (without .fmbk) of the installed banks, sorted, no duplicates.
std::vector<std::string> installedBanks();
// An embedded set by number or name (case-insensitive), an installed bank
// by name, or a bank file.
bool resolveBank(const char *text, BankChoice &bank, std::string &err);
// 0, or -1 with the reason in err.
int applyBank(KVL_Player *player, const BankChoice &bank, std::string &err);

void printBanks(FILE *f);
void printEmulators(FILE *f);
void printModels(FILE *f);
// "korvel X.Y.Z", the cores and the CPU level the exact core runs at.
std::string versionText(const char *tool);

// Settings every tool takes. -1 (or Default) keeps the library's default.
struct CommonOptions
{
    BankChoice bank;
    int emulator = -1;
    int chips = -1;
    int fourOps = -1;
    int volumeModel = -1;
    long rate = 44100;
    int verbosity = 1;  // 0 quiet, 1 normal, 2 verbose
};

// Option codes of the long-only common options (above any character).
enum
{
    OPT_LIST_BANKS = 0x1000,
    OPT_LIST_EMULATORS,
    OPT_LIST_MODELS,
    OPT_COMMON_END = 0x1100  // tools number their own long-only options from here
};

// Short letters: b: e: c: 4: r: m: q v (a tool adds its own, plus h and V).
extern const char kCommonShortOptions[];
// Appends the common long options to a tool's table (which then needs its
// terminating zero entry).
void addCommonLongOptions(std::vector<struct option> &table);
// 1: handled; 0: not a common option; -1: bad value (err says why).
// The list options print their list and set `listed`.
int handleCommonOption(int code, const char *arg, CommonOptions &opts, bool &listed,
                       std::string &err);
// Help text of the common options.
void printCommonHelp(FILE *f);
// Applies the settings to a new player (before loading music): 0, or -1
// with the reason in err.
int applyCommon(KVL_Player *player, const CommonOptions &opts, std::string &err);

} // namespace kvlcli

#endif
