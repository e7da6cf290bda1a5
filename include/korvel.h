// SPDX-License-Identifier: MIT
/*
 * korvel: MIDI and game music through emulated Yamaha OPL2/OPL3 FM chips.
 *
 * Definitions
 *   sample        one signed value of one audio channel (left or right).
 *   frame         one left sample and one right sample that sound together.
 *   sample count  every count called "sampleCount" counts the samples of both
 *                 channels together: 2 * frames.
 *   chip channel  one voice slot of the emulated chips, numbered
 *                 chip * 23 + local (0..8 first register bank, 9..17 second
 *                 register bank, 18..22 rhythm voices).
 *   MIDI channel  0..15 of a MIDI device; devices add blocks of 16.
 *   tick          the smallest time unit of a MIDI song (its time division).
 *
 * Results: 0 is success, -1 failure; count getters return -2 for a null
 * player, real-valued getters -1.0. No function throws.
 *
 * Threads: the library creates no threads and takes no locks. A player is used
 * by one thread at a time; the host serialises every call on one handle,
 * including the audio calls. Different players may run on different threads
 * at once. The library-wide error text (kvl_errorString, and kvl_errorInfo of
 * NULL) is kept per thread: a failure without a player is reported to the
 * thread that made the call, and the text stays valid on that thread until its
 * next failing call without a player.
 *
 * Texts returned by the library are owned by it and stay valid until the next
 * call that changes them (song texts and markers: until the next load or song
 * selection).
 */
#ifndef KORVEL_H
#define KORVEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KORVEL_STATIC_DEFINE)
#  define KORVEL_EXPORT
#elif defined(_WIN32)
#  ifdef KORVEL_BUILDING
#    define KORVEL_EXPORT __declspec(dllexport)
#  else
#    define KORVEL_EXPORT __declspec(dllimport)
#  endif
#else
#  define KORVEL_EXPORT __attribute__((visibility("default")))
#endif

#define KORVEL_VERSION_MAJOR 1
#define KORVEL_VERSION_MINOR 6
#define KORVEL_VERSION_PATCH 3

/* ------------------------------------------------------------------------ */
/* Types                                                                     */
/* ------------------------------------------------------------------------ */

/** The opaque player. Created by kvl_init, destroyed by kvl_close. */
typedef struct KVL_Player KVL_Player;

/** Static version record of the linked library. */
typedef struct
{
    uint16_t major;
    uint16_t minor;
    uint16_t patch;
} KVL_Version;

/** Public volume models; each also picks the driver's frequency model. */
enum KORVEL_VolumeModels
{
    KORVEL_VolumeModel_AUTO = 0,          /* the bank's default */
    KORVEL_VolumeModel_Generic = 1,
    KORVEL_VolumeModel_NativeOPL3 = 2,
    KORVEL_VolumeModel_DMX = 3,
    KORVEL_VolumeModel_APOGEE = 4,
    KORVEL_VolumeModel_9X = 5,
    KORVEL_VolumeModel_DMX_Fixed = 6,
    KORVEL_VolumeModel_APOGEE_Fixed = 7,
    KORVEL_VolumeModel_AIL = 8,
    KORVEL_VolumeModel_9X_GENERIC_FM = 9,
    KORVEL_VolumeModel_HMI = 10,
    KORVEL_VolumeModel_HMI_OLD = 11,
    KORVEL_VolumeModel_MS_AdLib = 12,
    KORVEL_VolumeModel_DMX_Fixed_HMI = 13,
    KORVEL_VolumeModel_Vantor = 14,
    KORVEL_VolumeModel_Count
};

/** Emulator ids (passed as a plain int). 9 and 10 have no emulator. */
enum KORVEL_Emulator
{
    KORVEL_EMU_NUKED_OPL3 = 0,
    KORVEL_EMU_NUKED_OPL3_FAST = 1,
    KORVEL_EMU_DOSBOX_OPL3 = 2,
    KORVEL_EMU_OPAL = 3,
    KORVEL_EMU_JAVA = 4,
    KORVEL_EMU_ESFMU = 5,
    KORVEL_EMU_MAME_OPL2 = 6,
    KORVEL_EMU_YMFM_OPL2 = 7,
    KORVEL_EMU_YMFM_OPL3 = 8,
    KORVEL_EMU_NUKED_OPL2 = 11,
    KORVEL_EMU_NUKED_CQM = 12,
    KORVEL_EMU_DOSBOX_OPL2 = 13,
    KORVEL_EMU_end
};

/** Chip channel allocation modes of the voice allocator. */
enum KORVEL_ChannelAlloc
{
    KORVEL_ChanAlloc_AUTO = -1,
    KORVEL_ChanAlloc_OffDelay = 0,
    KORVEL_ChanAlloc_SameInst = 1,
    KORVEL_ChanAlloc_AnyReleased = 2,
    KORVEL_ChanAlloc_Count
};

/** Sample encodings of the output buffers. */
enum KORVEL_SampleType
{
    KORVEL_SampleType_S16 = 0, /* container 2 (or 4: the raw mix, unclamped) */
    KORVEL_SampleType_S8 = 1,  /* containers 1, 2, 4 */
    KORVEL_SampleType_F32 = 2, /* container 4, s / 32767, unclamped */
    KORVEL_SampleType_F64 = 3, /* container 8, s / 32767, unclamped */
    KORVEL_SampleType_S24 = 4, /* container 4 */
    KORVEL_SampleType_S32 = 5, /* container 4 */
    KORVEL_SampleType_U8 = 6,  /* containers 1, 2, 4 */
    KORVEL_SampleType_U16 = 7, /* container 2 (or 4: clamped, offset, in 32 bits) */
    KORVEL_SampleType_U24 = 8, /* container 4 */
    KORVEL_SampleType_U32 = 9, /* container 4 */
    KORVEL_SampleType_Count
};

/** Description of the host's output buffers. */
typedef struct
{
    int type;                /* enum KORVEL_SampleType */
    unsigned containerSize;  /* bytes of one sample: 1, 2, 4 or 8 */
    unsigned sampleOffset;   /* bytes from one frame's sample to the next in one channel */
} KORVEL_AudioFormat;

/** A marker of the loaded song. */
typedef struct
{
    const char *label;   /* owned by the player; valid until the next load or song selection */
    double posTime;      /* seconds from the song start */
    uint64_t posTicks;   /* MIDI ticks from the song start */
} KVL_MarkerEntry;

/** Track options of kvl_setTrackOptions; any other value is refused (-1,
 *  nothing done). */
enum KORVEL_TrackOptions
{
    KORVEL_TrackOption_On = 1,
    KORVEL_TrackOption_Off = 2,
    KORVEL_TrackOption_Solo = 3
};

/** One operator of an instrument: the register values it writes. */
typedef struct
{
    uint8_t avekf_20;   /* 0x20: tremolo, vibrato, sustain, KSR, multiplier */
    uint8_t ksl_l_40;   /* 0x40: key scale level, total level */
    uint8_t atdec_60;   /* 0x60: attack, decay */
    uint8_t susrel_80;  /* 0x80: sustain level, release */
    uint8_t waveform_E0;/* 0xE0: waveform */
} KVL_Operator;

/** Public instrument flags. */
enum KVL_InstrumentFlags
{
    KVL_Ins_4op = 0x01,          /* four-operator */
    KVL_Ins_Pseudo4op = 0x02,    /* double voice (with 0x01) */
    KVL_Ins_IsBlank = 0x04,
    KVL_Ins_RhythmModeMask = 0x38,
    KVL_RM_BassDrum = 0x08,
    KVL_RM_Snare = 0x10,
    KVL_RM_TomTom = 0x18,
    KVL_RM_Cymbal = 0x20,
    KVL_RM_HiHat = 0x28,
    KVL_Ins_FixedNote = 0x40
};

/** An instrument as exchanged with kvl_getInstrument / kvl_setInstrument. */
typedef struct
{
    int version;              /* must be 0 */
    int16_t noteOffset1;      /* semitones, voice 1 */
    int16_t noteOffset2;      /* semitones, voice 2 */
    int8_t velocityOffset;
    int8_t voice2Detune;      /* 1/64 semitone steps */
    uint8_t percussionKey;
    uint8_t instFlags;        /* enum KVL_InstrumentFlags */
    uint8_t fbConn1;          /* register 0xC0 of voice 1 */
    uint8_t fbConn2;          /* register 0xC0 of voice 2 */
    /* [0] carrier 1, [1] modulator 1, [2] carrier 2, [3] modulator 2 */
    KVL_Operator operators[4];
    uint16_t keyOnMs;
    uint16_t keyOffMs;
} KVL_Instrument;

/** Identity of a bank. */
typedef struct
{
    uint8_t percussive; /* 0 or 1 */
    uint8_t msb;        /* 0..127 */
    uint8_t lsb;        /* 0..127 */
} KVL_BankId;

/** Handle of a bank in the player's bank store; treat as opaque. */
typedef struct
{
    void *pointer[3];
} KVL_Bank;

/** Flags of kvl_getBank. */
enum KORVEL_BankAccessFlags
{
    KORVEL_BankFlag_Create = 1,  /* create the bank when missing */
    KORVEL_BankFlag_NoAlloc = 2  /* with Create: only from reserved slots, never allocate */
};

/* Host callbacks. The first argument is the user pointer given with the hook.
 *
 * Calling back into the player from one of its own hooks (every type below):
 * - Refused while the hook runs (-1, 0 or -1.0 as each function fails, with
 *   the reason in kvl_errorInfo; the void ones do nothing): every call that
 *   would free or rebuild what the running call walks: kvl_close, kvl_reset,
 *   kvl_openFile, kvl_openData, kvl_openBankFile, kvl_openBankData,
 *   kvl_setBank, kvl_reserveBanks, kvl_getBank with KORVEL_BankFlag_Create,
 *   kvl_removeBank, kvl_setInstrument, kvl_loadEmbeddedBank, kvl_setNumChips,
 *   kvl_setNumFourOpsChn, kvl_reserveChipChannels, kvl_switchEmulator,
 *   kvl_setRunAtPcmRate, kvl_selectSongNum, kvl_positionSeek,
 *   kvl_positionRewind, and the render and tick calls (kvl_play,
 *   kvl_playFormat, kvl_generate, kvl_generateFormat, kvl_tickEvents,
 *   kvl_tickEventsOnly, kvl_tickIterators). Close or reset once the call that
 *   ran the hook has returned.
 * - Queued: the real-time MIDI calls (kvl_rt_noteOn ... kvl_rt_systemExclusive,
 *   kvl_rt_resetState, kvl_panic) are played in order at the player's next
 *   safe point: the end of the current render step (at most 512 frames), or
 *   the end of the call that ran the hook. kvl_rt_noteOn and
 *   kvl_rt_systemExclusive then return 1 for a queued message (0 when the
 *   queue of 4096 calls is full). Their own hooks run when they are played.
 * - At once: every other call (getters, kvl_rt_rawOPL3, kvl_setTempo, loop,
 *   track and channel switches, the hook setters, the other settings).
 * Hooks of one player run on the thread that called into that player. */

/* Every event the sequencer plays, before the engine sees it. */
typedef void (*KVL_RawEventHook)(void *userData, uint8_t type, uint8_t subtype, uint8_t channel,
                                 const uint8_t *data, size_t len);
/* A note starts, stops or is held by a pedal on a chip channel: pressure 0
 * marks a stop, -1 a pedal hold. A stopped note has already left the player's
 * note lists when its hook runs. */
typedef void (*KVL_NoteHook)(void *userData, int chipChannel, int note, int instrument,
                             int pressure, double bend);
/* A diagnostic text of the engine or the sequencer. */
typedef void (*KVL_DebugMessageHook)(void *userData, const char *fmt, ...);
/* The song reaches its loop start or loop end. */
typedef void (*KVL_LoopPointHook)(void *userData);
/* A callback trigger of a track (CMF controller 102, XMI and HMI controller
 * 119): its value and the track. */
typedef void (*KVL_TriggerHandler)(void *userData, unsigned trigger, size_t track);

/* ------------------------------------------------------------------------ */
/* Life cycle                                                                */
/* ------------------------------------------------------------------------ */

/** Creates a player rendering at sampleRate Hz (49..3181823; other rates, and
 *  a failed allocation, return NULL with the reason in kvl_errorString()). */
extern KORVEL_EXPORT KVL_Player *kvl_init(long sampleRate);
/** Destroys the player. NULL: no effect. */
extern KORVEL_EXPORT void kvl_close(KVL_Player *device);
/** Silences everything and resets the MIDI state. NULL: no effect. */
extern KORVEL_EXPORT void kvl_reset(KVL_Player *device);

/* ------------------------------------------------------------------------ */
/* Chips and channels                                                        */
/* ------------------------------------------------------------------------ */

/** 1..100 chips; -1 with an error text otherwise; NULL: -2. */
extern KORVEL_EXPORT int kvl_setNumChips(KVL_Player *device, int numChips);
extern KORVEL_EXPORT int kvl_getNumChips(KVL_Player *device);
extern KORVEL_EXPORT int kvl_getNumChipsObtained(KVL_Player *device);
/** Four-operator channels over all chips, 0..6*chips; negative: automatic. */
extern KORVEL_EXPORT int kvl_setNumFourOpsChn(KVL_Player *device, int ops4);
extern KORVEL_EXPORT int kvl_getNumFourOpsChn(KVL_Player *device);
extern KORVEL_EXPORT int kvl_getNumFourOpsChnObtained(KVL_Player *device);
/** Keeps the voice allocator away from a chip's channels for the host's own
 *  register writes: count is a mask, bit n for the chip's local channel n
 *  (0..22; -1 reserves them all, 0 none). kvl_getReservedChipChannels gives
 *  it back. 0 on success, -2 when refused or chip < 0, -1 for NULL. */
extern KORVEL_EXPORT int kvl_reserveChipChannels(KVL_Player *device, int chip, int count);
extern KORVEL_EXPORT int kvl_getReservedChipChannels(KVL_Player *device, int chip);

/* ------------------------------------------------------------------------ */
/* Synthesis options                                                         */
/* ------------------------------------------------------------------------ */

/** Rhythm mode follows the bank; kept for compatibility, does nothing. */
extern KORVEL_EXPORT void kvl_setPercMode(KVL_Player *device, int percmod);
/** Deep vibrato: negative = bank default, 0 off, other on. */
extern KORVEL_EXPORT void kvl_setHVibrato(KVL_Player *device, int hvibro);
extern KORVEL_EXPORT int kvl_getHVibrato(KVL_Player *device);
/** Deep tremolo: negative = bank default, 0 off, other on. */
extern KORVEL_EXPORT void kvl_setHTremolo(KVL_Player *device, int htremo);
extern KORVEL_EXPORT int kvl_getHTremolo(KVL_Player *device);
/** Scale modulators with volume: negative = bank default, 0 off, other on. */
extern KORVEL_EXPORT void kvl_setScaleModulators(KVL_Player *device, int smod);
extern KORVEL_EXPORT void kvl_setFullRangeBrightness(KVL_Player *device, int fr_brightness);
extern KORVEL_EXPORT void kvl_setAutoArpeggio(KVL_Player *device, int aaEn);
extern KORVEL_EXPORT int kvl_getAutoArpeggio(KVL_Player *device);
extern KORVEL_EXPORT void kvl_setSoftPanEnabled(KVL_Player *device, int softPanEn);
extern KORVEL_EXPORT void kvl_setLogarithmicVolumes(KVL_Player *device, int logvol);
/** Volume model 0..14 (enum KORVEL_VolumeModels); anything else means 0. */
extern KORVEL_EXPORT void kvl_setVolumeRangeModel(KVL_Player *device, int volumeModel);
/** Public number (1..14) of the volume model in force; NULL: -1. */
extern KORVEL_EXPORT int kvl_getVolumeRangeModel(KVL_Player *device);
extern KORVEL_EXPORT void kvl_setChannelAllocMode(KVL_Player *device, int chanalloc);
extern KORVEL_EXPORT int kvl_getChannelAllocMode(KVL_Player *device);
/** SysEx device id 0..15; -1 above 15 or for NULL. */
extern KORVEL_EXPORT int kvl_setDeviceIdentifier(KVL_Player *device, unsigned id);
/** Device filter of the next music load (bit 1 OPL2, bit 2 OPL3; default 6). */
extern KORVEL_EXPORT void kvl_setDeviceFilterMask(KVL_Player *device, unsigned mask);

/* Sequencer options */
extern KORVEL_EXPORT void kvl_setModeEMIDI(KVL_Player *device, int emidi);
extern KORVEL_EXPORT void kvl_setLoopEnabled(KVL_Player *device, int loopEn);
extern KORVEL_EXPORT void kvl_setLoopCount(KVL_Player *device, int loopCount);
extern KORVEL_EXPORT void kvl_setLoopHooksOnly(KVL_Player *device, int loopHooksOnly);
extern KORVEL_EXPORT void kvl_selectSongNum(KVL_Player *device, int songNumber);
extern KORVEL_EXPORT int kvl_getSongsCount(KVL_Player *device);

/* Tick rates of the formats whose files do not say theirs. Each is read by
 * the next kvl_openFile/kvl_openData and kept for the loads after it.
 * Both return 0, or -1 (with kvl_errorInfo) for NULL or a rate above 10000. */
/** MUS (DMX) ticks per second; 0 (the default) means 140, the rate of Doom,
 *  Heretic, Hexen and Strife. Some games ran theirs at 70. */
extern KORVEL_EXPORT int kvl_setMusRate(KVL_Player *device, unsigned ticksPerSecond);
/** IMF ticks per second; 0 (the default) chooses: kvl_openFile plays a file
 *  whose name ends in ".imf" (any letter case) at 560 (Commander Keen 4-6 and
 *  most .imf files), and any other name (".wlf" of Wolfenstein 3-D) and every
 *  kvl_openData at 700. Duke Nukem II needs 280. */
extern KORVEL_EXPORT int kvl_setImfRate(KVL_Player *device, unsigned ticksPerSecond);

/* ------------------------------------------------------------------------ */
/* Emulators                                                                 */
/* ------------------------------------------------------------------------ */

/** -1 for ids without an emulator, and in builds without the fast core
 *  (KORVEL_WITH_FAST_CORE=OFF) for ids 1-4, 6-8 and 13, with a text saying so. */
extern KORVEL_EXPORT int kvl_switchEmulator(KVL_Player *device, int emulator);
extern KORVEL_EXPORT int kvl_setRunAtPcmRate(KVL_Player *device, int enabled);
/** Display name of chip 0's emulator; "Unknown" for NULL or no chips. */
extern KORVEL_EXPORT const char *kvl_chipEmulatorName(KVL_Player *device);
/** Deprecated: always a fixed text pointing at kvl_chipEmulatorName. */
extern KORVEL_EXPORT const char *kvl_emulatorName(void);
/** Hardware output is not part of this library: always -1. */
extern KORVEL_EXPORT int kvl_switchSerialHW(KVL_Player *device, const char *name, unsigned baud,
                                            unsigned protocol);
extern KORVEL_EXPORT int kvl_switchDOSHW(int chipType, uint16_t baseAddress);

/* ------------------------------------------------------------------------ */
/* Loading                                                                   */
/* ------------------------------------------------------------------------ */

/**
 * Replaces the player's banks with those of a bank file (or of `size` bytes
 * at `mem`, which the caller keeps). Formats, found from the content and,
 * for kvl_openBankFile only, from the extension where the content cannot
 * tell: FMBK; DMX OP2, the GENMIDI lump with or without its tag, or a WAD
 * holding it; AIL Global Timbre Library (.ad, .opl); AdLib and HMI .bnk;
 * Creative .ibk and .sbi; OSS/ALSA .sb and .o3; Apogee .tmb; the instrument
 * block of a .cmf song. A melodic-only file opened by path takes its drum
 * file from beside it when that has the name the file's driver pairs it
 * with: DRUM.BNK beside an HMI MELODIC.BNK, drums.sb/drums.o3 beside
 * std.sb/std.o3. The bank's own volume model is used while the
 * player's is 0 (automatic). Returns 0, or -1 with the reason in
 * kvl_errorInfo() ("Custom bank: ..." or the format's own text, such as
 * "IBK: a bank is 3204 bytes, this one 3000"); on failure the banks in place
 * stay.
 */
extern KORVEL_EXPORT int kvl_openBankFile(KVL_Player *device, const char *filePath);
extern KORVEL_EXPORT int kvl_openBankData(KVL_Player *device, const void *mem, long size);
/** Builds without the game-music readers (KORVEL_WITH_GAME_FORMATS=OFF) load
 *  MIDI and RMI only and refuse the other formats with a text naming them. */
extern KORVEL_EXPORT int kvl_openFile(KVL_Player *device, const char *filePath);
extern KORVEL_EXPORT int kvl_openData(KVL_Player *device, const void *mem, unsigned long size);

/* ------------------------------------------------------------------------ */
/* Banks and instruments                                                     */
/* ------------------------------------------------------------------------ */

/** Loads embedded bank set `bank` (negative counts as 0). Builds without the
 *  embedded banks (KORVEL_WITH_BANK_DB=OFF) have none: -1, and a count of 0. */
extern KORVEL_EXPORT int kvl_setBank(KVL_Player *device, int bank);
/**
 * Number of embedded bank sets. The library embeds only what it may ship
 * (today 3: Freedoom's GENMIDI twice, with two volume curves, and korvel's
 * own OPL3 GM set), so hosts ask instead of assuming a number. Other banks,
 * including the game's own files, load with kvl_openBankFile().
 */
extern KORVEL_EXPORT int kvl_getBanksCount(void);
/** Null-terminated array of the embedded bank sets' display names. */
extern KORVEL_EXPORT const char *const *kvl_getBankNames(void);
extern KORVEL_EXPORT int kvl_reserveBanks(KVL_Player *device, unsigned banks);
extern KORVEL_EXPORT int kvl_getBank(KVL_Player *device, const KVL_BankId *id, int flags,
                                     KVL_Bank *bank);
extern KORVEL_EXPORT int kvl_getBankId(KVL_Player *device, const KVL_Bank *bank, KVL_BankId *id);
extern KORVEL_EXPORT int kvl_removeBank(KVL_Player *device, KVL_Bank *bank);
extern KORVEL_EXPORT int kvl_getFirstBank(KVL_Player *device, KVL_Bank *bank);
extern KORVEL_EXPORT int kvl_getNextBank(KVL_Player *device, KVL_Bank *bank);
extern KORVEL_EXPORT int kvl_getInstrument(KVL_Player *device, const KVL_Bank *bank,
                                           unsigned index, KVL_Instrument *ins);
extern KORVEL_EXPORT int kvl_setInstrument(KVL_Player *device, KVL_Bank *bank, unsigned index,
                                           const KVL_Instrument *ins);
extern KORVEL_EXPORT int kvl_loadEmbeddedBank(KVL_Player *device, KVL_Bank *bank, int num);

/* ------------------------------------------------------------------------ */
/* Errors and versions                                                       */
/* ------------------------------------------------------------------------ */

/** The last error of a call without a player (kvl_init, loading with a NULL
 *  player) made on this thread; each thread has its own text. */
extern KORVEL_EXPORT const char *kvl_errorString(void);
/** The player's last error; the library-wide one for NULL. */
extern KORVEL_EXPORT const char *kvl_errorInfo(KVL_Player *device);
/** "1.6.3" */
extern KORVEL_EXPORT const char *kvl_linkedLibraryVersion(void);
extern KORVEL_EXPORT const KVL_Version *kvl_linkedVersion(void);

/* ------------------------------------------------------------------------ */
/* Hooks (a NULL function disables the hook)                                 */
/* ------------------------------------------------------------------------ */

extern KORVEL_EXPORT void kvl_setRawEventHook(KVL_Player *device, KVL_RawEventHook rawEventHook,
                                              void *userData);
extern KORVEL_EXPORT void kvl_setNoteHook(KVL_Player *device, KVL_NoteHook noteHook,
                                          void *userData);
extern KORVEL_EXPORT void kvl_setDebugMessageHook(KVL_Player *device,
                                                  KVL_DebugMessageHook debugMessageHook,
                                                  void *userData);
extern KORVEL_EXPORT void kvl_setLoopStartHook(KVL_Player *device, KVL_LoopPointHook loopStartHook,
                                               void *userData);
extern KORVEL_EXPORT void kvl_setLoopEndHook(KVL_Player *device, KVL_LoopPointHook loopEndHook,
                                             void *userData);

/* ------------------------------------------------------------------------ */
/* Audio generation                                                          */
/* ------------------------------------------------------------------------ */

/** Plays the loaded song into 16-bit interleaved stereo; returns the samples
 *  written (0 at the end of the song). sampleCount counts both channels. */
extern KORVEL_EXPORT int kvl_play(KVL_Player *device, int sampleCount, short *out);
extern KORVEL_EXPORT int kvl_playFormat(KVL_Player *device, int sampleCount, uint8_t *left,
                                        uint8_t *right, const KORVEL_AudioFormat *format);
/** Renders without the sequencer (real-time use); returns the samples written. */
extern KORVEL_EXPORT int kvl_generate(KVL_Player *device, int sampleCount, short *out);
extern KORVEL_EXPORT int kvl_generateFormat(KVL_Player *device, int sampleCount, uint8_t *left,
                                            uint8_t *right, const KORVEL_AudioFormat *format);
/** Delivers due events and advances the periodic effects; returns the time to
 *  the next event. A negative or non-finite time does nothing. NULL: -1.0. */
extern KORVEL_EXPORT double kvl_tickEvents(KVL_Player *device, double seconds, double granularity);
/* (a negative or non-finite seconds or granularity returns -1.0 and does nothing) */
extern KORVEL_EXPORT double kvl_tickEventsOnly(KVL_Player *device, double seconds,
                                               double granularity);
extern KORVEL_EXPORT void kvl_tickIterators(KVL_Player *device, double seconds);
/** 1 at the end of the song (and for NULL), else 0. The end is End of Track
 *  (with looping off, or its loops done); kvl_play/kvl_playFormat then render
 *  the tail: on until the mix has stayed within +-32 (16-bit scale, about
 *  -60 dBFS) for 0.1 s, so that releases ring out, and for at most 4 s after
 *  End of Track. They return fewer samples than asked, then 0, when it ends. */
extern KORVEL_EXPORT int kvl_atEnd(KVL_Player *device);

/* ------------------------------------------------------------------------ */
/* Playback control and metadata                                             */
/* ------------------------------------------------------------------------ */

/** End of Track + 1 s. The rendered tail (see kvl_atEnd) lasts 0.1-4 s after
 *  End of Track: a render ends 0.9 s before this length to 3 s after it. */
extern KORVEL_EXPORT double kvl_totalTimeLength(KVL_Player *device);
extern KORVEL_EXPORT double kvl_loopStartTime(KVL_Player *device);
extern KORVEL_EXPORT double kvl_loopEndTime(KVL_Player *device);
/** The song time played; in a tail that lasts past kvl_totalTimeLength, that
 *  length. */
extern KORVEL_EXPORT double kvl_positionTell(KVL_Player *device);
/** Seeks to a time >= 0 (past the end, +inf too, starts the song again);
 *  negative times and NaN do nothing. A time between the last event and
 *  kvl_totalTimeLength stays at the end and plays a new tail from there,
 *  unless looping is on: then the song starts again. */
extern KORVEL_EXPORT void kvl_positionSeek(KVL_Player *device, double seconds);
extern KORVEL_EXPORT void kvl_positionRewind(KVL_Player *device);
/** Tempo multiplier: only finite values above 0 are taken. */
extern KORVEL_EXPORT void kvl_setTempo(KVL_Player *device, double tempo);

extern KORVEL_EXPORT const char *kvl_metaMusicTitle(KVL_Player *device);
extern KORVEL_EXPORT const char *kvl_metaMusicCopyright(KVL_Player *device);
extern KORVEL_EXPORT size_t kvl_metaTrackTitleCount(KVL_Player *device);
extern KORVEL_EXPORT const char *kvl_metaTrackTitle(KVL_Player *device, size_t index);
extern KORVEL_EXPORT size_t kvl_metaMarkerCount(KVL_Player *device);
extern KORVEL_EXPORT KVL_MarkerEntry kvl_metaMarker(KVL_Player *device, size_t index);

extern KORVEL_EXPORT size_t kvl_trackCount(KVL_Player *device);
/** 0 done; -1 unknown track or options other than 0..3 (nothing done). */
extern KORVEL_EXPORT int kvl_setTrackOptions(KVL_Player *device, size_t trackNumber,
                                             unsigned trackOptions);
extern KORVEL_EXPORT int kvl_setChannelEnabled(KVL_Player *device, size_t channelNumber,
                                               int enabled);
extern KORVEL_EXPORT int kvl_setTriggerHandler(KVL_Player *device, KVL_TriggerHandler handler,
                                               void *userData);
/** One character (and attribute) per chip channel, at most size - 1, then a 0. */
extern KORVEL_EXPORT int kvl_describeChannels(KVL_Player *device, char *text, char *attributes,
                                              size_t size);

/* ------------------------------------------------------------------------ */
/* Output stage                                                              */
/* ------------------------------------------------------------------------ */

/** A first-order high-pass on the mix of both channels, as the coupling
 *  capacitor at a sound card's output: it removes the DC offset that the
 *  chips' half-wave waveforms leave (5.0 Hz is a card's usual cutoff).
 *  highPassHz 0 turns it off, the default: the chips' samples reach the output
 *  untouched. Other values must be finite, above 0 and below a quarter of the
 *  sample rate; -1 (setting kept, reason in kvl_errorInfo) otherwise, and for
 *  NULL. Applies to kvl_play*, kvl_generate*; each change clears its memory. */
extern KORVEL_EXPORT int kvl_setOutputFilter(KVL_Player *device, double highPassHz);
/** The cutoff in force (0: off); NULL: -1.0. */
extern KORVEL_EXPORT double kvl_getOutputFilter(KVL_Player *device);
/** Chip type the loaded music plays on: "OPL3", "OPL2" (an OPL2 emulator, or
 *  music made for one OPL2 chip: IMF, KLM, CMF), "ESFM"; "Unknown" for NULL. */
extern KORVEL_EXPORT const char *kvl_chipTypeName(KVL_Player *device);

/* ------------------------------------------------------------------------ */
/* Real-time MIDI                                                            */
/* ------------------------------------------------------------------------ */

extern KORVEL_EXPORT void kvl_panic(KVL_Player *device);
extern KORVEL_EXPORT void kvl_rt_resetState(KVL_Player *device);
/** 1 if a note started, else 0. */
extern KORVEL_EXPORT int kvl_rt_noteOn(KVL_Player *device, uint8_t channel, uint8_t note,
                                       uint8_t velocity);
extern KORVEL_EXPORT void kvl_rt_noteOff(KVL_Player *device, uint8_t channel, uint8_t note);
extern KORVEL_EXPORT void kvl_rt_noteAfterTouch(KVL_Player *device, uint8_t channel, uint8_t note,
                                                uint8_t atVal);
extern KORVEL_EXPORT void kvl_rt_channelAfterTouch(KVL_Player *device, uint8_t channel,
                                                   uint8_t atVal);
extern KORVEL_EXPORT void kvl_rt_controllerChange(KVL_Player *device, uint8_t channel,
                                                  uint8_t type, uint8_t value);
extern KORVEL_EXPORT void kvl_rt_patchChange(KVL_Player *device, uint8_t channel, uint8_t patch);
extern KORVEL_EXPORT void kvl_rt_pitchBend(KVL_Player *device, uint8_t channel, uint16_t pitch);
extern KORVEL_EXPORT void kvl_rt_pitchBendML(KVL_Player *device, uint8_t channel, uint8_t msb,
                                             uint8_t lsb);
extern KORVEL_EXPORT void kvl_rt_bankChangeLSB(KVL_Player *device, uint8_t channel, uint8_t lsb);
extern KORVEL_EXPORT void kvl_rt_bankChangeMSB(KVL_Player *device, uint8_t channel, uint8_t msb);
extern KORVEL_EXPORT void kvl_rt_bankChange(KVL_Player *device, uint8_t channel, int16_t bank);
/** 1 if accepted, 0 if not, -1 for NULL. */
extern KORVEL_EXPORT int kvl_rt_systemExclusive(KVL_Player *device, const uint8_t *msg,
                                                size_t size);
/** 1 when written (chip below the chip count, register allowed), else 0. */
extern KORVEL_EXPORT int kvl_rt_rawOPL3(KVL_Player *device, int chip, uint16_t reg,
                                        uint8_t value);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_H */
