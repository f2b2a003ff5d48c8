#ifndef TERMINAL_TEXT_H
#define TERMINAL_TEXT_H

#include <QString>

// Text as it may be written to a terminal: every character that does not print (an
// escape sequence's ESC, any other control or format character) stands written out as
// \xHH or \u{HHHH}, so that names from the finger store cannot drive the terminal of
// whoever reads them. Line breaks stay, to separate lines.
QString terminalText(const QString &text);

#endif
