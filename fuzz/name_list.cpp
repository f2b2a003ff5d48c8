// The name list: a raw block of a count, 16 bytes a name and a checksum, read straight into
// the caller's buffer of the length the caller asks for and unpacked there.
//
// Input: as fetchCallerBlock reads it.
#include "module_stub.h"

#include "QFM_Interface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    qfm::fuzz::fetchCallerBlock(CmdGetNameList, data, size);
    return 0;
}
