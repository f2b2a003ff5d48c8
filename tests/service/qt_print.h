#ifndef QT_PRINT_H
#define QT_PRINT_H

#include <QString>

#include <ostream>

// Readable failure messages for Qt strings and string lists.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

#endif
