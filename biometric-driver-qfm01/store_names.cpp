#include "store_names.h"

#include <algorithm>

namespace {

// A NUL would cut the file name or key short; a line break would split a header or an
// entry over two lines of the file.
bool holdsNulOrLineBreak(const QString &text)
{
    return text.contains(QChar(0)) || text.contains(QLatin1Char('\n'))
        || text.contains(QLatin1Char('\r'));
}

// The blanks the file's reader trims from both ends of a line and of a key.
bool isTrimmedBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\v')
        || c == QLatin1Char('\f') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

// Control characters (escape sequences among them) would reach the terminal of whoever
// lists the fingers.
bool holdsControlCharacter(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

} // namespace

namespace StoreNames {

QString userIdProblem(const QString &id)
{
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")
        || id.contains(QLatin1Char('/')))
        return QStringLiteral("\"%1\" names no file inside the finger store").arg(id);
    if (id.startsWith(QLatin1String(kReplacementPrefix)))
        return QStringLiteral("\"%1\" names one of the finger store's own files").arg(id);
    if (holdsNulOrLineBreak(id))
        return QStringLiteral("a user id holds no line break or NUL");
    return QString();
}

QString fingerNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QString();
    if (holdsNulOrLineBreak(name))
        return QStringLiteral("a finger name holds no line break or NUL");
    if (holdsControlCharacter(name))
        return QStringLiteral("a finger name holds no control character");
    if (isTrimmedBlank(name.front()) || isTrimmedBlank(name.back()))
        return QStringLiteral("a finger name must not begin or end with blanks");
    if (name.startsWith(QLatin1Char(';')) || name.startsWith(QLatin1Char('[')))
        return QStringLiteral("a finger name must not begin with ';' or '['");
    if (name.contains(QLatin1Char('=')))
        return QStringLiteral("a finger name must not contain '='");
    if (name.toUtf8().size() > kLongestFingerName)
        return QStringLiteral("a finger name is at most %1 bytes of UTF-8").arg(kLongestFingerName);
    return QString();
}

} // namespace StoreNames
