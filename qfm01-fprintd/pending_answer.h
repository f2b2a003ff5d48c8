#ifndef PENDING_ANSWER_H
#define PENDING_ANSWER_H

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>

#include <functional>

// Calls then with the answer to call (a reply or an error message) once it arrives,
// unless context is gone by then.
inline void whenAnswered(const QDBusPendingCall &call, QObject *context,
                         std::function<void(const QDBusMessage &)> then)
{
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, then = std::move(then)] {
                         watcher->deleteLater();
                         then(watcher->reply());
                     });
}

#endif
