// SPDX-License-Identifier: MIT
// The sequencer room's door for the engine, the tests and the fuzzers: the
// sequencer lives in sequencer/ and includes nothing from here but the
// sample-rate type (korvel_rate.hpp).
#ifndef KORVEL_SEQUENCER_HPP
#define KORVEL_SEQUENCER_HPP

#include "sequencer/sq_sequencer.hpp"

#endif // KORVEL_SEQUENCER_HPP
