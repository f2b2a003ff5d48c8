#ifndef STATUS_RECORDER_H
#define STATUS_RECORDER_H

#include "qt_print.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <ostream>

// One EnrollStatus or VerifyStatus signal as a client received it.
struct StatusReport {
    QString signal;
    QString id;
    int code;
    QString msg;

    bool is(const QString &name, int wantedCode, const QString &wantedMsg) const
    {
        return signal == name && code == wantedCode && msg == wantedMsg;
    }
};

inline bool operator==(const StatusReport &a, const StatusReport &b)
{
    return a.signal == b.signal && a.id == b.id && a.code == b.code && a.msg == b.msg;
}

void PrintTo(const StatusReport &report, std::ostream *out);

// Records the service's status signals in the order they arrive.
class StatusRecorder : public QObject
{
    Q_OBJECT

public:
    explicit StatusRecorder(QDBusConnection connection);

    // The position of the next report; reports are addressed from a mark on.
    int mark() const { return m_reports.size(); }
    QVector<StatusReport> since(int from) const { return m_reports.mid(from); }
    // Index of the first report from `from` on that matches, waiting for it; -1 when
    // none arrived within timeoutMs.
    int waitFor(int from, const std::function<bool(const StatusReport &)> &match, int timeoutMs);
    int waitFor(int from, const QString &signal, int code, const QString &msg, int timeoutMs);
    // Index of the first report from `from` on that matches, or -1; no waiting.
    int find(int from, const std::function<bool(const StatusReport &)> &match) const;

private slots:
    void enrollStatus(const QString &id, int code, const QString &msg);
    void verifyStatus(const QString &id, int code, const QString &msg);

private:
    QVector<StatusReport> m_reports;
};

#endif
