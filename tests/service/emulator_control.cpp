#include "emulator_control.h"

#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The tests run children (the service, qfmctl) through QProcess, whose SIGCHLD handler
// interrupts a blocking call when one ends: such a call is made again.
template <typename Call>
auto uninterrupted(Call call)
{
    auto result = call();
    while (result < 0 && errno == EINTR)
        result = call();
    return result;
}

// One exchange with the control socket: the reply line, or empty. An interrupted connect
// leaves the socket unusable, so the caller tries again with a new one.
QByteArray exchange(const sockaddr_un &address, const QByteArray &line, bool &interrupted)
{
    interrupted = false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    const timeval limit = {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    QByteArray reply;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        interrupted = errno == EINTR;
    } else if (uninterrupted([&] { return ::write(fd, line.constData(), size_t(line.size())); }) == line.size()) {
        char c;
        while (uninterrupted([&] { return ::read(fd, &c, 1); }) == 1 && c != '\n')
            reply.append(c);
    }
    ::close(fd);
    return reply;
}

} // namespace

QString EmulatorControl::send(const QString &command) const
{
    const QByteArray path = m_path.toLocal8Bit();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return QStringLiteral("error: control socket path too long");
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));

    const QByteArray line = command.toUtf8() + '\n';
    bool interrupted = false;
    QByteArray reply = exchange(address, line, interrupted);
    while (interrupted)
        reply = exchange(address, line, interrupted);
    return reply.isEmpty() ? QStringLiteral("error: no reply from %1").arg(m_path)
                           : QString::fromUtf8(reply);
}

bool EmulatorControl::ok(const QString &command) const
{
    return send(command).startsWith(QLatin1String("ok"));
}

QMap<QString, QString> EmulatorControl::state() const
{
    QMap<QString, QString> values;
    const QString reply = send(QStringLiteral("state"));
    if (!reply.startsWith(QLatin1String("ok")))
        return values;
    for (const QString &pair : reply.mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        if (eq > 0)
            values.insert(pair.left(eq), pair.mid(eq + 1));
    }
    return values;
}

int EmulatorControl::stateNumber(const QString &key) const
{
    bool valid = false;
    const int value = state().value(key).toInt(&valid);
    return valid ? value : -1;
}
