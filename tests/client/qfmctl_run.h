#ifndef QFMCTL_RUN_H
#define QFMCTL_RUN_H

#include "program_run.h"

class ServiceWorld;

// One run of qfmctl as a user starts it, against the system bus at busAddress.
class QfmctlRun : public ProgramRun
{
public:
    QfmctlRun(const QString &busAddress, const QStringList &arguments);

    // Runs to the end; the exit status as finish() gives it.
    static int run(const QString &busAddress, const QStringList &arguments, QString *output = nullptr);
};

// A person using qfmctl at the emulated module of `world`: qfmctl enroll USER FINGER with
// finger `identity` pressed at each prompt and lifted when asked; qfmctl verify USER with
// `identity` pressed once the service can take it. The exit status, -2 when the
// service never asked for the finger; the output in `output`.
int enrolWithPresses(ServiceWorld &world, const QString &user, const QString &finger, int identity, QString &output);
int verifyWithPress(ServiceWorld &world, const QString &user, int identity, QString &output);

#endif
