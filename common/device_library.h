#ifndef QFM_DEVICE_LIBRARY_H
#define QFM_DEVICE_LIBRARY_H

#include <QCoreApplication>
#include <QLibrary>
#include <QString>

// How both programs reach the device library: they never link it, but load it at run
// time from the lib directory beside their own and bind its exports by name to
// pointers typed after the library's prototypes.
namespace qfm {

inline QString deviceLibraryPath()
{
    return QCoreApplication::applicationDirPath() + "/" + "../lib/libQFM_Interface.so";
}

// Sets pointer to the export, or to null when the library lacks it; true when bound.
template <typename Fn>
bool bindExport(QLibrary &library, const char *name, Fn &pointer)
{
    pointer = reinterpret_cast<Fn>(library.resolve(name));
    return pointer != nullptr;
}

} // namespace qfm

#endif
