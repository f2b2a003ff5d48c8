#ifndef MODEL_CAST_H
#define MODEL_CAST_H

#include <QString>

// The people of the model-based test and their fingers. Two ids differ only outside
// Latin-1 and so share a file; one has a Latin-1 letter. Every finger of every person
// has an emulated identity of its own, so that a stored template tells whose it is.
namespace ModelCast {

constexpr int kUsers = 4;
constexpr int kFingers = 3;
// Presses the emulated module merges into one template.
constexpr int kEnrolPresses = 3;
// A finger nobody enrols.
constexpr int kStranger = 199;

inline QString user(int index)
{
    static const QString users[kUsers] = {QStringLiteral("alice"), QStringLiteral("josé"),
        QStringLiteral("用户"), QStringLiteral("名字")};
    return users[index];
}

inline QString fingerName(int index)
{
    static const QString names[kFingers] = {QStringLiteral("thumb"), QStringLiteral("índice"),
        QStringLiteral("指纹1")};
    return names[index];
}

inline int identity(int userIndex, int fingerIndex)
{
    return 101 + 10 * userIndex + fingerIndex;
}

// The person whose finger that identity is, or -1 (the stranger).
inline int owner(int fingerIdentity)
{
    const int user = (fingerIdentity - 101) / 10;
    return fingerIdentity >= 101 && user < kUsers && (fingerIdentity - 101) % 10 < kFingers ? user : -1;
}

inline int userIndex(const QString &id)
{
    for (int i = 0; i < kUsers; ++i)
        if (user(i) == id)
            return i;
    return -1;
}

inline int fingerIndex(const QString &name)
{
    for (int i = 0; i < kFingers; ++i)
        if (fingerName(i) == name)
            return i;
    return -1;
}

} // namespace ModelCast

#endif
