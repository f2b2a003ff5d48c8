#ifndef PROGRESS_DISPLAY_H
#define PROGRESS_DISPLAY_H

#include <QString>

#include <cstdio>

// Turns the service's status reports into what the person at the sensor needs: when to
// place and when to lift the finger and, during enrolment, a bar of the presses taken.
// On a terminal the line is redrawn in place; otherwise each change is a new line.
class ProgressDisplay
{
public:
    explicit ProgressDisplay(FILE *out);

    // One enrolment progress value: the image score of a capture attempt, followed by
    // kImageCaptured when the attempt captured an image.
    void enrolmentProgress(int value);
    void enrolmentComplete();
    // A verification retry report: kPoorCapture or kNotLifted.
    void verificationRetry(int subcode);
    void verificationStarted();
    // Ends the redrawn line, before the outcome is printed.
    void finish();

    int pressesTaken() const { return m_pressesTaken; }

    static constexpr int kImageCaptured = 99;
    static constexpr int kPoorCapture = 5;
    static constexpr int kNotLifted = 3;

private:
    void showEnrolment(const QString &prompt);
    void show(const QString &line);

    FILE *m_out;
    bool m_terminal;
    QString m_line;
    // Whether the service would take the next captured image as a new press: only
    // after three capture attempts in a row without an image.
    bool m_fingerAway = false;
    int m_reportsWithoutImage = 0;
    int m_pressesTaken = 0;
    int m_retries = 0;
};

#endif
