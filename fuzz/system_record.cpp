// The system record: read from the module into a record of exactly its size, then written
// back as a caller that edits it would, which the library validates before it sends.
//
// Input: ModuleFlags, then the module's answers.
#include "fuzz_input.h"
#include "module_stub.h"

#include "QFM_Interface.h"

#include <memory>

using namespace qfm::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const int fd = serveModule(input);
    std::unique_ptr<unsigned char[]> record(new unsigned char[QFM_SYSINFO_SIZE]());
    if (CmdGetSysinfo(fd, 0, record.get()) == QFM_OK)
        CmdSetSysinfo(fd, 0, record.get());
    return 0;
}
