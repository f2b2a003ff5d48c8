#ifndef MYINI_H
#define MYINI_H

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdio>
#include <optional>

struct stat;

typedef unsigned char BOOL;

// Verification tables: the fingers of the user listed last. Name k and the 1024-byte
// slot k belong to the same finger; slots without a name are zero bytes. Ini_Fpdbbase
// fills them; an enrolment, deletion or rename of that user's fingers makes them follow
// the file again, so that a deleted or replaced template never verifies. Readers take a copy under
// MyIni::storeMutex() (MyIni::verificationTablesFor).
extern QStringList list_fpname;
extern unsigned char list_fptemplete[10240];

// A copy of the verification tables: the module matches against it while no lock is held.
struct VerificationTables {
    QStringList names;
    QByteArray templates;
};

// The finger store: one INI file per user id, named by the id's Latin-1 bytes, in the
// store directory; one section named by the id, one entry per finger whose value is the
// sealed template. Every public operation serialises on storeMutex(), refuses an id that
// would name a file outside the directory (isValidUserId), and refuses a directory that
// anyone but the service's own user could change (secureStoreDirectory). The directory
// is opened once and every file in it is reached through that descriptor. Files are
// replaced whole (atomic_file.h), never rewritten in place. filepath is the store
// directory with its trailing "/".
class MyIni
{
public:
    static QMutex &storeMutex();
    // The rules of StoreNames: ids that name a file inside the store, finger names the
    // file gives back as they were given.
    static bool isValidUserId(const QString &id);
    static bool isValidFingerName(const QString &name);
    // Creates the store directory, readable by its owner only, with any missing
    // parents. True when the directory exists afterwards.
    static bool createStoreDirectory(const QString &filepath);
    // Makes an existing store directory mode 0700, saying so when it was not; refuses
    // (false, with the reason on the debug output) a directory that is a link, or that
    // another user owns.
    static bool secureStoreDirectory(const QString &filepath);
    // Removes the replacements of user files that a killed service left behind. Only the
    // one instance that owns the service's name may call it: another's replacement could
    // be under way.
    static void removeLeftoverReplacements(const QString &filepath);
    // The tables a verification for user id matches against: with no id, those of the
    // user listed last; when they hold another user's fingers, id's own, read for this
    // verification alone (the listed user's stay for a verification by nobody).
    VerificationTables verificationTablesFor(const QString &filepath, const QString &id);
    static void clearVerificationTables();

    // Creates the user's file, empty and owner-only, when it does not exist.
    // 1 when the file exists afterwards.
    int Init_fingerdb(QString filepath, QString _id);
    // Lists up to ten fingers with a non-empty value, in file order, and refills the
    // verification tables with them (cleared first, also when the id is refused).
    QStringList Ini_Fpdbbase(QString filepath, QString _id);
    // Stores the sealed text under the name finger, replacing an entry of that name.
    // True only when the user's file holds it afterwards.
    bool Ini_FpAdd(QString filepath, QString _id, QString finger, const char *fpdata);
    // The three changes below are false only when the store could not be written; a
    // finger or file that is not there is nothing to change.
    bool Ini_FpDelete(QString filepath, QString _id, QString finger);
    // Removes the user's section; the file stays.
    bool Ini_FpDeleteAll(QString filepath, QString _id);
    // Moves the sealed value of finger to newName (replacing newName's, or added last).
    // A finger without a value changes nothing; nor does an empty or unkeepable newName.
    bool Ini_FpRename(QString filepath, QString _id, QString finger, QString newName);
    // Writes the names "指纹1" to "指纹10" with empty values into section _id of the
    // file lpPath itself.
    void Ini_FpEmpty(QString lpPath, QString _id);

private:
    friend class MyIniTestAccess;

    size_t GetPrivateProfileString(const char *pAppName, const char *pKeyName, const char *pDefault,
                                   char *pReturnedString, size_t nSize, const char *pFileName);
    // The same for the file name in the directory dir.
    static size_t profileStringAt(int dir, const char *name, const char *pAppName, const char *pKeyName,
                                  const char *pDefault, char *pReturnedString, size_t nSize);
    // The same from an open profile (null: a missing file), read from where it stands.
    static size_t profileString(const char *pAppName, const char *pKeyName, const char *pDefault,
                                char *pReturnedString, size_t nSize, FILE *fp);
    BOOL WritePrivateProfileString(const char *pAppName, const char *pKeyName, const char *pString,
                                   const char *pFileName);

    static void rmtrail(char *str);
    static void rmlead(char *str);
    static int rmbrackets(char *str);
    static int rmquotes(char *str);
    static char *stptok(const char *s, char *tok, size_t toklen, const char *brk);

    // A user's file: its name in the store directory, and its path, which tells files apart.
    struct UserFile {
        int dir;
        QByteArray name;
        QByteArray path;
    };
    // The user's file, when the id is valid and the directory is the service's own.
    static std::optional<UserFile> userFile(const QString &filepath, const QString &id);
    // The start every database operation shares: with the store locked and the user's
    // file accepted, change(file); false when refused or when change says so.
    template <typename Change>
    bool onUserFile(const QString &filepath, const QString &id, Change change);
    // Makes the tables hold the fingers of user id in the file as it is now.
    void loadTables(const UserFile &file, const QString &id);
    // The first ten fingers of user id in a file's bytes, unsealed into ten slots of
    // templates; false when the bytes could not be read.
    static bool readFingers(const QByteArray &bytes, const QString &id, QStringList &names, unsigned char *templates);
    // After a change to a user's file: tables loaded from that file follow it.
    void followChange(const UserFile &file);

    static void trim(char *str);
    static void listSections(FILE *fp, char *list, size_t nSize, size_t &count);
    static bool readSection(FILE *fp, const char *app, const char *key, char *out, size_t nSize,
                            size_t &count);
    static BOOL rewriteProfile(FILE *in, FILE *out, const char *app, const char *key, const char *value);
    // One change of WritePrivateProfileString: key null removes the section, value null the key.
    struct ProfileEdit {
        const char *key;
        const char *value;
    };
    // Applies the edits in order to the file name in dir and replaces it once: the
    // result of the last edit, or nothing when the file could not be read or replaced.
    static std::optional<BOOL> editProfile(int dir, const char *name, const char *app, const ProfileEdit *edits,
                                           size_t count);
};

#endif
