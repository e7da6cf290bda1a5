// SPDX-License-Identifier: MIT
// The C interface: argument checks, forwarding to the engine, conversion of
// results. No exception crosses this layer.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_private.hpp"
#include "chips/chip_registry.h"
#include "chips/opl_chip_base.h"

#include <korvel.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>


// Exposes the engine to C callers as flat functions on a handle that holds one engine pointer. A
// call first turns the handle into an engine through engineOf, and a missing engine yields that
// function's own "no player" result. Loads share runLoad, which settles refusals, error texts and
// running out of memory in one place. Host hooks are called through small forwarding functions
// that mark the player busy; meanwhile calls such as closing, loading or seeking are refused, and
// real-time MIDI calls are queued. Outside a hook, a real-time call acts at once and then drains
// that queue before it returns.
static const KVL_Version g_version = {KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR,
                                      KORVEL_VERSION_PATCH};

// Folds two cases into one NULL: no handle, and a handle without an engine. Callers therefore need
// a single test before they touch the engine.
static inline MIDIplay *engineOf(KVL_Player *device)
{
    return device ? device->engine : NULL;
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

KORVEL_EXPORT KVL_Player *kvl_init(long sampleRate)
{
    // Below 49 Hz the resampler step is 0; above the limit its products
    // overflow 32 bits.
    if(sampleRate < (long)kOplMinOutputRate || sampleRate > (long)kOplMaxOutputRate)
    {
        // No player exists yet to carry an error text, so every failure in this function goes to
        // the library-wide text, which kvl_errorString reads. snprintf cuts the message at 127
        // characters rather than run past the buffer.
        char buf[128];
        std::snprintf(buf, sizeof(buf), "Can't initialize KORVEL: sample rate %ld is outside %u..%u Hz!",
                      sampleRate, (unsigned)kOplMinOutputRate, (unsigned)kOplMaxOutputRate);
        kvl_setGlobalError(buf);
        return NULL;
    }

    // The handle comes from malloc and its engine from new, so each has to be released its own
    // way: free here and in kvl_close for the handle, delete for the engine. malloc runs no
    // constructor, so the engine field holds garbage until it is set.
    KVL_Player *device = (KVL_Player *)std::malloc(sizeof(KVL_Player));
    if(!device)
    {
        kvl_setGlobalError("Can't initialize KORVEL: out of memory!");
        return NULL;
    }

    // Set before the engine exists: a throwing constructor leaves it null.
    device->engine = NULL;
    // Two failures end in the same handler. If the constructor throws, the assignment never
    // happens, the field is still NULL and delete does nothing. If the four-operator calculation
    // throws, the engine is complete and delete destroys it.
    try
    {
        device->engine = new MIDIplay((KvlSampleRate)sampleRate);
        kvlCalculateFourOpChannels(device->engine, false);
    }
    catch(...)
    {
        // The engine's constructor reports running out of memory by exception.
        delete device->engine;
        std::free(device);
        kvl_setGlobalError("Can't initialize KORVEL: out of memory!");
        return NULL;
    }
    return device;
}

// A null handle is accepted and ignored. The hook check has to come before the delete, because a
// refused close must leave the player whole. After a close that went through, the handle itself is
// freed and must not be used again.
KORVEL_EXPORT void kvl_close(KVL_Player *device)
{
    if(!device)
        return;
    // Closing from one of its own hooks would free what the caller walks:
    // ignored, the host closes it once the call returns.
    if(device->engine && device->engine->refuseInHook("kvl_close"))
        return;
    delete device->engine;
    device->engine = NULL;
    std::free(device);
}

// Refused from a hook, since it resets state that the engine is in the middle of using. The drain
// comes last, so that real-time calls queued by hooks during the reset are played on the reset
// state and not wiped by it.
KORVEL_EXPORT void kvl_reset(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    if(play->refuseInHook("kvl_reset"))
        return;
    play->partialReset();
    play->resetMIDI();
    play->drainRealTime();
}

// ---------------------------------------------------------------------------
// Chips and channels
// ---------------------------------------------------------------------------

KORVEL_EXPORT int kvl_setNumChips(KVL_Player *device, int numChips)
{
    // The two failure codes differ on purpose for the caller: -2 means no player, -1 means refused
    // from a hook or out of range. The range is tested while the value is still signed, so 0 and
    // -5 fail here instead of turning into huge unsigned counts.
    MIDIplay *play = engineOf(device);
    if(!play)
        return -2;
    if(play->refuseInHook("kvl_setNumChips"))
        return -1;
    if(numChips < 1 || numChips > 100)
    {
        play->setErrorString("number of chips may only be 1..100.\n");
        return -1;
    }
    play->setChipCount((unsigned)numChips);
    return 0;
}

// Returns the count that was asked for, while kvl_getNumChipsObtained returns the count the engine
// really has. Both use -2 for a missing player, which cannot be mistaken for a count.
KORVEL_EXPORT int kvl_getNumChips(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -2;
    return (int)play->chipsRequested();
}

KORVEL_EXPORT int kvl_getNumChipsObtained(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -2;
    return (int)play->chipsObtained();
}

KORVEL_EXPORT int kvl_setNumFourOpsChn(KVL_Player *device, int ops4)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    if(play->refuseInHook("kvl_setNumFourOpsChn"))
        return -1;
    // No range is checked at this level: the engine decides, and its false becomes -1. A missing
    // player and a refusal from a hook give the same -1, so the code alone does not tell them
    // apart.
    return play->setFourOpChannels(ops4) ? 0 : -1;
}

KORVEL_EXPORT int kvl_getNumFourOpsChn(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -2;
    return play->fourOpsRequested();
}

KORVEL_EXPORT int kvl_getNumFourOpsChnObtained(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -2;
    return (int)play->fourOpsObtained();
}

// Here -1 means no player or a call from a hook, and -2 means a chip the engine does not accept. A
// negative chip is caught before the cast to size_t, which would turn -1 into the largest index.
KORVEL_EXPORT int kvl_reserveChipChannels(KVL_Player *device, int chip, int count)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    if(play->refuseInHook("kvl_reserveChipChannels"))
        return -1;
    if(chip < 0)
        return -2;
    // A channel mask: -1 reserves every channel.
    return play->reserveChipChannels((size_t)chip, (unsigned)count) ? 0 : -2;
}

// A missing player or a negative chip gives 0, the same answer as a chip with no reserved
// channels.
KORVEL_EXPORT int kvl_getReservedChipChannels(KVL_Player *device, int chip)
{
    MIDIplay *play = engineOf(device);
    if(!play || chip < 0)
        return 0;
    return (int)play->getReservedChipChannels((size_t)chip);
}

// ---------------------------------------------------------------------------
// Synthesis options
// ---------------------------------------------------------------------------

KORVEL_EXPORT void kvl_setPercMode(KVL_Player *device, int percmod)
{
    // Rhythm mode follows the loaded bank.
    (void)device;
    (void)percmod;
}

// The three tri-state flags: stored as given; negative means the bank's own.
KORVEL_EXPORT void kvl_setHVibrato(KVL_Player *device, int hvibro)
{
    if(MIDIplay *play = engineOf(device))
        play->setDeepVibrato(hvibro);
}

// Reports whether the vibrato is on, not the value that was set. After kvl_setHVibrato(device, -1)
// the answer is still 0 or 1; a -1 from here only means that there is no player.
KORVEL_EXPORT int kvl_getHVibrato(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    return play ? (play->deepVibratoOn() ? 1 : 0) : -1;
}

KORVEL_EXPORT void kvl_setHTremolo(KVL_Player *device, int htremo)
{
    if(MIDIplay *play = engineOf(device))
        play->setDeepTremolo(htremo);
}

// Follows the same rule as kvl_getHVibrato: 0 or 1 for the state in effect, -1 for no player.
KORVEL_EXPORT int kvl_getHTremolo(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    return play ? (play->deepTremoloOn() ? 1 : 0) : -1;
}

KORVEL_EXPORT void kvl_setScaleModulators(KVL_Player *device, int smod)
{
    if(MIDIplay *play = engineOf(device))
        play->setScaleModulators(smod);
}

KORVEL_EXPORT void kvl_setFullRangeBrightness(KVL_Player *device, int fr_brightness)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->setFullRangeBrightness(fr_brightness != 0);
}

KORVEL_EXPORT void kvl_setAutoArpeggio(KVL_Player *device, int aaEn)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->setAutoArpeggio(aaEn != 0);
}

KORVEL_EXPORT int kvl_getAutoArpeggio(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return 0;
    return play->autoArpeggio() ? 1 : 0;
}

KORVEL_EXPORT void kvl_setSoftPanEnabled(KVL_Player *device, int softPanEn)
{
    if(MIDIplay *play = engineOf(device))
        play->setSoftPanning(softPanEn != 0);
}

KORVEL_EXPORT void kvl_setLogarithmicVolumes(KVL_Player *device, int logvol)
{
    if(MIDIplay *play = engineOf(device))
        play->setLogarithmicVolumes(logvol != 0);
}

// One unsigned comparison covers both ends of the range: with a 32-bit int, -1 converts to
// 4294967295, which is far above the count. A bad value is replaced, not reported, since the
// function returns nothing.
KORVEL_EXPORT void kvl_setVolumeRangeModel(KVL_Player *device, int volumeModel)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    // Every value outside 0..14, negative ones included, means automatic.
    if((unsigned)volumeModel >= (unsigned)KORVEL_VolumeModel_Count)
        volumeModel = KORVEL_VolumeModel_AUTO;
    play->setVolumeModel(volumeModel);
}

// Asks for the model in force, so after an automatic setting the answer need not be the number
// that was passed in.
KORVEL_EXPORT int kvl_getVolumeRangeModel(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    return play->volumeModelInForce();
}

// Values outside the range fall back to automatic, as with the volume model. The count itself is
// already out of range, hence the >= on the upper end.
KORVEL_EXPORT void kvl_setChannelAllocMode(KVL_Player *device, int chanalloc)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    if(chanalloc < KORVEL_ChanAlloc_AUTO || chanalloc >= KORVEL_ChanAlloc_Count)
        chanalloc = KORVEL_ChanAlloc_AUTO;
    play->setChannelAllocMode(chanalloc);
}

KORVEL_EXPORT int kvl_getChannelAllocMode(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    return play->getChannelAllocMode();
}

KORVEL_EXPORT int kvl_setDeviceIdentifier(KVL_Player *device, unsigned id)
{
    MIDIplay *play = engineOf(device);
    // The limit is tested before the value is narrowed to 8 bits. Otherwise 256 would become 0 and
    // pass as a valid identifier. No error text is set for either failure.
    if(!play || id > 15)
        return -1;
    play->setDeviceId((uint8_t)id);
    return 0;
}

KORVEL_EXPORT void kvl_setDeviceFilterMask(KVL_Player *device, unsigned mask)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->deviceFilterMask = mask;
}

KORVEL_EXPORT void kvl_setModeEMIDI(KVL_Player *device, int emidi)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->song().setModeEMIDI(emidi != 0);
}

KORVEL_EXPORT void kvl_setLoopEnabled(KVL_Player *device, int loopEn)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->song().setLoopEnabled(loopEn != 0);
}

KORVEL_EXPORT void kvl_setLoopCount(KVL_Player *device, int loopCount)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->song().setLoopCount(loopCount);
}

KORVEL_EXPORT void kvl_setLoopHooksOnly(KVL_Player *device, int loopHooksOnly)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->song().setLoopHooksOnly(loopHooksOnly != 0);
}

// Only the lower end is corrected here; a number past the last song goes to the sequencer as
// given.
KORVEL_EXPORT void kvl_selectSongNum(KVL_Player *device, int songNumber)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    if(play->refuseInHook("kvl_selectSongNum"))
        return;
    // A negative song number counts as the first song.
    if(songNumber < 0)
        songNumber = 0;
    play->song().selectSong(songNumber);
}

KORVEL_EXPORT int kvl_getSongsCount(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return 0;
    return play->song().songCount();
}

// Rates of the formats whose files carry none; read at the next load.
static int setFormatRate(KVL_Player *device, unsigned hz, void (KvlSong::*set)(uint32_t))
{
    // The setter arrives as a member pointer so that the MUS and IMF calls share one range check.
    // The limit is inclusive: 0 and 10000 are passed on, 10001 is refused with a text and the
    // earlier rate stays.
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    if(hz > 10000)
    {
        play->setErrorString("Tick rate out of range (0..10000 ticks per second)");
        return -1;
    }
    KvlSong song = play->song();
    (song.*set)((uint32_t)hz);
    return 0;
}

KORVEL_EXPORT int kvl_setMusRate(KVL_Player *device, unsigned ticksPerSecond)
{
    return setFormatRate(device, ticksPerSecond, &KvlSong::setMusRate);
}

KORVEL_EXPORT int kvl_setImfRate(KVL_Player *device, unsigned ticksPerSecond)
{
    return setFormatRate(device, ticksPerSecond, &KvlSong::setImfRate);
}

// ---------------------------------------------------------------------------
// Emulators
// ---------------------------------------------------------------------------

KORVEL_EXPORT int kvl_switchEmulator(KVL_Player *device, int emulator)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    // Both checks come before the engine is touched, so a refused or unavailable emulator leaves
    // the current one running.
    if(play->refuseInHook("kvl_switchEmulator"))
        return -1;
    if(!kvl_isEmulatorAvailable(emulator))
    {
        // The lookup gives NULL when it has no specific text for this number; the general message
        // then stands in, so a failed switch does not leave without a reason.
        const char *missing = kvl_emulatorMissingText(emulator);
        play->setErrorString(missing ? missing : "OPL3 MIDI: Unknown emulation core!");
        return -1;
    }
    play->setEmulator(emulator);
    return 0;
}

KORVEL_EXPORT int kvl_setRunAtPcmRate(KVL_Player *device, int enabled)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    if(play->refuseInHook("kvl_setRunAtPcmRate"))
        return -1;
    play->setRunAtPcmRate(enabled != 0);
    return 0;
}

KORVEL_EXPORT const char *kvl_chipEmulatorName(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    return play ? play->chipEmulatorName() : "Unknown";
}

KORVEL_EXPORT const char *kvl_emulatorName(void)
{
    return "<kvl_emulatorName() is deprecated! Use kvl_chipEmulatorName() instead!>";
}

// Fails for every input and ignores the port settings. With a player the reason is left in its
// error text; without one only the -1 remains.
KORVEL_EXPORT int kvl_switchSerialHW(KVL_Player *device, const char *name, unsigned baud,
                                     unsigned protocol)
{
    (void)name;
    (void)baud;
    (void)protocol;
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    play->setErrorString("KORVEL: The hardware serial mode is not enabled in this build");
    return -1;
}

// Takes no player, so there is nowhere to leave a reason: the result is a bare -1.
KORVEL_EXPORT int kvl_switchDOSHW(int chipType, uint16_t baseAddress)
{
    (void)chipType;
    (void)baseAddress;
    return -1;
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

// Runs one load with the common checks: a null player sets the library-wide
// text, a failure without a reason of its own gets the fallback text.
template <class Load>
static int runLoad(const char *call, KVL_Player *device, bool argsValid, const char *fallback, Load load)
{
    MIDIplay *play = engineOf(device);
    if(!play)
    {
        kvl_setGlobalError("Can't load file: KORVEL is not initialized");
        return -1;
    }
    // Tested before the error text is cleared and the step restarted, so a load refused from a
    // hook has touched neither.
    if(play->refuseInHook(call))
        return -1;
    // Runs before the arguments are looked at, so a load that later fails has restarted the step
    // too.
    play->clock.restartStep();
    // Emptied so that the test after the load can tell whether the loader left a reason of its
    // own. A text from an earlier call would otherwise be taken for this load's reason, and the
    // fallback would be skipped.
    play->errorString.clear();
    bool ok = false;
    try
    {
        // The order matters: && skips the load when the arguments are bad. The file loaders build
        // a std::string from the path, which is undefined for a null pointer. A skipped load
        // leaves the text empty, so the caller gets the fallback.
        ok = argsValid && load(play);
    }
    catch(const std::bad_alloc &)
    {
        // Replaces whatever text the loader may have set before memory ran out, and keeps the
        // fallback as a prefix, as in "KORVEL: Can't load file: out of memory".
        play->setErrorString(std::string(fallback) + ": out of memory");
        return -1;
    }
    if(!ok)
    {
        if(play->errorString.empty())
            play->setErrorString(fallback);
        return -1;
    }
    return 0;
}

KORVEL_EXPORT int kvl_openBankFile(KVL_Player *device, const char *filePath)
{
    int rc = runLoad("kvl_openBankFile", device, filePath != NULL, "KORVEL: Can't load file", [&](MIDIplay *play) {
        // A bank that fails to load leaves everything as it was.
        if(!play->LoadBank(std::string(filePath)))
            return false;
        // Cleared only after a successful load, so a failed bank leaves the flag matching the bank
        // that is still in place.
        play->cmfBankInStore = false;
        return true;
    });
    // A result of 0 proves that the handle and its engine exist, because runLoad returns -1
    // otherwise, so the direct use of device->engine needs no test. The four-operator channels are
    // recalculated because the new bank may need a different number of them, and that result
    // becomes the call's own.
    return rc == 0 ? kvlCalculateFourOpChannels(device->engine, true) : rc;
}

// The size is signed here, so a negative one has to be refused before the cast to size_t makes it
// enormous. A size of 0 passes this check and is left to the loader.
KORVEL_EXPORT int kvl_openBankData(KVL_Player *device, const void *mem, long size)
{
    int rc = runLoad("kvl_openBankData", device, mem != NULL && size >= 0, "KORVEL: Can't load data from memory",
                     [&](MIDIplay *play) {
                         if(!play->LoadBank(mem, (size_t)size))
                             return false;
                         play->cmfBankInStore = false;
                         return true;
                     });
    return rc == 0 ? kvlCalculateFourOpChannels(device->engine, true) : rc;
}

KORVEL_EXPORT int kvl_openFile(KVL_Player *device, const char *filePath)
{
    return runLoad("kvl_openFile", device, filePath != NULL, "KORVEL: Can't load file",
                   [&](MIDIplay *play) { return play->LoadMIDI(std::string(filePath)); });
}

// The size is unsigned, unlike in kvl_openBankData, so only the pointer needs a check. Loading a
// song does not recalculate the four-operator channels the way a bank load does.
KORVEL_EXPORT int kvl_openData(KVL_Player *device, const void *mem, unsigned long size)
{
    return runLoad("kvl_openData", device, mem != NULL, "KORVEL: Can't load data from memory",
                   [&](MIDIplay *play) { return play->LoadMIDI(mem, (size_t)size); });
}

// ---------------------------------------------------------------------------
// Errors and versions
// ---------------------------------------------------------------------------

KORVEL_EXPORT const char *kvl_errorString(void)
{
    return kvl_globalError();
}

// With a null handle this gives the library-wide text, so a host can ask for the reason right
// after kvl_init returned NULL. With a player, the pointer leads into the player's own string: it
// holds until that text changes or the player is closed, and the caller must not free it.
KORVEL_EXPORT const char *kvl_errorInfo(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return kvl_globalError();
    return play->errorString.c_str();
}

KORVEL_EXPORT const char *kvl_linkedLibraryVersion(void)
{
    // This literal stands apart from g_version, which is built from the version macros, so a
    // version change has to reach both.
    return "1.6.3";
}

KORVEL_EXPORT const KVL_Version *kvl_linkedVersion(void)
{
    // Points at static storage, valid for the whole run and not to be freed.
    return &g_version;
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

// The sequencer calls the host's hooks through these, so that every hook call
// marks the player busy (see MIDIplay::HookScope).
static void rawEventThrough(void *u, uint8_t type, uint8_t subtype, uint8_t channel, const uint8_t *data,
                            size_t len)
{
    // The sequencer hands back the player that was registered with the hook; the host's own user
    // data is fetched from the player at call time. So a changed hook takes effect on the next
    // event.
    MIDIplay *play = static_cast<MIDIplay *>(u);
    if(!play->onRawEvent)
        return;
    // Lives until the function returns, so the whole host call is covered. During that time
    // inHook() holds: kvl_rt_noteOff queues its note and kvl_close is refused.
    MIDIplay::HookScope busy(*play);
    play->onRawEvent(play->onRawEventUserData, type, subtype, channel, data, len);
}

static void debugMessageThrough(void *u, const char *fmt, ...)
{
    MIDIplay *play = static_cast<MIDIplay *>(u);
    if(!play->onDebugMessage)
        return;
    // A fixed buffer keeps the formatting free of allocation. Longer messages are cut to 511
    // characters plus the terminating zero.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format. A percent sign in it, say from
    // a song title, would otherwise be read as a conversion with no matching argument.
    play->debugMessage("%s", text);
}

static void loopStartThrough(void *u)
{
    MIDIplay *play = static_cast<MIDIplay *>(u);
    if(!play->onLoopStart)
        return;
    MIDIplay::HookScope busy(*play);
    play->onLoopStart(play->onLoopStartUserData);
}

static void loopEndThrough(void *u)
{
    MIDIplay *play = static_cast<MIDIplay *>(u);
    if(!play->onLoopEnd)
        return;
    MIDIplay::HookScope busy(*play);
    play->onLoopEnd(play->onLoopEndUserData);
}

// Passes the trigger number and track through unchanged, under the same busy mark as the raw event
// and loop hooks.
static void triggerThrough(void *u, unsigned trigger, size_t track)
{
    MIDIplay *play = static_cast<MIDIplay *>(u);
    if(!play->onTrigger)
        return;
    MIDIplay::HookScope busy(*play);
    play->onTrigger(play->onTriggerUserData, trigger, track);
}

// The hook and its user data are stored in the player, and the sequencer only gets rawEventThrough
// with the player as its argument. Passing a null hook unregisters that function as well, so the
// sequencer no longer calls into this layer for raw events.
KORVEL_EXPORT void kvl_setRawEventHook(KVL_Player *device, KVL_RawEventHook rawEventHook,
                                       void *userData)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->onRawEvent = rawEventHook;
    play->onRawEventUserData = userData;
    play->song().setEventHook(rawEventHook ? rawEventThrough : nullptr, play);
}

// Unlike the other hook setters, this one only stores the pair in the player. Nothing is
// registered with the sequencer.
KORVEL_EXPORT void kvl_setNoteHook(KVL_Player *device, KVL_NoteHook noteHook, void *userData)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->onNoteHook = noteHook;
    play->onNoteUserData = userData;
}

KORVEL_EXPORT void kvl_setDebugMessageHook(KVL_Player *device,
                                           KVL_DebugMessageHook debugMessageHook, void *userData)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->onDebugMessage = debugMessageHook;
    play->onDebugMessageUserData = userData;
    play->song().setDebugMessageHook(debugMessageHook ? debugMessageThrough : nullptr, play);
}

KORVEL_EXPORT void kvl_setLoopStartHook(KVL_Player *device, KVL_LoopPointHook loopStartHook,
                                        void *userData)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->onLoopStart = loopStartHook;
    play->onLoopStartUserData = userData;
    play->song().setLoopStartHook(loopStartHook ? loopStartThrough : nullptr, play);
}

KORVEL_EXPORT void kvl_setLoopEndHook(KVL_Player *device, KVL_LoopPointHook loopEndHook,
                                      void *userData)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    play->onLoopEnd = loopEndHook;
    play->onLoopEndUserData = userData;
    play->song().setLoopEndHook(loopEndHook ? loopEndThrough : nullptr, play);
}

// ---------------------------------------------------------------------------
// Playback control and metadata
// ---------------------------------------------------------------------------

KORVEL_EXPORT double kvl_totalTimeLength(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1.0;
    return play->song().length();
}

KORVEL_EXPORT double kvl_loopStartTime(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1.0;
    return play->song().loopStart();
}

KORVEL_EXPORT double kvl_loopEndTime(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1.0;
    return play->song().loopEnd();
}

KORVEL_EXPORT double kvl_positionTell(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1.0;
    return play->song().position();
}

// The argument is tested before the hook check, so a seek that would do nothing anyway is dropped
// quietly even from inside a hook.
KORVEL_EXPORT void kvl_positionSeek(KVL_Player *device, double seconds)
{
    MIDIplay *play = engineOf(device);
    // NaN and negative times do nothing; +inf is past the end like any
    // other time there.
    if(!play || !(seconds >= 0.0))
        return;
    if(play->refuseInHook("kvl_positionSeek"))
        return;
    play->positionSeek(seconds);
}

KORVEL_EXPORT void kvl_positionRewind(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return;
    if(play->refuseInHook("kvl_positionRewind"))
        return;
    play->positionRewind();
}

// Bad values leave the tempo as it was and report nothing. Both tests are needed: NaN <= 0.0 and
// +inf <= 0.0 are both false, so the comparison alone would let them through.
KORVEL_EXPORT void kvl_setTempo(KVL_Player *device, double tempo)
{
    MIDIplay *play = engineOf(device);
    // An infinite multiplier would make the next wait NaN.
    if(!play || !std::isfinite(tempo) || tempo <= 0.0)
        return;
    play->song().setTempo(tempo);
}

// Gives an empty string rather than NULL without a player, so the host can print the result
// unchecked. The other title functions do the same.
KORVEL_EXPORT const char *kvl_metaMusicTitle(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return "";
    return play->song().title();
}

KORVEL_EXPORT const char *kvl_metaMusicCopyright(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return "";
    return play->song().copyright();
}

KORVEL_EXPORT size_t kvl_metaTrackTitleCount(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return 0;
    return play->song().trackTitleCount();
}

KORVEL_EXPORT const char *kvl_metaTrackTitle(KVL_Player *device, size_t index)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return "";
    // Valid indexes run from 0 to the count minus 1: with three titles, index 3 already gives
    // "INVALID". That text is an ordinary string, so a host that must tell it from a real title
    // should compare against kvl_metaTrackTitleCount first.
    if(index >= play->song().trackTitleCount())
        return "INVALID";
    return play->song().trackTitle(index);
}

KORVEL_EXPORT size_t kvl_metaMarkerCount(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return 0;
    return play->song().markerCount();
}

KORVEL_EXPORT KVL_MarkerEntry kvl_metaMarker(KVL_Player *device, size_t index)
{
    // The placeholder is filled in before any check, so a missing player and an index past the end
    // return the same complete entry, with a label that is never NULL.
    KVL_MarkerEntry marker;
    marker.label = "INVALID";
    marker.posTime = 0.0;
    marker.posTicks = 0;
    MIDIplay *play = engineOf(device);
    if(!play || index >= play->song().markerCount())
        return marker;
    return play->song().marker(index);
}

KORVEL_EXPORT size_t kvl_trackCount(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return 0;
    return play->song().trackCount();
}

KORVEL_EXPORT int kvl_setTrackOptions(KVL_Player *device, size_t trackNumber,
                                      unsigned trackOptions)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    // Bits above the two defined ones mark a caller's mistake: nothing is
    // done rather than a guess at what was meant.
    if(trackOptions > 3)
    {
        play->setErrorString("KORVEL: unknown track options (only 0..3 are defined)");
        return -1;
    }
    KvlSong seq = play->song();
    switch(trackOptions)
    {
    // Solo hands the track number on with no result to check, so it reports success for any
    // number. On and Off turn the sequencer's false into -1, without setting a text here.
    case KORVEL_TrackOption_Solo:
        seq.setSoloTrack(trackNumber);
        break;
    case KORVEL_TrackOption_On:
        if(!seq.setTrackEnabled(trackNumber, true))
            return -1;
        break;
    case KORVEL_TrackOption_Off:
        if(!seq.setTrackEnabled(trackNumber, false))
            return -1;
        break;
    // Reached by a value within 0..3 that is none of the three named options. Nothing changes, and
    // the call counts as a success.
    default:
        break;
    }
    return 0;
}

KORVEL_EXPORT int kvl_setChannelEnabled(KVL_Player *device, size_t channelNumber, int enabled)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    return play->song().setChannelEnabled(channelNumber, enabled != 0) ? 0 : -1;
}

// Works like the other hook setters, but tells the caller with -1 when there was no player to
// attach to.
KORVEL_EXPORT int kvl_setTriggerHandler(KVL_Player *device, KVL_TriggerHandler handler,
                                        void *userData)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    play->onTrigger = handler;
    play->onTriggerUserData = userData;
    play->song().setTriggerHook(handler ? triggerThrough : nullptr, play);
    return 0;
}

KORVEL_EXPORT int kvl_describeChannels(KVL_Player *device, char *text, char *attributes,
                                       size_t size)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    play->describeChannels(text, attributes, size);
    return 0;
}

// ---------------------------------------------------------------------------
// Real-time MIDI
// ---------------------------------------------------------------------------

// From a hook of the same player a real-time call is queued and played at the
// engine's next safe point (the end of the current step or call): the engine
// may be walking the very notes the call would change.
static bool queuedFromHook(MIDIplay *play, uint8_t kind, uint8_t channel = 0, uint8_t a = 0,
                           uint8_t b = 0, uint16_t wide = 0)
{
    // True means the call has been dealt with and the caller must return without acting; false
    // means it must act now. Callers test for a null player first, and the || keeps this line from
    // being reached with one.
    if(!play->inHook())
        return false;
    // The two data bytes travel in a and b, a 16-bit argument in wide. kvl_rt_pitchBend with 8192
    // on channel 2 is stored as kind RT_PitchBend, channel 2, a 0, b 0, wide 8192. The last field
    // is the message size, used only for system exclusive.
    const MIDIplay::PendingRt e = {kind, channel, a, b, wide, 0, 0};
    play->queueRealTime(e);
    return true;
}

KORVEL_EXPORT void kvl_panic(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_Panic))
        return;
    play->realTime_panic();
    // Hooks that ran during the panic may have queued calls of their own. Playing them here, after
    // the panic is complete, keeps them from waiting for the next step; the other real-time calls
    // end the same way.
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_resetState(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_ResetState))
        return;
    play->realTime_ResetState();
    play->drainRealTime();
}

KORVEL_EXPORT int kvl_rt_noteOn(KVL_Player *device, uint8_t channel, uint8_t note,
                                uint8_t velocity)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return 0;
    if(play->inHook())
    {
        // Queued: 1 tells the note was accepted, not that a voice was found.
        const MIDIplay::PendingRt e = {MIDIplay::RT_NoteOn, channel, note, velocity, 0, 0, 0};
        // queuedFromHook is not used here because it drops the queue's answer, and this function
        // has to return it: 0 when the note was not taken.
        return play->queueRealTime(e) ? 1 : 0;
    }
    // The result is saved before the drain, so the return value speaks of this note and not of any
    // queued call played after it.
    const bool started = play->realTime_NoteOn(channel, note, velocity);
    play->drainRealTime();
    return started ? 1 : 0;
}

KORVEL_EXPORT void kvl_rt_noteOff(KVL_Player *device, uint8_t channel, uint8_t note)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_NoteOff, channel, note))
        return;
    play->realTime_NoteOff(channel, note);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_noteAfterTouch(KVL_Player *device, uint8_t channel, uint8_t note,
                                         uint8_t atVal)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_NoteAfterTouch, channel, note, atVal))
        return;
    play->realTime_NoteAfterTouch(channel, note, atVal);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_channelAfterTouch(KVL_Player *device, uint8_t channel, uint8_t atVal)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_ChannelAfterTouch, channel, atVal))
        return;
    play->realTime_ChannelAfterTouch(channel, atVal);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_controllerChange(KVL_Player *device, uint8_t channel, uint8_t type,
                                           uint8_t value)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_Controller, channel, type, value))
        return;
    play->realTime_Controller(channel, type, value);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_patchChange(KVL_Player *device, uint8_t channel, uint8_t patch)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_PatchChange, channel, patch))
        return;
    play->realTime_PatchChange(channel, patch);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_pitchBend(KVL_Player *device, uint8_t channel, uint16_t pitch)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_PitchBend, channel, 0, 0, pitch))
        return;
    play->realTime_PitchBend(channel, pitch);
    play->drainRealTime();
}

// The high byte comes first here, in the queued entry (a is msb, b is lsb) and in the direct call.
// Swapping the order in one path would make a bend sound different when sent from a hook.
KORVEL_EXPORT void kvl_rt_pitchBendML(KVL_Player *device, uint8_t channel, uint8_t msb,
                                      uint8_t lsb)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_PitchBendML, channel, msb, lsb))
        return;
    play->realTime_PitchBend(channel, msb, lsb);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_bankChangeLSB(KVL_Player *device, uint8_t channel, uint8_t lsb)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_BankLSB, channel, lsb))
        return;
    play->realTime_BankChangeLSB(channel, lsb);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_bankChangeMSB(KVL_Player *device, uint8_t channel, uint8_t msb)
{
    MIDIplay *play = engineOf(device);
    if(!play || queuedFromHook(play, MIDIplay::RT_BankMSB, channel, msb))
        return;
    play->realTime_BankChangeMSB(channel, msb);
    play->drainRealTime();
}

KORVEL_EXPORT void kvl_rt_bankChange(KVL_Player *device, uint8_t channel, int16_t bank)
{
    MIDIplay *play = engineOf(device);
    // The queue and the direct call use the same cast, so a negative bank gives the same number
    // either way: -1 becomes 65535.
    if(!play || queuedFromHook(play, MIDIplay::RT_Bank, channel, 0, 0, (uint16_t)bank))
        return;
    play->realTime_BankChange(channel, (uint16_t)bank);
    play->drainRealTime();
}

// Has three answers: -1 without a player, 1 when the message was accepted, 0 when it was null or
// not accepted. From a hook, 1 only says that it was queued.
KORVEL_EXPORT int kvl_rt_systemExclusive(KVL_Player *device, const uint8_t *msg, size_t size)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    if(!msg)
        return 0;
    if(play->inHook())
    {
        // A message does not fit the entry's small fields, so only its length is stored there and
        // the bytes are passed beside it.
        const MIDIplay::PendingRt e = {MIDIplay::RT_SysEx, 0, 0, 0, 0, 0, size};
        return play->queueRealTime(e, msg) ? 1 : 0;
    }
    const bool accepted = play->realTime_SysEx(msg, size);
    play->drainRealTime();
    return accepted ? 1 : 0;
}

// Neither queued nor refused inside a hook: the register write goes to the engine at once, and no
// drain follows. A negative chip is caught before the cast to size_t.
KORVEL_EXPORT int kvl_rt_rawOPL3(KVL_Player *device, int chip, uint16_t reg, uint8_t value)
{
    MIDIplay *play = engineOf(device);
    if(!play || chip < 0)
        return 0;
    return play->realTime_rawOPL3_Chip((size_t)chip, reg, value) ? 1 : 0;
}

/* Output stage */

KORVEL_EXPORT int kvl_setOutputFilter(KVL_Player *device, double highPassHz)
{
    MIDIplay *play = engineOf(device);
    if(!play)
        return -1;
    // The limit depends on the rate given to kvl_init, so the filter's setup does the checking. By
    // the rule in the message, at 48000 Hz a cutoff of 11999 passes and 12000 is refused.
    if(!play->outFilter.setup(highPassHz, (double)play->clock.sampleRate))
    {
        play->setErrorString("kvl_setOutputFilter: the cutoff must be 0 (off) or above 0 and below a quarter of the sample rate");
        return -1;
    }
    return 0;
}

// A missing player gives -1.0, which is no valid cutoff; 0 means that the filter is off.
KORVEL_EXPORT double kvl_getOutputFilter(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    return play ? play->outFilter.cutoff() : -1.0;
}

KORVEL_EXPORT const char *kvl_chipTypeName(KVL_Player *device)
{
    MIDIplay *play = engineOf(device);
    return play ? play->chipTypeName() : "Unknown";
}
