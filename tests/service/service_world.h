#ifndef SERVICE_WORLD_H
#define SERVICE_WORLD_H

#include "private_bus.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "status_recorder.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Upper bound for anything the service does in response to one step of a test.
constexpr int kPatienceMs = 30000;

// A private bus, the service on it (by default under the emulated module) and a
// client that records the service's signals. Tests act only through D-Bus, the
// emulator's control socket and what the system shows of the service process.
class ServiceWorld
{
public:
    explicit ServiceWorld(const ServiceProcess::Options &options = {});
    ServiceWorld(const ServiceWorld &) = delete;
    ServiceWorld &operator=(const ServiceWorld &) = delete;

    // Empty when this machine can host the service's world; otherwise why not.
    QString unavailable() const { return m_unavailable; }
    // Empty when everything is up; otherwise what failed.
    QString problem() const { return m_problem; }
    QString directory() const { return QFile::decodeName(m_dir.path().c_str()); }

    // The messages of a call to the service and of a property read, for any connection.
    static QDBusMessage methodCall(const QString &method, const QVariantList &args = {});
    static QDBusMessage propertyGet(const QString &name);

    QDBusMessage call(const QString &method, const QVariantList &args = {});
    QDBusPendingCall callAsync(const QString &method, const QVariantList &args = {});
    QVariant property(const QString &name);
    // The user's fingers as ListFingers returns them.
    QStringList fingers(const QString &id);
    // A round trip through the service: every signal it sent before has arrived.
    void barrier();

    StatusRecorder &reports() { return *m_recorder; }
    ServiceProcess &service() { return *m_service; }
    const EmulatorControl &emulator() const { return m_service->emulator(); }
    const PrivateBus &bus() const { return *m_bus; }

    qint64 servicePid() const;
    int openDescriptors() const;
    // The service's resident memory (VmRSS) in KiB, or -1.
    long residentKiB() const;
    // The worker thread runs while a task runs; Qt names the thread after its class.
    bool workerRunning() const;
    bool waitUntilWorkerIdle();
    // Waits until the worker has made at least `count` more capture attempts, or
    // until `done` holds; false when neither happened.
    bool waitForCaptures(int count, const std::function<bool()> &done = {});

    // One press of finger `identity` during an enrolment, after a lift; true when the
    // enrolment took it (progress 99). The finger is lifted again afterwards. False at
    // once when an enrolment outcome arrives from report `outcomeFrom` on.
    bool pressForEnrolment(int identity, int outcomeFrom = -1);
    // Enrols finger `identity` for id with the module's presses, each after a lift,
    // and waits for the stored result (code 0).
    ::testing::AssertionResult enrol(const QString &id, const QString &finger, int identity);
    // Starts an enrolment and presses finger `identity`, each time after a lift, until
    // the enrolment reports its outcome or `presses` presses were made; an enrolment
    // still running then is stopped. Every report of the request.
    QVector<StatusReport> enrolPresses(
        const QString &id, const QString &finger, int identity, int presses);
    // Starts a verification on an empty sensor, presses finger `identity` and returns
    // every report of the request, which ends with its outcome. With more than one
    // press allowed, a press the worker went past without an outcome (a failed
    // extraction) is lifted and made again; a verification still running after the
    // last press is stopped.
    QVector<StatusReport> verifyPress(int identity, int presses = 1);

    // Runs a shell script in the service's mount namespace, with $1 the store directory
    // as the service sees it; true when it succeeded. For mounts only the service sees.
    bool inServiceMounts(const QString &script);

    // The path of a user's file in the store: its name is the id's Latin-1 bytes.
    QByteArray storePath(const QString &id) const;
    // Writes a user's file into the store as an older service or an administrator may
    // have left it: named by the id's Latin-1 bytes, owner-only.
    bool writeStoreFile(const QString &id, const QByteArray &content);

    // Ends the service with SIGKILL, then starts it again on the same bus and store.
    bool killAndRestartService();

private:
    bool startService();
    bool hasOutcome(int from, const QString &signal) const;

    ServiceProcess::Options m_options;
    // First, so that it is removed after everything that uses it has ended.
    qfm::test::ScratchDir m_dir{"qfm-service"};
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<StatusRecorder> m_recorder;
    QString m_unavailable;
    QString m_problem;
};

// The store can be read but not written while an object of this class lives: the mount
// that holds it is read-only for the service.
class ReadOnlyStore
{
public:
    explicit ReadOnlyStore(ServiceWorld &world);
    ~ReadOnlyStore();
    ReadOnlyStore(const ReadOnlyStore &) = delete;
    ReadOnlyStore &operator=(const ReadOnlyStore &) = delete;

    bool applied() const { return m_applied; }

private:
    ServiceWorld &m_world;
    bool m_applied;
};

#endif
