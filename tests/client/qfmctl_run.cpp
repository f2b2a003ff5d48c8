#include "qfmctl_run.h"

#include "service_world.h"

namespace {

constexpr int kRunLimitMs = 60000;
constexpr int kEnrolmentPresses = 3;

QProcessEnvironment qfmctlEnvironment(const QString &busAddress)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    // A Qt warning means qfmctl misused Qt (a bad format, a call on a dead object).
    environment.insert(QStringLiteral("QT_FATAL_WARNINGS"), QStringLiteral("1"));
    return environment;
}

} // namespace

QfmctlRun::QfmctlRun(const QString &busAddress, const QStringList &arguments)
    : ProgramRun(QStringLiteral(QFMCTL_BINARY), arguments, qfmctlEnvironment(busAddress))
{ }

int QfmctlRun::run(const QString &busAddress, const QStringList &arguments, QString *output)
{
    QfmctlRun program(busAddress, arguments);
    const int status = program.finish(kRunLimitMs);
    if (output)
        *output = program.output();
    return status;
}

int enrolWithPresses(ServiceWorld &world, const QString &user, const QString &finger, int identity, QString &output)
{
    QfmctlRun enrol(world.bus().address(), {QStringLiteral("enroll"), user, finger});
    // Each press waits for the prompt: a prompt that came before the service could take
    // the press would leave the enrolment waiting.
    bool prompted = true;
    for (int press = 1; prompted && press <= kEnrolmentPresses; ++press) {
        prompted = enrol.waitForOutput(QStringLiteral("Place "), press, kPatienceMs)
            && world.emulator().ok(QStringLiteral("press %1").arg(identity))
            && enrol.waitForOutput(QStringLiteral("Lift your finger"), press, kPatienceMs)
            && world.emulator().ok(QStringLiteral("lift"));
    }
    const int status = prompted ? enrol.finish(kPatienceMs) : -2;
    output = enrol.output();
    return status;
}

int verifyWithPress(ServiceWorld &world, const QString &user, int identity, QString &output)
{
    QfmctlRun verify(world.bus().address(), {QStringLiteral("verify"), user});
    const bool prompted = verify.waitForOutput(QStringLiteral("Place your finger on the sensor"), 1, kPatienceMs);
    // The service takes a press only after three captures on an empty sensor.
    const bool ready = prompted && world.waitForCaptures(3);
    if (ready)
        world.emulator().ok(QStringLiteral("press %1").arg(identity));
    const int status = verify.finish(kPatienceMs);
    world.emulator().ok(QStringLiteral("lift"));
    output = verify.output();
    return ready ? status : -2;
}
