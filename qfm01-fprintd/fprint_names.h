#ifndef FPRINT_NAMES_H
#define FPRINT_NAMES_H

#include <QString>
#include <QStringList>

// The names of fprintd's bus API that its clients know: where it lives, its errors,
// its polkit actions and its finger names, each written once.
namespace fprint {

inline constexpr char kBusName[] = "net.reactivated.Fprint";
inline constexpr char kManagerPath[] = "/net/reactivated/Fprint/Manager";
inline constexpr char kManagerInterface[] = "net.reactivated.Fprint.Manager";
inline constexpr char kDevicePath[] = "/net/reactivated/Fprint/Device/0";
inline constexpr char kDeviceInterface[] = "net.reactivated.Fprint.Device";

namespace error {
inline constexpr char kClaimDevice[] = "net.reactivated.Fprint.Error.ClaimDevice";
inline constexpr char kAlreadyInUse[] = "net.reactivated.Fprint.Error.AlreadyInUse";
inline constexpr char kInternal[] = "net.reactivated.Fprint.Error.Internal";
inline constexpr char kPermissionDenied[] = "net.reactivated.Fprint.Error.PermissionDenied";
inline constexpr char kNoEnrolledPrints[] = "net.reactivated.Fprint.Error.NoEnrolledPrints";
inline constexpr char kNoActionInProgress[] = "net.reactivated.Fprint.Error.NoActionInProgress";
inline constexpr char kInvalidFingername[] = "net.reactivated.Fprint.Error.InvalidFingername";
inline constexpr char kNoSuchDevice[] = "net.reactivated.Fprint.Error.NoSuchDevice";
inline constexpr char kPrintsNotDeleted[] = "net.reactivated.Fprint.Error.PrintsNotDeleted";
} // namespace error

namespace action {
inline constexpr char kVerify[] = "net.reactivated.fprint.device.verify";
inline constexpr char kEnroll[] = "net.reactivated.fprint.device.enroll";
inline constexpr char kSetUsername[] = "net.reactivated.fprint.device.setusername";
} // namespace action

// VerifyStart takes it for "whichever finger matches".
inline constexpr char kAnyFinger[] = "any";

// The ten finger names, in fprintd's order.
const QStringList &fingerNames();
// The finger name as fprintd spells it, or an empty string for a name that is none of
// the ten. The finger store compares names without regard to ASCII case, so a finger
// stored as "Right-Thumb" is fprintd's "right-thumb".
QString canonicalFinger(const QString &name);
// The fprintd fingers among a user's stored finger names, in fprintd's spelling and order.
QStringList fprintdFingers(const QStringList &storedNames);

} // namespace fprint

#endif
