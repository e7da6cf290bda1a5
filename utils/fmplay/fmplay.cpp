// SPDX-License-Identifier: MIT
// fmplay: plays music files through the sound card with a position display
// and keys, or runs as a real-time MIDI synthesizer (RtMidi ports, or raw
// MIDI bytes from a FIFO or standard input).
//
// Threads: the SDL callback owns the player while the device runs; the main
// thread talks to it through lock-free queues only and builds replacement
// players (another file, bank, emulator or chip count) itself, so the
// callback never allocates.
#include <korvel.h>

#include <SDL.h>

#ifdef FMPLAY_HAVE_RTMIDI
#include <RtMidi.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <getopt.h>

#include "fmplay_audio.h"
#include "fmplay_opts.h"
#include "fmplay_rt.h"

using namespace fmplay;

namespace
{

// Set by the signal handler and polled at the top of the main loop, so a signal ends the program
// through the normal shutdown: device closed, terminal restored, statistics printed.
std::atomic<bool> g_interrupted{false};
// The input thread may still be blocked in read() when main returns: what it
// writes into stays alive until the process ends.
Audio *g_audioKeep = nullptr;

void onSignal(int)
{
    // Storing a flag is all that happens here: printing, freeing or terminal work is not allowed
    // inside a signal handler.
    g_interrupted.store(true);
}

// ---------------------------------------------------------------- terminal

struct Terminal
{
    bool raw = false;
    bool screen = false;
    termios saved{};

    void enterRaw()
    {
        // The attributes are saved before anything is changed. When standard input is no terminal,
        // raw stays false and readKey() then never touches it.
        if(!isatty(0) || tcgetattr(0, &saved) != 0)
            return;
        termios t = saved;
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO); // ISIG stays: Ctrl-C still interrupts
        // With VMIN and VTIME both 0 a read returns at once, with 0 bytes when no key waits. The
        // main loop polls for keys on every pass and would otherwise stall here.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if(tcsetattr(0, TCSANOW, &t) == 0)
            raw = true;
    }
    void enterScreen()
    {
        // Switches to the alternate screen, hides the cursor and clears, so the shell's earlier
        // output comes back when restore() leaves that screen.
        std::fputs("\033[?1049h\033[?25l\033[2J", stdout);
        std::fflush(stdout);
        screen = true;
    }
    // May be called more than once: each part clears its flag after undoing its change. main calls
    // it before its final messages, and the exit handler calls it again.
    void restore()
    {
        if(screen)
        {
            std::fputs("\033[?25h\033[?1049l", stdout);
            std::fflush(stdout);
            screen = false;
        }
        if(raw)
        {
            tcsetattr(0, TCSANOW, &saved);
            raw = false;
        }
    }
};

// Global because the exit handler, which takes no arguments, has to reach it.
Terminal g_term;

void restoreTerminal()
{
    g_term.restore();
}

// Arrow keys start at 1000, above any byte value, so that readKey() can return plain characters
// and special keys in the same int without a clash.
enum Key
{
    K_None = 0,
    K_Left = 1000,
    K_Right,
    K_Up,
    K_Down
};

// One key from the terminal, or K_None.
int readKey()
{
    if(!g_term.raw)
        return K_None;
    unsigned char c;
    if(read(0, &c, 1) != 1)
        return K_None;
    if(c != 0x1B)
        return c;
    // An arrow key arrives as three bytes, such as ESC [ A for up; some terminals send O in place
    // of the bracket. If no second byte follows within 20 ms it was the Esc key itself, which is
    // returned as 0x1B.
    unsigned char seq[2];
    pollfd pfd{0, POLLIN, 0};
    if(poll(&pfd, 1, 20) <= 0 || read(0, &seq[0], 1) != 1)
        return 0x1B;
    if(seq[0] != '[' && seq[0] != 'O')
        return K_None;
    if(poll(&pfd, 1, 20) <= 0 || read(0, &seq[1], 1) != 1)
        return K_None;
    switch(seq[1])
    {
    case 'A':
        return K_Up;
    case 'B':
        return K_Down;
    case 'C':
        return K_Right;
    case 'D':
        return K_Left;
    default:
        return K_None;
    }
}

// ---------------------------------------------------------------- MIDI input

struct RawInput
{
    std::string path;
    bool wait = false;
    std::atomic<bool> closed{false};
    std::atomic<bool> opened{false};
    // Plain string without a lock: the thread writes it before it sets closed, and main reads it
    // after seeing closed set. Keep that order, or main could read it while it is being written.
    std::string error;
};

// Reads bytes, lets the parser cut them into events and queues these for the audio callback. It
// runs detached, as a blocked read cannot be joined, and reports its end through closed.
void rawInputThread(RawInput *in, Audio *audio)
{
    MidiParser parser;
    // This thread feeds queue 0 and RtMidi's callback feeds queue 1, so the two sources never push
    // into the same queue. An event that finds the queue full is counted and dropped, because
    // waiting would delay all that follow; main reports the count at the end.
    auto sink = [&](const MidiEvent &e) {
        if(!audio->midi[0].push(e))
            audio->droppedEvents.fetch_add(1);
    };
    for(;;)
    {
        // Descriptor 0 stays in place for the path "-", which means standard input.
        int fd = 0;
        if(in->path != "-")
        {
            // With --wait a FIFO is held open for writing too: a writer that
            // leaves never ends the stream, and the next one joins it at once
            // (closing and reopening raced with a writer already there).
            // Otherwise the open blocks until a writer comes.
            struct stat st;
            const bool fifo = stat(in->path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
            fd = open(in->path.c_str(), in->wait && fifo ? O_RDWR : O_RDONLY);
            if(fd < 0)
            {
                in->error = std::strerror(errno);
                in->closed.store(true);
                return;
            }
        }
        in->opened.store(true);
        unsigned char buf[512];
        for(;;)
        {
            const ssize_t got = read(fd, buf, sizeof(buf));
            // A read broken off by a signal is not the end of the stream, so it is tried again. A
            // result of 0 (end of data) or another error leaves the inner loop.
            if(got < 0 && errno == EINTR)
                continue;
            if(got <= 0)
                break;
            // One time stamp serves the whole block: bytes returned by the same read count as
            // having arrived together, and the latency figures are measured from here.
            const uint64_t ns = nowNs();
            for(ssize_t i = 0; i < got; ++i)
                parser.feed(buf[i], ns, sink);
        }
        // Standard input was not opened here, so it is not closed here either.
        if(fd != 0)
            close(fd);
        if(!in->wait || in->path == "-")
        {
            in->closed.store(true);
            return;
        }
    }
}

#ifdef FMPLAY_HAVE_RTMIDI
// What the RtMidi callbacks need, passed to them as their user pointer. It has to outlive the open
// port; main therefore resets in before it leaves.
struct RtInput
{
    std::unique_ptr<RtMidiIn> in;
    Audio *audio = nullptr;
    // Parsers keep state between bytes, so this input has its own and does not share one with the
    // raw input thread.
    MidiParser parser;
    std::string portName; // connected port, empty for the virtual one
    // Set from RtMidi's error callback, looked at by the main loop about once a second and cleared
    // after a successful reconnect.
    std::atomic<bool> failed{false};
};

// Runs outside the main loop, so it touches only the parser and the queue. Each message goes
// through the byte parser, which gives the same MidiEvent form as the raw input.
void rtMidiCallback(double, std::vector<unsigned char> *msg, void *user)
{
    RtInput *r = static_cast<RtInput *>(user);
    const uint64_t ns = nowNs();
    auto sink = [&](const MidiEvent &e) {
        if(!r->audio->midi[1].push(e))
            r->audio->droppedEvents.fetch_add(1);
    };
    for(unsigned char b : *msg)
        r->parser.feed(b, ns, sink);
}

void rtMidiError(RtMidiError::Type, const std::string &text, void *user)
{
    RtInput *r = static_cast<RtInput *>(user);
    std::fprintf(stderr, "fmplay: MIDI: %s\n", text.c_str());
    r->failed.store(true);
}

// The port by number or by a part of its name; -1 when none.
int findPort(RtMidiIn &in, const std::string &want)
{
    long n;
    const unsigned count = in.getPortCount();
    // A value that parses as a number from 0 to 100000 is taken as a port number and is never
    // tried as a name: with 3 ports, "2" gives 2 and "7" gives -1. Otherwise the first port whose
    // name contains the text wins, with upper and lower case kept apart.
    if(kvlcli::parseInt(want.c_str(), 0, 100000, n))
        return n < (long)count ? (int)n : -1;
    for(unsigned i = 0; i < count; ++i)
        if(in.getPortName(i).find(want) != std::string::npos)
            return (int)i;
    return -1;
}
#endif

// ---------------------------------------------------------------- display

std::string fmtTime(double s)
{
    // Written as a negation so that NaN, for which every comparison is false, also becomes 0 along
    // with negative times.
    if(!(s >= 0))
        s = 0;
    char b[32];
    const int m = (int)(s / 60);
    std::snprintf(b, sizeof(b), "%d:%04.1f", m, s - 60.0 * m);
    return b;
}

// Names the format for display. Signatures at the start of the file are tried first; the extension
// decides only when none of them fits. A file that cannot be opened or recognised gives "?".
std::string formatOf(const char *path)
{
    unsigned char h[20] = {};
    FILE *f = std::fopen(path, "rb");
    if(!f)
        return "?";
    const size_t n = std::fread(h, 1, sizeof(h), f);
    std::fclose(f);
    auto is = [&](const char *m, size_t at = 0) {
        const size_t l = std::strlen(m);
        // The length test keeps a short file from matching against bytes that were not read. With
        // at = 8 and a four-letter mark, at least 12 bytes must have been read.
        return n >= at + l && std::memcmp(h + at, m, l) == 0;
    };
    if(is("MThd"))
        return "MIDI";
    // RIFF is a general container, so the form type at offset 8 has to match as well.
    if(is("RIFF") && is("RMID", 8))
        return "RIFF MIDI";
    if(is("FORM") || is("CAT "))
        return "XMI";
    if(is("MUS\x1A"))
        return "MUS";
    if(is("HMI-MIDISONG"))
        return "HMI";
    if(is("HMIMIDIP"))
        return "HMP";
    if(is("CTMF"))
        return "CMF";
    if(is("GMF\x01"))
        return "GMF";
    const char *dot = std::strrchr(path, '.');
    std::string ext = dot ? dot + 1 : "";
    // Lower-cased so that SONG.IMF and song.imf give the same answer; the cast to unsigned char is
    // needed because tolower is undefined for negative values.
    for(char &ch : ext)
        ch = (char)std::tolower((unsigned char)ch);
    if(ext == "imf" || ext == "wlf")
        return "IMF";
    if(ext == "klm")
        return "KLM";
    if(ext == "rsxx" || ext == "sop")
        return ext;
    return "?";
}

// Writes into the caller's buffer, which must hold at least 8 bytes, and returns it. Middle C is
// octave 4: for 60, 60 % 12 = 0 is C and 60 / 12 - 1 = 4, so "C4"; note 0 gives "C-1".
const char *noteName(int n, char *buf)
{
    static const char *const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    std::snprintf(buf, 8, "%s%d", names[n % 12], n / 12 - 1);
    return buf;
}

// The main thread's side of the program: settings, file list, display text and the building of
// players. A player made here belongs to this side until swapTo() queues it, and comes back
// through the retired queue to be closed.
struct App
{
    // The current choices, changed by the keys as well as by the command line. Each new player is
    // made from them, so a change carries over to the files that follow.
    Settings settings;
    std::vector<std::string> files;
    int fileIndex = 0;
    bool midiMode = false;
    bool display = false;
    bool wait = false;
    bool stats = false;
    long rate = 44100;
    int bufferFrames = 512;
    SDL_AudioDeviceID device = 0;
    std::unique_ptr<Audio> audio;
    // Last text passed to say(). draw() shows it at the bottom, and main repeats it after leaving
    // the screen when the program ends with an error.
    std::string message;
    std::string sourceName;
    std::vector<std::string> lastNotes;
    FILE *eventLog = nullptr;
    std::vector<double> latencies;
    // Song time in seconds of the next progress line; announce() sets it back to 5 for a new file.
    double nextProgress = 0;
    uint32_t swapsSent = 0; // players handed over; the audio thread counts them taken

    std::string bankText() const
    {
        const int b = settings.bankNumber();
        // A negative number means the bank has no number of its own; its label is shown then, or
        // its path when the label is empty.
        if(b < 0)
            return settings.common.bank.label.empty() ? settings.common.bank.path : settings.common.bank.label;
        const char *const *names = kvl_getBankNames();
        return std::to_string(b) + " " + (b < kvl_getBanksCount() ? names[b] : "?");
    }
    std::string emuName(int e) const
    {
        for(const kvlcli::EmulatorInfo &i : kvlcli::emulators())
            if(i.id == e)
                return i.name;
        return "?";
    }
    int emulator() const { return settings.common.emulator; }
    int chips() const { return settings.common.chips; }

    // While the display is up, text on stderr would spoil the picture, so the message is just kept
    // for the next draw(). Without a display it is printed at once.
    void say(const std::string &text)
    {
        message = text;
        if(!display)
            std::fprintf(stderr, "fmplay: %s\n", text.c_str());
    }

    // A configured player for file i (none in MIDI mode); errors are reported.
    KVL_Player *build(int i)
    {
        std::string err;
        KVL_Player *p = makePlayer(settings, rate, midiMode ? nullptr : files[(size_t)i].c_str(), err);
        if(!p)
            say(midiMode ? "cannot make the synthesizer: " + err
                         : "cannot play " + files[(size_t)i] + ": " + err);
        return p;
    }

    // The first file from i on, stepping by dir, that loads.
    KVL_Player *buildFrom(int &i, int dir)
    {
        for(; i >= 0 && i < (int)files.size(); i += dir)
            if(KVL_Player *p = build(i))
                return p;
        return nullptr;
    }

    void announce()
    {
        // Uses title, length and fileIndex, so it has to come after noteMeta() or swapTo() and
        // after fileIndex is set.
        if(display || midiMode)
            return;
        const char *path = files[(size_t)fileIndex].c_str();
        std::printf("playing %d/%d %s: \"%s\", %s, %s, bank %s, %s, %d x %s, %s\n", fileIndex + 1,
                    (int)files.size(), path, title.c_str(), formatOf(path).c_str(), fmtTime(length).c_str(),
                    bankText().c_str(), emuName(emulator()).c_str(), chips(),
                    isOpl2Emulator(emulator()) ? "OPL2" : "OPL3",
                    settings.loop ? "loop on" : "loop off");
        std::fflush(stdout);
        nextProgress = 5;
    }

    std::string title;
    double length = 0;

    // Copies what the display needs out of the player while this thread still owns it; after the
    // hand-over the player may not be asked any more.
    void noteMeta(KVL_Player *p)
    {
        title = midiMode ? "" : kvl_metaMusicTitle(p);
        length = midiMode ? 0 : kvl_totalTimeLength(p);
    }

    // Gives the player away: once the push succeeds, the audio thread owns p and the caller must
    // not use it again.
    void swapTo(KVL_Player *p)
    {
        noteMeta(p);
        ++swapsSent;
        Command c{C_Swap, 0, p};
        // Waits for room instead of giving up. A lost swap would leak the player and also leave
        // swapsSent ahead of the audio thread's count for good, so the end of a song would no
        // longer be noticed.
        while(!audio->commands.push(c))
            SDL_Delay(1);
    }

    // The same song (or synthesizer) again with changed settings, at the place it plays.
    void rebuild()
    {
        const Status *st = audio->status.latest();
        // Taken before the build, because the old player moves on while the new one is made.
        const double pos = st->position;
        const uint64_t t0 = nowNs();
        KVL_Player *p = build(fileIndex);
        if(!p)
            return;
        if(!midiMode)
        {
            // Adds the song time that passes during the build: 0.2 s of building at tempo 1.5
            // moves the start 0.3 s further. Without this the music would jump back a little at
            // every change of bank or emulator. The result is kept within the song's length.
            const double spent = (double)(nowNs() - t0) / 1e9 * st->tempo;
            kvl_positionSeek(p, std::min(pos + spent, std::max(0.0, length)));
        }
        swapTo(p);
    }

    // The main thread's half of the two return queues. It must run often, since nothing else here
    // empties them; the loop calls it on every pass, and once more after the device is closed.
    void drain()
    {
        KVL_Player *old;
        // Replaced players are closed here because freeing memory has no place in the audio
        // callback.
        while(audio->retired.pop(old))
            kvl_close(old);
        Applied ap;
        while(audio->applied.pop(ap))
        {
            // Both times are unsigned, so they are made signed before subtracting: a render time 1
            // ms before the arrival gives -1.0 and not a huge number. Dividing by 1e6 turns
            // nanoseconds into milliseconds.
            const double lat = (double)((int64_t)ap.renderNs - (int64_t)ap.arrivalNs) / 1e6;
            // Collected only for --stats; a synthesizer left running for days would otherwise grow
            // this list without end.
            if(stats)
                latencies.push_back(lat);
            if(eventLog)
            {
                std::fprintf(eventLog, "%llu %llu %llu", (unsigned long long)ap.arrivalNs,
                             (unsigned long long)ap.frame, (unsigned long long)ap.renderNs);
                for(int i = 0; i < ap.len; ++i)
                    std::fprintf(eventLog, " %02x", ap.data[i]);
                std::fputc('\n', eventLog);
                // Flushed after each event, so the log can be followed live and is complete up to
                // the last event if the program is killed.
                std::fflush(eventLog);
            }
            // Note-on messages only; velocity 0 is left out because MIDI defines it as a note-off.
            // The bytes 92 3C 64 become "3:C4": channel nibble 2 shown as 3, key 60.
            if(ap.len == 3 && (ap.data[0] & 0xF0) == 0x90 && ap.data[2] > 0)
            {
                char b[8];
                char t[24];
                std::snprintf(t, sizeof(t), "%d:%s", (ap.data[0] & 0x0F) + 1, noteName(ap.data[1], b));
                lastNotes.push_back(t);
                // Keeps the twelve newest notes by dropping the oldest, so the line on the display
                // stays short.
                if(lastNotes.size() > 12)
                    lastNotes.erase(lastNotes.begin());
            }
        }
    }

    // Builds the whole picture in one string and writes it in one go. It overwrites the old
    // picture from the top left corner, clearing the rest of each line and finally everything
    // below, which flickers less than clearing the screen first.
    void draw(const Status &s)
    {
        std::string o = "\033[H";
        winsize ws{};
        // One column less than the terminal has, so the cursor never reaches the edge; 79 when the
        // size cannot be found out.
        const size_t cols = ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1u : 79u;
        auto line = [&](const std::string &l) { o += l.substr(0, cols) + "\033[K\r\n"; }; // no wrapping
        char b[512];
        line(std::string("fmplay - korvel ") + kvl_linkedLibraryVersion() +
             (midiMode ? "   MIDI synthesizer" : ""));
        if(midiMode)
        {
            line("Input:    " + sourceName);
        }
        else
        {
            const char *path = files[(size_t)fileIndex].c_str();
            line("Title:    " + (title.empty() ? std::string("(none)") : title));
            std::snprintf(b, sizeof(b), "File:     %s  [%s]  %d/%d", path, formatOf(path).c_str(),
                          fileIndex + 1, (int)files.size());
            line(b);
        }
        std::snprintf(b, sizeof(b), "Bank:     %s", bankText().c_str());
        line(b);
        std::snprintf(b, sizeof(b), "Emulator: %s   chips: %d x %s   volume model: %s",
                      emuName(emulator()).c_str(), chips(), isOpl2Emulator(emulator()) ? "OPL2" : "OPL3",
                      settings.common.volumeModel < 0 ? "the bank's"
                                                      : kvlcli::volumeModelName(settings.common.volumeModel));
        line(b);
        if(!midiMode)
        {
            const int width = 40;
            // A song of unknown or zero length shows an empty bar, and the division by zero is
            // avoided. At 30 s of 120 s the fraction is 0.25, which fills 10 of the 40 places.
            const double frac = s.length > 0 ? std::min(1.0, s.position / s.length) : 0;
            const int fill = (int)(frac * width);
            std::snprintf(b, sizeof(b), "Time:     %s / %s [%s%s]%s", fmtTime(s.position).c_str(),
                          fmtTime(s.length).c_str(), std::string((size_t)fill, '#').c_str(),
                          std::string((size_t)(width - fill), '-').c_str(), s.paused ? "  PAUSED" : "");
            line(b);
            std::snprintf(b, sizeof(b), "Loop:     %s%s   tempo: x%.2f", s.loop ? "on" : "off",
                          !s.loop ? ""
                                  : settings.loops > 0 ? (" (" + std::to_string(settings.loops) + " times)").c_str()
                                                       : " (forever)",
                          s.tempo);
            line(b);
        }
        else
        {
            line("Time:     " + fmtTime(s.position));
        }
        std::snprintf(b, sizeof(b), "Audio:    %ld Hz, %d frames (%.1f ms)", rate, bufferFrames,
                      1000.0 * bufferFrames / (double)rate);
        line(b);
        line("Voices:   " + std::string(s.chans).substr(0, 200));
        std::string meter = "MIDI ch:  ";
        for(int c = 0; c < 16; ++c)
        {
            const int a = s.activity[c];
            // One character per channel: a dot for silence, a digit for 1 to 9 voices and a star
            // for 10 or more. Voices 0, 3 and 12 on the first three channels read ".3*".
            meter += a == 0 ? '.' : (a < 10 ? (char)('0' + a) : '*');
        }
        line(meter + "   (1..16, chip voices sounding)");
        if(midiMode)
        {
            std::string n = "Notes:    ";
            for(const std::string &x : lastNotes)
                n += x + " ";
            line(n);
        }
        line("");
        line(midiMode ? "Keys: b/B bank  e emulator  c chips  q quit"
                      : "Keys: space pause  <-/-> 5 s  up/down 1 min  +/- tempo  l loop  b/B bank  "
                        "e emulator  c chips  n/p file  q quit");
        line(message);
        o += "\033[J";
        std::fputs(o.c_str(), stdout);
        std::fflush(stdout);
    }

    // Stands in for draw() when standard output is no terminal: one line for each 5 seconds of
    // song reached.
    void progress(const Status &s)
    {
        if(midiMode)
            return;
        // A loop, not a single test, because a seek can pass several marks at once: from 7 s to 21
        // s it prints 10, 15 and 20. Marks beyond the end are never printed, and going back in the
        // song does not repeat earlier ones.
        while(s.position >= nextProgress && nextProgress <= s.length)
        {
            std::printf("  %s / %s\n", fmtTime(nextProgress).c_str(), fmtTime(s.length).c_str());
            nextProgress += 5;
        }
        std::fflush(stdout);
    }

    // The neighbour of cur in the list, wrapping at both ends. An empty list leaves cur as it is,
    // and a value not in the list leads to the first entry.
    int cycle(const std::vector<int> &ids, int cur, int dir)
    {
        if(ids.empty())
            return cur;
        size_t i = 0;
        while(i < ids.size() && ids[i] != cur)
            ++i;
        if(i == ids.size())
            return ids[0];
        // A step back is done as size - 1 steps forward, which keeps the unsigned sum from going
        // below zero. With ids 4, 7, 9: from 9 forward (2 + 3 + 1) % 3 = 0 gives 4; from 4 back (0
        // + 3 + 2) % 3 = 2 gives 9.
        return ids[(i + ids.size() + (size_t)(dir > 0 ? 1 : ids.size() - 1)) % ids.size()];
    }

    // false when the program is to end.
    bool key(int k)
    {
        // For commands that carry no player. They own nothing, so unlike swapTo() this does not
        // wait when the queue is full.
        auto send = [&](CmdKind kind, double v) {
            Command c{kind, v, nullptr};
            audio->commands.push(c);
        };
        switch(k)
        {
        case 'q':
        case 'Q':
            return false;
        case ' ':
            send(C_Pause, 0);
            break;
        case K_Left:
            send(C_Seek, -5);
            break;
        case K_Right:
            send(C_Seek, 5);
            break;
        case K_Down:
            send(C_Seek, -60);
            break;
        case K_Up:
            send(C_Seek, 60);
            break;
        case '+':
        case '=':
            // Kept in settings as well as sent: the command changes the running player, while the
            // setting is what the next player is built from. The keys move in steps of 10 percent,
            // with 8 as the upper limit here and 0.125 as the lower one below.
            settings.tempo = std::min(8.0, settings.tempo * 1.1);
            send(C_Tempo, settings.tempo);
            break;
        case '-':
            settings.tempo = std::max(0.125, settings.tempo / 1.1);
            send(C_Tempo, settings.tempo);
            break;
        case 'l':
            settings.loop = !settings.loop;
            send(C_Loop, settings.loop);
            break;
        case 'b':
        case 'B':
        {
            const int n = kvl_getBanksCount();
            const int cur = settings.bankNumber();
            settings.common.bank.kind = kvlcli::BankChoice::Embedded;
            // A bank without a number goes to bank 0 first. Otherwise the step wraps: with 10
            // banks, 'B' on bank 0 gives (0 + 9) % 10 = 9, and 'b' on bank 9 gives 0.
            settings.common.bank.number = cur < 0 ? 0 : (cur + (k == 'b' ? 1 : n - 1)) % n;
            // Said before rebuild(), so that an error from the build replaces this text and stays
            // visible.
            say("bank " + bankText());
        }
            rebuild();
            break;
        case 'e':
        {
            std::vector<int> ids;
            for(const kvlcli::EmulatorInfo &i : kvlcli::emulators())
                ids.push_back(i.id);
            settings.common.emulator = cycle(ids, emulator(), 1);
            say("emulator " + emuName(emulator()));
        }
            rebuild();
            break;
        case 'c':
            // Doubles up to 8 and then starts again: 1, 2, 4, 8, 1. A count given as 3 goes to 6,
            // 12 and then 1.
            settings.common.chips = chips() >= 8 ? 1 : chips() * 2;
            say(std::to_string(chips()) + " chips");
            rebuild();
            break;
        case 'n':
        case 'p':
            if(!midiMode)
            {
                const int dir = k == 'n' ? 1 : -1;
                // A copy, so fileIndex stays on the song that plays when no other file loads. 'n'
                // past the last playable file ends the program; 'p' before the first one changes
                // nothing.
                int i = fileIndex + dir;
                if(KVL_Player *p = buildFrom(i, dir))
                {
                    // Set before announce(), which prints the path and number taken from it.
                    fileIndex = i;
                    swapTo(p);
                    announce();
                }
                else if(dir > 0)
                    return false;
            }
            break;
        default:
            break;
        }
        return true;
    }
};

void usage(FILE *f)
{
    std::fputs("usage: fmplay [options] FILE...                 play music files one after the other\n"
               "       fmplay [options] --midi [--connect PORT]  MIDI synthesizer on a port named korvel\n"
               "       fmplay [options] --midi-in FILE|-         raw MIDI bytes from a FIFO, a pipe or stdin\n"
               "Options:\n",
               f);
    kvlcli::printCommonHelp(f);
    std::fputs("                           (fmplay: 44100 or 48000, as the device opens)\n"
               "  -l, --loops N            play the song's loop N times (0: forever; default: no loop)\n"
               "  -s, --song N             song number in files with several songs\n"
               "  -t, --tempo X            tempo multiplier (0.01..100)\n"
               "      --buffer FRAMES      audio buffer size (default 512)\n"
               "      --midi               open the MIDI input port korvel (ALSA sequencer or JACK)\n"
               "      --connect PORT       ... and connect it to PORT (number or part of its name)\n"
               "      --midi-in FILE|-     read raw MIDI bytes (running status, SysEx, real-time)\n"
               "      --list-midi          list the MIDI ports\n"
               "      --wait               wait for a lost MIDI source or audio device to come back\n"
               "      --stats              print the event-to-sound latency at the end\n"
               "      --event-log FILE     log every MIDI event: arrival ns, frame, render ns, bytes\n"
               "  -h, --help, -V, --version\n"
               "Keys: space pause, left/right seek 5 s, up/down 1 min, +/- tempo, l loop,\n"
               "      b/B next/previous bank, e emulator, c chip count, n/p next/previous file, q quit\n",
               f);
}

} // namespace

int main(int argc, char **argv)
{
    App app;
    Settings &s = app.settings;
    std::string midiIn, connect, eventLogPath;
    bool useRtMidi = false, listMidi = false;

    enum
    {
        // Numbering starts where the shared options end, so the codes of both groups cannot
        // collide in the one getopt table.
        O_BUFFER = kvlcli::OPT_COMMON_END,
        O_MIDI,
        O_CONNECT,
        O_MIDI_IN,
        O_WAIT,
        O_STATS,
        O_EVENT_LOG,
        O_LIST_MIDI
    };
    std::vector<struct option> table = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"loops", required_argument, nullptr, 'l'},
        {"song", required_argument, nullptr, 's'},
        {"tempo", required_argument, nullptr, 't'},
        {"buffer", required_argument, nullptr, O_BUFFER},
        {"midi", no_argument, nullptr, O_MIDI},
        {"connect", required_argument, nullptr, O_CONNECT},
        {"midi-in", required_argument, nullptr, O_MIDI_IN},
        {"wait", no_argument, nullptr, O_WAIT},
        {"stats", no_argument, nullptr, O_STATS},
        {"event-log", required_argument, nullptr, O_EVENT_LOG},
        {"list-midi", no_argument, nullptr, O_LIST_MIDI},
    };
    kvlcli::addCommonLongOptions(table);
    // getopt_long looks for an all-zero entry to find the end of the table, so this has to come
    // after the last option is added.
    table.push_back({nullptr, 0, nullptr, 0});
    const std::string shortOpts = std::string("hVl:s:t:") + kvlcli::kCommonShortOptions;

    bool listed = false;
    int code;
    while((code = getopt_long(argc, argv, shortOpts.c_str(), table.data(), nullptr)) != -1)
    {
        std::string err;
        // The shared options are tried first: a negative result is an error, a positive one means
        // the option was dealt with, and 0 leaves it to the switch below.
        const int common = kvlcli::handleCommonOption(code, optarg, s.common, listed, err);
        if(common < 0)
        {
            std::fprintf(stderr, "fmplay: %s\n", err.c_str());
            return 2;
        }
        if(common > 0)
        {
            if(code == 'r')
                s.rateGiven = true;
            continue;
        }
        long n;
        double d;
        // Does not return: it exits with status 2, so after each check below n or d holds a value
        // within its range.
        auto bad = [&](const char *what) {
            std::fprintf(stderr, "fmplay: bad %s '%s'\n", what, optarg);
            std::exit(2);
        };
        switch(code)
        {
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::fputs(kvlcli::versionText("fmplay").c_str(), stdout);
            std::printf("SDL %d.%d.%d, %s\n", SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_PATCHLEVEL,
#ifdef FMPLAY_HAVE_RTMIDI
                        "RtMidi"
#else
                        "no RtMidi"
#endif
            );
            return 0;
        case 'l':
            if(!kvlcli::parseInt(optarg, 0, 1000000, n))
                bad("loop count");
            s.loops = (int)n;
            // Giving a count also turns looping on; a count of 0 means forever.
            s.loop = true;
            break;
        case 's':
            if(!kvlcli::parseInt(optarg, 0, 100000, n))
                bad("song number");
            s.song = (int)n;
            break;
        case 't':
            if(!kvlcli::parseDouble(optarg, d) || d < 0.01 || d > 100)
                bad("tempo (0.01..100)");
            s.tempo = d;
            break;
        case O_BUFFER:
            if(!kvlcli::parseInt(optarg, 16, 32768, n))
                bad("buffer size (16..32768 frames)");
            s.bufferFrames = (int)n;
            break;
        case O_MIDI:
            useRtMidi = true;
            break;
        case O_CONNECT:
            connect = optarg;
            useRtMidi = true;
            break;
        case O_MIDI_IN:
            midiIn = optarg;
            break;
        case O_WAIT:
            app.wait = true;
            break;
        case O_STATS:
            app.stats = true;
            break;
        case O_EVENT_LOG:
            eventLogPath = optarg;
            break;
        case O_LIST_MIDI:
            listMidi = true;
            break;
        default:
            std::fprintf(stderr, "fmplay: see --help\n");
            return 2;
        }
    }
    // Checked after all options are read, so a bad option later on the command line is still
    // reported.
    if(listed)
        return 0;
    // getopt_long moves the plain arguments behind the options, so files may stand between options
    // on the command line.
    for(int i = optind; i < argc; ++i)
        app.files.push_back(argv[i]);
    // Without embedded banks only music that brings its instruments sounds.
    if(kvl_getBanksCount() == 0 && s.common.bank.kind == kvlcli::BankChoice::Default)
        std::fprintf(stderr, "fmplay: this build of korvel has no embedded banks: MIDI plays "
                             "silent without -b FILE\n");

    if(listMidi)
    {
#ifdef FMPLAY_HAVE_RTMIDI
        try
        {
            RtMidiIn in(RtMidi::UNSPECIFIED, "korvel");
            const unsigned count = in.getPortCount();
            for(unsigned k = 0; k < count; ++k)
                std::printf("%3u  %s\n", k, in.getPortName(k).c_str());
            if(count == 0)
                std::printf("no MIDI input ports\n");
            return 0;
        }
        catch(const RtMidiError &e)
        {
            std::fprintf(stderr, "fmplay: MIDI: %s\n", e.getMessage().c_str());
            return 1;
        }
#else
        std::fprintf(stderr, "fmplay: built without RtMidi\n");
        return 1;
#endif
    }

    // Either source makes this a synthesizer, and both may be used together, since each has its
    // own queue.
    app.midiMode = useRtMidi || !midiIn.empty();
    if(app.midiMode && !app.files.empty())
    {
        std::fprintf(stderr, "fmplay: files and MIDI input do not go together\n");
        return 2;
    }
    if(!app.midiMode && app.files.empty())
    {
        usage(stderr);
        return 2;
    }
#ifndef FMPLAY_HAVE_RTMIDI
    if(useRtMidi)
    {
        std::fprintf(stderr, "fmplay: built without RtMidi; use --midi-in\n");
        return 1;
    }
#endif
    if(!eventLogPath.empty() && !(app.eventLog = std::fopen(eventLogPath.c_str(), "w")))
    {
        std::fprintf(stderr, "fmplay: cannot write %s: %s\n", eventLogPath.c_str(), std::strerror(errno));
        return 1;
    }

    // Audio device: 44.1 or 48 kHz, whichever it opens, unless a rate is asked for.
    if(SDL_Init(SDL_INIT_AUDIO) != 0)
    {
        std::fprintf(stderr, "fmplay: cannot start audio: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want{}, have{};
    // 0 stands for "not asked for", and the choices below depend on it.
    const long rate = s.rateGiven ? s.common.rate : 0;
    want.freq = rate ? (int)rate : 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = (Uint16)std::min(s.bufferFrames, 32768);
    want.callback = Audio::callback;
    auto openDevice = [&](int allowed) {
        return SDL_OpenAudioDevice(nullptr, 0, &want, &have, allowed);
    };
    // With a requested rate no change is allowed, and SDL converts if the hardware differs.
    // Otherwise the device may answer with its own rate, which saves a conversion.
    SDL_AudioDeviceID dev = openDevice(rate ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    // The device chose a rate such as 96000: it is closed and opened again at 48000 with no change
    // allowed, which leaves the conversion to SDL.
    if(dev && !rate && have.freq != 44100 && have.freq != 48000)
    {
        SDL_CloseAudioDevice(dev);
        want.freq = 48000;
        dev = openDevice(0);
    }
    if(!dev)
    {
        std::fprintf(stderr, "fmplay: cannot open the audio device: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    // Started at once: a paused device plays silence all the same, which
    // would put the frame count behind what the device played.
    SDL_PauseAudioDevice(dev, 0);
    // What the device really gave, not what was asked for. Players are built for this rate, so it
    // has to be set before the first build.
    app.rate = have.freq;
    app.bufferFrames = have.samples;

    // The first player.
    KVL_Player *first = nullptr;
    if(app.midiMode)
        first = app.build(0);
    else
        first = app.buildFrom(app.fileIndex, 1);
    if(!first)
    {
        if(!app.midiMode)
            std::fprintf(stderr, "fmplay: nothing to play\n");
        SDL_CloseAudioDevice(dev);
        SDL_Quit();
        return 1;
    }
    // Must come before g_audio is set, as it asks the player directly.
    app.noteMeta(first);
    app.audio.reset(new Audio(first, app.midiMode, app.rate, std::max<int>(have.samples, 64)));
    Audio *audio = app.audio.get();
    // A direct call is still allowed here because the callback cannot reach the player yet. Later
    // changes of tempo go through the command queue.
    kvl_setTempo(first, s.tempo);
    {
        Command c{C_Tempo, s.tempo, nullptr};
        audio->commands.push(c);
        Command l{C_Loop, s.loop ? 1.0 : 0.0, nullptr};
        audio->commands.push(l);
    }
    // Reopening (--wait) asks for exactly what the device gave.
    want.freq = have.freq;
    // Players and buffers are made for these values. A device that comes back with other hardware
    // settings is adapted by SDL, so the running player can be kept.
    want.samples = have.samples;
    // Published last, when the player, its first commands and the buffers are ready: the callback
    // has been running since the device was started and may use the object from this moment on.
    g_audio.store(audio);

    // MIDI sources.
    RawInput raw;
    if(!midiIn.empty())
    {
        raw.path = midiIn;
        raw.wait = app.wait;
        app.sourceName = midiIn == "-" ? "standard input (raw MIDI)" : midiIn + " (raw MIDI)";
        // Detached because it may sit in a read that never returns, so the program could not wait
        // for it at the end.
        std::thread(rawInputThread, &raw, audio).detach();
    }
#ifdef FMPLAY_HAVE_RTMIDI
    RtInput rt;
    rt.audio = audio;
    if(useRtMidi)
    {
        try
        {
            rt.in.reset(new RtMidiIn(RtMidi::UNSPECIFIED, "korvel"));
            // RtMidi drops SysEx, timing and active sensing messages unless told otherwise; false
            // three times lets them all through to the parser.
            rt.in->ignoreTypes(false, false, false);
            // Both handlers are in place before a port is opened, so neither the first message nor
            // an early error is missed.
            rt.in->setErrorCallback(rtMidiError, &rt);
            rt.in->setCallback(rtMidiCallback, &rt);
            if(connect.empty())
            {
                // portName stays empty for a virtual port. The main loop takes that as a sign that
                // there is no foreign port to look for.
                rt.in->openVirtualPort("korvel");
                app.sourceName = "virtual port \"korvel\"";
            }
            else
            {
                const int port = findPort(*rt.in, connect);
                if(port < 0)
                {
                    std::fprintf(stderr, "fmplay: no MIDI port %s (see --list-midi)\n", connect.c_str());
                    SDL_CloseAudioDevice(dev);
                    SDL_Quit();
                    return 1;
                }
                // The full name is kept, not the number or the part the user typed: port numbers
                // can shift when devices come and go.
                rt.portName = rt.in->getPortName((unsigned)port);
                rt.in->openPort((unsigned)port, "korvel");
                app.sourceName = rt.portName;
            }
        }
        catch(const RtMidiError &e)
        {
            std::fprintf(stderr, "fmplay: MIDI: %s\n", e.getMessage().c_str());
            SDL_CloseAudioDevice(dev);
            SDL_Quit();
            return 1;
        }
    }
#endif

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGHUP, onSignal);
    // Registered before the terminal is changed, so an exit from any point after this leaves the
    // shell usable.
    std::atexit(restoreTerminal);
    app.display = isatty(1) != 0;
    if(app.display)
        g_term.enterScreen();
    if(midiIn != "-") // standard input carries the MIDI bytes then, not keys
        g_term.enterRaw();
    if(app.midiMode && !app.display)
    {
        std::printf("listening on %s at %ld Hz, %d frames\n", app.sourceName.c_str(), app.rate,
                    app.bufferFrames);
        std::fflush(stdout);
    }
    app.announce();

    // The exit status: stays 0 when the songs are played or the user quits, and becomes 1 when a
    // device or MIDI source is lost.
    int status = 0;
    uint64_t lastDraw = 0;
    // 0 means the raw input is still open; otherwise the time at which its end was first noticed.
    uint64_t closedAt = 0;
#ifdef FMPLAY_HAVE_RTMIDI
    uint64_t lastPortCheck = nowNs();
#endif
    for(;;)
    {
        if(g_interrupted.load())
            break;
        int k;
        bool quit = false;
        // Takes all waiting keys in one pass, so a held-down key does not build up a backlog
        // behind the 10 ms pause of the loop.
        while((k = readKey()) != K_None)
            if(!app.key(k))
            {
                quit = true;
                break;
            }
        if(quit)
            break;
        app.drain();
        const Status &st = *audio->status.latest();

        // SDL reports this state for a lost device, and also for the id 0 left by a failed
        // reopening. With --wait the next pass therefore comes here again and makes another
        // attempt.
        if(SDL_GetAudioDeviceStatus(dev) == SDL_AUDIO_STOPPED)
        {
            if(!app.wait)
            {
                app.say("the audio device is gone");
                status = 1;
                break;
            }
            // Reopen the same way; the player carries on where it was.
            SDL_CloseAudioDevice(dev);
            // Gives the system time to bring the device back and keeps the attempts to about one a
            // second.
            SDL_Delay(1000);
            dev = openDevice(0);
            if(dev)
                SDL_PauseAudioDevice(dev, 0);
            continue;
        }

        // The status may still come from the player before the last swap. With swapsSent at 1 and
        // generation at 0, an atEnd belongs to the old song; acting on it would skip the new file
        // unheard.
        if(!app.midiMode && st.atEnd && st.generation == app.swapsSent)
        {
            if(!app.display)
                std::printf("end of %s\n", app.files[(size_t)app.fileIndex].c_str());
            int i = app.fileIndex + 1;
            KVL_Player *p = app.buildFrom(i, 1);
            if(!p)
            {
                // The device still holds what was rendered last: let it play.
                SDL_Delay((Uint32)(3000.0 * app.bufferFrames / (double)app.rate) + 50);
                break;
            }
            app.fileIndex = i;
            app.swapTo(p);
            app.announce();
        }

        if(raw.closed.load())
        {
            // Let what was read play out, then end.
            if(closedAt == 0)
                closedAt = nowNs();
            else if(audio->midi[0].empty() && nowNs() - closedAt > 300000000ull)
            {
                // A failed open and the end of the input both arrive here; the error text tells
                // them apart.
                app.say(raw.error.empty() ? "MIDI input " + raw.path + " closed"
                                          : "cannot read MIDI input " + raw.path + ": " + raw.error);
                status = 1;
                break;
            }
        }
#ifdef FMPLAY_HAVE_RTMIDI
        // Listing the ports is much dearer than the rest of a pass, so it is done about once a
        // second.
        if(useRtMidi && nowNs() - lastPortCheck > 1000000000ull)
        {
            lastPortCheck = nowNs();
            bool gone = rt.failed.load();
            // RtMidi need not report an unplugged device, so a named port is also looked up in the
            // current list.
            if(!rt.portName.empty() && findPort(*rt.in, rt.portName) < 0)
                gone = true;
            if(gone)
            {
                if(!app.wait)
                {
                    app.say("MIDI port " + (rt.portName.empty() ? std::string("korvel") : rt.portName) +
                            " is gone");
                    status = 1;
                    break;
                }
                // Looked up again, since the number may differ from the one used before.
                const int port = findPort(*rt.in, rt.portName);
                if(port >= 0)
                {
                    try
                    {
                        // An RtMidiIn holds one connection at a time, so the dead one has to be
                        // closed before the new one is opened.
                        rt.in->closePort();
                        rt.in->openPort((unsigned)port, "korvel");
                        rt.failed.store(false);
                        app.say("reconnected to " + rt.portName);
                    }
                    catch(const RtMidiError &)
                    {
                    }
                }
            }
        }
#endif

        const uint64_t now = nowNs();
        // The picture is renewed about ten times a second, while keys, queues and the end of a
        // song are looked at on every pass.
        if(now - lastDraw > 100000000ull)
        {
            lastDraw = now;
            if(app.display)
                app.draw(st);
            else
                app.progress(st);
        }
        SDL_Delay(10);
    }

    // Closing waits for a running callback to finish. From here on the main thread may use the
    // player and the queues directly, which the steps below rely on.
    SDL_CloseAudioDevice(dev);
    g_term.restore();
    // say() put the text on the alternate screen, which is gone now, so the reason for the failure
    // is printed again where it stays readable. Without a display it has been printed already.
    if(app.display && !app.message.empty() && status != 0)
        std::fprintf(stderr, "fmplay: %s\n", app.message.c_str());
#ifdef FMPLAY_HAVE_RTMIDI
    // Stops RtMidi's callback while the Audio object it pushes into still exists.
    rt.in.reset();
#endif
    // Fetches the events and replaced players left since the last pass, so this must come before
    // the statistics and before the event log is closed.
    app.drain();
    if(app.stats)
    {
        if(app.latencies.empty())
            std::fprintf(stderr, "fmplay: no MIDI events\n");
        else
        {
            std::vector<double> &l = app.latencies;
            // After sorting, the first value is the minimum and the last the maximum.
            std::sort(l.begin(), l.end());
            double sum = 0;
            for(double x : l)
                sum += x;
            std::fprintf(stderr,
                         "fmplay: %zu events, arrival to render position min %.2f ms, mean %.2f ms, "
                         "max %.2f ms (buffer %d frames = %.2f ms, plus the device's own)\n",
                         l.size(), l.front(), sum / (double)l.size(), l.back(), app.bufferFrames,
                         1000.0 * app.bufferFrames / (double)app.rate);
        }
    }
    if(audio->droppedEvents.load())
        std::fprintf(stderr, "fmplay: %u MIDI events lost (queue full)\n", audio->droppedEvents.load());
    // The player in use at the end was never retired, so drain() has not closed it.
    kvl_close(audio->player());
    if(app.eventLog)
        std::fclose(app.eventLog);
    SDL_Quit();
    // Keeps app from deleting the object on return, as the detached input thread may still push
    // into it. RtMidi input needs no such care, because it was stopped above.
    if(!midiIn.empty())
        g_audioKeep = app.audio.release();
    return status;
}
