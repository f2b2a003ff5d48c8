/*
 * Builds, once and on the first storeDirectory call, what the store targets share: the UTF-8
 * locale and codec, a silent Qt message handler, and a scratch directory kept until exit.
 * writeStoreFile places fuzz bytes in that directory as named files.
 */
#include "store_setup.h"

#include "scratch_dir.h"

#include <QTextCodec>
#include <QtGlobal>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace qfm::fuzz {

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

std::string prepareStore()
{
    std::setlocale(LC_ALL, "C.UTF-8");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    qInstallMessageHandler(dropMessage);
    static const qfm::test::ScratchDir directory;
    return directory.path().string() + "/";
}

}  // namespace

const std::string &storeDirectory()
{
    // The function-local static runs prepareStore only once per program.
    static const std::string path = prepareStore();
    return path;
}

std::string writeStoreFile(const char *name, const std::uint8_t *data, std::size_t size)
{
    const std::string path = storeDirectory() + name;
    std::FILE *file = std::fopen(path.c_str(), "wb");
    // Any failure to create, write or close aborts the run instead of fuzzing a partial file.
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
    return path;
}

}  // namespace qfm::fuzz
