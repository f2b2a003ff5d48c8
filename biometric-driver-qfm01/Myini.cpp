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
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include <dirent.h>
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

// Store directories, each opened once and kept: every file of a store is reached
// through its directory's descriptor. One is opened again only once it was removed.
class OpenedDirectories
{
public:
    OpenedDirectories() = default;
    OpenedDirectories(const OpenedDirectories &) = delete;
    OpenedDirectories &operator=(const OpenedDirectories &) = delete;
    ~OpenedDirectories()
    {
        for (const auto &entry : m_opened)
            ::close(entry.second);
    }

    int get(const QByteArray &path)
    {
        const auto kept = m_opened.find(path);
        if (kept != m_opened.end()) {
            struct stat info;
            if (::fstat(kept->second, &info) == 0 && info.st_nlink > 0)
                return kept->second;
            ::close(kept->second);
            m_opened.erase(kept);
        }
        const int fd = openDirectory(path.constData());
        if (fd >= 0)
            m_opened.emplace(path, fd);
        return fd;
    }

private:
    std::map<QByteArray, int> m_opened;
};

// Used under MyIni::storeMutex() only.
OpenedDirectories &storeDirectories()
{
    static OpenedDirectories directories;
    return directories;
}

// The directory of a file given by its path, opened for the time of one call.
class FileAtPath
{
public:
    explicit FileAtPath(const char *path)
    {
        const char *slash = std::strrchr(path, '/');
        const std::string dir = !slash ? std::string(".") : slash == path ? std::string("/")
                                                                         : std::string(path, slash);
        m_name = slash ? slash + 1 : path;
        m_dir = openDirectory(dir.c_str());
    }
    FileAtPath(const FileAtPath &) = delete;
    FileAtPath &operator=(const FileAtPath &) = delete;
    ~FileAtPath()
    {
        if (m_dir >= 0)
            ::close(m_dir);
    }

    int dir() const { return m_dir; }
    const char *name() const { return m_name.c_str(); }

private:
    int m_dir = -1;
    std::string m_name;
};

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
QByteArray readWhole(int dir, const QByteArray &name)
{
    std::string content;
    readFileAt(dir, name.constData(), content);
    return QByteArray::fromStdString(content);
}

// One rewrite of a whole profile, in memory; nothing when a stream failed. The rewrite
// adds at most a section header and an entry, and a line break to every line the reader
// splits or ends (lines are read at most kLineSize - 1 bytes at a time): room for that is
// made up front, as a memory stream does not grow.
template <typename Rewrite>
std::optional<std::string> rewriteText(const std::string &text, const char *app, const char *key,
                                       const char *value, Rewrite rewrite)
{
    const auto length = [](const char *s) { return s ? std::strlen(s) : 0; };
    const size_t growth = text.size() / (kLineSize - 1) + length(app) + length(key) + length(value) + 16;
    std::string result(text.size() + growth, '\0');
    FILE *in = ::fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    FILE *out = ::fmemopen(&result[0], result.size(), "w");
    bool ok = in && out;
    long written = -1;
    if (ok) {
        rewrite(in, out);
        ok = !std::ferror(in) && std::fflush(out) == 0 && !std::ferror(out);
        written = std::ftell(out);
    }
    if (in)
        std::fclose(in);
    if (out)
        std::fclose(out);
    // A stream that filled its buffer to the last byte may have been cut short.
    if (!ok || written < 0 || static_cast<size_t>(written) >= result.size())
        return std::nullopt;
    result.resize(static_cast<size_t>(written));
    return result;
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
    QMutexLocker lock(&storeMutex());
    const QByteArray path = storeDirectoryPath(filepath);
    const int dir = storeDirectories().get(path);
    struct stat info;
    if (dir < 0 || ::fstat(dir, &info) != 0 || info.st_uid != ::geteuid()) {
        qDebug("the store directory %s is no directory of this service's own user: fingers are "
               "neither stored nor read", path.constData());
        return false;
    }
    // Even a listing of the directory tells who has fingers stored.
    if ((info.st_mode & 07777) != 0700) {
        if (::fchmod(dir, 0700) != 0) {
            qDebug("the store directory %s is open to others and cannot be changed: fingers are "
                   "neither stored nor read", path.constData());
            return false;
        }
        qDebug("the store directory %s was mode %04o; it is now 0700", path.constData(),
               unsigned(info.st_mode & 07777));
    }
    return true;
}

void MyIni::removeLeftoverReplacements(const QString &filepath)
{
    QMutexLocker lock(&storeMutex());
    const int dir = storeDirectories().get(storeDirectoryPath(filepath));
    // A listing of its own: the kept descriptor's position stays where it is.
    const int listed = dir < 0 ? -1 : ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    const size_t prefixLength = std::strlen(StoreNames::kReplacementPrefix);
    while (const dirent *entry = ::readdir(entries)) {
        if (std::strncmp(entry->d_name, StoreNames::kReplacementPrefix, prefixLength) != 0)
            continue;
        struct stat info;
        if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(entries);
}

std::optional<MyIni::UserFile> MyIni::userFile(const QString &filepath, const QString &id)
{
    if (!isValidUserId(id))
        return std::nullopt;
    const QByteArray dirPath = storeDirectoryPath(filepath);
    const int dir = storeDirectories().get(dirPath);
    struct stat info;
    if (dir < 0 || ::fstat(dir, &info) != 0 || !ownedAndPrivate(info))
        return std::nullopt;
    // The file's name is the id's Latin-1 bytes, as the store has always named them.
    const QByteArray name = id.toLatin1();
    return UserFile{dir, name, dirPath + '/' + name};
}

VerificationTables MyIni::verificationTablesFor(const QString &filepath, const QString &id)
{
    QMutexLocker lock(&storeMutex());
    if (id.isEmpty() || tablesId.isEmpty() || id == tablesId)
        return {list_fpname, QByteArray(reinterpret_cast<const char *>(list_fptemplete), sizeof(list_fptemplete))};
    // The tables hold another user's fingers: this user's own are read into tables of
    // this verification's own, and the listed ones stay for a verification by nobody.
    VerificationTables own{{}, QByteArray(sizeof(list_fptemplete), '\0')};
    const auto file = userFile(filepath, id);
    if (file && !readFingers(readWhole(file->dir, file->name), id, own.names,
                             reinterpret_cast<unsigned char *>(own.templates.data())))
        own = {{}, QByteArray(sizeof(list_fptemplete), '\0')};
    return own;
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
    return onUserFile(filepath, _id, [](const UserFile &file) {
        const int fd = ::openat(file.dir, file.name.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    const QByteArray before = readWhole(file->dir, file->name);
    if (tablesSettled && file->path == tablesFile && _id == tablesId && before == tablesBytes)
        return list_fpname;
    // Adds the section header when it is missing and drops a stray empty-key line.
    const ProfileEdit cleanUp{"", nullptr};
    editProfile(file->dir, file->name.constData(), _id.toStdString().c_str(), &cleanUp, 1);
    loadTables(*file, _id);
    // An empty read may be a file that could not be read: never taken as settled.
    tablesSettled = !before.isEmpty() && tablesBytes == before;
    return list_fpname;
}

void MyIni::loadTables(const UserFile &file, const QString &id)
{
    // Opening a finger costs a decode and an unsealing: the fingers of a file that is
    // as it was when the tables were filled from it are in the tables already.
    const QByteArray bytes = readWhole(file.dir, file.name);
    if (file.path == tablesFile && id == tablesId && bytes == tablesBytes)
        return;
    clearTables();
    tablesFile = file.path;
    tablesId = id;
    tablesBytes = bytes;
    if (!readFingers(bytes, id, list_fpname, list_fptemplete))
        clearTables();
}

bool MyIni::readFingers(const QByteArray &bytes, const QString &id, QStringList &names, unsigned char *templates)
{
    if (bytes.isEmpty())
        return true;
    // Every lookup reads the bytes given, not the file again; "r" never writes them.
    FILE *fp = ::fmemopen(const_cast<char *>(bytes.constData()), static_cast<size_t>(bytes.size()), "r");
    if (!fp)
        return false;
    const std::string section = id.toStdString();
    // The names of a section take less room than the file that holds them: every name
    // the store accepted is listed, whatever its length.
    std::vector<char> keys(static_cast<size_t>(bytes.size()) + 2);
    const size_t n = profileString(section.c_str(), nullptr, nullptr, keys.data(), keys.size(), fp);
    int loaded = 0;
    for (size_t start = 0; start <= n;) {
        const char *name = keys.data() + start;
        const size_t len = strnlen(name, keys.size() - start);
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
            dec(id, value, loaded, templates);
            names.append(QString::fromStdString(name));
        }
        ++loaded;
    }
    std::fclose(fp);
    return true;
}

void MyIni::followChange(const UserFile &file)
{
    // Ids may share a file: the tables are reloaded for the id they belong to (a copy:
    // loading clears the tables first).
    const QString owner = tablesId;
    if (file.path == tablesFile)
        loadTables(file, owner);
}

bool MyIni::Ini_FpAdd(QString filepath, QString _id, QString finger, const char *fpdata)
{
    if (!isValidFingerName(finger) || !fpdata)
        return false;
    return onUserFile(filepath, _id, [&](const UserFile &file) {
        const std::string key = finger.toStdString();
        const ProfileEdit add{key.c_str(), fpdata};
        const auto result = editProfile(file.dir, file.name.constData(), _id.toStdString().c_str(), &add, 1);
        // A finger enrolled again must not go on verifying with the template it replaced.
        followChange(file);
        return result && *result != 0;
    });
}

bool MyIni::Ini_FpDelete(QString filepath, QString _id, QString finger)
{
    return onUserFile(filepath, _id, [&](const UserFile &file) {
        const std::string key = finger.toStdString();
        const ProfileEdit remove{key.c_str(), nullptr};
        const bool written = editProfile(file.dir, file.name.constData(), _id.toStdString().c_str(), &remove, 1)
                                 .has_value();
        followChange(file);
        return written;
    });
}

bool MyIni::Ini_FpDeleteAll(QString filepath, QString _id)
{
    return onUserFile(filepath, _id, [&](const UserFile &file) {
        const ProfileEdit removeSection{nullptr, nullptr};
        const bool written = editProfile(file.dir, file.name.constData(), _id.toStdString().c_str(),
                                         &removeSection, 1)
                                 .has_value();
        followChange(file);
        return written;
    });
}

bool MyIni::Ini_FpRename(QString filepath, QString _id, QString finger, QString newName)
{
    if (newName.isEmpty() || !isValidFingerName(newName))
        return true;
    return onUserFile(filepath, _id, [&](const UserFile &file) {
        const std::string section = _id.toStdString();
        const std::string oldKey = finger.toStdString();
        char value[kValueSize];
        // Only a finger that has a value moves; anything else would overwrite newName's.
        if (profileStringAt(file.dir, file.name.constData(), section.c_str(), oldKey.c_str(), nullptr, value,
                            sizeof(value))
            == 0)
            return true;
        // One replacement of the file: a crash leaves the finger under its old name or its new one.
        const std::string newKey = newName.toStdString();
        const ProfileEdit edits[] = {{oldKey.c_str(), nullptr}, {newKey.c_str(), value}};
        const bool written = editProfile(file.dir, file.name.constData(), section.c_str(), edits, 2).has_value();
        followChange(file);
        return written;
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
    const FileAtPath file(pFileName);
    return profileStringAt(file.dir(), file.name(), pAppName, pKeyName, pDefault, pReturnedString, nSize);
}

size_t MyIni::profileStringAt(int dir, const char *name, const char *pAppName, const char *pKeyName,
                              const char *pDefault, char *pReturnedString, size_t nSize)
{
    std::string content;
    FILE *fp = nullptr;
    if (readFileAt(dir, name, content) == 0)
        fp = ::fmemopen(const_cast<char *>(content.data()), content.size(), "r");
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
    if (!pFileName)
        return 0;
    const FileAtPath file(pFileName);
    const ProfileEdit edit{pKeyName, pString};
    return editProfile(file.dir(), file.name(), pAppName, &edit, 1).value_or(0);
}

std::optional<BOOL> MyIni::editProfile(int dir, const char *name, const char *app, const ProfileEdit *edits,
                                       size_t count)
{
    if (!app || !name || count == 0)
        return std::nullopt;
    std::string before;
    const int error = readFileAt(dir, name, before);
    if (error != 0 && error != ENOENT)
        return std::nullopt;
    const bool adding = count == 1 && edits[0].key && edits[0].value;
    // Nothing to remove from a file that is not there.
    if (error == ENOENT && !adding)
        return BOOL(0);

    BOOL result = 1;
    std::optional<std::string> after = before;
    if (error == ENOENT) {
        after = rewriteText(std::string(), app, edits[0].key, edits[0].value, [&](FILE *, FILE *out) {
            std::fprintf(out, "[%s]\n", app);
            writeEntry(out, edits[0].key, edits[0].value);
        });
    } else {
        // Each edit rewrites the previous one's output; only the last reaches the file.
        for (size_t i = 0; after && i < count; ++i) {
            after = rewriteText(*after, app, edits[i].key, edits[i].value, [&](FILE *in, FILE *out) {
                result = rewriteProfile(in, out, app, edits[i].key, edits[i].value);
            });
        }
    }
    if (!after)
        return std::nullopt;
    // A change that changes nothing (a listing's clean-up, mostly) costs no rewrite.
    if (error == 0 && *after == before)
        return result;
    if (!replaceAtomically(dir, name, *after))
        return std::nullopt;
    return result;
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

