#include "command_line.h"
#include "interrupt_watch.h"
#include "progress_display.h"
#include "service_session.h"
#include "terminal_text.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Before the bus connection starts its thread, which must inherit the blocked signals.
    InterruptWatch interrupts;

    Command command;
    Outcome outcome;
    if (!parseCommandLine(app.arguments().mid(1), command, outcome)) {
        std::fprintf(stderr, "%s\n", terminalText(outcome.text).toLocal8Bit().constData());
        return int(outcome.code);
    }
    if (command.action == Command::Help) {
        std::fputs(usageText().toLocal8Bit().constData(), stdout);
        return 0;
    }

    ProgressDisplay display(stdout);
    ServiceSession session(QDBusConnection::systemBus(), display, interrupts);
    outcome = session.run(command);
    display.finish();

    // A verification that does not match is an answer, not a failure of the command.
    const QByteArray text = terminalText(outcome.text).toLocal8Bit();
    if (outcome.succeeded() || outcome.code == ExitCode::NoMatch) {
        if (!text.isEmpty())
            std::printf("%s\n", text.constData());
    } else {
        std::fprintf(stderr, "qfmctl: %s\n", text.constData());
    }
    return int(outcome.code);
}
