#ifndef MYINI_H
#define MYINI_H

#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdio>

struct stat;

typedef unsigned char BOOL;

// Verification tables: the fingers of the user listed last. Name k and the 1024-byte
// slot k belong to the same finger; slots without a name are zero bytes. Only
// MyIni::Ini_Fpdbbase writes them. A reader holds MyIni::storeMutex() for as long as
// it uses them (the verification task: from CmdMatchFp until the name is looked up).
extern QStringList list_fpname;
extern unsigned char list_fptemplete[10240];

// The finger store: one INI file per user id, named by the id, in the store directory;
// one section named by the id, one entry per finger whose value is the sealed template.
// Every public operation serialises on storeMutex() and refuses an id that would name
// a file outside the directory (isValidUserId). filepath is the store directory with
// its trailing "/".
class MyIni
{
public:
    static QMutex &storeMutex();
    // False for an id that is empty, ".", "..", or contains "/", a NUL or a line break.
    static bool isValidUserId(const QString &id);
    // False for a finger name that contains a NUL or a line break: the file holds one
    // entry per line, so such a name would split its entry.
    static bool isValidFingerName(const QString &name);
    // Creates the store directory, readable by its owner only, with any missing
    // parents. True when the directory exists afterwards.
    static bool createStoreDirectory(const QString &filepath);

    // Creates the user's file, empty and owner-only, when it does not exist.
    // 1 when the file exists afterwards.
    int Init_fingerdb(QString filepath, QString _id);
    // Lists up to ten fingers with a non-empty value, in file order, and refills the
    // verification tables with them (cleared first, also when the id is refused).
    QStringList Ini_Fpdbbase(QString filepath, QString _id);
    // Stores the sealed text under the name finger, replacing an entry of that name.
    void Ini_FpAdd(QString filepath, QString _id, QString finger, const char *fpdata);
    void Ini_FpDelete(QString filepath, QString _id, QString finger);
    // Removes the user's section; the file stays.
    void Ini_FpDeleteAll(QString filepath, QString _id);
    // Moves the sealed value of finger to newName (replacing newName's, or added last).
    void Ini_FpRename(QString filepath, QString _id, QString finger, QString newName);
    // Writes the names "指纹1" to "指纹10" with empty values into section _id of the
    // file lpPath itself.
    void Ini_FpEmpty(QString lpPath, QString _id);

private:
    friend class MyIniTestAccess;

    size_t GetPrivateProfileString(const char *pAppName, const char *pKeyName, const char *pDefault,
                                   char *pReturnedString, size_t nSize, const char *pFileName);
    BOOL WritePrivateProfileString(const char *pAppName, const char *pKeyName, const char *pString,
                                   const char *pFileName);

    static void rmtrail(char *str);
    static void rmlead(char *str);
    static int rmbrackets(char *str);
    static int rmquotes(char *str);
    static char *stptok(const char *s, char *tok, size_t toklen, const char *brk);
    static void filecopy(FILE *pDest, FILE *pSource);

    static void trim(char *str);
    static void listSections(FILE *fp, char *list, size_t nSize, size_t &count);
    static bool readSection(FILE *fp, const char *app, const char *key, char *out, size_t nSize,
                            size_t &count);
    static BOOL rewriteProfile(FILE *in, FILE *out, const char *app, const char *key, const char *value);
    static bool replaceFile(const char *pFileName, FILE *content, const struct stat *old);
};

#endif
