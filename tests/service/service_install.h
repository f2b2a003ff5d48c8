#ifndef SERVICE_INSTALL_H
#define SERVICE_INSTALL_H

#include <QString>

// A copy of the service program in bin/ of dir, with the given file as its device
// library in lib/ beside it, or with no library at all when library is empty: the
// program loads ../lib/libQFM_Interface.so from its own directory. The program's path,
// or an empty string when the copy failed.
QString installServiceCopy(const QString &dir, const QString &library);

#endif
