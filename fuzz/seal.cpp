// Opening a seal (dec): any text opened into a verification table of exactly its size;
// and any template sealed and opened again, which must give it back.
//
// Input: a mode byte (odd: seal the rest, at most one template, and open it; even: open
// the rest as text into slot mode / 2 modulo 10), then the text or template.
#include "seal.h"
#include "QFM_Interface.h"
#include "fuzz_input.h"
#include "store_setup.h"

#include <QString>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qfm::fuzz;

namespace {

const QString kUser = QStringLiteral("fuzz");
const int kTableSlots = 10;

void roundTrip(const std::uint8_t *data, std::size_t size)
{
    const int len = static_cast<int>(std::min<std::size_t>(size, QFM_TEMPLATE_SIZE));
    auto templ = exactCopy(data, static_cast<std::size_t>(len));
    std::unique_ptr<char[]> sealed(new char[4 * ((len + 16 + 2) / 3) + 1]);
    ens(kUser, templ.get(), len, sealed.get());
    std::unique_ptr<unsigned char[]> opened(new unsigned char[QFM_TEMPLATE_SIZE]);
    if (dec(kUser, sealed.get(), 0, opened.get()) != 1 || std::memcmp(opened.get(), templ.get(), len) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    storeDirectory();
    FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();
    if (mode & 1) {
        roundTrip(input.rest(), input.restSize());
        return 0;
    }
    auto text = exactText(input.rest(), input.restSize());
    std::unique_ptr<unsigned char[]> table(new unsigned char[kTableSlots * QFM_TEMPLATE_SIZE]);
    dec(kUser, text.get(), mode / 2 % kTableSlots, table.get());
    return 0;
}
