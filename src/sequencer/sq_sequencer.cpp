// SPDX-License-Identifier: MIT
// Sequencer object, its records and the model operations used by the readers.
#include "sq_sequencer.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

// ---------------------------------------------------------------------------
// Fractions
// ---------------------------------------------------------------------------

static uint64_t gcd64(uint64_t a, uint64_t b)
{
    // Euclid's algorithm: (48, 18) goes to (18, 12), (12, 6), (6, 0) and returns 6. The result is
    // 0 only when both inputs are 0, which the callers rule out before dividing by it.
    while(b != 0)
    {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void tempo_optimize(Tempo_t *t)
{
    if(t->nom == 0 || t->denom == 0)
    {
        // 0/x is 0/1; x/0 only comes from a broken time base and counts as 0.
        t->nom = 0;
        t->denom = 1;
        return;
    }
    // Both terms are nonzero here, so g is at least 1. For example, 500000/480000000 has g =
    // 500000 and becomes 1/960.
    uint64_t g = gcd64(t->nom, t->denom);
    t->nom /= g;
    t->denom /= g;
}

#if defined(__SIZEOF_INT128__)
typedef unsigned __int128 sq_u128;

static sq_u128 gcd128(sq_u128 a, sq_u128 b)
{
    while(b != 0)
    {
        sq_u128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}
#endif

void tempo_mul(Tempo_t *out, const Tempo_t *in, uint64_t factor)
{
    // The input terms are read before anything is written to out, so out and in may be the same
    // object.
    uint64_t denom = in->denom;
    if(denom == 0 || in->nom == 0 || factor == 0)
    {
        out->nom = 0;
        out->denom = 1;
        return;
    }
#if defined(__SIZEOF_INT128__)
    // The product of two 64-bit values always fits in 128 bits, so nothing is lost before the
    // fraction is reduced.
    sq_u128 nom = (sq_u128)in->nom * factor;
    sq_u128 g = gcd128(nom, denom);
    nom /= g;
    denom = (uint64_t)(denom / g);
    // Scale both down until the numerator fits; the ratio stays close.
    while(nom > (sq_u128)UINT64_MAX)
    {
        nom >>= 1;
        denom >>= 1;
        if(denom == 0)
            denom = 1;
    }
    out->nom = (uint64_t)nom;
    out->denom = denom;
#else
    // Without a 128-bit type, common factors are removed before multiplying, which keeps the
    // product small. If it would still overflow, the numerator saturates at UINT64_MAX instead of
    // wrapping to a small, wrong tempo.
    uint64_t g = gcd64(factor, denom);
    factor /= g;
    denom /= g;
    uint64_t nom = in->nom;
    if(nom > UINT64_MAX / factor)
        nom = UINT64_MAX;
    else
        nom *= factor;
    out->nom = nom;
    out->denom = denom;
    tempo_optimize(out);
#endif
}

double tempo_seconds(uint64_t ticks, const Tempo_t &t)
{
    // A zero denominator is answered with 0 seconds, so a bad tempo cannot bring infinity or NaN
    // into the time sums.
    if(ticks == 0 || t.nom == 0 || t.denom == 0)
        return 0.0;
#if defined(__SIZEOF_INT128__)
    // A 5-byte tempo times a long delay does not fit 64 bits.
    sq_u128 x = (sq_u128)ticks * t.nom;
    // Products that fit take the cheaper 64-bit route. Reducing before the conversion to double
    // keeps the operands small and so limits rounding: 96 ticks at 1/192 become 1/2, which is
    // exactly 0.5.
    if(x <= (sq_u128)UINT64_MAX)
    {
        uint64_t x64 = (uint64_t)x;
        uint64_t g64 = gcd64(x64, t.denom);
        return (double)(x64 / g64) / (double)(t.denom / g64);
    }
    sq_u128 g = gcd128(x, t.denom);
    return (double)(x / g) / (double)(t.denom / g);
#else
    return (double)ticks * ((double)t.nom / (double)t.denom);
#endif
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void TrackStateCache::reset()
{
    lastChannel = 0;
    std::memset(ccFlags, 0, sizeof(ccFlags));
    // memset writes bytes, and -1 fills them with 0xFF, which reads back as -1 in signed integers
    // of any width. Another marker value would not work this way for elements wider than one byte.
    std::memset(ccValues, -1, sizeof(ccValues));
    program = -1;
    pitchLSB = -1;
    pitchMSB = -1;
    std::memset(noteTouch, -1, sizeof(noteTouch));
    channelTouch = -1;
}

Position::Position()
    : wait(0.0), absTimePosition(0.0), absTickPosition(0), tracks(NULL), tracksCount(0), hasTempo(false)
{
    tempo.nom = 0;
    tempo.denom = 1;
}

// The members must be valid before the assignment runs, because operator= compares tracksCount and
// may free tracks.
Position::Position(const Position &o)
    : wait(0.0), absTimePosition(0.0), absTickPosition(0), tracks(NULL), tracksCount(0), hasTempo(false)
{
    tempo.nom = 0;
    tempo.denom = 1;
    *this = o;
}

Position &Position::operator=(const Position &o)
{
    if(this == &o)
        return *this;
    wait = o.wait;
    absTimePosition = o.absTimePosition;
    absTickPosition = o.absTickPosition;
    tempo = o.tempo;
    hasTempo = o.hasTempo;
    // The buffer is replaced only when the track counts differ, so copying between positions of
    // the same song needs no allocation and cannot fail.
    if(tracksCount != o.tracksCount)
    {
        std::free(tracks);
        tracks = NULL;
        tracksCount = 0;
        if(o.tracksCount)
        {
            tracks = static_cast<TrackInfo *>(std::malloc(o.tracksCount * sizeof(TrackInfo)));
            if(!tracks)
                return *this; // out of memory: an empty position ends playback
            tracksCount = o.tracksCount;
        }
    }
    // Copies bytes, including the pos pointers, so both positions then refer to the same rows and
    // own none of them. TrackInfo has to stay trivially copyable, since malloc, realloc and memcpy
    // bypass constructors.
    if(tracksCount)
        std::memcpy(tracks, o.tracks, tracksCount * sizeof(TrackInfo));
    return *this;
}

Position::~Position()
{
    std::free(tracks);
}

void Position::clear()
{
    wait = 0.0;
    absTimePosition = 0.0;
    absTickPosition = 0;
    hasTempo = false;
    std::free(tracks);
    tracks = NULL;
    tracksCount = 0;
}

// Brings a record from raw memory to a defined idle state. With pos null it refers to no row until
// initTracksBegin() or a copy from another position fills it.
void Position::tracks_init_one(TrackInfo &ti)
{
    ti.pos = NULL;
    ti.delay = 0;
    ti.lastHandledEvent = 0;
    ti.rowDone = 0;
    ti.state.reset();
}

bool Position::tracks_resize(size_t n)
{
    if(n == tracksCount)
        return true;
    // Handled apart because realloc with size 0 does not behave the same everywhere, and a null
    // result would be taken for a failure below.
    if(n == 0)
    {
        std::free(tracks);
        tracks = NULL;
        tracksCount = 0;
        return true;
    }
    if(n > ((size_t)-1) / sizeof(TrackInfo))
        return false;
    // The result goes to a temporary: when realloc fails the old block is still valid, and tracks
    // and tracksCount go on describing it.
    TrackInfo *p = static_cast<TrackInfo *>(std::realloc(tracks, n * sizeof(TrackInfo)));
    if(!p)
        return false;
    tracks = p;
    // Only records added by growth need initialising. Growing from 2 to 5 sets up indices 2, 3 and
    // 4 and keeps 0 and 1; when shrinking, the loop does not run.
    for(size_t i = tracksCount; i < n; ++i)
        tracks_init_one(tracks[i]);
    tracksCount = n;
    return true;
}

void Position::tracks_reset()
{
    for(size_t i = 0; i < tracksCount; ++i)
        tracks_init_one(tracks[i]);
}

// Makes a one-track position out of a single track of `from`, together with its time and tempo.
// The chosen track always lands at index 0, whatever its number was, and a track number out of
// range gives an idle record. On false the time fields have already been overwritten.
bool Position::assignOneTrack(const Position *from, size_t track)
{
    wait = from->wait;
    absTimePosition = from->absTimePosition;
    absTickPosition = from->absTickPosition;
    tempo = from->tempo;
    hasTempo = from->hasTempo;
    if(!tracks_resize(1))
        return false;
    if(track < from->tracksCount)
        tracks[0] = from->tracks[track];
    else
        tracks_init_one(tracks[0]);
    return true;
}

// stack has to be null before fullReset() runs, since that clears the entries of any non-null
// stack.
LoopState::LoopState() : stack(NULL)
{
    fullReset();
}

LoopState::~LoopState()
{
    delete[] stack;
}

bool LoopState::allocStack()
{
    if(stack)
        return true;
    // The nothrow form turns a failed allocation into a false result instead of an exception.
    // Repeated calls keep the existing stack.
    stack = new(std::nothrow) LoopStackEntry[stackCapacity];
    return stack != NULL;
}

void LoopState::reset()
{
    caughtStart = false;
    caughtEnd = false;
    caughtStackStart = false;
    caughtStackEnd = false;
    caughtStackBreak = false;
    skipStackStart = false;
    // Refills the countdown from loopsCount, so loopsCount has to be set before this call.
    // fullReset() keeps to that order.
    loopsLeft = loopsCount;
    caughtBranchJump = false;
    branchId = 0;
}

void LoopState::fullReset()
{
    loopsCount = -1;
    reset();
    stackLoopId = 0xFFFF;
    invalidLoop = false;
    temporaryBroken = false;
    stackDepth = 0;
    // -1 means that no level is open; the first stackUp(1) then leads to entry 0.
    stackLevel = -1;
    if(stack)
    {
        for(size_t i = 0; i < stackCapacity; ++i)
            stack[i].startPosition.clear();
    }
}

bool LoopState::isStackEnd() const
{
    // The level has to be checked before the entry is touched, as it can be -1 and the stack may
    // not exist. A finite loop with no repeats left answers false even though its end was caught.
    if(!caughtStackEnd || !levelInStack(stackLevel))
        return false;
    const LoopStackEntry &e = stack[stackLevel];
    return e.infinity || e.loops > 0;
}

void LoopState::stackUp(int n)
{
    stackLevel += n;
    // Nesting deeper than the stack stays on the last level, so the index remains within the
    // array.
    if(stackLevel > (int)stackCapacity - 1)
        stackLevel = (int)stackCapacity - 1;
}

void LoopState::stackDown(int n)
{
    // Several tracks closing loops can pop more often than they pushed.
    stackLevel -= n;
    if(stackLevel < -1)
        stackLevel = -1;
}

LoopStackEntry &LoopState::getCurStack()
{
    // The callers make sure that the stack exists (allocStack).
    if(stackDepth == 0)
    {
        LoopStackEntry &e = stack[0];
        e.infinity = false;
        e.loops = 0;
        e.startPosition.clear();
        e.start = 0;
        e.end = 0;
        e.id = 0xFFFF;
        stackDepth = 1;
        return e;
    }
    // A level of -1 is answered with entry 0, so a reference to a real entry comes back even while
    // no loop is open.
    if(stackLevel < 0)
        return stack[0];
    if(stackLevel >= (int)stackCapacity)
        return stack[stackCapacity - 1];
    return stack[stackLevel];
}

MidiTrackState::MidiTrackState()
    : duratedNotes(NULL), duratedNotesCount(0), deviceMask(DEV_ANY), disabled(false)
{
    state.reset();
}

MidiTrackState::~MidiTrackState()
{
    std::free(duratedNotes);
}

bool MidiTrackState::allocDuratedNotes()
{
    if(duratedNotes)
        return true;
    // Allocated on demand and zero-filled, then kept: later calls return true and leave the notes
    // as they are. The destructor frees it, and free() accepts the null of a track that never
    // needed it.
    duratedNotes = static_cast<DuratedNote *>(std::calloc(duratedCapacity, sizeof(DuratedNote)));
    return duratedNotes != NULL;
}

void LoopRuntimeState::clear()
{
    stackEndTime = 0.0;
    doLoopStart = 0;
    doStackStart = 0;
    doStackEnd = 0;
    doStackBreak = 0;
    doBranch = 0;
    gotLoopEventsInThisRow = false;
}

void SequencerTime::init()
{
    sampleRate = 44100;
    frameSize = 2;
    // Comes last, because reset() derives minDelay from sampleRate.
    reset();
}

void SequencerTime::reset()
{
    timeRest = 0.0;
    // The length of one output sample: 1/44100 s is about 22.7 microseconds. sampleRate must be
    // nonzero here, which setInterface() ensures by ignoring a zero rate.
    minDelay = 1.0 / (double)sampleRate;
    delay = 0.0;
}

// ---------------------------------------------------------------------------
// Sequencer
// ---------------------------------------------------------------------------

KorvelSequencer::KorvelSequencer()
    : rtInterface(NULL),
      currentSong(0),
      triggerHandler(NULL),
      triggerUserData(NULL),
      format(FMT_MIDI),
      smfFormat(0),
      loopFormat(LoopDefault),
      emidiMode(false),
      loopEnabled(false),
      loopHooksOnly(false),
      fullSongTimeLength(0.0),
      postSongWaitDelay(1.0),
      loopStartTime(-1.0),
      loopEndTime(-1.0),
      stateRestoreFlags(0x02),
      trackCount(0),
      atEnd(false),
      loopsCount(-1),
      deviceMask(DEV_ANY),
      deviceMaskAvailable(DEV_ANY),
      soloTrack(SIZE_MAX),
      tempoMultiplier(1.0),
      songBuilt(false),
      smpteTiming(false),
      songTooShortToLoop(false),
      stepWork(0),
      rowPending(false),
      musRate(0),
      imfRate(0)
{
    musicTitle.offset = musicTitle.size = 0;
    musicCopyright.offset = musicCopyright.size = 0;
    invDeltaTicks.nom = 0;
    invDeltaTicks.denom = 1;
    tempo.nom = 0;
    tempo.denom = 1;
    initialTempo = tempo;
    std::memset(channelDisable, 0, sizeof(channelDisable));
    time.init();
    // The song-wide stack is small next to the rest; a failure here only
    // leaves stack loops unplayed (handled where the stack is used).
    loop.allocStack();
}

KorvelSequencer::~KorvelSequencer()
{}

void KorvelSequencer::setInterface(const SQ_MidiRtInterface *intrf)
{
    rtInterface = intrf;
    // Rate and frame size are taken over only as a pair. If either is 0, the previous timing stays
    // in force, though the interface itself is still replaced.
    if(intrf && intrf->pcmSampleRate != 0 && intrf->pcmFrameSize != 0)
    {
        time.sampleRate = intrf->pcmSampleRate;
        time.frameSize = intrf->pcmFrameSize;
        // minDelay still belongs to the old rate until this runs. The call also drops any time
        // left over from earlier processing.
        time.reset();
    }
}

void KorvelSequencer::debugMessage(const char *fmt, ...)
{
    if(!rtInterface || !rtInterface->onDebugMessage)
        return;
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    // The finished text is passed through "%s", so a percent sign from a file name or song text is
    // not read as a format again. Text beyond 1023 characters is cut.
    rtInterface->onDebugMessage(rtInterface->onDebugMessage_userData, "%s", buf);
}

bool KorvelSequencer::failOutOfMemory()
{
    // Returns false so that a loader can report and leave in one statement, as
    // buildSmfSetupReset() does.
    errorString.set("Out of memory while loading the music data!\n");
    return false;
}

bool KorvelSequencer::failUnsupportedFormat(FileAndMemReader &fr, const char *formatName)
{
    // The file name goes in as plain text, and the message is appended after it. Data opened from
    // memory has no name, so the ": " separator is dropped too.
    errorString.set(fr.fileName().c_str());
    errorString.appendFmt("%s%s music files are not supported by this build of the library\n",
                          fr.fileName().empty() ? "" : ": ", formatName);
    return false;
}

void KorvelSequencer::setTriggerHandler(TriggerHandler handler, void *userData)
{
    triggerHandler = handler;
    triggerUserData = userData;
}

void KorvelSequencer::setLoopsCount(int loops)
{
    // Positive counts are stored one lower, so 3 is kept as 2, and getLoopsCount() adds the one
    // back. Negative values pass through both ways unchanged.
    loopsCount = loops > 0 ? loops - 1 : loops;
}

int KorvelSequencer::getLoopsCount() const
{
    return loopsCount >= 0 ? loopsCount + 1 : loopsCount;
}

bool KorvelSequencer::setTrackEnabled(size_t track, bool enable)
{
    if(track >= trackStates.size())
        return false;
    trackStates[track].disabled = !enable;
    return true;
}

const char *KorvelSequencer::blockText(const DataBlock &b) const
{
    // The offset is tested before the subtraction, so dataBank.size() - b.offset cannot wrap
    // around, as offset + size could.
    if(b.size == 0 || b.offset >= dataBank.size() || b.size > dataBank.size() - b.offset)
        return "";
    // Points into dataBank and carries no length, so the block must hold its own terminator, as
    // the blocks written by insertDataToBankWithTerm() do. The text lasts no longer than the
    // bank's storage.
    return reinterpret_cast<const char *>(dataBank.data() + b.offset);
}

const char *KorvelSequencer::getTrackTitle(size_t index) const
{
    return index < trackTitles.size() ? blockText(trackTitles[index]) : "";
}

const char *KorvelSequencer::getMarkerLabel(size_t index) const
{
    return index < markers.size() ? blockText(markers[index].label) : "";
}

bool KorvelSequencer::buildSmfSetupReset(size_t count)
{
    songBuilt = true;
    stateRestoreFlags = 0x02;
    trackCount = count;
    fullSongTimeLength = 0.0;
    loopStartTime = -1.0;
    loopEndTime = -1.0;
    musicTitle.offset = musicTitle.size = 0;
    musicCopyright.offset = musicCopyright.size = 0;
    loopFormat = LoopDefault;
    soloTrack = SIZE_MAX;

    // The positions hold pointers to rows in trackData, so they are cleared before the rows are
    // released. This also drops the old records of trackBeginPosition, and the resize below then
    // builds every one anew.
    currentPosition.clear();
    rowBeginPosition.clear();
    trackBeginPosition.clear();
    loopBeginPosition.clear();

    trackTitles.release();
    markers.release();
    dataBank.release();
    eventBank.release();
    branches.release();
    trackData.release();
    trackStates.release();

    loop.reset();
    loop.invalidLoop = false;

    time.reset();

    std::memset(channelDisable, 0, sizeof(channelDisable));
    if(!buildSmfResizeTracks(count))
    {
        // A failed resize may have changed some of the per-track arrays and not others; going back
        // to 0 tracks brings them into line again.
        buildSmfResizeTracks(0);
        return failOutOfMemory();
    }
    return true;
}

bool KorvelSequencer::buildSmfResizeTracks(size_t count)
{
    // These three are parallel arrays indexed by track number. trackCount follows only when all of
    // them have the new size.
    if(!trackData.resize(count) || !trackStates.resize(count) ||
       !trackBeginPosition.tracks_resize(count))
        return false;
    trackCount = count;
    return true;
}

bool KorvelSequencer::addEventToBank(MidiTrackRow &row, const MidiEvent &evt)
{
    if(!eventBank.push_back(evt, 4096))
        return false;
    // A row owns the half-open range from eventsBegin to eventsEnd, and equal ends mean it is
    // empty. With 10 events in the bank, the first one added gives 10..11 and the next 10..12. The
    // events of one row must be added without another row's in between, or the range would take
    // those in as well.
    if(row.eventsBegin == row.eventsEnd)
        row.eventsBegin = eventBank.size() - 1;
    row.eventsEnd = eventBank.size();
    return true;
}

// Room for `extra` more bytes, growing in the steps the loaders expect.
static bool bankMakeRoom(SQ_ByteArray &bank, size_t extra, size_t step)
{
    size_t size = bank.size();
    // Rejects lengths whose sum with size and step would wrap, since a corrupt file can declare
    // almost any length.
    if(extra > ((size_t)-1) - size - step)
        return false;
    if(bank.capacity() > size + extra)
        return true;
    // The step leaves slack, so that many small events do not each cause a reallocation. With
    // capacity 1024, 1000 bytes used, 100 more wanted and a step of 1024, it asks for 2148.
    return bank.reserve(bank.capacity() + extra + step);
}

static bool bankAppend(SQ_ByteArray &bank, const uint8_t *data, size_t length)
{
    size_t old = bank.size();
    if(!bank.resize(old + length))
        return false;
    if(length && data)
        std::memcpy(bank.data() + old, data, length);
    return true;
}

// Appends `length` bytes from the reader; bytes it cannot supply stay zero.
static bool bankAppendFrom(SQ_ByteArray &bank, FileAndMemReader &fr, size_t length)
{
    size_t old = bank.size();
    if(!bank.resize(old + length))
        return false;
    // The count of bytes read is not checked: a truncated file still gives a block of the declared
    // length, so the size stored in the event stays true.
    if(length)
        fr.read(bank.data() + old, 1, length);
    return true;
}

bool KorvelSequencer::insertDataToBank(MidiEvent &evt, SQ_ByteArray &bank, const uint8_t *data, size_t length)
{
    if(!bankMakeRoom(bank, length, 1024))
        return false;
    // Taken before appending, while the size is still the index of the first new byte. An offset
    // stays correct when the bank moves to larger storage, which a pointer would not.
    evt.bankOffset = bank.size();
    evt.bankSize = length;
    return bankAppend(bank, data, length);
}

bool KorvelSequencer::insertDataToBank(MidiEvent &evt, SQ_ByteArray &bank, FileAndMemReader &fr, size_t length)
{
    if(!bankMakeRoom(bank, length, 1024))
        return false;
    evt.bankOffset = bank.size();
    evt.bankSize = length;
    return bankAppendFrom(bank, fr, length);
}

bool KorvelSequencer::insertDataToBankWithByte(MidiEvent &evt, SQ_ByteArray &bank, uint8_t byte,
                                               const uint8_t *data, size_t length)
{
    if(!bankMakeRoom(bank, length + 1, 4096))
        return false;
    evt.bankOffset = bank.size();
    // The leading byte counts as part of the block: 3 data bytes are stored as 4, with the extra
    // one at bankOffset.
    evt.bankSize = length + 1;
    return bankAppend(bank, &byte, 1) && bankAppend(bank, data, length);
}

bool KorvelSequencer::insertDataToBankWithByte(MidiEvent &evt, SQ_ByteArray &bank, uint8_t byte,
                                               FileAndMemReader &fr, size_t length)
{
    if(!bankMakeRoom(bank, length + 1, 4096))
        return false;
    evt.bankOffset = bank.size();
    evt.bankSize = length + 1;
    return bankAppend(bank, &byte, 1) && bankAppendFrom(bank, fr, length);
}

bool KorvelSequencer::insertDataToBankWithTerm(MidiEvent &evt, SQ_ByteArray &bank,
                                               const uint8_t *data, size_t length)
{
    static const uint8_t term[2] = {0, 0};
    if(!bankMakeRoom(bank, length + 2, 1026))
        return false;
    evt.bankOffset = bank.size();
    // bankSize includes both zero bytes, so 5 characters are recorded as 7. Code that needs the
    // bare text length has to subtract 2.
    evt.bankSize = length + 2;
    return bankAppend(bank, data, length) && bankAppend(bank, term, 2);
}

bool KorvelSequencer::insertDataToBankWithTerm(MidiEvent &evt, SQ_ByteArray &bank,
                                               FileAndMemReader &fr, size_t length)
{
    static const uint8_t term[2] = {0, 0};
    if(!bankMakeRoom(bank, length + 2, 1026))
        return false;
    evt.bankOffset = bank.size();
    evt.bankSize = length + 2;
    return bankAppendFrom(bank, fr, length) && bankAppend(bank, term, 2);
}

void KorvelSequencer::initTracksBegin(size_t track)
{
    if(track >= trackData.size() || track >= trackBeginPosition.tracksCount)
        return;
    Position::TrackInfo &ti = trackBeginPosition.tracks[track];
    MidiTrackQueue &q = trackData[track];
    // An empty track gets a null row and -1 as its last event, unlike the 0 of a track that is
    // ready to play; its cached state is left alone.
    if(q.empty())
    {
        ti.pos = NULL;
        ti.delay = 0;
        ti.lastHandledEvent = -1;
        ti.rowDone = 0;
        return;
    }
    ti.pos = q.first;
    // The first row's absolute position is the wait from the start of the song: a first row at
    // tick 480 starts with delay 480. The queue has to be filled before this call.
    ti.delay = q.first->value.absPos;
    ti.lastHandledEvent = 0;
    ti.rowDone = 0;
    // A copy, so changes made to trackStates afterwards do not reach the start position.
    ti.state = trackStates[track].state;
}

void KorvelSequencer::clearSong()
{
    // A failed reader must not leave a half-built song behind.
    buildSmfSetupReset(0);
    // Has to follow the reset, which sets songBuilt to true.
    songBuilt = false;
}
