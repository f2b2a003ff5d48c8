// Template upload: a long response carrying a template of its own length and a name,
// copied into a template and a name of exactly the sizes callers provide.
//
// Input: the slot (16 bits), ModuleFlags, then the module's answers.
#include "fuzz_input.h"
#include "module_stub.h"

#include "QFM_Interface.h"

#include <memory>

using namespace qfm::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint16_t slot = input.le16();
    std::unique_ptr<unsigned char[]> templ(new unsigned char[QFM_TEMPLATE_SIZE]);
    std::unique_ptr<unsigned char[]> name(new unsigned char[QFM_NAME_SIZE]);
    unsigned short len = 0;
    CmdUpFp(serveModule(input), 0, slot, &len, templ.get(), name.get());
    return 0;
}
