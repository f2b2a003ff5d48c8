/*
 * Maps a user's stored finger names onto fprintd's ten names. canonicalFinger matches one name
 * against fingerNames without regard to ASCII case, and fprintdFingers keeps each match once, in
 * fingerNames' order.
 */
#include "fprint_names.h"

namespace fprint {

const QStringList &fingerNames()
{
    static const QStringList names = {
        QStringLiteral("left-thumb"),         QStringLiteral("left-index-finger"),
        QStringLiteral("left-middle-finger"), QStringLiteral("left-ring-finger"),
        QStringLiteral("left-little-finger"), QStringLiteral("right-thumb"),
        QStringLiteral("right-index-finger"), QStringLiteral("right-middle-finger"),
        QStringLiteral("right-ring-finger"),  QStringLiteral("right-little-finger"),
    };
    return names;
}

QString canonicalFinger(const QString &name)
{
    // Only ASCII letters fold: a name with any other character is no fprintd finger.
    for (const QString &finger : fingerNames()) {
        if (name.size() == finger.size() && name.toLatin1().toLower() == finger.toLatin1()
            && name == QString::fromLatin1(name.toLatin1()))
            return finger;
    }
    // An empty string means no match; fprintdFingers skips such names.
    return QString();
}

QStringList fprintdFingers(const QStringList &storedNames)
{
    QStringList found;
    // A stored name that differs only in case from one already found is dropped, so "Right-Thumb"
    // and "right-thumb" give one entry.
    for (const QString &stored : storedNames) {
        const QString finger = canonicalFinger(stored);
        if (!finger.isEmpty() && !found.contains(finger))
            found << finger;
    }
    QStringList ordered;
    // A second pass sorts by fingerNames: stored ["right-thumb", "left-thumb"] returns
    // ["left-thumb", "right-thumb"].
    for (const QString &finger : fingerNames()) {
        if (found.contains(finger))
            ordered << finger;
    }
    return ordered;
}

} // namespace fprint
