// Placeholder registry: replaced by the real bindings.
#include "chip_registry.h"
#include <cstring>

namespace
{
class SilentChip final : public OPLChipBaseT<SilentChip>
{
public:
    bool canRunAtPcmRate() const override { return false; }
    void writeReg(uint16_t, uint8_t) override {}
    void nativeGenerate(int16_t *frame) override { frame[0] = frame[1] = 0; }
    const char *emulatorName() override { return "Silent"; }
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return false; }
};
}

bool kvl_isEmulatorAvailable(int emulator)
{
    return (emulator >= 0 && emulator <= 8) || (emulator >= 11 && emulator <= 13);
}

int kvl_getLowestEmulator() { return 0; }
int kvl_getHighestEmulator() { return 13; }

OPLChipBase *kvl_createChip(int emulator)
{
    if(!kvl_isEmulatorAvailable(emulator))
        return nullptr;
    return new SilentChip;
}
