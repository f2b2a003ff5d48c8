#ifndef OUTCOME_H
#define OUTCOME_H

#include <QString>

// qfmctl's exit status: one value per outcome a caller may want to tell apart.
enum class ExitCode {
    Ok = 0,
    NoMatch = 1,
    BadArguments = 2,
    ServiceNotRunning = 3,
    AccessDenied = 4,
    NoDevice = 5,
    TimedOut = 6,
    FingerConflict = 7,
    Failed = 8,
    Interrupted = 130,
};

// How a command ended; the text goes to standard output on success and to standard
// error otherwise.
struct Outcome {
    ExitCode code = ExitCode::Failed;
    QString text;

    bool succeeded() const { return code == ExitCode::Ok; }
};

#endif
