// SPDX-License-Identifier: MIT
// Host hooks that call back into the player: the busy flag, the queue of
// real-time calls made from a hook, and the deferred note hook calls.
#include "korvel_midiplay.hpp"

#include <cstdarg>
#include <cstdio>

bool MIDIplay::refuseInHook(const char *call)
{
    if(hookDepth <= 0)
        return false;
    char text[160];
    std::snprintf(text, sizeof(text), "KORVEL: %s is not allowed from a hook of the same player", call);
    errorString = text;
    return true;
}

bool MIDIplay::queueRealTime(const PendingRt &e, const uint8_t *data)
{
    if(pendingRt.size() >= kMaxPendingRt || pendingData.size() + e.dataSize > kMaxPendingData)
    {
        errorString = "KORVEL: too many real-time calls queued from hooks";
        return false;
    }
    try
    {
        PendingRt q = e;
        if(data && e.dataSize)
        {
            q.dataBegin = pendingData.size();
            pendingData.insert(pendingData.end(), data, data + e.dataSize);
        }
        pendingRt.push_back(q);
    }
    catch(...)
    {
        errorString = "KORVEL: out of memory queueing a real-time call";
        return false;
    }
    return true;
}

void MIDIplay::applyRealTime(const PendingRt &e)
{
    switch(e.kind)
    {
    case RT_NoteOn: realTime_NoteOn(e.channel, e.a, e.b); break;
    case RT_NoteOff: realTime_NoteOff(e.channel, e.a); break;
    case RT_NoteAfterTouch: realTime_NoteAfterTouch(e.channel, e.a, e.b); break;
    case RT_ChannelAfterTouch: realTime_ChannelAfterTouch(e.channel, e.a); break;
    case RT_Controller: realTime_Controller(e.channel, e.a, e.b); break;
    case RT_PatchChange: realTime_PatchChange(e.channel, e.a); break;
    case RT_PitchBend: realTime_PitchBend(e.channel, e.wide); break;
    case RT_PitchBendML: realTime_PitchBend(e.channel, e.a, e.b); break;
    case RT_BankLSB: realTime_BankChangeLSB(e.channel, e.a); break;
    case RT_BankMSB: realTime_BankChangeMSB(e.channel, e.a); break;
    case RT_Bank: realTime_BankChange(e.channel, e.wide); break;
    case RT_SysEx:
    {
        // Copied out: the hooks of this message may queue more data.
        uint8_t msg[512];
        if(e.dataSize <= sizeof(msg))
        {
            std::memcpy(msg, pendingData.data() + e.dataBegin, e.dataSize);
            realTime_SysEx(msg, e.dataSize);
        }
        else
        {
            std::vector<uint8_t> big(pendingData.begin() + (long)e.dataBegin,
                                     pendingData.begin() + (long)(e.dataBegin + e.dataSize));
            realTime_SysEx(big.data(), big.size());
        }
        break;
    }
    case RT_ResetState: realTime_ResetState(); break;
    case RT_Panic: realTime_panic(); break;
    default: break;
    }
}

// The queue is played in order; calls queued by the hooks of a queued call
// follow it. The cap on the queue bounds a hook that answers every note
// with another.
void MIDIplay::drainRealTime()
{
    if(hookDepth > 0 || drainingRt || pendingRt.empty())
        return;
    drainingRt = true;
    for(size_t i = 0; i < pendingRt.size(); ++i)
    {
        const PendingRt e = pendingRt[i];
        applyRealTime(e);
    }
    pendingRt.clear();
    pendingData.clear();
    drainingRt = false;
}

void MIDIplay::flushNoteHooks()
{
    // Taken out first: a hook may change a note, whose calls then queue
    // behind these.
    while(deferredNoteHookCount > 0)
    {
        DeferredNoteHook calls[kDeferredNoteHooks];
        const unsigned n = deferredNoteHookCount;
        std::memcpy(calls, deferredNoteHooks, sizeof(DeferredNoteHook) * n);
        deferredNoteHookCount = 0;
        if(!onNoteHook)
            return;
        HookScope busy(*this);
        for(unsigned i = 0; i < n; ++i)
            onNoteHook(onNoteUserData, calls[i].chipChannel, calls[i].note, calls[i].instrument,
                       calls[i].pressure, calls[i].bend);
    }
}

void MIDIplay::debugMessage(const char *fmt, ...)
{
    if(!onDebugMessage)
        return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    HookScope busy(*this);
    onDebugMessage(onDebugMessageUserData, "%s", text);
}
