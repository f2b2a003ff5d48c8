#include "Myini.h"

#include "atomic_file.h"
#include "seal.h"
#include "store_names.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QStringList list_fpname;
unsigned char list_fptemplete[10240];
// The user file whose fingers the tables hold, empty when they hold nobody's, the id
// they were loaded for (ids may share a file) and the bytes they were loaded from.
static QByteArray tablesFile;
static QString tablesId;
static QByteArray tablesBytes;
// The listing's clean-up of the file changed nothing in tablesBytes: being a function of
// the bytes, it would change nothing in them again.
static bool tablesSettled = false;

namespace {

const size_t kLineSize = 2048;       // lines are read at most 2047 bytes at a time
const size_t kKeyListSize = 1024;
const size_t kValueSize = 2048;
const int kFingerSlots = 10;
static_assert(sizeof(list_fptemplete) == kFingerSlots * 1024, "one module template per slot");

// Appends a name to a NUL-separated list; false when the list is full and the name
// was cut, which ends the listing.
bool appendName(char *list, size_t nSize, size_t &count, const char *name)
{
    const size_t n = std::strlen(name);
    if (n + count + 2 < nSize) {
        std::memcpy(list + count, name, n + 1);
        count += n + 1;
        return true;
    }
    const size_t room = nSize - 2 - count;
    std::memcpy(list + count, name, room);
    list[count + room] = '\0';
    count += room + 1;
    return false;
}

// The closing NUL of a list; the count leaves out the last entry's own NUL.
void closeList(char *list, size_t &count)
{
    if (count > 0)
        --count;
    list[count + 1] = '\0';
}

size_t copyTruncated(char *out, size_t nSize, const char *text)
{
    const size_t n = std::min(std::strlen(text), nSize - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

void writeEntry(FILE *out, const char *key, const char *value)
{
    std::fprintf(out, "%s=%s\n", key, value);
}

QByteArray storeDirectoryPath(const QString &filepath)
{
    return QFile::encodeName(QDir::cleanPath(filepath));
}

// Only the service's own user may change what lies in the store: anyone else could
// swap a user's file for one with their own finger in it.
bool ownedAndPrivate(const struct stat &info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

void clearTables()
{
    list_fpname.clear();
    std::memset(list_fptemplete, 0, sizeof(list_fptemplete));
    tablesFile.clear();
    tablesId.clear();
    tablesBytes.clear();
    tablesSettled = false;
}

// The whole file, or nothing when it cannot be read (as a missing file lists nothing).
QByteArray readWhole(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QMutex &MyIni::storeMutex()
{
    static QMutex mutex;
    return mutex;
}

bool MyIni::isValidUserId(const QString &id)
{
    return StoreNames::userIdProblem(id).isEmpty();
}

bool MyIni::isValidFingerName(const QString &name)
{
    return StoreNames::fingerNameProblem(name).isEmpty();
}

bool MyIni::createStoreDirectory(const QString &filepath)
{
    const QString dir = QDir::cleanPath(filepath);
    if (QFileInfo(dir).isDir())
        return true;
    // Parents are shared with the rest of the system; only the store itself is private.
    QDir().mkpath(QFileInfo(dir).path());
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) == 0)
        return true;
    return errno == EEXIST && QFileInfo(dir).isDir();
}

bool MyIni::secureStoreDirectory(const QString &filepath)
{
    const QByteArray dir = storeDirectoryPath(filepath);
    struct stat info;
    if (::lstat(dir.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        qDebug("the store directory %s is no directory of this service's own user: fingers are "
               "neither stored nor read", dir.constData());
        return false;
    }
    if ((info.st_mode & 022) != 0) {
        const mode_t tightened = info.st_mode & 07755;
        if (::chmod(dir.constData(), tightened) != 0) {
            qDebug("the store directory %s is writable by others and cannot be changed: fingers are "
                   "neither stored nor read", dir.constData());
            return false;
        }
        qDebug("the store directory %s was writable by others; it is now mode %04o", dir.constData(),
               unsigned(tightened));
    }
    return true;
}

void MyIni::removeLeftoverReplacements(const QString &filepath)
{
    QMutexLocker lock(&storeMutex());
    const QDir dir(filepath);
    // A prefix test rather than a name filter: a filter is a wildcard pattern that Qt
    // compiles into a regular expression, which loads the regex engine into a service
    // that never needs it again.
    const QLatin1String prefix(StoreNames::kReplacementPrefix);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.startsWith(prefix))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat info;
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode))
            ::unlink(path.constData());
    }
}

std::optional<QByteArray> MyIni::userFile(const QString &filepath, const QString &id)
{
    struct stat info;
    if (!isValidUserId(id) || ::lstat(storeDirectoryPath(filepath).constData(), &info) != 0
        || !ownedAndPrivate(info))
        return std::nullopt;
    return (filepath + id).toLatin1();
}

VerificationTables MyIni::verificationTables()
{
    QMutexLocker lock(&storeMutex());
    return {list_fpname, QByteArray(reinterpret_cast<const char *>(list_fptemplete), sizeof(list_fptemplete))};
}

void MyIni::clearVerificationTables()
{
    QMutexLocker lock(&storeMutex());
    clearTables();
}

template <typename Change>
bool MyIni::onUserFile(const QString &filepath, const QString &id, Change change)
{
    QMutexLocker lock(&storeMutex());
    const auto file = userFile(filepath, id);
    return file && change(*file);
}

int MyIni::Init_fingerdb(QString filepath, QString _id)
{
    return onUserFile(filepath, _id, [](const QByteArray &file) {
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno == EEXIST;
        ::close(fd);
        return true;
    });
}

QStringList MyIni::Ini_Fpdbbase(QString filepath, QString _id)
{
    QMutexLocker lock(&storeMutex());
    const auto file = userFile(filepath, _id);
    if (!file) {
        clearTables();
        return list_fpname;
    }
    // A framework lists before every verification: an unchanged, settled file costs one
    // read, not the clean-up's copy of it and two more reads.
    const QByteArray before = readWhole(*file);
    if (tablesSettled && *file == tablesFile && _id == tablesId && before == tablesBytes)
        return list_fpname;
    // Adds the section header when it is missing and drops a stray empty-key line.
    WritePrivateProfileString(_id.toStdString().c_str(), "", nullptr, file->constData());
    loadTables(*file, _id);
    // An empty read may be a file that could not be read: never taken as settled.
    tablesSettled = !before.isEmpty() && tablesBytes == before;
    return list_fpname;
}

void MyIni::loadTables(const QByteArray &path, const QString &id)
{
    // Opening a finger costs a decode and an unsealing: the fingers of a file that is
    // as it was when the tables were filled from it are in the tables already.
    const QByteArray bytes = readWhole(path);
    if (path == tablesFile && id == tablesId && bytes == tablesBytes)
        return;
    clearTables();
    tablesFile = path;
    tablesId = id;
    tablesBytes = bytes;
    if (bytes.isEmpty())
        return;
    // Every lookup reads the bytes read above, not the file again; "r" never writes them.
    FILE *fp = ::fmemopen(const_cast<char *>(bytes.constData()), static_cast<size_t>(bytes.size()), "r");
    if (!fp) {
        clearTables();
        return;
    }
    const std::string section = id.toStdString();
    char keys[kKeyListSize] = {};
    const size_t n = profileString(section.c_str(), nullptr, nullptr, keys, sizeof(keys), fp);
    int loaded = 0;
    for (size_t start = 0; start <= n;) {
        const char *name = keys + start;
        const size_t len = strnlen(name, sizeof(keys) - start);
        start += len + 1;
        if (len == 0)
            continue;
        char value[kValueSize];
        std::rewind(fp);
        if (profileString(section.c_str(), name, nullptr, value, sizeof(value), fp) == 0)
            continue;
        if (loaded < kFingerSlots) {
            // A value that fails to open still lists its finger, over a slot of zero
            // bytes that can never match.
            dec(id, value, loaded, list_fptemplete);
            list_fpname.append(QString::fromStdString(name));
        }
        ++loaded;
    }
    std::fclose(fp);
}

void MyIni::followChange(const QByteArray &path, const QString &id)
{
    if (path == tablesFile)
        loadTables(path, id);
}

bool MyIni::Ini_FpAdd(QString filepath, QString _id, QString finger, const char *fpdata)
{
    if (!isValidFingerName(finger) || !fpdata)
        return false;
    return onUserFile(filepath, _id, [&](const QByteArray &file) {
        return WritePrivateProfileString(_id.toStdString().c_str(), finger.toStdString().c_str(), fpdata,
                                         file.constData())
            != 0;
    });
}

void MyIni::Ini_FpDelete(QString filepath, QString _id, QString finger)
{
    onUserFile(filepath, _id, [&](const QByteArray &file) {
        WritePrivateProfileString(_id.toStdString().c_str(), finger.toStdString().c_str(), nullptr,
                                  file.constData());
        followChange(file, _id);
        return true;
    });
}

void MyIni::Ini_FpDeleteAll(QString filepath, QString _id)
{
    onUserFile(filepath, _id, [&](const QByteArray &file) {
        WritePrivateProfileString(_id.toStdString().c_str(), nullptr, nullptr, file.constData());
        followChange(file, _id);
        return true;
    });
}

void MyIni::Ini_FpRename(QString filepath, QString _id, QString finger, QString newName)
{
    if (newName.isEmpty() || !isValidFingerName(newName))
        return;
    onUserFile(filepath, _id, [&](const QByteArray &file) {
        const std::string section = _id.toStdString();
        const std::string oldKey = finger.toStdString();
        char value[kValueSize];
        // Only a finger that has a value moves; anything else would overwrite newName's.
        if (GetPrivateProfileString(section.c_str(), oldKey.c_str(), nullptr, value, sizeof(value),
                                    file.constData())
            == 0)
            return false;
        // One replacement of the file: a crash leaves the finger under its old name or its new one.
        const std::string newKey = newName.toStdString();
        const ProfileEdit edits[] = {{oldKey.c_str(), nullptr}, {newKey.c_str(), value}};
        editProfile(file.constData(), section.c_str(), edits, 2);
        followChange(file, _id);
        return true;
    });
}

void MyIni::Ini_FpEmpty(QString lpPath, QString _id)
{
    if (!isValidUserId(_id))
        return;
    QMutexLocker lock(&storeMutex());
    const QByteArray path = lpPath.toLatin1();
    const std::string section = _id.toStdString();
    for (int i = 1; i <= kFingerSlots; ++i) {
        const std::string name = QString::asprintf("指纹%d", i).toStdString();
        WritePrivateProfileString(section.c_str(), name.c_str(), "", path.constData());
    }
}

size_t MyIni::GetPrivateProfileString(const char *pAppName, const char *pKeyName, const char *pDefault,
                                      char *pReturnedString, size_t nSize, const char *pFileName)
{
    if (!pFileName)
        return 0;
    FILE *fp = std::fopen(pFileName, "r");
    const size_t count = profileString(pAppName, pKeyName, pDefault, pReturnedString, nSize, fp);
    if (fp)
        std::fclose(fp);
    return count;
}

size_t MyIni::profileString(const char *pAppName, const char *pKeyName, const char *pDefault,
                            char *pReturnedString, size_t nSize, FILE *fp)
{
    if (!pReturnedString || nSize == 0)
        return 0;
    pReturnedString[0] = '\0';
    const bool listing = !pKeyName;
    if (listing && nSize < 2)
        return 0;

    size_t count = 0;
    bool useDefault = true;
    if (fp) {
        if (pAppName) {
            useDefault = !readSection(fp, pAppName, pKeyName, pReturnedString, nSize, count);
        } else {
            listSections(fp, pReturnedString, nSize, count);
            useDefault = false;
        }
    }
    if (listing)
        closeList(pReturnedString, count);
    if (useDefault && pDefault) {
        copyTruncated(pReturnedString, nSize, pDefault);
        trim(pReturnedString);
        rmquotes(pReturnedString);
        return std::strlen(pReturnedString);
    }
    return count;
}

void MyIni::listSections(FILE *fp, char *list, size_t nSize, size_t &count)
{
    char line[kLineSize];
    while (std::fgets(line, sizeof(line), fp)) {
        if (line[0] == '\n')
            continue;
        trim(line);
        if (rmbrackets(line) && !appendName(list, nSize, count, line))
            return;
    }
}

// Reads the value of key, or with key null lists the section's keys. True when the
// section exists and the key was found (listing: the section holds a key).
bool MyIni::readSection(FILE *fp, const char *app, const char *key, char *out, size_t nSize, size_t &count)
{
    char line[kLineSize];
    bool inSection = false;
    while (!inSection && std::fgets(line, sizeof(line), fp)) {
        if (line[0] == '\n')
            continue;
        trim(line);
        if (line[0] == ';')
            continue;
        inSection = rmbrackets(line) && strcasecmp(line, app) == 0;
    }
    if (!inSection)
        return false;

    // A line that is empty after trimming splits off no key of its own: the last key
    // split off before it stands for it.
    char tok[kLineSize] = "";
    bool found = false;
    while (std::fgets(line, sizeof(line), fp)) {
        if (line[0] == '\n')
            continue;
        trim(line);
        if (line[0] == ';')
            continue;
        if (line[0] == '[')
            break;
        if (!key) {
            // Such a line would list the previous key twice; it names no finger.
            if (line[0] == '\0')
                continue;
            stptok(line, tok, sizeof(tok), "=");
            rmtrail(tok);
            found = true;
            if (!appendName(out, nSize, count, tok))
                break;
            continue;
        }
        stptok(line, tok, sizeof(tok), "=");
        rmtrail(tok);
        if (strcasecmp(tok, key) != 0)
            continue;
        char *value = std::strchr(line, '=');
        if (!value)
            break;
        ++value;
        trim(value);
        rmquotes(value);
        count = copyTruncated(out, nSize, value);
        found = true;
        break;
    }
    return found;
}

BOOL MyIni::WritePrivateProfileString(const char *pAppName, const char *pKeyName, const char *pString,
                                      const char *pFileName)
{
    const ProfileEdit edit{pKeyName, pString};
    return editProfile(pFileName, pAppName, &edit, 1);
}

BOOL MyIni::editProfile(const char *pFileName, const char *app, const ProfileEdit *edits, size_t count)
{
    if (!app || !pFileName || count == 0)
        return 0;
    // Opened for update, as the rewrite needs the right to change the file.
    FILE *source = std::fopen(pFileName, "r+");
    if (!source && (errno != ENOENT || count != 1 || !edits[0].key || !edits[0].value))
        return 0;
    FILE *content = std::tmpfile();
    if (!content) {
        if (source)
            std::fclose(source);
        return 0;
    }

    BOOL result = 1;
    struct stat old;
    bool ok = true;
    if (source) {
        ok = ::fstat(fileno(source), &old) == 0;
        // Each edit rewrites the previous one's output; only the last reaches the file.
        FILE *in = source;
        for (size_t i = 0; ok && i < count; ++i) {
            FILE *out = i + 1 == count ? content : std::tmpfile();
            ok = out != nullptr;
            if (ok) {
                result = rewriteProfile(in, out, app, edits[i].key, edits[i].value);
                ok = !std::ferror(in) && !std::ferror(out) && std::fflush(out) == 0;
                std::rewind(out);
            }
            std::fclose(in);
            in = out;
        }
        if (!ok && in && in != content)
            std::fclose(in);
    } else {
        std::fprintf(content, "[%s]\n", app);
        writeEntry(content, edits[0].key, edits[0].value);
    }
    // A change that changes nothing (a listing's clean-up, mostly) costs no rewrite.
    ok = ok && std::fflush(content) == 0 && !std::ferror(content);
    const bool unchanged = ok && source && fileHolds(pFileName, content);
    ok = ok && (unchanged || replaceAtomically(pFileName, source ? &old : nullptr, [content](FILE *out) {
        std::rewind(content);
        filecopy(out, content);
        return !std::ferror(content);
    }));
    std::fclose(content);
    return ok ? result : 0;
}

BOOL MyIni::rewriteProfile(FILE *in, FILE *out, const char *app, const char *key, const char *value)
{
    const bool setting = key && value;
    char line[kLineSize];
    char header[kLineSize];
    char tok[kLineSize] = "";
    bool inSection = false;
    bool done = false;
    BOOL result = 0;
    while (std::fgets(line, sizeof(line), in)) {
        trim(line);
        if (line[0] == ';' || done) {
            std::fprintf(out, "%s\n", line);
            continue;
        }
        if (!inSection) {
            if (line[0] == '[') {
                std::strcpy(header, line);
                if (!rmbrackets(header))
                    continue;   // not a complete header: dropped
                if (strcasecmp(header, app) == 0) {
                    inSection = true;
                    if (!key)
                        continue;   // removing the section: its header goes too
                }
            }
            std::fprintf(out, "%s\n", line);
            continue;
        }
        if (line[0] == '[') {
            if (setting)
                writeEntry(out, key, value);
            done = true;
            result = 1;
            std::fprintf(out, "%s\n", line);
            continue;
        }
        if (!key)
            continue;
        stptok(line, tok, sizeof(tok), "=");
        rmtrail(tok);
        if (strcasecmp(tok, key) != 0) {
            std::fprintf(out, "%s\n", line);
            continue;
        }
        result = 1;
        done = true;
        if (value)
            writeEntry(out, key, value);
    }
    if (!inSection && key)
        std::fprintf(out, "[%s]\n", app);
    if (!done && setting) {
        writeEntry(out, key, value);
        result = 1;
    }
    return result;
}

void MyIni::trim(char *str)
{
    rmtrail(str);
    rmlead(str);
}

void MyIni::rmtrail(char *str)
{
    size_t len = std::strlen(str);
    while (len > 0 && std::isspace(static_cast<unsigned char>(str[len - 1])))
        --len;
    str[len] = '\0';
}

void MyIni::rmlead(char *str)
{
    size_t lead = 0;
    while (str[lead] && std::isspace(static_cast<unsigned char>(str[lead])))
        ++lead;
    if (lead > 0)
        std::memmove(str, str + lead, std::strlen(str + lead) + 1);
}

namespace {

int unwrap(char *str, char open, char close)
{
    const size_t len = std::strlen(str);
    if (len < 2 || str[0] != open || str[len - 1] != close)
        return 0;
    std::memmove(str, str + 1, len - 2);
    str[len - 2] = '\0';
    return 1;
}

} // namespace

int MyIni::rmbrackets(char *str)
{
    return unwrap(str, '[', ']');
}

int MyIni::rmquotes(char *str)
{
    return unwrap(str, '\'', '\'') || unwrap(str, '"', '"');
}

char *MyIni::stptok(const char *s, char *tok, size_t toklen, const char *brk)
{
    if (!s || !*s)
        return nullptr;
    char *const limit = tok + toklen - 1;
    while (*s && tok < limit && !std::strchr(brk, *s))
        *tok++ = *s++;
    *tok = '\0';
    if (*s && std::strchr(brk, *s)) {
        while (*s && std::strchr(brk, *s))
            ++s;
        return const_cast<char *>(s);
    }
    return *s ? const_cast<char *>(s) : nullptr;
}

void MyIni::filecopy(FILE *pDest, FILE *pSource)
{
    char block[512];
    size_t n;
    do {
        n = std::fread(block, 1, sizeof(block), pSource);
        if (n > 0)
            std::fwrite(block, 1, n, pDest);
    } while (n == sizeof(block));
}
