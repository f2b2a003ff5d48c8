// The finger database on any user file: listing the fingers and opening their seals for
// verification, then adding, renaming and deleting a finger, listing again and removing
// them all.
//
// Input: the user's file.
#include "Myini.h"
#include "seal.h"
#include "QFM_Interface.h"
#include "fuzz_input.h"
#include "store_setup.h"

#include <QString>

using namespace qfm::fuzz;

namespace {

const QString kUser = QStringLiteral("fuzz");

// A finger as the service stores it: a template sealed for kUser.
const std::string &sealedFinger()
{
    static const std::string sealed = [] {
        unsigned char templ[QFM_TEMPLATE_SIZE];
        for (int i = 0; i < QFM_TEMPLATE_SIZE; ++i)
            templ[i] = static_cast<unsigned char>(i * 7 + 1);
        char text[4 * ((QFM_TEMPLATE_SIZE + 16 + 2) / 3) + 1];
        ens(kUser, templ, QFM_TEMPLATE_SIZE, text);
        return std::string(text);
    }();
    return sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    writeStoreFile("fuzz", data, size);
    const QString dir = QString::fromStdString(storeDirectory());
    MyIni store;
    const QStringList fingers = store.Ini_Fpdbbase(dir, kUser);
    const QString first = fingers.value(0, QStringLiteral("指纹1"));
    store.Ini_FpAdd(dir, kUser, QStringLiteral("added"), sealedFinger().c_str());
    store.Ini_FpRename(dir, kUser, first, QStringLiteral("renamed"));
    store.Ini_FpDelete(dir, kUser, QStringLiteral("added"));
    store.Ini_Fpdbbase(dir, kUser);
    store.Ini_FpDeleteAll(dir, kUser);
    return 0;
}
