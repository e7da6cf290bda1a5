// SPDX-License-Identifier: MIT
// Frames per second of the fast core (its AVX-512 kernel, its AVX2 blocks and
// its portable path) and
// of every binding, on full18, fourop and a half-silent load (9 of 18
// channels released), side by side with the cores in libadplug (Nuked OPL3
// 1.7.4, Woody, MAME YM3812).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chips/chip_registry.h"
#include "chips/opl3_fast/opl3_fast.h"
#include "chips/opl3_exact/opl3_exact.h"

#ifdef KORVEL_HAVE_ADPLUG
extern "C" {
#include <adplug/nukedopl.h>
}
#include <adplug/emuopl.h>
#include <adplug/wemuopl.h>
#endif

namespace
{

// Turns register traces, or a generated pattern, into lists of writes and delays, and replays them
// through several OPL cores. Loads are built once, on first use, and shared by the benchmarks
// through an index from 0 to 2. Each benchmark sets up its core and buffer outside the timed loop,
// then hands a replay lambda to a common runner, which checks the load, times the passes and
// reports the rates. A pass starts with a reset or init, so passes do not build on the state left
// by the one before.
struct Cmd
{
    // True for a register write, which uses reg and value; false for a delay, which uses frames.
    bool write;
    uint16_t reg;
    uint8_t value;
    uint32_t frames;
};

// The totals must agree with cmds: frames feeds the reported rates, and maxRun sizes the output
// buffers, so a delay longer than maxRun would overrun them.
struct Load
{
    std::vector<Cmd> cmds;
    uint64_t frames = 0;
    uint32_t maxRun = 0;
};

// Delays go in through here so that the total and the longest run stay in step with the list.
// Delays of 4000 and 6215 leave frames at 10215 and maxRun at 6215.
void addFrames(Load &l, uint32_t n)
{
    l.cmds.push_back({ false, 0, 0, n });
    l.frames += n;
    if(n > l.maxRun)
        l.maxRun = n;
}

std::string sharedDir()
{
    const std::string candidates[] = { KORVEL_SHARED_DIR, std::string(KORVEL_SOURCE_DIR) + "/../../shared" };
    for(const std::string &d : candidates)
        if(std::ifstream(d + "/traces/full18.trace"))
            return d;
    // With no trace found this still returns a path; opening a file there fails later and ends as
    // an empty load.
    return KORVEL_SHARED_DIR;
}

// A file that cannot be opened yields no lines, so the load comes back with frames at 0, which
// haveLoad turns into a skipped benchmark.
Load loadTrace(const char *name)
{
    Load l;
    std::ifstream in(sharedDir() + "/traces/" + name + ".trace");
    std::string line;
    while(std::getline(in, line))
    {
        const size_t h = line.find('#');
        if(h != std::string::npos)
            line.erase(h);
        std::istringstream is(line);
        std::string op;
        // Blank lines and lines that held just a comment have no first word and are passed over.
        if(!(is >> op))
            continue;
        if(op == "w")
        {
            std::string r, v;
            is >> r >> v;
            // Register and value are hexadecimal, while delays are read as decimal: "w 105 01"
            // writes 1 to register 0x105.
            l.cmds.push_back({ true, (uint16_t)std::strtoul(r.c_str(), nullptr, 16),
                               (uint8_t)std::strtoul(v.c_str(), nullptr, 16), 0 });
        }
        else if(op == "d")
        {
            long n = 0;
            is >> n;
            addFrames(l, (uint32_t)n);
        }
    }
    return l;
}

// 18 FM channels with feedback keyed on; then 9 of them (every other one)
// keyed off with a fast release, and 5 s rendered with re-keys of the rest.
Load halfSilent()
{
    Load l;
    auto w = [&](uint16_t r, uint8_t v) { l.cmds.push_back({ true, r, v, 0 }); };
    // Turns on OPL3 mode before anything is written to the second register bank.
    w(0x105, 1);
    for(unsigned ch = 0; ch < 18; ++ch)
    {
        const uint16_t b = (uint16_t)((ch / 9) << 8);
        // Operator offsets run in groups of three, 8 apart, with a channel's second operator 3
        // above its first. Channel 13 is c = 4 in bank 0x100, so op = 8 + 1 = 9 and its operators
        // sit at offsets 9 and 12.
        const unsigned c = ch % 9, op = (c / 3) * 8 + (c % 3);
        w(b | (0x20 + op), 0x21); w(b | (0x40 + op), 0x18); w(b | (0x60 + op), 0xF2); w(b | (0x80 + op), 0x1F);
        w(b | (0x23 + op), 0x21); w(b | (0x43 + op), 0x00); w(b | (0x63 + op), 0xF2); w(b | (0x83 + op), 0x1F);
        // 0x3C is output to both sides, feedback 6 and the FM connection.
        w(b | (0xC0 + c), 0x3C);
        w(b | (0xA0 + c), (uint8_t)(0x40 + 9 * ch));
        // Key-on is bit 0x20, the block is 2 to 6 and the low bits are the top of the F-number.
        // Channel 13 gets block 5, so the byte is 0x20 | 0x14 | 1 = 0x35.
        w(b | (0xB0 + c), (uint8_t)(0x20 | (((ch % 5) + 2) << 2) | 1));
    }
    addFrames(l, 4000);
    // Writes the same block and F-number without the key bit, so the nine odd channels release at
    // an unchanged pitch.
    for(unsigned ch = 1; ch < 18; ch += 2)
        w((uint16_t)(((ch / 9) << 8) | (0xB0 + ch % 9)), (uint8_t)((((ch % 5) + 2) << 2) | 1));
    // 40 steps of 6215 frames are 248600 frames, about 5 s at 49716 Hz.
    for(int step = 0; step < 40; ++step)
    {
        addFrames(l, 6215);
        // Walks the even channels 0 to 16 and wraps after nine steps, leaving the released odd
        // ones alone. Step 5 picks channel 10, register 0x1B1, which gets 0x09 and then 0x29.
        const unsigned ch = (unsigned)(2 * (step % 9));
        const uint16_t reg = (uint16_t)(((ch / 9) << 8) | (0xB0 + ch % 9));
        w(reg, (uint8_t)((((ch % 5) + 2) << 2) | 1));
        w(reg, (uint8_t)(0x20 | (((ch % 5) + 2) << 2) | 1));
    }
    return l;
}

const Load &load(int which)
{
    // The order must match kLoadNames, since one index selects both. The first call builds all
    // three, and callers make it before their timed loop.
    static const Load loads[3] = { loadTrace("full18"), loadTrace("fourop"), halfSilent() };
    return loads[which];
}

const char *const kLoadNames[3] = { "full18", "fourop", "halfsilent" };

// After a false result the caller must return without entering the timed loop, because the state
// has been marked as skipped.
bool haveLoad(benchmark::State &state, const Load &l)
{
    if(l.frames)
        return true;
    state.SkipWithError("shared traces not found");
    return false;
}

// One call of run must replay the whole load, since the rates assume l.frames rendered per
// iteration.
template <class Run>
void runLoad(benchmark::State &state, const Load &l, Run &&run)
{
    if(!haveLoad(state, l))
        return;
    for(auto _ : state)
        run();
    state.SetItemsProcessed((int64_t)(state.iterations() * l.frames));
    // kIsRate divides seconds of audio by elapsed time. The half-silent load is 252600 frames,
    // about 5.08 s, so a 10 ms pass shows as roughly 508.
    state.counters["x_realtime"] = benchmark::Counter((double)l.frames / 49716.0 * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}

// wide affects the label just when vector is set; without vector the run is labelled portable.
void runFastCore(benchmark::State &state, bool vector, bool wide)
{
    const Load &l = load((int)state.range(0));
    state.SetLabel(std::string(kLoadNames[state.range(0)]) + (!vector ? " portable" : (wide ? "" : " avx2")));
    std::unique_ptr<Opl3Fast> core(new Opl3Fast);
    core->setVectorPath(vector);
    core->setWidePath(wide);
    // Two samples per frame, plus one spare frame that keeps the buffer non-empty when the load is
    // missing. Each delay overwrites the start of the buffer, so the longest one sets the size.
    std::vector<int16_t> buf(2 * (size_t)l.maxRun + 2);
    runLoad(state, l, [&] {
        core->reset(49716);
        for(const Cmd &c : l.cmds)
        {
            if(c.write)
                core->writeReg(c.reg, c.value);
            else
                core->generateN(buf.data(), c.frames);
        }
        benchmark::DoNotOptimize(buf.data());
    });
}

// The default: the AVX-512 kernel where the CPU has it.
void BM_FastCore(benchmark::State &state) { runFastCore(state, true, true); }
// Without it: the AVX2 blocks (what CPUs without AVX-512 get).
void BM_FastCoreAvx2(benchmark::State &state) { runFastCore(state, true, false); }
// Without either (what CPUs without AVX2 get).
void BM_FastCorePortable(benchmark::State &state) { runFastCore(state, false, false); }

void BM_ExactCore(benchmark::State &state)
{
    const Load &l = load((int)state.range(0));
    state.SetLabel(kLoadNames[state.range(0)]);
    std::unique_ptr<Opl3Exact> core(new Opl3Exact);
    std::vector<int16_t> buf(2 * (size_t)l.maxRun + 2);
    runLoad(state, l, [&] {
        core->reset();
        for(const Cmd &c : l.cmds)
        {
            if(c.write)
                core->writeReg(c.reg, c.value);
            else
                core->generateN(buf.data(), c.frames);
        }
        benchmark::DoNotOptimize(buf.data());
    });
}
BENCHMARK(BM_ExactCore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// A binding at 49716 Hz through the chip interface (resampler step 1024).
void BM_Binding(benchmark::State &state)
{
    const int id = (int)state.range(0);
    const Load &l = load((int)state.range(1));
    std::unique_ptr<OPLChipBase> chip(kvl_createChip(id));
    state.SetLabel(std::string(chip->emulatorName()) + " / " + kLoadNames[state.range(1)]);
    std::vector<int16_t> buf(2 * (size_t)l.maxRun + 2);
    chip->setRate(49716);
    runLoad(state, l, [&] {
        chip->reset();
        for(const Cmd &c : l.cmds)
        {
            if(c.write)
                chip->writeReg(c.reg, c.value);
            else
                chip->generate(buf.data(), c.frames);
        }
        benchmark::DoNotOptimize(buf.data());
    });
}

void bindingArgs(benchmark::internal::Benchmark *b)
{
    // Ids 9 and 10 are left out. The second argument is the load index, giving 12 * 3 = 36 runs.
    for(int id : { 0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13 })
        for(int w = 0; w < 3; ++w)
            b->Args({ id, w });
}

BENCHMARK(BM_FastCore)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCoreAvx2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCorePortable)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Binding)->Apply(bindingArgs)->Unit(benchmark::kMillisecond);

#ifdef KORVEL_HAVE_ADPLUG
void BM_Nuked174(benchmark::State &state)
{
    const Load &l = load((int)state.range(0));
    state.SetLabel(kLoadNames[state.range(0)]);
    std::unique_ptr<opl3_chip> chip(new opl3_chip);
    // One frame is enough here, because OPL3_Generate makes a single frame per call and each
    // overwrites the last.
    std::vector<int16_t> buf(2);
    runLoad(state, l, [&] {
        OPL3_Reset(chip.get(), 49716);
        for(const Cmd &c : l.cmds)
        {
            if(c.write)
                OPL3_WriteReg(chip.get(), c.reg, c.value);
            else
                for(uint32_t i = 0; i < c.frames; ++i)
                    OPL3_Generate(chip.get(), buf.data());
        }
        benchmark::DoNotOptimize(buf.data());
    });
}

void BM_Woody(benchmark::State &state)
{
    const Load &l = load((int)state.range(0));
    state.SetLabel(kLoadNames[state.range(0)]);
    std::unique_ptr<CWemuopl> opl(new CWemuopl(49716, true, true));
    std::vector<short> buf(2 * (size_t)l.maxRun + 2);
    runLoad(state, l, [&] {
        opl->init();
        for(const Cmd &c : l.cmds)
        {
            if(c.write)
            {
                // The bank has to be selected before the write: register 0x1B0 becomes chip 1,
                // register 0xB0.
                opl->setchip(c.reg >> 8);
                opl->write(c.reg & 0xFF, c.value);
            }
            else
                opl->update(buf.data(), (int)c.frames);
        }
        benchmark::DoNotOptimize(buf.data());
    });
}

// The YM3812 core gets the first register bank only.
void BM_MameOpl2(benchmark::State &state)
{
    const Load &l = load((int)state.range(0));
    state.SetLabel(std::string(kLoadNames[state.range(0)]) + " bank 0");
    std::unique_ptr<CEmuopl> opl(new CEmuopl(49716, true, false));
    // Stereo is off in the constructor, so one sample per frame suffices.
    std::vector<short> buf((size_t)l.maxRun + 2);
    runLoad(state, l, [&] {
        opl->init();
        for(const Cmd &c : l.cmds)
        {
            if(c.write)
            {
                // Second-bank writes are dropped but delays are still rendered, so the frame count
                // matches the other cores.
                if(c.reg < 0x100)
                    opl->write(c.reg, c.value);
            }
            else
                opl->update(buf.data(), (int)c.frames);
        }
        benchmark::DoNotOptimize(buf.data());
    });
}

// The fast core on the same bank-0 half, for the comparison with MAME.
void BM_FastCoreOpl2(benchmark::State &state)
{
    const Load &l = load((int)state.range(0));
    state.SetLabel(std::string(kLoadNames[state.range(0)]) + " bank 0");
    std::unique_ptr<Opl3Fast> core(new Opl3Fast);
    std::vector<int16_t> buf(2 * (size_t)l.maxRun + 2);
    runLoad(state, l, [&] {
        // The mode is set before the reset in each pass, ahead of the first register write.
        core->setOpl2Mode(true);
        core->reset(49716);
        for(const Cmd &c : l.cmds)
        {
            if(c.write)
                core->writeReg(c.reg, c.value);
            else
                core->generateN(buf.data(), c.frames);
        }
        benchmark::DoNotOptimize(buf.data());
    });
}

BENCHMARK(BM_Nuked174)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Woody)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MameOpl2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCoreOpl2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
