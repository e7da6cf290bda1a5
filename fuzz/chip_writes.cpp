// SPDX-License-Identifier: MIT
// libFuzzer harness over the chip cores' register interface. Random writes
// and delays go to two instances of one core: one renders frame by frame,
// the other in calls of random sizes (up to whole blocks). Their samples
// must be equal on every path:
//   byte 0: bits 0-1 rate of the fast core (49716, 44100, 96000, 11025),
//           bit 2 YM3812 mode, bits 3-4 path (fast core: AVX-512 kernel,
//           AVX2 blocks, portable; 3: the exact core, its portable level
//           frame by frame against the best level the CPU has in blocks),
//           bit 5 float output (fast core);
//   then records of 3 bytes: a delay (bit 7 of the first byte set; the
//   next two bytes give the frames and the call size of the block side)
//   or a write (bit 0 of the first byte: bank; then register, value).
// Output is capped at 8000 frames.
#include "chips/opl3_exact/opl3_exact.h"
#include "chips/opl3_fast/opl3_fast.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const unsigned kMaxFrames = 8000;

struct Pair
{
    virtual ~Pair() {}
    virtual void write(uint16_t reg, uint8_t value) = 0;
    // Renders n frames on both sides; the block side in calls of up to chunk.
    virtual void render(unsigned n, unsigned chunk) = 0;
};

void fail()
{
    std::abort();
}

// n frames of two int16 cores: one frame by frame, one in calls of chunk.
template <class Core>
void compare(Core &single, Core &block, unsigned n, unsigned chunk)
{
    std::vector<int16_t> a(2 * n), b(2 * n);
    for(unsigned i = 0; i < n; ++i)
        single.generate(&a[2 * i]);
    for(unsigned i = 0; i < n; i += chunk)
        block.generateN(&b[2 * i], n - i < chunk ? n - i : chunk);
    if(a != b)
        fail();
}

struct FastPair : Pair
{
    Opl3Fast single, block;
    bool floatOut;
    FastPair(uint32_t rate, bool opl2, unsigned path, bool f) : floatOut(f)
    {
        for(Opl3Fast *c : { &single, &block })
        {
            c->reset(rate);
            if(opl2)
                c->setOpl2Mode(true);
            c->setVectorPath(path < 2);
            c->setWidePath(path == 0);
            for(unsigned ch = 0; ch < 18; ++ch)
                c->setFloatGains(ch, 0.75f, 0.5f);
        }
    }
    void write(uint16_t reg, uint8_t value) override
    {
        single.writeReg(reg, value);
        block.writeReg(reg, value);
    }
    void render(unsigned n, unsigned chunk) override
    {
        if(floatOut)
        {
            std::vector<float> a(2 * n), b(2 * n);
            for(unsigned i = 0; i < n; ++i)
                single.generateFloatN(&a[2 * i], 1);
            for(unsigned i = 0; i < n; i += chunk)
                block.generateFloatN(&b[2 * i], n - i < chunk ? n - i : chunk);
            if(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()))
                fail();
            return;
        }
        compare(single, block, n, chunk);
    }
};

struct ExactPair : Pair
{
    Opl3Exact single, block;
    explicit ExactPair(bool opl2)
    {
        single.setVectorPath(Opl3Exact::VectorNone);
        if(opl2)
        {
            single.setOpl2Mode(true);
            block.setOpl2Mode(true);
        }
    }
    void write(uint16_t reg, uint8_t value) override
    {
        single.writeReg(reg, value);
        block.writeReg(reg, value);
    }
    void render(unsigned n, unsigned chunk) override { compare(single, block, n, chunk); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if(size < 1)
        return 0;
    static const uint32_t kRates[4] = { 49716, 44100, 96000, 11025 };
    const uint8_t setup = data[0];
    const unsigned path = (setup >> 3) & 3;
    const bool opl2 = (setup >> 2) & 1;
    Pair *pair = path == 3 ? static_cast<Pair *>(new ExactPair(opl2))
                           : static_cast<Pair *>(new FastPair(kRates[setup & 3], opl2, path, (setup >> 5) & 1));
    unsigned total = 0;
    for(size_t i = 1; i + 3 <= size && total < kMaxFrames; i += 3)
    {
        const uint8_t a = data[i], b = data[i + 1], c = data[i + 2];
        if(a & 0x80)
        {
            unsigned n = 1 + b + ((a & 0x7F) << 8) % 2048;
            if(n > kMaxFrames - total)
                n = kMaxFrames - total;
            pair->render(n, 1 + c);
            total += n;
        }
        else
            pair->write((uint16_t)(((a & 1) << 8) | b), c);
    }
    // Let what was written sound for a while.
    if(total < kMaxFrames)
        pair->render(kMaxFrames - total < 500 ? kMaxFrames - total : 500, 97);
    delete pair;
    return 0;
}
