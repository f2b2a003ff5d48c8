// The store's side of ListFingers, in this process: what the service does for each
// listing besides the bus (the user's file read, its fingers opened into the tables).
#include "seal.h"
#include "Myini.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <vector>

namespace {

const int kTemplateSize = 1024;
const QString kUser = QStringLiteral("bench-user");

// A store directory holding kUser's file with `fingers` sealed templates.
void fillStore(const QString &directory, int fingers)
{
    std::vector<unsigned char> templ(kTemplateSize);
    for (int i = 0; i < kTemplateSize; ++i)
        templ[i] = static_cast<unsigned char>(i * 37 + 11);
    char sealed[2048];
    ens(kUser, templ.data(), kTemplateSize, sealed);
    MyIni store;
    store.Init_fingerdb(directory, kUser);
    for (int k = 1; k <= fingers; ++k)
        store.Ini_FpAdd(directory, kUser, QStringLiteral("finger %1").arg(k), sealed);
}

void BM_ListFingers(benchmark::State &state)
{
    QTemporaryDir temporary;
    const QString directory = temporary.path() + "/";
    const int fingers = static_cast<int>(state.range(0));
    fillStore(directory, fingers);
    MyIni store;
    for (auto _ : state) {
        store.Init_fingerdb(directory, kUser);
        if (store.Ini_Fpdbbase(directory, kUser).size() != fingers) {
            state.SkipWithError("the listing lost fingers");
            break;
        }
    }
}
BENCHMARK(BM_ListFingers)->Arg(1)->Arg(10);

} // namespace

BENCHMARK_MAIN();
