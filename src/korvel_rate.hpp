// SPDX-License-Identifier: MIT
// The one type of a sample rate: output frames per second. Players run at
// 49..3181823 Hz (kOplMinOutputRate..kOplMaxOutputRate); the sequencer's
// PCM stream and the chips' setRate take the same type.
#ifndef KORVEL_RATE_HPP
#define KORVEL_RATE_HPP

#include <cstdint>

using KvlSampleRate = uint32_t;

#endif // KORVEL_RATE_HPP
