// SPDX-License-Identifier: MIT
// The embedded bank database of builds that leave it out
// (KORVEL_WITH_BANK_DB=OFF): no bank sets, so players start with no
// instruments until a bank file is loaded.
#ifdef KORVEL_NO_BANK_DB
#include "inst_db.h"

using namespace BanksDump;

const size_t g_embeddedBanksCount = 0;
const char *const g_embeddedBankNames[1] = {nullptr};
const BankEntry g_embeddedBanks[1] = {};
const size_t g_embeddedBanksMidiIndexCount = 0;
const size_t g_embeddedBanksMidiIndex[1] = {0};
const size_t g_embeddedBanksMidiCount = 0;
const MidiBankEntry g_embeddedBanksMidi[1] = {};
const size_t g_embeddedBanksInstrumentsCount = 0;
const InstrumentEntry g_embeddedBanksInstruments[1] = {};
const size_t g_embeddedBanksOperatorsCount = 0;
const OperatorEntry g_embeddedBanksOperators[1] = {};

#endif
