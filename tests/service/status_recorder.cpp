/*
 * Collects EnrollStatus and VerifyStatus signals into one list in the order the slots run, and
 * positions in that list serve as marks. find searches forward from a mark without waiting, so it
 * sees only reports already delivered. waitFor repeats find inside waitUntil.
 */
#include "status_recorder.h"

#include "service_contract.h"
#include "wait_until.h"

using namespace qfm::service;

// Prints a report as EnrollStatus("u", 2, "{...}") in gtest failure messages.
void PrintTo(const StatusReport &report, std::ostream *out)
{
    *out << report.signal.toStdString() << "(\"" << report.id.toStdString() << "\", " << report.code
         << ", \"" << report.msg.toStdString() << "\")";
}

StatusRecorder::StatusRecorder(QDBusConnection connection)
{
    // Any sender: a second service instance must not be able to hide its signals.
    connection.connect(QString(), kObjectPath, kInterfaceName, QStringLiteral("EnrollStatus"), this,
        SLOT(enrollStatus(QString, int, QString)));
    connection.connect(QString(), kObjectPath, kInterfaceName, QStringLiteral("VerifyStatus"), this,
        SLOT(verifyStatus(QString, int, QString)));
}

int StatusRecorder::find(int from, const std::function<bool(const StatusReport &)> &match) const
{
    // A from at or past the end finds nothing and gives -1.
    for (int i = from; i < m_reports.size(); ++i)
        if (match(m_reports.at(i)))
            return i;
    return -1;
}

int StatusRecorder::waitFor(
    int from, const std::function<bool(const StatusReport &)> &match, int timeoutMs)
{
    waitUntil([&] { return find(from, match) >= 0; }, timeoutMs);
    // Searched again after the wait, so a timeout still gives -1, and a match gives its index.
    return find(from, match);
}

int StatusRecorder::waitFor(
    int from, const QString &signal, int code, const QString &msg, int timeoutMs)
{
    return waitFor(
        from, [&](const StatusReport &r) { return r.is(signal, code, msg); }, timeoutMs);
}

void StatusRecorder::enrollStatus(const QString &id, int code, const QString &msg)
{
    // Appended in the order the slots run; earlier indices never change, so marks stay valid.
    m_reports.append({QStringLiteral("EnrollStatus"), id, code, msg});
}

void StatusRecorder::verifyStatus(const QString &id, int code, const QString &msg)
{
    m_reports.append({QStringLiteral("VerifyStatus"), id, code, msg});
}
