#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Long robustness campaigns, for running longer than CI allows.

  mutate  real files (../shared/corpus, the Freedoom WADs' music and GENMIDI
          lumps, the fuzz seed corpora) mutated by the thousands, each loaded,
          played, sought and played again under ASan+UBSan; reports crashes
          (the file and the sanitizer's report are kept) and slow files.
  loop    real and mutated songs played with looping on for a long time in a
          Release build; reports the wall time per rendered second, and songs
          whose worst window is far above the real songs' median.
  tsan    the thread tests (--tsan-tests for more) run over and over,
          shuffled, under ThreadSanitizer.

  python3 tools/campaign.py [--seconds N] [--phases mutate,loop,tsan]
                            [--jobs J] [--seed S] [--out DIR] [--tsan-tests T,...]
                            [--self-check]

--seconds is shared by the phases (60/25/15 %); --mutate-seconds,
--loop-seconds and --tsan-seconds set one each. --self-check runs each phase
for a few seconds. The builds (build-campaign-*) are made on the first run.
Exit status 1 when anything was found.
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SHARED = os.environ.get("KORVEL_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
WADS = ["/usr/share/games/doom/freedoom1.wad", "/usr/share/games/doom/freedoom2.wad"]
SONG_DIRS = ["cmf", "hmp", "imf", "mus", "rmi", "xmi"]
# Fuzz seed corpora and the setup bytes their harness reads before the file.
FUZZ_SEEDS = {"play_any": 2, "load_formats": 1, "sequencer_midi": 0, "bank_read": 1}


def log(*a):
    print(*a, flush=True)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, cwd=ROOT, **kw)


def build(name, cmake_args, targets=None, jobs=4):
    d = os.path.join(ROOT, "build-campaign-" + name)
    # Configured once: a second configure with the compiler named again
    # would start the build over.
    if not os.path.exists(os.path.join(d, "CMakeCache.txt")):
        log("== configuring", d)
        run(["cmake", "-S", ".", "-B", d, "-DKORVEL_BUILD_TESTS=" + ("ON" if targets else "OFF"),
             "-DKORVEL_BUILD_SHARED=OFF", "-DKORVEL_BUILD_TOOLS=OFF", "-DKORVEL_BUILD_EXAMPLES=OFF"]
            + cmake_args, stdout=subprocess.DEVNULL)
    cmd = ["cmake", "--build", d, "-j%d" % jobs]
    for t in targets or []:
        cmd += ["--target", t]
    run(cmd, stdout=subprocess.DEVNULL)
    return d


def driver(build_dir, flags, compiler):
    exe = os.path.join(build_dir, "campaign_driver")
    src = os.path.join(ROOT, "tools", "campaign", "driver.cpp")
    lib = os.path.join(build_dir, "libkorvel.a")
    if not os.path.exists(exe) or os.path.getmtime(exe) < max(os.path.getmtime(src), os.path.getmtime(lib)):
        run([compiler, "-std=c++17", "-g", "-O1"] + flags + ["-I", os.path.join(ROOT, "include"), src, lib,
                                                             "-lm", "-lpthread", "-o", exe])
    return exe


# --- seeds ------------------------------------------------------------------

def wad_lumps(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] not in (b"IWAD", b"PWAD"):
        return
    count, table = struct.unpack_from("<ii", data, 4)
    for i in range(count):
        pos, size, raw = struct.unpack_from("<ii8s", data, table + 16 * i)
        name = raw.split(b"\0", 1)[0].decode("ascii", "replace")
        if size > 0 and pos + size <= len(data):
            yield name, data[pos:pos + size]


def seeds():
    """(name, bytes, is_bank) of every real file found."""
    out = []
    corpus = os.path.join(SHARED, "corpus")
    for sub in SONG_DIRS + ["banks"]:
        d = os.path.join(corpus, sub)
        if os.path.isdir(d):
            for f in sorted(os.listdir(d)):
                with open(os.path.join(d, f), "rb") as fh:
                    out.append((sub + "_" + f, fh.read(), sub == "banks"))
    for wad in WADS:
        if os.path.exists(wad):
            for name, data in wad_lumps(wad):
                if name.startswith("D_") or name == "GENMIDI":
                    out.append((os.path.basename(wad) + "_" + name, data, name == "GENMIDI"))
    for sub, skip in FUZZ_SEEDS.items():
        d = os.path.join(ROOT, "fuzz", "corpus", sub)
        if os.path.isdir(d):
            for f in sorted(os.listdir(d)):
                with open(os.path.join(d, f), "rb") as fh:
                    data = fh.read()[skip:]
                if data:
                    out.append(("fuzz_" + sub + "_" + f, data, sub == "bank_read"))
    for d in ("tests/data/sequencer/seeds", "examples"):
        for f in sorted(os.listdir(os.path.join(ROOT, d))):
            if f.endswith((".mid", ".rmi")):
                with open(os.path.join(ROOT, d, f), "rb") as fh:
                    out.append(("seed_" + f, fh.read(), False))
    return out


INTERESTING = [0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x40, 0x20]


def mutate(rng, data, others):
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 3, 5, 8])):
        # Small changes mostly: a file cut or spliced rarely loads any more.
        op = rng.choice([0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 4, 5, 6, 6, 7, 8])
        n = len(b)
        if n == 0:
            b += bytes(rng.randrange(256) for _ in range(16))
            continue
        i = rng.randrange(n)
        if op == 0:
            b[i] ^= 1 << rng.randrange(8)
        elif op == 1:
            b[i] = rng.choice(INTERESTING)
        elif op == 2:  # a 16- or 32-bit word (lengths, counts, tempos)
            w = rng.choice([2, 4])
            v = rng.choice([0, 1, 0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, rng.randrange(1 << 32)])
            v &= (1 << (8 * w)) - 1
            b[i:i + w] = v.to_bytes(w, rng.choice(["little", "big"]))
        elif op == 3:  # truncate
            del b[i:]
        elif op == 4:  # delete a run
            del b[i:i + rng.randrange(1, 64)]
        elif op == 5:  # repeat a run
            j = min(n, i + rng.randrange(1, 256))
            b[i:i] = b[i:j] * rng.randrange(1, 8)
        elif op == 6:  # random bytes
            for k in range(i, min(n, i + rng.randrange(1, 16))):
                b[k] = rng.randrange(256)
        elif op == 7:  # splice in part of another file
            o = rng.choice(others)[1]
            if o:
                j = rng.randrange(len(o))
                b[i:] = o[j:j + rng.randrange(1, 4096)]
        else:  # a delta time or length of many bytes
            b[i:i] = bytes([0xFF] * rng.randrange(1, 8)) + bytes([0x7F])
    return bytes(b[:1 << 22])


# --- phases -------------------------------------------------------------------

def run_batch(exe, paths, timeout, env):
    """Runs the driver over paths; returns (done {path: (wall, audio)}, crashed path or None, report)."""
    p = subprocess.Popen([exe, "files"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, text=True)
    try:
        out, err = p.communicate("\n".join(paths) + "\n", timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        err += "\n(timed out after %d s)\n" % timeout
    done = {}
    for line in out.splitlines():
        parts = line.split(" ")
        if parts[0] == "DONE" and len(parts) == 4:
            done[parts[1]] = (float(parts[2]), float(parts[3]))
    if p.returncode == 0 and len(done) == len(paths):
        return done, None, ""
    started = [l[6:] for l in err.splitlines() if l.startswith("START ")]
    crashed = started[-1] if started else paths[0]
    return done, crashed, err


def phase_mutate(args, all_seeds, seconds, findings):
    d = build("asan", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKORVEL_SANITIZE=ON",
                       "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++"], jobs=args.jobs)
    exe = driver(d, ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"], "clang++")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="korvel-campaign-")
    end = time.time() + seconds
    total = crashes = played = 0
    slow = []
    batch = 10 if args.self_check else 50
    try:
        while time.time() < end:
            procs = []
            for j in range(args.jobs):
                paths = []
                for k in range(batch):
                    name, data, bank = rng.choice(all_seeds)
                    path = os.path.join(work, "%d_%d_%s%s" % (j, k, name.replace("/", "_"),
                                                               ".bank" if bank else ""))
                    with open(path, "wb") as f:
                        f.write(mutate(rng, data, all_seeds))
                    paths.append(path)
                procs.append(paths)
            # The batches run side by side, one driver each.
            with ThreadPoolExecutor(args.jobs) as pool:
                results = list(pool.map(lambda ps: run_batch(exe, ps, args.file_timeout * 4, env), procs))
            for paths, (done, crashed, report) in zip(procs, results):
                total += len(done)
                played += sum(1 for _, audio in done.values() if audio > 0)
                for path, (wall, audio) in done.items():
                    if wall > args.slow_file:
                        slow.append((wall, audio, path))
                        keep(args.out, path, "slow", "%.2f s of work for %.2f s of audio\n" % (wall, audio))
                if crashed:
                    total += 1
                    crashes += 1
                    kept = keep(args.out, crashed, "crash", report)
                    findings.append("crash: " + kept)
                    log("CRASH", kept)
            log("mutate: %d files (%d loaded and played), %d crashes, %d slow"
                % (total, played, crashes, len(slow)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for wall, audio, path in sorted(slow, reverse=True)[:20]:
        findings.append("slow: %.2f s for %.2f s of audio: %s" % (wall, audio, os.path.basename(path)))


def keep(out, path, kind, report):
    os.makedirs(out, exist_ok=True)
    dest = os.path.join(out, kind + "_" + os.path.basename(path))
    if os.path.exists(path):
        shutil.copy(path, dest)
    with open(dest + ".txt", "w") as f:
        f.write(report)
    return dest


def phase_loop(args, all_seeds, seconds, findings):
    d = build("release", ["-DCMAKE_BUILD_TYPE=Release"], jobs=args.jobs)
    exe = driver(d, ["-O2"], "c++")
    rng = random.Random(args.seed + 1)
    songs = [s for s in all_seeds if not s[2]]
    work = tempfile.mkdtemp(prefix="korvel-loop-")
    end = time.time() + seconds
    # Each song plays this much audio, in windows of a tenth of it.
    audio = max(20.0, min(3600.0, seconds * 20.0 / max(1, len(songs))))
    real, mutated = [], []
    try:
        i = 0
        while time.time() < end:
            # Real and mutated songs by turns, then mutated ones only.
            is_mutant = i % 2 == 1 or i // 2 >= len(songs)
            name, data, _ = rng.choice(songs) if is_mutant else songs[i // 2]
            if is_mutant:
                data = mutate(rng, data, all_seeds)
            path = os.path.join(work, "%d_%s" % (i, name))
            with open(path, "wb") as f:
                f.write(data)
            i += 1
            try:
                r = subprocess.run([exe, "loop", str(audio), str(audio / 10), path], capture_output=True,
                                   text=True, timeout=max(60.0, audio * 2))
                lines = [l for l in r.stdout.splitlines() if l.startswith("LOOP ")]
                if r.returncode != 0 or not lines:
                    if not r.stdout.startswith("REFUSED"):
                        findings.append("loop: driver failed on " + keep(args.out, path, "loopfail", r.stderr))
                    continue
                _, _, played, wall, worst = lines[-1].split(" ")
            except subprocess.TimeoutExpired:
                findings.append("loop: timed out: " + keep(args.out, path, "looptimeout", "timeout\n"))
                continue
            per_second = float(worst) / (audio / 10)
            (mutated if is_mutant else real).append((per_second, float(played), path))
    finally:
        if real:
            med = statistics.median(p for p, _, _ in real)
            worst_real = max(real)
            log("loop: %d real songs, median %.2f ms of work per second of audio, worst %.2f ms (%s)"
                % (len(real), med * 1e3, worst_real[0] * 1e3, os.path.basename(worst_real[2])))
            for p, played, path in real + mutated:
                if p > args.slow_factor * med and p > 0.005:
                    findings.append("loop: %.1f ms per second of audio (%.0fx the median) over %.0f s: %s"
                                    % (p * 1e3, p / med, played, keep(args.out, path, "loopslow", "%.5f\n" % p)))
            log("loop: %d mutated songs played" % len(mutated))
        shutil.rmtree(work, ignore_errors=True)


def phase_tsan(args, seconds, findings):
    d = build("tsan", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                       "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer",
                       "-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer",
                       "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread"],
              targets=args.tsan_tests.split(","), jobs=args.jobs)
    env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1")
    end = time.time() + seconds
    runs = 0
    while True:
        for t in args.tsan_tests.split(","):
            r = subprocess.run([os.path.join(d, "bin", t), "--gtest_shuffle",
                                "--gtest_random_seed=%d" % (1 + (args.seed + runs) % 99999)],
                               capture_output=True, text=True, env=env)
            runs += 1
            if r.returncode != 0:
                path = os.path.join(args.out, "tsan_%s_%d.txt" % (t, runs))
                os.makedirs(args.out, exist_ok=True)
                with open(path, "w") as f:
                    f.write(r.stdout + r.stderr)
                findings.append("tsan: %s failed: %s" % (t, path))
        if time.time() >= end:
            break
    log("tsan: %d shuffled runs" % runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=600.0)
    ap.add_argument("--mutate-seconds", type=float)
    ap.add_argument("--loop-seconds", type=float)
    ap.add_argument("--tsan-seconds", type=float)
    ap.add_argument("--phases", default="mutate,loop,tsan")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    ap.add_argument("--out", default=os.path.join(ROOT, "build-campaign-finds"))
    ap.add_argument("--slow-file", type=float, default=5.0, help="seconds of work for one mutated file")
    ap.add_argument("--file-timeout", type=float, default=60.0,
                    help="a batch of files that takes 4 times this is taken for a hang")
    ap.add_argument("--slow-factor", type=float, default=20.0,
                    help="a looping song's worst window against the real songs' median")
    ap.add_argument("--tsan-tests", default="test_threads",
                    help="test programs for the tsan phase, comma-separated (test_hooks_reentry takes minutes)")
    ap.add_argument("--self-check", action="store_true", help="a few seconds of each phase")
    args = ap.parse_args()
    if args.self_check:
        args.mutate_seconds, args.loop_seconds, args.tsan_seconds = 4.0, 3.0, 1.0
    share = {"mutate": 0.6, "loop": 0.25, "tsan": 0.15}
    phases = [p for p in args.phases.split(",") if p]
    log("campaign: seed %d, finds go to %s" % (args.seed, args.out))
    all_seeds = seeds()
    log("campaign: %d real files to mutate" % len(all_seeds))
    findings = []
    for ph in phases:
        own = getattr(args, ph + "_seconds", None)
        secs = own if own is not None else args.seconds * share[ph]
        t0 = time.time()
        if ph == "mutate":
            phase_mutate(args, all_seeds, secs, findings)
        elif ph == "loop":
            phase_loop(args, all_seeds, secs, findings)
        elif ph == "tsan":
            phase_tsan(args, secs, findings)
        else:
            sys.exit("unknown phase " + ph)
        log("%s: %.0f s" % (ph, time.time() - t0))
    for f in findings:
        log("FOUND", f)
    log("campaign: %d findings" % len(findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
