// The image: two raw halves read straight into an image buffer of the length the caller
// asks for, in bulk transfers of at most one chunk each.
//
// Input: as fetchCallerBlock reads it.
#include "module_stub.h"

#include "QFM_Interface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    qfm::fuzz::fetchCallerBlock(CmdUpimage, data, size);
    return 0;
}
