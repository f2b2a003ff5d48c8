// Every command answered by one 64-byte response, through the library's own exchange,
// with outputs of exactly the sizes callers provide.
//
// Input: the command (one byte, modulo the table), a parameter byte (template
// count, slot), ModuleFlags, then the module's answers.
#include "fuzz_input.h"
#include "module_stub.h"

#include "QFM_Interface.h"

#include <iterator>
#include <memory>

using namespace qfm::fuzz;

namespace {

using Buffer = std::unique_ptr<unsigned char[]>;

// Zero-filled and exactly size bytes long, so any access beyond what a caller provides leaves the
// allocation.
Buffer buffer(std::size_t size)
{
    return Buffer(new unsigned char[size]());
}

using Call = int (*)(int fd, std::uint8_t parameter);

// Position in this table is the index the first input byte selects; seed_maker's RegularCall
// values depend on this order.
const Call kCommands[] = {
    [](int fd, std::uint8_t) { return CmdInitDevice(fd, 0, 0); },
    [](int fd, std::uint8_t parameter) {
        Buffer record = buffer(QFM_SYSINFO_SIZE);
        // The first byte is held to 30..100; for example, a parameter of 200 gives 200 % 71 = 58,
        // then 88.
        record[0] = static_cast<unsigned char>(30 + parameter % 71);
        return CmdSetSysinfo(fd, 0, record.get());
    },
    [](int fd, std::uint8_t parameter) {
        unsigned int imageLen = 0;
        // The score starts from the parameter, so the call also sees an arbitrary incoming value.
        unsigned char score = parameter;
        return CmdGetImage(fd, 0, &imageLen, &score);
    },
    [](int fd, std::uint8_t parameter) { return CmdEnroll(fd, 0, parameter, buffer(QFM_NAME_SIZE).get()); },
    [](int fd, std::uint8_t) { return CmdCharExt(fd, 0); },
    [](int fd, std::uint8_t) {
        unsigned short id = 0, score = 0;
        return CmdSearch(fd, 0, &id, &score, buffer(QFM_NAME_SIZE).get());
    },
    [](int fd, std::uint8_t parameter) {
        // The count ranges from 0 to QFM_MAX_MATCH_COUNT, and the buffer holds exactly that many
        // templates; a count of 0 gives an empty buffer.
        const unsigned short count = parameter % (QFM_MAX_MATCH_COUNT + 1);
        unsigned short id = 0, score = 0;
        return CmdMatchFp(fd, 0, count, buffer(std::size_t{count} * QFM_TEMPLATE_SIZE).get(), &id, &score);
    },
    [](int fd, std::uint8_t parameter) {
        unsigned short id = parameter;
        return CmdGetEmptyID(fd, 0, &id);
    },
    [](int fd, std::uint8_t parameter) { return CmdDelFp(fd, 0, parameter, parameter); },
    [](int fd, std::uint8_t parameter) {
        return CmdDownFp(fd, 0, parameter, QFM_TEMPLATE_SIZE, buffer(QFM_TEMPLATE_SIZE).get(),
                         buffer(QFM_NAME_SIZE).get());
    },
    [](int fd, std::uint8_t) { return CmdCancle(fd, 0); },
    [](int fd, std::uint8_t) { return CmdFactory(fd, 0); },
    [](int fd, std::uint8_t) { return CmdIapClearFlag(fd, 0); },
    [](int fd, std::uint8_t parameter) { return CmdIapDowndata(fd, 0, parameter, buffer(parameter).get(), parameter); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    // Any byte selects an entry: with the 14 entries, 20 selects entry 6, the match call.
    const Call call = kCommands[input.byte() % std::size(kCommands)];
    const std::uint8_t parameter = input.byte();
    // serveModule must be the last read, because it hands all the remaining input to the module.
    call(serveModule(input), parameter);
    return 0;
}
