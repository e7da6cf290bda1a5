// SPDX-License-Identifier: MIT
// The register map of the YMF262 (OPL3) and YM3812 (OPL2), written once for
// the chip manager's writes and the cores' write decoding. A register number
// is bank << 8 | offset; bank 1 exists on the OPL3 only.
#ifndef KORVEL_OPL_REGISTERS_H
#define KORVEL_OPL_REGISTERS_H

#include <cstdint>

namespace opl_reg
{

// Common registers of bank 0.
constexpr uint16_t kTest = 0x01;         // bit 5 on the OPL2: waveform select
constexpr uint16_t kTimerControl = 0x04; // IRQ reset and timer masks
constexpr uint16_t kNoteSelect = 0x08;   // bit 6: NTS, the keyboard split
constexpr uint16_t kRhythm = 0xBD;       // deep AM and vibrato, rhythm mode, drum keys

// Common registers of bank 1, by their offset there, and as full numbers.
constexpr uint16_t kBank1 = 0x100;
constexpr uint16_t kFourOpOffset = 0x04; // one bit per four-operator pair
constexpr uint16_t kNewOffset = 0x05;    // bit 0: NEW, the OPL3 mode
constexpr uint16_t kFourOp = kBank1 | kFourOpOffset;
constexpr uint16_t kNew = kBank1 | kNewOffset;

// Operator groups (offset & 0xE0), plus the operator's offset 0x00..0x15
// (offsets 6 and 7 of each eight have no operator).
constexpr uint16_t kAmVibEgtKsrMult = 0x20;
constexpr uint16_t kKslTl = 0x40;
constexpr uint16_t kArDr = 0x60;
constexpr uint16_t kSlRr = 0x80;
constexpr uint16_t kWave = 0xE0;
constexpr unsigned kOperatorGroupMask = 0xE0;

// Channel groups (offset & 0xF0), plus the channel 0..8.
constexpr uint16_t kFnumLow = 0xA0;
constexpr uint16_t kKeyBlockFnumHigh = 0xB0; // bit 5: key on
constexpr uint16_t kFeedbackConnect = 0xC0;  // bits 4, 5: left, right on the OPL3
constexpr unsigned kChannelGroupMask = 0xF0;

} // namespace opl_reg

#endif // KORVEL_OPL_REGISTERS_H
