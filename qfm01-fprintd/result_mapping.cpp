#include "result_mapping.h"

#include "service_contract.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace qfm::service;

namespace {

// The lift rule: this many attempts without an image make the next image a new press.
constexpr int kAttemptsOfALift = 3;

int jsonNumber(const QString &msg, const char *key)
{
    return QJsonDocument::fromJson(msg.toUtf8()).object().value(QLatin1String(key)).toInt(-1);
}

} // namespace

FprintResult verifyResult(int code, const QString &msg)
{
    switch (code) {
    case VerifyMatch:
        return {QStringLiteral("verify-match"), true};
    case VerifyNoMatch:
        return {QStringLiteral("verify-no-match"), true};
    case VerifyNoDevice:
        return {QStringLiteral("verify-disconnected"), true};
    case VerifyRetry:
        if (jsonNumber(msg, "subcode") == RetryNotLifted)
            return {QStringLiteral("verify-remove-and-retry"), false};
        if (jsonNumber(msg, "subcode") == RetryPoorCapture)
            return {QStringLiteral("verify-retry-scan"), false};
        break;
    }
    return {QStringLiteral("verify-unknown-error"), true};
}

EnrolmentProgress::EnrolmentProgress(int stages)
    : m_stages(stages)
{ }

QVector<FprintResult> EnrolmentProgress::onReport(int code, const QString &msg)
{
    QVector<FprintResult> results;
    if (code == EnrollProgress) {
        onProgress(jsonNumber(msg, "progress"), results);
        return results;
    }
    m_mergedPressPending = false;
    switch (code) {
    case EnrollStored:
        results << FprintResult{QStringLiteral("enroll-completed"), true};
        break;
    case EnrollNotDone:
        results << FprintResult{QStringLiteral("enroll-failed"), true};
        break;
    case EnrollNoDevice:
        results << FprintResult{QStringLiteral("enroll-disconnected"), true};
        break;
    default:
        results << FprintResult{QStringLiteral("enroll-unknown-error"), true};
        break;
    }
    return results;
}

void EnrolmentProgress::onProgress(int progress, QVector<FprintResult> &results)
{
    // A merged press that the enrolment went on after was a stage. fprintd's clients
    // count stages up to the completion, so a press beyond them (the module refused
    // one) asks for another scan instead.
    if (m_mergedPressPending) {
        m_mergedPressPending = false;
        if (m_stagesPassed + 1 < m_stages) {
            ++m_stagesPassed;
            results << FprintResult{QStringLiteral("enroll-stage-passed"), false};
        } else {
            results << FprintResult{QStringLiteral("enroll-retry-scan"), false};
        }
    }
    const bool imageOfPendingAttempt = m_attemptPending && progress == kPressedProgress;
    if (!imageOfPendingAttempt) {
        // An attempt report; the one before it found no image.
        if (m_attemptPending) {
            ++m_attemptsWithoutImage;
            m_fingerPresent = false;
        }
        m_attemptPending = true;
        return;
    }
    m_attemptPending = false;
    m_fingerPresent = true;
    if (m_attemptsWithoutImage >= kAttemptsOfALift) {
        m_mergedPressPending = true;
    } else if (!m_askedToLift && m_stagesPassed == 0) {
        // A finger resting on the sensor from the start is never taken until it lifts.
        m_askedToLift = true;
        results << FprintResult{QStringLiteral("enroll-remove-and-retry"), false};
    }
    m_attemptsWithoutImage = 0;
}
