#include "testdbusservice.h"

#include "service_contract.h"
#include "store_names.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

TestDbusService::TestDbusService(QObject *parent)
    : QDBusAbstractAdaptor(parent), m_state(1)
{
    setAutoRelaySignals(true);
    connect(&thread, &MyThread::doWork, this, &TestDbusService::SendMessage);
    // A stored template is reported to its own user only: not to one who claimed the
    // device after the enrolment was decided, nor after a release.
    connect(&thread, &MyThread::enrolmentStored, this, [this](const QString &id) {
        if (id == _id)
            SendMessage(qfm::service::EnrolmentChannel, qfm::service::EnrollStored, QString());
    });
    if (!MyIni::createStoreDirectory(qfm::service::kStoreDirectory))
        qDebug() << "mkdir error:" << QDir(qfm::service::kStoreDirectory);
    else
        MyIni::secureStoreDirectory(qfm::service::kStoreDirectory);
}

// The id only labels the signals; it names no file, so any id will do.
void TestDbusService::Claim(QString id, bool claimed)
{
    m_state = claimed ? 2 : 1;
    _id = claimed ? id : QString();
}

void TestDbusService::Enroll(QString id, QString finger, const QDBusMessage &call)
{
    if (!acceptId(id, call) || !acceptFingerName(finger, call))
        return;
    sleep(1000);
    _id = id;
    _enrollName = finger;
    thread.Send_Task(MyThread::TaskEnroll, _id, _enrollName);
    thread.startTask();
}

void TestDbusService::StopEnroll()
{
    thread.Send_Task(MyThread::TaskStop, QString(), QString());
    thread.startTask();
}

void TestDbusService::Verify(QString finger)
{
    thread.Send_Task(MyThread::TaskVerify, _id, finger);
    thread.startTask();
}

void TestDbusService::StopVerify()
{
    StopEnroll();
}

void TestDbusService::DeleteFinger(QString id, QString finger, const QDBusMessage &call)
{
    if (acceptId(id, call))
        fpini.Ini_FpDelete(qfm::service::kStoreDirectory, id, finger);
}

void TestDbusService::DeleteAllFingers(QString id, const QDBusMessage &call)
{
    if (acceptId(id, call))
        fpini.Ini_FpDeleteAll(qfm::service::kStoreDirectory, id);
}

QStringList TestDbusService::ListFingers(QString id, const QDBusMessage &call)
{
    // Whatever the answer, the fingers listed before are no longer the ones to verify.
    if (!acceptId(id, call)) {
        MyIni::clearVerificationTables();
        return QStringList();
    }
    fpini.Init_fingerdb(qfm::service::kStoreDirectory, id);
    return fpini.Ini_Fpdbbase(qfm::service::kStoreDirectory, id);
}

void TestDbusService::RenameFinger(QString id, QString finger, QString newName,
                                   const QDBusMessage &call)
{
    if (!acceptId(id, call) || !acceptFingerName(newName, call))
        return;
    if (newName.isEmpty()) {
        refuse(call, QStringLiteral("a finger needs a name"));
        return;
    }
    fpini.Ini_FpRename(qfm::service::kStoreDirectory, id, finger, newName);
}

void TestDbusService::SendMessage(int type, int code, QString msg)
{
    if (type == qfm::service::EnrolmentChannel) {
        if (code == qfm::service::EnrollStored && (_id.isEmpty() || _enrollName.isEmpty()))
            return;
        emit EnrollStatus(_id, code, msg);
    } else if (type == qfm::service::VerificationChannel) {
        emit VerifyStatus(_id, code, msg);
    }
}

void TestDbusService::sleep(int msec)
{
    const QDeadlineTimer end(msec);
    // A nested loop only wakes for events posted from now on; calls that were queued
    // behind this one already are delivered here.
    QCoreApplication::sendPostedEvents();
    if (end.hasExpired())
        return;
    // The timer starts only now: a quit that fired before exec() would be lost, and a
    // call delivered above (another Enroll) may have outlasted the whole wait.
    QEventLoop wait;
    QTimer::singleShot(int(end.remainingTime()), &wait, &QEventLoop::quit);
    wait.exec();
}

bool TestDbusService::acceptId(const QString &id, const QDBusMessage &call)
{
    const QString problem = StoreNames::userIdProblem(id);
    return problem.isEmpty() || refuse(call, problem);
}

bool TestDbusService::acceptFingerName(const QString &name, const QDBusMessage &call)
{
    const QString problem = StoreNames::fingerNameProblem(name);
    return problem.isEmpty() || refuse(call, problem);
}

bool TestDbusService::refuse(const QDBusMessage &call, const QString &why)
{
    call.setDelayedReply(true);
    QDBusConnection::systemBus().send(call.createErrorReply(QDBusError::InvalidArgs, why));
    return false;
}
