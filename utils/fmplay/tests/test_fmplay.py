#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""fmplay without a sound card: SDL's disk driver writes what would have been
played to a file.

    test_fmplay.py capture|display|fifo|rtmidi FMPLAY REFERENCE SOURCE_DIR

Exit 77 skips (a missing tmux, ALSA sequencer or helper)."""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

SKIP = 77
RATE = 44100
BUFFER = 512


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def skip(msg):
    print("SKIP: " + msg)
    sys.exit(SKIP)


def listed(fmplay, option, header):
    """The indented lines under a header of fmplay's list output."""
    out = subprocess.run([fmplay, option], stdout=subprocess.PIPE, text=True).stdout.splitlines()
    under = False
    items = []
    for line in out:
        if not line.startswith(" "):
            under = line == header
        elif under:
            items.append(line.split())
    return items


def disk_env(capture, delay=None):
    env = dict(os.environ)
    env["SDL_AUDIODRIVER"] = "disk"
    env["SDL_DISKAUDIOFILE"] = capture
    if delay is not None:
        env["SDL_DISKAUDIODELAY"] = str(delay)  # ms between buffers; 0 runs flat out
    return env


def left_channel(path):
    data = open(path, "rb").read()
    n = len(data) // 4
    return struct.unpack("<%dh" % (2 * n), data[: 4 * n])[0::2]


def goertzel(x, start, length, freq, rate=RATE):
    k = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for i in range(start, start + length):
        s0 = x[i] + k * s1 - s2
        s2, s1 = s1, s0
    return s1 * s1 + s2 * s2 - k * s1 * s2


def note_freq(n):
    return 440.0 * 2.0 ** ((n - 69) / 12.0)


def pitch_of(x, start, length):
    """The MIDI note whose first three harmonics hold the most power."""
    best, best_score = None, -1.0
    for n in range(36, 96):
        f = note_freq(n)
        score = sum(goertzel(x, start, length, h * f) for h in (1, 2, 3) if h * f < RATE / 2)
        if score > best_score:
            best, best_score = n, score
    return best


def onset_of(x, frame):
    """The first sample, from a buffer before `frame` on, that stands out of
    what sounded in the buffer before that (the chips' DC level, a fading
    release): three times its largest swing and at least 50."""
    lo = max(BUFFER, frame - BUFFER)
    before = x[lo - BUFFER:lo]
    mean = sum(before) / len(before)
    level = max(50.0, 3 * max(abs(v - mean) for v in before))
    for i in range(lo, frame + 4096):
        if abs(x[i] - mean) > level:
            return i
    return None


# --------------------------------------------------------------- capture

def strip_silence(data):
    i = 0
    while i + 4 <= len(data) and data[i:i + 4] == b"\0\0\0\0":
        i += 4
    return data[i:]


def test_capture(fmplay, reference, src):
    """What fmplay plays equals the library's render of the same song with the
    same settings; a file that does not load is skipped with its reason; a
    lost device ends it with status 1."""
    song = os.path.join(src, "examples", "sample_song.mid")
    tmp = tempfile.mkdtemp(prefix="fmplay_cap")
    bad = os.path.join(tmp, "broken.mid")
    open(bad, "wb").write(b"MThd\x00\x00\x00\x06garbage")
    cases = [
        # name, fmplay options, inputs, rate, bank, emulator, chips
        ("defaults", [], [song], 44100, 0, 0, 2),
        ("bad file first, 48 kHz, one chip, bank 1", ["-r", "48000", "-c", "1", "-b", "1"],
         [bad, song], 48000, 1, 0, 1),
        ("fast core by name", ["-e", "nuked-fast"], [song], 44100, 0, 1, 2),
    ]
    names = [e[1] for e in listed(fmplay, "--list-emulators", "Emulators:") if len(e) > 1]
    for name, opts, inputs, rate, bank, emu, chips in cases:
        if "-e" in opts and opts[opts.index("-e") + 1] not in names:
            print("skipped: %s: this build has no such emulator (KORVEL_WITH_FAST_CORE=OFF)" % name)
            continue
        cap = os.path.join(tmp, "cap.raw")
        ref = os.path.join(tmp, "ref.raw")
        r = subprocess.run([fmplay, "--buffer", str(BUFFER)] + opts + inputs, env=disk_env(cap, 0),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=100)
        if r.returncode != 0:
            fail("%s: exit %d\n%s%s" % (name, r.returncode, r.stdout, r.stderr))
        if "korvel sample song" not in r.stdout or "end of " + song not in r.stdout:
            fail("%s: no plain progress lines:\n%s" % (name, r.stdout))
        if bad in inputs and ("cannot play " + bad) not in r.stderr:
            fail("%s: the bad file's error is missing:\n%s" % (name, r.stderr))
        subprocess.run([reference, str(rate), str(bank), str(emu), str(chips), song, ref, str(BUFFER)],
                       check=True)
        # A device plays silence until fmplay starts it: leading silence is
        # left out on both sides.
        c = strip_silence(open(cap, "rb").read())
        want = strip_silence(open(ref, "rb").read())
        if len(want) < rate:  # a second of audio at least
            fail("%s: the reference render is empty" % name)
        if len(c) < len(want):
            fail("%s: captured %d bytes, the song has %d" % (name, len(c), len(want)))
        if c[: len(want)] != want:
            i = next(k for k in range(len(want)) if c[k] != want[k])
            fail("%s: capture differs from the render at sample %d" % (name, i // 2))
        if c[len(want):].count(0) != len(c) - len(want):
            fail("%s: after the song's end the capture is not silent" % name)
        print("ok: %s (%d frames)" % (name, len(want) // 4))
    # fmtape renders the same samples (its chunks are 2048 frames, so is
    # fmplay's buffer here: the library's output is not yet independent of
    # the call size).
    fmtape = os.path.join(os.path.dirname(fmplay), "fmtape")
    helptext = subprocess.run([fmtape, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True).stdout if os.path.exists(fmtape) else ""
    if "--raw" in helptext:
        cap = os.path.join(tmp, "cap.raw")
        wav = os.path.join(tmp, "tape.wav")
        subprocess.run([fmtape, "--raw", "--no-tail", "--no-normalize", "-m", "dmx", "-c", "2", "-o", wav,
                        song], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        subprocess.run([fmplay, "--buffer", "2048", "-m", "dmx", "-c", "2", song], env=disk_env(cap, 0),
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with wave.open(wav) as w:
            if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (2, 2, RATE):
                fail("fmtape's WAV is not 16-bit stereo at %d Hz" % RATE)
            tape = strip_silence(w.readframes(w.getnframes()))
        c = strip_silence(open(cap, "rb").read())
        if len(tape) < RATE or c[:len(tape)] != tape:
            fail("fmplay's capture is not fmtape --raw --no-tail --no-normalize")
        print("ok: equals fmtape --raw --no-tail --no-normalize")
    else:
        print("fmtape without --raw here: compared with the library's render only")

    # Nothing that loads: each reason, then status 1.
    r = subprocess.run([fmplay, bad, os.path.join(tmp, "missing.mid")], env=disk_env(os.path.join(tmp, "x.raw"), 0),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    if r.returncode != 1 or "nothing to play" not in r.stderr or r.stderr.count("cannot play ") != 2:
        fail("no playable file: exit %d, %s" % (r.returncode, r.stderr))
    print("ok: no playable file")

    # A device that fails (the disk driver cannot write /dev/full) ends fmplay
    # with a message and status 1.
    r = subprocess.run([fmplay, song], env=disk_env("/dev/full"), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=30)
    if r.returncode != 1 or "the audio device is gone" not in r.stderr:
        fail("a lost device: exit %d, %s" % (r.returncode, r.stderr))
    print("ok: lost device")
    if not os.environ.get("FMPLAY_TEST_KEEP"):
        shutil.rmtree(tmp)


# --------------------------------------------------------------- display

SERVER = ["fmplay_test"]


def new_server():
    """A tmux server of its own for each session: a server still going away
    refuses new sessions."""
    SERVER[0] = "fmplay_test_%d_%d" % (os.getpid(), int(time.monotonic() * 1000))


def tmux(*args, check=True):
    return subprocess.run(["tmux", "-L", SERVER[0]] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=check)


def screen():
    return tmux("capture-pane", "-p", "-t", "t").stdout


def time_on(text):
    for line in text.splitlines():
        if line.startswith("Time:"):
            m, s = line.split()[1].split(":")
            return int(m) * 60 + float(s)
    return None


def line_of(text, head):
    for line in text.splitlines():
        if line.startswith(head):
            return line
    return ""


def wait_for(pred, what, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        s = screen()
        if pred(s):
            return s
        time.sleep(0.1)
    fail("%s; the screen is:\n%s" % (what, screen()))


def in_midi(text):
    return line_of(text, "Input:").find("raw MIDI") > 0


def test_display(fmplay, reference, src):
    """Keys in a terminal: pause, seek, bank change, quit; title and a moving
    time on screen; the terminal restored after q and after Ctrl-C."""
    if not shutil.which("tmux"):
        skip("tmux is not installed (Debian: tmux)")
    song = os.path.join(src, "examples", "sample_song.mid")
    tmp = tempfile.mkdtemp(prefix="fmplay_tty")
    for how in ("q", "C-c"):
        done = os.path.join(tmp, "done")
        if os.path.exists(done):
            os.remove(done)
        cmd = ("SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=%s %s -b 0 %s 2>%s/err; echo $? > %s.tmp; "
               "stty -a >> %s.tmp; mv %s.tmp %s; sleep 30"
               % (os.path.join(tmp, "cap.raw"), fmplay, song + " " + song, tmp, done, done, done, done))
        new_server()
        tmux("new-session", "-d", "-s", "t", "-x", "150", "-y", "30", cmd)
        try:
            s = wait_for(lambda s: "korvel sample song" in s and time_on(s) is not None,
                         "no title and time on screen")
            if "Bank:     0 " not in s:
                fail("bank 0 not shown:\n" + s)
            t1 = time_on(s)
            wait_for(lambda s: time_on(s) > t1 + 0.5, "the time does not move")

            tmux("send-keys", "-t", "t", "Space")
            s = wait_for(lambda s: "PAUSED" in s, "space does not pause")
            time.sleep(0.3)
            p1 = time_on(screen())
            time.sleep(0.7)
            p2 = time_on(screen())
            if p1 != p2:
                fail("paused, the time still moves: %s -> %s" % (p1, p2))
            tmux("send-keys", "-t", "t", "Space")
            wait_for(lambda s: "PAUSED" not in s, "space does not resume")

            before = time_on(screen())
            tmux("send-keys", "-t", "t", "Right")
            s = wait_for(lambda s: time_on(s) >= before + 4.5, "right arrow does not seek 5 s ahead")
            after = time_on(s)
            if after > before + 7:
                fail("right arrow seeked %.1f s" % (after - before))
            tmux("send-keys", "-t", "t", "Left")
            wait_for(lambda s: time_on(s) <= after - 3, "left arrow does not seek back")

            bank0 = line_of(screen(), "Bank:")
            tmux("send-keys", "-t", "t", "b")
            s = wait_for(lambda s: line_of(s, "Bank:").startswith("Bank:     1 "), "b does not change the bank")
            if line_of(s, "Bank:") == bank0:
                fail("the bank line did not change")
            t3 = time_on(s)
            wait_for(lambda s: time_on(s) > t3 + 0.3, "after a bank change the song does not go on")
            tmux("send-keys", "-t", "t", "B")
            wait_for(lambda s: line_of(s, "Bank:").startswith("Bank:     0 "), "B does not go back a bank")

            tmux("send-keys", "-t", "t", "+")
            wait_for(lambda s: "tempo: x1.10" in s, "+ does not raise the tempo")
            tmux("send-keys", "-t", "t", "-")
            wait_for(lambda s: "tempo: x1.00" in s, "- does not lower the tempo")
            tmux("send-keys", "-t", "t", "l")
            wait_for(lambda s: line_of(s, "Loop:").startswith("Loop:     on"), "l does not turn the loop on")

            tmux("send-keys", "-t", "t", "n")
            wait_for(lambda s: "[MIDI]  2/2" in s, "n does not go to the next file")
            tmux("send-keys", "-t", "t", "p")
            wait_for(lambda s: "[MIDI]  1/2" in s, "p does not go back a file")

            tmux("send-keys", "-t", "t", how)
            end = time.time() + 10
            while not os.path.exists(done) and time.time() < end:
                time.sleep(0.1)
            if not os.path.exists(done):
                fail("%s does not end fmplay" % how)
            lines = open(done).read().split("\n")
            if lines[0].strip() != "0":
                fail("%s: exit status %s, stderr: %s" % (how, lines[0], open(tmp + "/err").read()))
            stty = " ".join(lines[1:])
            if "-icanon" in stty.split() or "-echo" in stty.split():
                fail("%s left the terminal raw: %s" % (how, stty))
            print("ok: display, keys and %s" % how)
        finally:
            tmux("kill-server", check=False)

    # The synthesizer's screen: the notes that come in, a bank change.
    fifo = os.path.join(tmp, "in.midi")
    os.mkfifo(fifo)
    cmd = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=%s %s --midi-in %s; sleep 30" % (
        os.path.join(tmp, "cap.raw"), fmplay, fifo)
    new_server()
    tmux("new-session", "-d", "-s", "t", "-x", "150", "-y", "30", cmd)
    try:
        with open(fifo, "wb", buffering=0) as f:
            wait_for(lambda s: "MIDI synthesizer" in s and in_midi(s), "no synthesizer screen")
            f.write(bytes([0x90, 69, 100, 0x93, 60, 90]))
            wait_for(lambda s: "1:A4" in line_of(s, "Notes:") and "4:C4" in line_of(s, "Notes:"),
                     "the incoming notes are not shown")
            tmux("send-keys", "-t", "t", "b")
            wait_for(lambda s: line_of(s, "Bank:").startswith("Bank:     1 "), "b does not change the bank")
            tmux("send-keys", "-t", "t", "q")
            wait_for(lambda s: "MIDI synthesizer" not in s, "q does not end the synthesizer")
        print("ok: synthesizer display")
    finally:
        tmux("kill-server", check=False)
    if not os.environ.get("FMPLAY_TEST_KEEP"):
        shutil.rmtree(tmp)


# --------------------------------------------------------------- fifo

def test_fifo(fmplay, reference, src):
    """Raw MIDI through a FIFO: running status, a real-time byte inside a
    message and a GM reset; each note at its pitch, sounding at the frame it
    was placed at, placed by its arrival (not at a buffer boundary), and
    within a buffer of being written."""
    tmp = tempfile.mkdtemp(prefix="fmplay_fifo")
    fifo = os.path.join(tmp, "in.midi")
    os.mkfifo(fifo)
    cap = os.path.join(tmp, "cap.raw")
    log = os.path.join(tmp, "events.log")
    # Bank 2's organ sounds at the written pitch (the DMX banks move some programs an octave down).
    proc = subprocess.Popen([fmplay, "--buffer", str(BUFFER), "-r", str(RATE), "-b", "2", "--midi-in", fifo,
                             "--event-log", log, "--stats"], env=disk_env(cap),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # A4, E5 by running status, C4 with a clock byte inside, then plain ones.
    notes = [69, 76, 60, 72, 64, 67, 71, 74, 62, 65, 70, 57]
    gap = 0.411  # not a multiple of the buffer; room for each release to fade
    written = []
    with open(fifo, "wb", buffering=0) as f:
        f.write(bytes([0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7]))  # GM on
        f.write(bytes([0xC0, 16]))  # an organ: it sounds at once (attack rate 15) and holds
        time.sleep(0.5)
        msgs = [bytes([0x90, 69, 110]), bytes([76, 110]), bytes([0x90, 0xF8, 60, 110])]
        msgs += [bytes([0x90, n, 110]) for n in notes[3:]]
        # (note-offs as note-ons of velocity 0 keep the running status for E5)
        offs = [bytes([0x90, 69, 0]), bytes([76, 0]), bytes([0x90, 60, 0])]
        offs += [bytes([0x80, n, 0]) for n in notes[3:]]
        start = time.monotonic()
        for i, (on, off) in enumerate(zip(msgs, offs)):
            t = start + i * gap
            while time.monotonic() < t:
                time.sleep(0.0005)
            written.append(time.monotonic_ns())
            f.write(on)
            time.sleep(0.15)
            f.write(off)
        time.sleep(0.4)
    out, err = proc.communicate(timeout=30)
    if proc.returncode != 1 or "MIDI input " + fifo + " closed" not in err:
        fail("the end of the input: exit %d, %s" % (proc.returncode, err))

    ons = []
    for line in open(log):
        f = line.split()
        data = [int(b, 16) for b in f[3:]]
        if len(data) == 3 and data[0] & 0xF0 == 0x90 and data[2] > 0:
            ons.append((int(f[0]), int(f[1]), int(f[2]), data[1]))
    if [n for _, _, _, n in ons] != notes:
        fail("notes received %s, sent %s" % ([n for *_, n in ons], notes))
    period_ms = 1000.0 * BUFFER / RATE
    x = left_channel(cap)
    frames = []
    shift = None
    for (arrival, frame, render, note), wrote in zip(ons, written):
        lat = (render - wrote) / 1e6
        if lat > 2 * period_ms + 15:
            fail("note %d: %.1f ms from write to its place in the audio" % (note, lat))
        # A device plays silent buffers on its own before fmplay starts it
        # (SDL does while it is paused), which the capture holds and fmplay
        # cannot count: the whole capture may lie whole buffers late, the
        # same for every note.
        if shift is None:
            first = onset_of(x, frame)
            shift = 0 if first is None else min(2, max(0, int(round((first - frame) / BUFFER))))
        got = pitch_of(x, frame + shift * BUFFER + 2048, 4096)
        if got != note:
            fail("note %d sounds as %d" % (note, got))
        onset = onset_of(x, frame + shift * BUFFER)
        if onset is None or abs(onset - frame - shift * BUFFER) > 32:  # the organ speaks at once
            fail("note %d: onset at frame %s, placed at %d (+%d buffers)" % (note, onset, frame, shift))
        frames.append(frame)
        print("ok: note %d, %.1f ms write to render, onset %+d frames (capture %d buffers late)"
              % (note, lat, onset - frame - shift * BUFFER, shift))
    # Placed at the frame of arrival one buffer later, every event has the
    # same delay, whatever its phase against the buffers; an event applied
    # at a buffer boundary would wait anything from 0 to a whole buffer.
    # (A callback the system runs late delays its events more: all but two
    # have to agree within a tenth of a buffer.)
    delays = [(render - arrival) / 1e6 for arrival, _, render, _ in ons]
    median = sorted(delays)[len(delays) // 2]
    if sum(abs(d - median) <= 0.1 * period_ms for d in delays) < len(delays) - 2:
        fail("arrival to render delays vary: %s ms" % ", ".join("%.2f" % d for d in delays))
    print(err.strip().splitlines()[-1] if err.strip() else "")

    # With --wait a writer that goes away is waited for; the next one plays.
    log2 = os.path.join(tmp, "events2.log")
    proc = subprocess.Popen([fmplay, "--midi-in", fifo, "--wait", "--event-log", log2],
                            env=disk_env(os.path.join(tmp, "cap2.raw")), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    for note in (60, 64):
        with open(fifo, "wb", buffering=0) as f:
            f.write(bytes([0x90, note, 100]))
            time.sleep(0.3)
    time.sleep(0.3)
    if proc.poll() is not None:
        fail("--wait: fmplay ended when the writer closed: %s" % proc.communicate()[1])
    proc.terminate()
    proc.communicate(timeout=10)
    got = [l.split()[3:6] for l in open(log2)]
    if got != [["90", "3c", "64"], ["90", "40", "64"]]:
        fail("--wait: events %s" % got)
    print("ok: --wait takes the next writer")
    if not os.environ.get("FMPLAY_TEST_KEEP"):
        shutil.rmtree(tmp)


# --------------------------------------------------------------- rtmidi

def test_rtmidi(fmplay, reference, src):
    """The ALSA sequencer port: a note sent to the virtual port korvel sounds."""
    if not os.path.exists("/dev/snd/seq"):
        skip("no ALSA sequencer here (/dev/snd/seq); the RtMidi path is not tested")
    sender = os.path.join(os.path.dirname(reference), "fmplay_rtsend")
    if not os.path.exists(sender):
        skip("fmplay was built without RtMidi")
    tmp = tempfile.mkdtemp(prefix="fmplay_rt")
    cap = os.path.join(tmp, "cap.raw")
    log = os.path.join(tmp, "events.log")
    proc = subprocess.Popen([fmplay, "--buffer", str(BUFFER), "-r", str(RATE), "--midi", "--event-log", log],
                            env=disk_env(cap), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    listed = subprocess.run([fmplay, "--list-midi"], stdout=subprocess.PIPE, text=True).stdout
    r = subprocess.run([sender, "korvel"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    proc.terminate()
    out, err = proc.communicate(timeout=10)
    if r.returncode != 0:
        fail("sending to korvel: %s %s (ports: %s)" % (r.stdout, r.stderr, listed))
    ons = [l.split() for l in open(log) if l.split()[3:5] == ["90", "45"]]
    if not ons:
        fail("no note arrived through the port; fmplay said: %s" % err)
    frame = int(ons[0][1])
    got = pitch_of(left_channel(cap), frame + 2048, 4096)
    if got != 69:
        fail("A4 sent through the port sounds as %d" % got)
    print("ok: RtMidi port")
    if not os.environ.get("FMPLAY_TEST_KEEP"):
        shutil.rmtree(tmp)


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        sys.exit(2)
    which, fmplay, reference, src = sys.argv[1:]
    # Every session plays the default embedded bank.
    if not listed(fmplay, "--list-banks", "Embedded banks:"):
        skip("this build has no embedded banks (KORVEL_WITH_BANK_DB=OFF)")
    {"capture": test_capture, "display": test_display, "fifo": test_fifo,
     "rtmidi": test_rtmidi}[which](fmplay, reference, src)


if __name__ == "__main__":
    main()
