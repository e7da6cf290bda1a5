// SPDX-License-Identifier: MIT
// Conversions of a mixed 32-bit sample into the integer sample types. Each
// first clamps to -32768..32767, so every integer format carries 16 bits.
#ifndef KORVEL_AUDIO_HPP
#define KORVEL_AUDIO_HPP

#include <cstdint>

int16_t kvl_cvtS16(int32_t s);
int8_t kvl_cvtS8(int32_t s);   // c / 256, toward zero
int32_t kvl_cvtS24(int32_t s); // c * 256
int32_t kvl_cvtS32(int32_t s); // c * 65536
uint16_t kvl_cvtU16(int32_t s);// c + 0x8000
uint8_t kvl_cvtU8(int32_t s);  // c / 256 + 128
uint32_t kvl_cvtU24(int32_t s);// c * 256 + 0x800000
uint32_t kvl_cvtU32(int32_t s);// c * 65536 + 0x80000000, modulo 2^32

#endif
