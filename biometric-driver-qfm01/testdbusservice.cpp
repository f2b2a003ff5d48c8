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
    connect(&thread, &MyThread::taskDecided, this, &TestDbusService::reportOutcome);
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
    // An enrolment without a name would run to its end and throw the template away.
    if (finger.isEmpty()) {
        refuse(call, QStringLiteral("a finger needs a name"));
        return;
    }
    // An Enroll that arrives during this one's wait nests inside it and hands over
    // first; this older request is then replaced by it, not the other way round.
    const quint64 arrival = ++m_enrollArrivals;
    sleep(1000);
    if (arrival != m_enrollArrivals)
        return;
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
        answerStoreChange(fpini.Ini_FpDelete(qfm::service::kStoreDirectory, id, finger), call);
}

void TestDbusService::DeleteAllFingers(QString id, const QDBusMessage &call)
{
    if (acceptId(id, call))
        answerStoreChange(fpini.Ini_FpDeleteAll(qfm::service::kStoreDirectory, id), call);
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
    answerStoreChange(fpini.Ini_FpRename(qfm::service::kStoreDirectory, id, finger, newName), call);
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

// An enrolment's template is reported as stored to its own user only: not to one who
// claimed the device after the enrolment was decided, nor after a release. Every other
// outcome goes to the user it was decided for.
void TestDbusService::reportOutcome(int type, int code, const QString &id)
{
    if (type == qfm::service::VerificationChannel)
        emit VerifyStatus(id, code, QString());
    else if (code != qfm::service::EnrollStored || id == _id)
        emit EnrollStatus(id, code, QString());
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
    answerError(call, QDBusError::InvalidArgs, why);
    return false;
}

void TestDbusService::answerStoreChange(bool written, const QDBusMessage &call)
{
    // A finger the user believes revoked must not keep working unnoticed.
    if (!written)
        answerError(call, QDBusError::Failed, QStringLiteral("the finger store could not be written"));
}

void TestDbusService::answerError(const QDBusMessage &call, QDBusError::ErrorType type, const QString &why)
{
    call.setDelayedReply(true);
    QDBusConnection::systemBus().send(call.createErrorReply(type, why));
}
