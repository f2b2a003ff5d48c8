#ifndef STORE_CONTENTS_H
#define STORE_CONTENTS_H

#include <QMap>
#include <QString>
#include <QStringList>

// What the service's store holds, read from its files: for every user id (the section
// of its file), every finger with a value and the identity of the emulated finger its
// sealed template was enrolled from (0 when it opens to no finger of the model's cast).
struct StoreContents {
    QMap<QString, QMap<QString, int>> fingers;
    // Files or lines that belong to no user: in the wrong file, unreadable, unparsable.
    QStringList strays;
};

// Reads every file of the store directory. `identities` are the fingers a template may
// have been enrolled from.
StoreContents readStoreContents(const QString &directory, const QList<int> &identities);

#endif
