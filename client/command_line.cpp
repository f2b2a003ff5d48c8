/*
 * Parses qfmctl's arguments into a Command and supplies its help text. parseCommandLine first
 * separates options from positional words, handling "--", help and the timeout option. It then
 * looks up the first positional word in the verb table and checks the operand count and that no
 * operand is empty. Next it fills the Command, taking the verb's default timeout when none was
 * given. Last, it checks the finger name that enroll or rename would store, and every refusal
 * comes back as a BadArguments outcome carrying a hint to --help.
 */
#include "command_line.h"

#include "store_names.h"

#include <algorithm>
#include <iterator>

namespace {

// One command: its word, its action, the operand names shown in its usage line, and the timeout
// used when --timeout is absent, which is 0 for commands that do not wait for a finger.
struct Verb {
    const char *name;
    Command::Action action;
    QStringList operands;
    int defaultTimeoutSeconds;
};

// Searched in order by name; the positional words after the verb must match the operand list
// exactly in count.
const Verb kVerbs[] = {
    {"list", Command::List, {QStringLiteral("USER")}, 0},
    {"enroll", Command::Enroll, {QStringLiteral("USER"), QStringLiteral("FINGER")}, 60},
    {"verify", Command::Verify, {QStringLiteral("USER")}, 30},
    {"delete", Command::Delete, {QStringLiteral("USER"), QStringLiteral("FINGER")}, 0},
    {"delete-all", Command::DeleteAll, {QStringLiteral("USER")}, 0},
    {"rename", Command::Rename, {QStringLiteral("USER"), QStringLiteral("FINGER"), QStringLiteral("NEWNAME")}, 0},
};

Outcome badArguments(const QString &why)
{
    return {ExitCode::BadArguments,
            QStringLiteral("qfmctl: %1\nTry 'qfmctl --help' for more information.").arg(why)};
}

// What the store cannot keep, and, since a name is typed and shown, no control characters.
QString storedNameProblem(const QString &name)
{
    // The store's own rule is checked first, so its reason is the one reported when both rules are
    // broken.
    const QString problem = StoreNames::fingerNameProblem(name);
    if (!problem.isEmpty())
        return problem;
    // Characters of category Other_Control, such as a tab or an escape, are refused even when the
    // store would accept them.
    if (std::any_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
        return QStringLiteral("a finger name must not contain control characters");
    return QString();
}

// A day at most: the wait is counted in milliseconds of an int.
constexpr int kLongestTimeoutSeconds = 86400;

// Fails on text that is not a number, on zero, on negatives and on anything over a day; an empty
// value, as from a trailing "-t", fails because toInt fails on it.
bool parseTimeout(const QString &text, int &seconds)
{
    bool ok = false;
    seconds = text.toInt(&ok);
    return ok && seconds > 0 && seconds <= kLongestTimeoutSeconds;
}

} // namespace

bool parseCommandLine(const QStringList &arguments, Command &command, Outcome &problem)
{
    // Starts from a default Command so no field of an earlier use remains.
    command = Command();
    QStringList positional;
    int timeoutSeconds = 0;
    bool help = false;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const QString &argument = *it;
        // After "--" every remaining word is positional, so a user or finger name beginning with
        // '-' can still be given.
        if (argument == QLatin1String("--")) {
            positional += QStringList(std::next(it), arguments.end());
            break;
        }
        // Help is only noted here, so a later unknown option or a bad timeout still fails; "qfmctl
        // -h --bogus" is an error.
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            help = true;
        } else if (argument == QLatin1String("-t") || argument == QLatin1String("--timeout")
                   || argument.startsWith(QLatin1String("--timeout="))) {
            QString value;
            // "--timeout=45" yields "45" from after the first '='; "-t 45" consumes the next word,
            // so it is not also read as positional. A repeated timeout option keeps the last
            // value.
            if (argument.contains(QLatin1Char('=')))
                value = argument.section(QLatin1Char('='), 1);
            else if (std::next(it) != arguments.end())
                value = *++it;
            if (!parseTimeout(value, timeoutSeconds)) {
                problem = badArguments(QStringLiteral("--timeout needs a whole number of seconds from 1 to %1")
                                           .arg(kLongestTimeoutSeconds));
                return false;
            }
        } else if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            problem = badArguments(QStringLiteral("unknown option '%1'").arg(argument));
            return false;
        } else {
            positional << argument;
        }
    }
    // With help, positional words are ignored and the command keeps the Help action, which main
    // answers with the usage text.
    if (help)
        return true;
    if (positional.isEmpty()) {
        problem = badArguments(QStringLiteral("no command given"));
        return false;
    }

    const QString verbName = positional.takeFirst();
    const auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                   [&](const Verb &v) { return verbName == QLatin1String(v.name); });
    if (verb == std::end(kVerbs)) {
        problem = badArguments(QStringLiteral("unknown command '%1'").arg(verbName));
        return false;
    }
    // For example, "rename alice thumb" gives two of three operands and fails with "usage: qfmctl
    // rename USER FINGER NEWNAME".
    if (positional.size() != verb->operands.size()) {
        problem = badArguments(QStringLiteral("usage: qfmctl %1 %2")
                                   .arg(verbName, verb->operands.join(QLatin1Char(' '))));
        return false;
    }
    for (int i = 0; i < positional.size(); ++i) {
        // An empty word, as from "" on a shell line, is refused by its operand name, e.g. "FINGER
        // must not be empty".
        if (positional[i].isEmpty()) {
            problem = badArguments(QStringLiteral("%1 must not be empty").arg(verb->operands[i]));
            return false;
        }
    }

    command.action = verb->action;
    // value() returns an empty string past the end, so verbs with fewer operands leave finger and
    // newName empty.
    command.user = positional.value(0);
    command.finger = positional.value(1);
    command.newName = positional.value(2);
    // timeoutSeconds is still 0 only when no timeout was given, since parseTimeout accepts nothing
    // below 1.
    command.timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : verb->defaultTimeoutSeconds;

    // Only enroll and rename give the store a new name; delete's FINGER names a stored finger, so
    // it is not checked against these rules.
    const QString storedName = command.action == Command::Enroll   ? command.finger
                               : command.action == Command::Rename ? command.newName
                                                                   : QString();
    const QString nameProblem = storedName.isEmpty() ? QString() : storedNameProblem(storedName);
    if (!nameProblem.isEmpty()) {
        problem = badArguments(nameProblem);
        return false;
    }
    return true;
}

QString usageText()
{
    return QStringLiteral(
        "Usage: qfmctl [--timeout SECONDS] COMMAND USER [ARGUMENTS]\n"
        "\n"
        "Enrols, checks and manages the fingers that the QFM01 fingerprint service keeps\n"
        "for a user. The service serves root only.\n"
        "\n"
        "Commands:\n"
        "  list USER                   list USER's enrolled fingers, one per line\n"
        "  enroll USER FINGER          enrol a finger under the name FINGER; a finger of\n"
        "                              that name is replaced\n"
        "  verify USER                 check one press against USER's fingers\n"
        "  delete USER FINGER          delete the finger FINGER\n"
        "  delete-all USER             delete all of USER's fingers\n"
        "  rename USER FINGER NEWNAME  give the finger FINGER the name NEWNAME\n"
        "\n"
        "Options:\n"
        "  -t, --timeout SECONDS  how long enroll and verify wait for the finger\n"
        "                         (1 to 86400; default: 60 for enroll, 30 for verify)\n"
        "  -h, --help             show this help\n"
        "\n"
        "Exit status:\n"
        "  0    done; for verify: the finger matched\n"
        "  1    verify: the finger did not match\n"
        "  2    bad arguments, or a user id the service does not accept\n"
        "  3    the fingerprint service is not running or the system bus is unreachable\n"
        "  4    access denied\n"
        "  5    no fingerprint device\n"
        "  6    timed out waiting for the finger\n"
        "  7    no finger of that name, or the new name is taken\n"
        "  8    any other failure\n"
        "  130  interrupted\n");
}
