// The worker when the device library cannot be loaded. This program is built into a
// directory with no ../lib beside it, so the library's path leads nowhere.
#include "MyThread.h"

#include <QSignalSpy>
#include <QtTest>

class TestLibraryMissing : public QObject
{
    Q_OBJECT
private slots:
    void everyTaskReportsTheMissingLibrary_data();
    void everyTaskReportsTheMissingLibrary();
};

void TestLibraryMissing::everyTaskReportsTheMissingLibrary_data()
{
    QTest::addColumn<int>("task");
    for (int task = 0; task <= 9; ++task)
        QTest::addRow("task %d", task) << task;
}

void TestLibraryMissing::everyTaskReportsTheMissingLibrary()
{
    QFETCH(int, task);
    QTest::ignoreMessage(QtDebugMsg, "load so fail");
    MyThread worker;
    QSignalSpy statuses(&worker, &MyThread::sign_Showstatic);
    QSignalSpy enabling(&worker, &MyThread::sign_EnabledControl);
    QVERIFY(worker.Send_Task(task, "1", "1"));
    worker.start();
    worker.wait();

    QCOMPARE(statuses.size(), 1);
    QCOMPARE(statuses.first().at(0).toString(), QStringLiteral("加载库失败!"));
    QVERIFY(enabling.isEmpty());
}

QTEST_GUILESS_MAIN(TestLibraryMissing)
#include "library_missing_test.moc"
