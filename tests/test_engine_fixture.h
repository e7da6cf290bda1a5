// SPDX-License-Identifier: MIT
// An engine on recording chips with a small bank of known instruments, and
// recorders for the note and debug hooks.
#ifndef KORVEL_TESTS_TEST_ENGINE_FIXTURE_H
#define KORVEL_TESTS_TEST_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_bank.hpp"
#include "recording_chip.h"

// Builds a MIDI engine whose chip writes, note hooks and debug messages land in plain containers,
// so tests can compare them with expected values. SetUp calls build, which creates the engine,
// selects recording chips, fills the bank and applies the setup before it connects the hooks.
// Tests then send realtime events; keyedOn reads the key state back from the write log, while the
// list helpers look into the engine's own channels. Calling build again replaces the engine.
struct HookCall
{
    int chipChannel;
    int note;
    int instrument;
    // Note velocity at key-on, 0 at release, and -1 when a pedal keeps the sound after note-off.
    int pressure;
    double bend;
};

// Programs of the test bank.
enum
{
    kProgPlain = 0,      // two-operator
    kProgDouble = 1,     // double-voice
    kProgFourOp = 2,     // four-operator
    kProgBlank = 3,
    kProgShort = 4,      // decays after 10 ms
    kProgFixed = 5,      // fixed note 48
    kProgOther = 6       // another two-operator timbre
};

class EngineTest : public ::testing::Test
{
protected:
    // Declared ahead of mp so that it is destroyed after the engine, whose chip factory is given
    // its address.
    RecordingLog log;
    std::unique_ptr<MIDIplay> mp;
    std::vector<HookCall> hooks;
    std::vector<std::string> messages;

    // The low bits of the modulator word take mult, so values 0 to 15 tell timbres apart: 5 gives
    // 0x00F4F205. Both voices get the same data.
    static OplInstMeta plainInstrument(uint8_t mult)
    {
        OplInstMeta ins = OplInstMeta();
        for(int v = 0; v < 2; ++v)
        {
            ins.timbres[v].modulatorE862 = 0x00F4F200u | mult;
            ins.timbres[v].carrierE862 = 0x00F4F201u;
            ins.timbres[v].modulator40 = 0x10;
            ins.timbres[v].carrier40 = 0x00;
            ins.timbres[v].feedConn = 0x06;
        }
        ins.keyOnMs = 5000;
        ins.keyOffMs = 300;
        return ins;
    }

    // Call it before notes play: a sounding note points at its bank entry, and clearing the banks
    // drops those entries.
    void installBank()
    {
        OPL3 &s = *mp->synth;
        s.m_insBanks.clear();
        OPL3::Bank &melodic = s.m_insBanks[0];
        // Programs 16 apart get equal data, but 0 to 15 differ, so kProgPlain and kProgOther are
        // distinct timbres.
        for(unsigned p = 0; p < 128; ++p)
            melodic.ins[p] = plainInstrument((uint8_t)(p & 0x0F));
        melodic.ins[kProgDouble].flags = InstFlag_DoubleVoice;
        melodic.ins[kProgDouble].voice2FineTune = 0.25;
        melodic.ins[kProgFourOp].flags = InstFlag_FourOp;
        melodic.ins[kProgBlank].flags = InstFlag_Blank;
        melodic.ins[kProgShort].keyOnMs = 10;
        melodic.ins[kProgFixed].flags = InstFlag_FixedNote;
        melodic.ins[kProgFixed].percussionKey = 48;

        OPL3::Bank &drums = s.m_insBanks[kvlBankIdPercussion];
        for(unsigned k = 0; k < 128; ++k)
            drums.ins[k] = plainInstrument(3);
    }

    static void noteHook(void *user, int chipChannel, int note, int instrument, int pressure, double bend)
    {
        static_cast<EngineTest *>(user)->hooks.push_back(HookCall{chipChannel, note, instrument, pressure, bend});
    }

    static void debugHook(void *user, const char *fmt, ...)
    {
        char buf[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(buf, sizeof(buf), fmt, args);
        va_end(args);
        static_cast<EngineTest *>(user)->messages.push_back(buf);
    }

    // chips OPL3 (or OPL2) chips with the given four-operator pairs.
    // recording false keeps the emulator chips of the registry.
    void build(unsigned chips = 2, int fourOps = 0, int chipType = CHIPTYPE_OPL3, bool recording = true)
    {
        log.chipType = chipType;
        mp.reset(new MIDIplay(44100));
        if(recording)
            mp->synth->setChipFactory(&RecordingChip::create, &log);
        mp->synth->embeddedBank = ~0u; // own bank, no database defaults
        mp->synth->m_insBankSetup = OplBankSetup();
        mp->setup.chipCount = chips;
        mp->setup.fourOpChannels = fourOps;
        installBank();
        mp->applySetup();
        mp->onNoteHook = &noteHook;
        mp->onNoteUserData = this;
        mp->onDebugMessage = &debugHook;
        mp->onDebugMessageUserData = this;
        // Drop the setup's own writes, so lastWrite answers -1 for a register untouched since
        // build. messages is not cleared and keeps texts from an earlier build.
        log.clear();
        hooks.clear();
    }

    void SetUp() override { build(); }

    // Register address of a chip channel's 0xB0 (key-on) register.
    static uint16_t keyOnReg(unsigned c)
    {
        // A chip has 23 channels, and local 9 starts the second register set: channel 32 is local
        // 9 of chip 1 and gives 0x1B0.
        const unsigned local = c % 23;
        return (uint16_t)(local < 9 ? 0xB0 + local : 0x1B0 + (local - 9));
    }

    // Last value written to a register of a chip, or -1.
    int lastWrite(unsigned chip, uint16_t reg) const
    {
        for(size_t i = log.writes.size(); i-- > 0;)
        {
            if(log.writes[i].chip == chip && log.writes[i].reg == reg)
                return log.writes[i].value;
        }
        return -1;
    }

    // A channel without a write since the last log.clear() counts as off, so clearing the log
    // forgets earlier key-ons.
    bool keyedOn(unsigned c) const
    {
        const int v = lastWrite(c / 23, keyOnReg(c));
        return v >= 0 && (v & 0x20) != 0;
    }

    size_t users(size_t c) const { return mp->chipChannels[c].users.size(); }
    size_t notes(size_t ch) const { return mp->midiChannels[ch].activeNotes.size(); }

    // The list must not be empty, as begin() is dereferenced unchecked; assert notes(ch) first.
    // The first entry is the oldest note.
    MIDIplay::MIDIchannel::NoteInfo &firstNote(size_t ch) { return *mp->midiChannels[ch].activeNotes.begin(); }

    // Chip channels of a note, in entry order.
    static std::vector<unsigned> chansOf(const MIDIplay::MIDIchannel::NoteInfo &n)
    {
        std::vector<unsigned> out;
        for(uint32_t i = 0; i < n.chipChannelCount; ++i)
            out.push_back(n.chipChannels[i].chipChan);
        return out;
    }

    size_t totalNotes() const
    {
        size_t n = 0;
        for(size_t ch = 0; ch < mp->midiChannels.size(); ++ch)
            n += notes(ch);
        return n;
    }

    // Counts a note once per channel it occupies: one double-voice note adds 2 here and 1 to
    // totalNotes.
    size_t totalUsers() const
    {
        size_t n = 0;
        for(size_t c = 0; c < mp->chipChannels.size(); ++c)
            n += users(c);
        return n;
    }

    void program(uint8_t ch, uint8_t prog) { mp->realTime_PatchChange(ch, prog); }

    // Leave only these local channels of chip 0 to the allocator.
    void onlyLocals(std::initializer_list<unsigned> locals)
    {
        // Set bits are reserved. {0, 1} turns 0x7FFFFF into 0x7FFFFC, and an empty list reserves
        // every channel, so no note can be placed.
        unsigned mask = 0x7FFFFF;
        for(unsigned l : locals)
            mask &= ~(1u << l);
        for(size_t chip = 0; chip < mp->synth->chipCount; ++chip)
            mp->reserveChipChannels(chip, chip == 0 ? mask : 0x7FFFFF);
    }
};

#endif
