// SPDX-License-Identifier: MIT
// Frames per second of korvel's chip cores beside the reference emulators in
// libadplug, on the same register traces in one run. Each benchmark renders a
// whole trace from power-on; items/s is native frames per second.
//
// Loads: full18 (18 two-operator channels), fourop (six 4-op voices) and
// half18 (full18 with the second bank's channels never keyed: 9 of 18 silent)
// and silent18 (no channel ever keyed: every register written, all silent).
// The exact core runs at each vector level too. The "at44k" rows render the
// same traces at 44.1 kHz as a player does, items/s being output frames per
// second: the exact core through the resampler, the fast core directly.
// A new core is one adapter struct and one line in registerAll().
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../utils/opltrace/opl_trace.h"
#include "chips/chip_registry.h"
#include "chips/opl3_exact/opl3_exact.h"
#if defined(__has_include)
#if __has_include("chips/opl3_fast/opl3_fast.h")
#include "chips/opl3_fast/opl3_fast.h"
#define BENCH_HAVE_FAST 1
#endif
#endif

#if defined(KORVEL_HAVE_ADPLUG)
extern "C" {
#include <adplug/nukedopl.h>
}
#include <adplug/emuopl.h>
#include <adplug/wemuopl.h>
#endif

namespace
{

typedef std::vector<OplTraceCommand> Trace;

std::string sharedDir()
{
    const char *env = std::getenv("KORVEL_SHARED_DIR");
    std::string candidates[] = {env ? env : "", KORVEL_SHARED_DIR, "/work/shared"};
    for(const std::string &d : candidates)
    {
        struct stat st;
        if(!d.empty() && stat((d + "/traces").c_str(), &st) == 0)
            return d;
    }
    return std::string();
}

bool loadTrace(const std::string &name, Trace &out)
{
    std::string dir = sharedDir(), text, err;
    if(dir.empty() || !oplTraceReadFile((dir + "/traces/" + name + ".trace").c_str(), text))
        return false;
    return oplTraceParse(text, out, err);
}

// full18 with the key-ons of one bank (0x000 or 0x100) or of both removed.
Trace withoutKeyOns(const Trace &full, bool bank0, bool bank1)
{
    Trace t = full;
    for(OplTraceCommand &c : t)
        if(c.kind == OplTraceCommand::Write && (c.reg & 0xF0) == 0xB0 && (c.reg & 0x0F) < 9 &&
           ((c.reg & 0x100) ? bank1 : bank0))
            c.value &= (uint8_t)~0x20;
    return t;
}

// The exact core with its kernels up to a vector level (0 portable loops,
// 1 AVX2, 2 AVX-512; -1 the best the CPU has). Same samples at every level.
template <int Level>
struct ExactCore
{
    static bool available() { return Level < 0 || Opl3Exact().setVectorPath(Level) == Level; }
    static const bool bank0Only = false;
    Opl3Exact core;
    ExactCore()
    {
        if(Level >= 0)
            core.setVectorPath(Level);
    }
    void write(uint16_t r, uint8_t v) { core.writeReg(r, v); }
    void render(int16_t *buf, size_t n) { core.generateN(buf, n); }
};

#ifdef BENCH_HAVE_FAST
struct FastCore
{
    static bool available() { return true; }
    static const bool bank0Only = false;
    Opl3Fast core;
    FastCore() { core.reset(49716); }
    void write(uint16_t r, uint8_t v) { core.writeReg(r, v); }
    void render(int16_t *buf, size_t n) { core.generateN(buf, n); }
};
#endif

// An emulator binding of the registry at its native rate, through the block
// path that players use.
template <int Id>
struct Binding
{
    static bool available() { return kvl_isEmulatorAvailable(Id); }
    static const bool bank0Only = false;
    std::unique_ptr<OPLChipBase> chip;
    Binding() : chip(kvl_createChip(Id))
    {
        chip->setRate(OPLChipBase::nativeRate);
        chip->reset();
    }
    void write(uint16_t r, uint8_t v) { chip->writeReg(r, v); }
    void render(int16_t *buf, size_t n) { chip->generate(buf, n); }
};

// A binding at 44.1 kHz: resampled from the native rate, or (PcmRate) run
// directly at 44.1 kHz.
template <int Id, bool PcmRate>
struct BindingAt44k : Binding<Id>
{
    static const uint32_t rate = 44100;
    BindingAt44k()
    {
        this->chip->setRate(rate);
        this->chip->setRunningAtPcmRate(PcmRate);
        this->chip->reset();
    }
};

#if defined(KORVEL_HAVE_ADPLUG)
struct Nuked174
{
    static bool available() { return true; }
    static const bool bank0Only = false;
    opl3_chip chip;
    Nuked174() { OPL3_Reset(&chip, 49716); }
    void write(uint16_t r, uint8_t v) { OPL3_WriteReg(&chip, r, v); }
    void render(int16_t *buf, size_t n)
    {
        for(size_t i = 0; i < n; ++i)
            OPL3_Generate(&chip, buf + 2 * i);
    }
};

struct Woody
{
    static bool available() { return true; }
    static const bool bank0Only = false;
    CWemuopl opl;
    Woody() : opl(49716, true, true) { opl.init(); }
    void write(uint16_t r, uint8_t v)
    {
        opl.setchip(r >> 8);
        opl.write(r & 0xFF, v);
    }
    void render(int16_t *buf, size_t n) { opl.update(buf, (int)n); }
};

// The MAME core is a YM3812: it gets the first bank only (mono, copied).
struct Mame
{
    static bool available() { return true; }
    static const bool bank0Only = true;
    CEmuopl opl;
    Mame() : opl(49716, true, true) { opl.init(); }
    void write(uint16_t r, uint8_t v) { opl.write(r & 0xFF, v); }
    void render(int16_t *buf, size_t n) { opl.update(buf, (int)n); }
};
#endif

// Frames a core renders per native frame of a trace.
template <class Core>
constexpr uint32_t rateOf(decltype(Core::rate) *)
{
    return Core::rate;
}
template <class Core>
constexpr uint32_t rateOf(...)
{
    return 49716;
}

template <class Core>
void renderTrace(benchmark::State &state, const Trace *trace)
{
    static int16_t buf[2 * 4096];
    const uint64_t rate = rateOf<Core>(nullptr);
    uint64_t frames = 0;
    for(auto _ : state)
    {
        std::unique_ptr<Core> core(new Core);
        uint64_t time = 0;
        for(const OplTraceCommand &c : *trace)
        {
            if(c.kind == OplTraceCommand::Write)
            {
                if(!Core::bank0Only || c.reg < 0x100)
                    core->write(c.reg, c.value);
                continue;
            }
            // Output frames due by the end of this delay.
            const uint64_t due = (time + c.frames) * rate / 49716 - time * rate / 49716;
            time += c.frames;
            for(uint64_t left = due; left;)
            {
                size_t n = left < 4096 ? (size_t)left : 4096;
                core->render(buf, n);
                left -= n;
            }
            frames += due;
        }
        benchmark::DoNotOptimize(buf[0]);
    }
    state.SetItemsProcessed((int64_t)frames);
}

struct Load
{
    const char *name;
    Trace trace;
};

template <class Core>
void addCore(const char *core, std::vector<Load> &loads)
{
    if(!Core::available())
        return;
    for(Load &l : loads)
        benchmark::RegisterBenchmark((std::string(core) + "/" + l.name).c_str(), renderTrace<Core>,
                                     &l.trace)
            ->Unit(benchmark::kMillisecond);
}

void registerAll(std::vector<Load> &loads)
{
    addCore<ExactCore<-1>>("exact", loads);
    addCore<ExactCore<Opl3Exact::VectorNone>>("exact_portable", loads);
    addCore<ExactCore<Opl3Exact::VectorAvx2>>("exact_avx2", loads);
    addCore<ExactCore<Opl3Exact::VectorAvx512>>("exact_avx512", loads);
#ifdef BENCH_HAVE_FAST
    addCore<FastCore>("fast", loads);
#endif
    // The bindings of the registry (each runs one of the two cores).
    addCore<Binding<0>>("emu0_nuked", loads);
    addCore<Binding<1>>("emu1_nukedfast", loads);
    addCore<Binding<2>>("emu2_dosbox3", loads);
    addCore<Binding<3>>("emu3_opal", loads);
    addCore<Binding<4>>("emu4_java", loads);
    addCore<Binding<5>>("emu5_esfmu", loads);
    addCore<Binding<6>>("emu6_mame2", loads);
    addCore<Binding<7>>("emu7_ymfm2", loads);
    addCore<Binding<8>>("emu8_ymfm3", loads);
    addCore<Binding<11>>("emu11_nuked2", loads);
    addCore<Binding<12>>("emu12_cqm", loads);
    addCore<Binding<13>>("emu13_dosbox2", loads);
    addCore<BindingAt44k<0, false>>("at44k_emu0_exact_resampled", loads);
    addCore<BindingAt44k<2, true>>("at44k_emu2_fast_direct", loads);
    addCore<BindingAt44k<2, false>>("at44k_emu2_fast_resampled", loads);
#if defined(KORVEL_HAVE_ADPLUG)
    addCore<Nuked174>("nuked174", loads);
    addCore<Woody>("woody", loads);
    addCore<Mame>("mame_bank0", loads);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    static std::vector<Load> loads(4);
    loads[0].name = "full18";
    loads[1].name = "fourop";
    loads[2].name = "half18";
    loads[3].name = "silent18";
    if(!loadTrace("full18", loads[0].trace) || !loadTrace("fourop", loads[1].trace))
    {
        std::fprintf(stderr, "bench_cores: traces not found (set KORVEL_SHARED_DIR)\n");
        return 0;
    }
    loads[2].trace = withoutKeyOns(loads[0].trace, false, true);
    loads[3].trace = withoutKeyOns(loads[0].trace, true, true);
    registerAll(loads);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
