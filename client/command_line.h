#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include "outcome.h"

#include <QString>
#include <QStringList>

// One invocation of qfmctl, as parsed from its arguments.
struct Command {
    enum Action { Help, List, Enroll, Verify, Delete, DeleteAll, Rename };

    Action action = Help;
    QString user;
    QString finger;
    QString newName;
    // How long enroll and verify wait for the finger before giving up.
    int timeoutSeconds = 0;
};

// Parses the arguments after the program name. On success returns true and fills
// command; otherwise fills problem with a BadArguments outcome.
bool parseCommandLine(const QStringList &arguments, Command &command, Outcome &problem);
QString usageText();

#endif
