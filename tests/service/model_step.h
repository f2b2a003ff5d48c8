#ifndef MODEL_STEP_H
#define MODEL_STEP_H

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// One step of the model-based test: a call on the bus, a person at the sensor, the
// module misbehaving, or a pause in which every standing request is driven to its end.
// Each step has a one-line text form ("enroll josé thumb", "hold 0x10b0"), which is
// what a failing sequence prints and what a replay reads.
struct ModelStep {
    enum Kind {
        Claim,        // Claim(user, true)
        Unclaim,      // Claim("", false)
        List,         // ListFingers(user)
        Enroll,       // Enroll(user, finger), waiting for its reply
        EnrollNoWait, // Enroll(user, finger); the next step is sent during its wait
        Verify,
        StopEnroll,
        StopVerify,
        Delete,       // DeleteFinger(user, finger)
        DeleteAll,    // DeleteAllFingers(user)
        Rename,       // RenameFinger(user, finger, other finger's name)
        Press,        // lift, then user's finger down
        Lift,
        Fault,        // arm a fault of the module (argument: the emulator's arming words)
        Hold,         // hold the next answer to a command (argument: its code)
        Release,      // release held answers
        Replug,
        Settle,       // drive every standing request to its end and check it got its report
    };

    ModelStep(Kind stepKind)
        : kind(stepKind)
    { }

    Kind kind;
    int user = -1;
    int finger = -1;
    int other = -1;
    QString argument;

    QString text() const;
    static std::optional<ModelStep> parse(const QString &text);
    // Steps that only call the service and come back at once.
    bool onlyCalls() const;
};

using ModelSequence = std::vector<ModelStep>;

QString sequenceText(const ModelSequence &steps, const QString &separator);
// Steps separated by ";" or line ends; empty with `error` set when a step is unknown.
ModelSequence parseSequence(const QString &text, QString &error);
// `length` random steps from `seed`, a settle every few and at the end.
ModelSequence generateSequence(unsigned seed, int length);

#endif
