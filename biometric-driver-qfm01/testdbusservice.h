#ifndef TESTDBUSSERVICE_H
#define TESTDBUSSERVICE_H

#include "MyThread.h"
#include "Myini.h"
#include "service_contract.h"

#include <QDBusAbstractAdaptor>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>

// The fingerprint-device interface the authentication framework calls. Device work
// goes to the worker as tasks; finger management goes to the store; the worker's
// reports come back through SendMessage and leave as EnrollStatus or VerifyStatus.
class TestDbusService : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", QFM_SERVICE_INTERFACE)
    Q_PROPERTY(QString Name READ name)
    Q_PROPERTY(int State READ state)
    Q_PROPERTY(int Type READ type)
    Q_PROPERTY(int Capability READ capability)

public:
    explicit TestDbusService(QObject *parent);

    QString name() const { return QStringLiteral("vdevice"); }
    int state() const { return m_state; }
    int type() const { return 1; }
    int capability() const { return 1; }

// The methods that take a user id also take their call, to answer an id that names no
// file inside the store with InvalidArgs, and a store that could not be written with
// Failed; the call is no argument on the bus.
public slots:
    void Claim(QString id, bool claimed);
    void Enroll(QString id, QString finger, const QDBusMessage &call);
    void StopEnroll();
    void Verify(QString finger);
    void StopVerify();
    void DeleteFinger(QString id, QString finger, const QDBusMessage &call);
    void DeleteAllFingers(QString id, const QDBusMessage &call);
    QStringList ListFingers(QString id, const QDBusMessage &call);
    void RenameFinger(QString id, QString finger, QString newName, const QDBusMessage &call);
    void SendMessage(int type, int code, QString msg);

signals:
    void EnrollStatus(QString id, int code, QString msg);
    void VerifyStatus(QString id, int code, QString msg);
    void Touch(QString id, bool pressed);

private:
    void reportOutcome(int type, int code, const QString &id);
    // Waits while the main thread keeps dispatching events (D-Bus calls, worker reports).
    void sleep(int msec);
    // False, with InvalidArgs and the reason sent as the answer to call, for an id that
    // names no file inside the store, or for a finger name the store cannot keep.
    bool acceptId(const QString &id, const QDBusMessage &call);
    bool acceptFingerName(const QString &name, const QDBusMessage &call);
    bool refuse(const QDBusMessage &call, const QString &why);
    void answerStoreChange(bool written, const QDBusMessage &call);
    static void answerError(const QDBusMessage &call, QDBusError::ErrorType type, const QString &why);

    int m_state;
    QString _enrollName;
    QString _id;
    quint64 m_enrollArrivals = 0;
    MyThread thread;
    MyIni fpini;
};

#endif
