// A tiny program for the launcher test: talks to the module the launcher provides.
//   probe capture EXIT  waits for a finger, prints its score, exits with EXIT
//   probe sleep         opens the module and waits until a signal ends it
#include "usb_host.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace qfm::emu::test;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 100;
    const int fd = openModule();
    unsigned char descriptor[18];
    if (fd < 0 || read(fd, descriptor, sizeof descriptor) != 18 || descriptor[8] != 0xBC || descriptor[9] != 0x22) {
        std::fprintf(stderr, "probe: no module\n");
        return 101;
    }
    if (std::strcmp(argv[1], "sleep") == 0) {
        pause();
        return 0;
    }
    if (argc < 3 || exchange(fd, 0x1000, {0, 0, 0, 0}).status != 1)
        return 102;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
        const Exchange image = exchange(fd, 0x100F, {50});
        if (!image.ok)
            return 103;
        if (image.status == 1) {
            std::printf("score=%u\n", image.response[16]);
            return std::atoi(argv[2]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 104;
}
