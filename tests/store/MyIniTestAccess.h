/*
 * Static wrappers let tests call MyIni's profile string read and write and its string helpers
 * directly. Each read or write builds its own MyIni instance for that one call.
 */
#ifndef MYINITESTACCESS_H
#define MYINITESTACCESS_H

#include "Myini.h"

// Opens the store's private profile engine to the tests.
class MyIniTestAccess
{
public:
    static size_t read(const char *app, const char *key, const char *def, char *out, size_t size,
                       const char *file)
    {
        MyIni ini;
        return ini.GetPrivateProfileString(app, key, def, out, size, file);
    }
    static BOOL write(const char *app, const char *key, const char *value, const char *file)
    {
        MyIni ini;
        return ini.WritePrivateProfileString(app, key, value, file);
    }
    // rmbrackets, rmquotes and stptok are reached as static members of MyIni, so they need no
    // instance.
    static int rmbrackets(char *str) { return MyIni::rmbrackets(str); }
    static int rmquotes(char *str) { return MyIni::rmquotes(str); }
    static char *stptok(const char *s, char *tok, size_t toklen, const char *brk)
    {
        return MyIni::stptok(s, tok, toklen, brk);
    }
};

#endif
