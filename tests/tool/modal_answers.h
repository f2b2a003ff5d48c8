#ifndef QFM01_TESTS_MODAL_ANSWERS_H
#define QFM01_TESTS_MODAL_ANSWERS_H

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

// Plays the person in front of the window: answers each modal dialog that opens, in
// order, with the next answer, and remembers what the message boxes said.
class ModalAnswers
{
public:
    using Answer = std::function<void(QWidget *dialog)>;

    explicit ModalAnswers(QList<Answer> answers) : pending(std::move(answers))
    {
        QObject::connect(&poll, &QTimer::timeout, [this] { answerActiveDialog(); });
        poll.start(5);
    }

    static Answer type(const QString &text)
    {
        return [text](QWidget *dialog) {
            auto *input = qobject_cast<QInputDialog *>(dialog);
            if (!input)
                return reject(dialog);
            input->setTextValue(text);
            input->accept();
        };
    }

    static Answer cancel()
    {
        return reject;
    }

    static Answer click(QMessageBox::StandardButton button)
    {
        return [button](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            if (!box || !box->button(button))
                return reject(dialog);
            box->button(button)->click();
        };
    }

    int unanswered() const { return pending.size(); }
    int unexpected = 0;
    QStringList boxTitles;
    QStringList boxTexts;

private:
    // A dialog of another kind than expected is closed, so that the test goes on and fails.
    static void reject(QWidget *dialog)
    {
        if (auto *closable = qobject_cast<QDialog *>(dialog))
            closable->reject();
    }

    void answerActiveDialog()
    {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog || dialog == answered)
            return;
        answered = dialog;
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            boxTitles << box->windowTitle();
            boxTexts << box->text();
        }
        if (pending.isEmpty()) {
            ++unexpected;
            reject(dialog);
        } else {
            pending.takeFirst()(dialog);
        }
    }

    QList<Answer> pending;
    QPointer<QWidget> answered;
    QTimer poll;
};

#endif
