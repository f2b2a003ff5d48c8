#include "progress_display.h"

#include <algorithm>

#include <unistd.h>

namespace {

// Presses most modules merge into one template; the bar never claims to be full
// before the service reports the finger stored.
constexpr int kUsualPresses = 3;
constexpr int kBarWidth = 20;
// A captured image is reported as its score and then kImageCaptured, a failed attempt
// as its score alone: four reports in a row without kImageCaptured hold at least the
// three failed attempts after which the service takes the next image as a press.
constexpr int kReportsForLift = 4;

QString bar(double fraction)
{
    const int filled = int(fraction * kBarWidth);
    return QLatin1Char('[') + QString(filled, QLatin1Char('#'))
        + QString(kBarWidth - filled, QLatin1Char('-')) + QLatin1Char(']');
}

} // namespace

ProgressDisplay::ProgressDisplay(FILE *out) : m_out(out), m_terminal(::isatty(fileno(out)) == 1)
{
}

void ProgressDisplay::enrolmentProgress(int value)
{
    if (value != kImageCaptured) {
        if (++m_reportsWithoutImage >= kReportsForLift && !m_fingerAway) {
            m_fingerAway = true;
            showEnrolment(m_pressesTaken == 0 ? QStringLiteral("Place your finger on the sensor")
                                              : QStringLiteral("Place the same finger on the sensor again"));
        }
        return;
    }
    m_reportsWithoutImage = 0;
    if (m_fingerAway) {
        m_fingerAway = false;
        ++m_pressesTaken;
        showEnrolment(QStringLiteral("Lift your finger"));
    } else if (m_line.isEmpty()) {
        showEnrolment(QStringLiteral("Lift your finger, then place it on the sensor"));
    }
}

void ProgressDisplay::enrolmentComplete()
{
    show(bar(1.0) + QStringLiteral(" Enrolment complete"));
}

void ProgressDisplay::verificationStarted()
{
    show(QStringLiteral("Place your finger on the sensor"));
}

void ProgressDisplay::verificationRetry(int subcode)
{
    // The first attempt of a verification reports the empty sensor as a poor capture.
    if (subcode == kNotLifted)
        show(QStringLiteral("Lift your finger, then place it on the sensor again"));
    else if (subcode == kPoorCapture && m_retries++ > 0)
        show(QStringLiteral("No usable image yet: place your finger flat on the sensor"));
}

void ProgressDisplay::finish()
{
    if (m_terminal && !m_line.isEmpty())
        std::fputs("\n", m_out);
    m_line.clear();
    std::fflush(m_out);
}

void ProgressDisplay::showEnrolment(const QString &prompt)
{
    const double fraction = double(m_pressesTaken) / std::max(kUsualPresses, m_pressesTaken + 1);
    const QString presses = m_pressesTaken == 1 ? QStringLiteral("1 press taken")
                                                : QStringLiteral("%1 presses taken").arg(m_pressesTaken);
    show(QStringLiteral("%1 %2. %3").arg(bar(fraction), presses, prompt));
}

void ProgressDisplay::show(const QString &line)
{
    if (line == m_line)
        return;
    m_line = line;
    const QByteArray text = line.toLocal8Bit();
    if (m_terminal)
        std::fprintf(m_out, "\r\033[K%s", text.constData());
    else
        std::fprintf(m_out, "%s\n", text.constData());
    std::fflush(m_out);
}
