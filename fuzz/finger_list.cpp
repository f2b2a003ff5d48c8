// The finger list: a long response whose inner length says how much of it is the list,
// copied into a list buffer of exactly the size callers provide.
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
    std::unique_ptr<unsigned char[]> list(new unsigned char[QFM_FINGER_LIST_SIZE]);
    CmdGetFingerList(serveModule(input), 0, list.get(), 100);
    return 0;
}
