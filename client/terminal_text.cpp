/*
 * Copies text code point by code point, keeping printable ones, spaces and line breaks, and
 * writing every other one out in hex.
 */
#include "terminal_text.h"

#include <QChar>
#include <QVector>

QString terminalText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const uint c : text.toUcs4()) {
        if (c == '\n' || c == ' ' || QChar::isPrint(c))
            shown.append(QString::fromUcs4(&c, 1));
        else if (c < 0x100)
            shown.append(QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0')));
        else
            shown.append(QStringLiteral("\\u{%1}").arg(c, 4, 16, QLatin1Char('0')));
    }
    return shown;
}
