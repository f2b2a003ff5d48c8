#ifndef RESULT_MAPPING_H
#define RESULT_MAPPING_H

#include <QString>
#include <QVector>

#include <optional>

// How the driver service's status reports become fprintd's results.

// One VerifyStatus or EnrollStatus of fprintd.
struct FprintResult {
    QString result;
    bool done;
};

inline bool operator==(const FprintResult &a, const FprintResult &b)
{
    return a.result == b.result && a.done == b.done;
}

// The fprintd result of one of the service's VerifyStatus reports.
FprintResult verifyResult(int code, const QString &msg);

// Follows one enrolment's EnrollStatus reports. The service reports every capture
// attempt with its score ({"progress":N}), and a captured image with a second report,
// progress 99; a capture counts as a press only after three attempts without an image
// (the lift rule), and only such a press is merged by the module. So a 99 that follows
// an attempt report is a captured image, and it is a merged press when at least three
// attempts without a 99 came before it since the last capture: that is one stage.
// The stage of the last press is the enrolment's completion, which the service reports
// only after storing; a merged press is therefore held until the next report says
// whether the enrolment completed (code 0) or goes on (the next attempt). An attempt
// without an image whose report is followed by one that scored exactly 99 reads as an
// image: the reports cannot tell the two apart, and the module's scores of an empty
// sensor lie far below.
class EnrolmentProgress
{
public:
    explicit EnrolmentProgress(int stages);

    // The fprintd results of the report, in order (none for most attempts).
    QVector<FprintResult> onReport(int code, const QString &msg);
    // Whether the latest capture attempt found a finger on the sensor.
    bool fingerPresent() const { return m_fingerPresent; }

private:
    void onProgress(int progress, QVector<FprintResult> &results);

    int m_stages;
    int m_stagesPassed = 0;
    int m_attemptsWithoutImage = 0;
    bool m_attemptPending = false;
    bool m_mergedPressPending = false;
    bool m_askedToLift = false;
    bool m_fingerPresent = false;
};

#endif
