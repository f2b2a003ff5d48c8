#include "store_contents.h"

#include "emulated_module.h"
#include "fingerprint.h"
#include "seal.h"
#include "status_words.h"
#include "store_names.h"

#include <QFile>
#include <QHash>

#include <cstdio>
#include <memory>

#include <dirent.h>

namespace {

// The features a clean press of the finger shows, computed once per finger.
const qfm::emu::Features &cleanPress(int identity)
{
    static QHash<int, qfm::emu::Features> features;
    auto found = features.find(identity);
    if (found == features.end())
        found = features.insert(identity, qfm::emu::liveFeatures(std::uint16_t(identity), 80, 1));
    return *found;
}

// The finger the sealed value was enrolled from, 0 when none of them.
int enrolledIdentity(const QString &id, const QByteArray &sealed, const QList<int> &identities)
{
    unsigned char templ[qfm::emu::kTemplateSize] = {};
    if (dec(id, sealed.constData(), 0, templ) != 1)
        return 0;
    int best = 0;
    std::uint16_t bestScore = 0;
    for (const int identity : identities) {
        const std::uint16_t score = qfm::emu::matchScore(cleanPress(identity), templ, sizeof templ);
        if (score > bestScore) {
            bestScore = score;
            best = identity;
        }
    }
    return bestScore >= qfm::emu::status::kMatchThreshold ? best : 0;
}

void readFile(const QByteArray &directory, const QByteArray &name, const QList<int> &identities,
    StoreContents &contents)
{
    // Opened by its bytes: a Latin-1 name is no text in the locale's encoding.
    const std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen((directory + '/' + name).constData(), "rb"), std::fclose);
    if (!file) {
        contents.strays << QStringLiteral("%1: unreadable").arg(QString::fromLatin1(name.toPercentEncoding()));
        return;
    }
    QByteArray text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
        text.append(buffer, int(n));
    QString section;
    bool sectionInItsFile = false;
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            section = QString::fromUtf8(line.mid(1, line.size() - 2));
            // A user's file is named by the id's Latin-1 form.
            sectionInItsFile = section.toLatin1() == name;
            if (!sectionInItsFile)
                contents.strays << QStringLiteral("section [%1] in the file of another id").arg(section);
            continue;
        }
        const int equals = line.indexOf('=');
        if (section.isEmpty() || equals <= 0) {
            contents.strays << QStringLiteral("line outside a finger: %1").arg(QString::fromUtf8(line.left(40)));
            continue;
        }
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (value.isEmpty() || !sectionInItsFile)
            continue;
        contents.fingers[section].insert(
            QString::fromUtf8(line.left(equals).trimmed()), enrolledIdentity(section, value, identities));
    }
}

} // namespace

StoreContents readStoreContents(const QString &directory, const QList<int> &identities)
{
    StoreContents contents;
    // Names are the ids' Latin-1 bytes, which no text codec must touch.
    const QByteArray path = QFile::encodeName(directory);
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(path.constData()), ::closedir);
    if (!dir)
        return contents;
    while (const dirent *entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // A replacement is a user's file while the service writes it.
        if (name.startsWith(StoreNames::kReplacementPrefix))
            continue;
        readFile(path, name, identities, contents);
    }
    return contents;
}
