#ifndef MODEL_RUN_H
#define MODEL_RUN_H

#include "model_step.h"
#include "service_model.h"
#include "service_world.h"

#include <QDBusPendingCall>
#include <QElapsedTimer>

#include <memory>
#include <optional>

// Runs sequences of model steps against the real service on the emulated module and
// checks after every step what the model says the service owes: matches only of the
// verified user's own fingers, enrolments that store exactly the finger pressed, files
// that hold what the model holds, a final report for every request that nothing
// replaced, no crash, no hang, descriptors flat. Every sequence starts from the same
// state: an empty store, nobody claimed, "alice" listed, the module idle and plugged.
class ModelRun
{
public:
    struct Failure {
        int step; // index of the step after which it showed
        QString what;
        // The kind of violation: the word before the first ":".
        QString kind() const { return what.section(QLatin1Char(':'), 0, 0); }
    };
    struct Totals {
        int steps = 0;
        int settles = 0;
        int answered = 0;
        int matches = 0;
        int stored = 0;
        int fewestDescriptors = -1;
        int mostDescriptors = -1;
    };

    ModelRun();
    ~ModelRun();

    // Empty when the world is up; otherwise why not (unavailable() for a skip).
    QString problem() const;
    QString unavailable() const;
    std::optional<Failure> run(const ModelSequence &steps);
    const Totals &totals() const { return m_totals; }
    int descriptors() const { return m_world->openDescriptors(); }

private:
    struct PendingEnroll {
        QDBusPendingCall call;
        int user;
        int finger;
        bool heldBefore;
    };

    void startWorld();
    bool reset();
    void execute(const ModelStep &step);
    void check();
    void settle();
    // No fault armed, no answer held, the module plugged in and nothing on the sensor.
    void calmModule();
    // Releases held answers and waits until the module has sent them.
    void releaseAnswers();
    void awaitPendingEnrolls();

    // A call that must be answered without an error; an error answer is noted as a violation.
    QDBusMessage call(const QString &method, const QVariantList &args);
    // A hand-over: `held` tells the model whether the worker sat in a held exchange throughout.
    template <typename HandOver>
    void handOver(const QString &method, const QVariantList &args, HandOver model);
    void press(int identity);
    // Lets the worker capture `count` more times, unless it is held, idle or has no module.
    void letCapture(int count, const std::function<bool()> &done = {});
    bool held() const;
    void fail(const QString &what);
    void sampleDescriptors();

    std::unique_ptr<ServiceWorld> m_world;
    std::unique_ptr<ServiceModel> m_model;
    std::vector<PendingEnroll> m_pending;
    int m_seen = 0;
    QString m_failure;
    Totals m_totals;
    // QFM_MODEL_TRACE set: every step and report is printed as it happens.
    const bool m_trace;
    QElapsedTimer m_clock;
};

#endif
