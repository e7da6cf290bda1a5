// SPDX-License-Identifier: MIT
// Sends A4 (note 69) for half a second to the first MIDI port whose name
// contains the argument, through RtMidi: the far end of fmplay's port test.
#include <RtMidi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    if(argc != 2)
    {
        std::fprintf(stderr, "usage: fmplay_rtsend PORT\n");
        return 2;
    }
    try
    {
        RtMidiOut out(RtMidi::UNSPECIFIED, "fmplay-test");
        const unsigned count = out.getPortCount();
        unsigned port = count;
        for(unsigned i = 0; i < count; ++i)
            if(out.getPortName(i).find(argv[1]) != std::string::npos)
                port = i;
        if(port == count)
        {
            std::fprintf(stderr, "fmplay_rtsend: no port %s\n", argv[1]);
            return 1;
        }
        out.openPort(port);
        std::vector<unsigned char> on = {0x90, 69, 110}, off = {0x80, 69, 0};
        out.sendMessage(&on);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        out.sendMessage(&off);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    catch(const RtMidiError &e)
    {
        std::fprintf(stderr, "fmplay_rtsend: %s\n", e.getMessage().c_str());
        return 1;
    }
    return 0;
}
