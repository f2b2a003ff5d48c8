#ifndef SERVICE_CONTRACT_H
#define SERVICE_CONTRACT_H

// What the fingerprint service promises its callers, in one place for the service,
// qfmctl and the tests: where it is on the system bus, where it keeps the fingers, and
// the codes its status signals carry.

// The interface name is also the adaptor's class information, which takes a literal.
#define QFM_SERVICE_INTERFACE "com.corvalix.finger.qfm01"

namespace qfm::service {

inline constexpr char kBusName[] = QFM_SERVICE_INTERFACE;
inline constexpr char kInterfaceName[] = QFM_SERVICE_INTERFACE;
inline constexpr char kObjectPath[] = "/com/corvalix/finger/qfm01";
// With its trailing slash; each user's file in it is named by the user id.
inline constexpr char kStoreDirectory[] = "/usr/share/deepin-authentication/modes/VFingerPrint/qfm/";

// The type of a report (the worker's doWork, SendMessage): which signal carries it.
enum Channel { EnrolmentChannel = 0, VerificationChannel = 1 };

// EnrollStatus codes.
enum EnrollCode {
    EnrollStored = 0,   // the finger is stored under its name
    EnrollNotDone = 1,  // the device library is missing, or the finger could not be stored
    EnrollProgress = 2, // {"progress":N}
    EnrollNoDevice = 4, // the module could not be opened, five times in a row
};

// VerifyStatus codes.
enum VerifyCode {
    VerifyMatch = 0,
    VerifyNoMatch = 1,  // also: the device library is missing
    VerifyRetry = 3,    // {"subcode":N}, a RetrySubcode
    VerifyNoDevice = 4, // the module could not be opened, five times in a row
};

enum RetrySubcode { RetryNotLifted = 3, RetryPoorCapture = 5 };

// The progress that follows every image an enrolment captured.
inline constexpr int kPressedProgress = 99;

} // namespace qfm::service

#endif
