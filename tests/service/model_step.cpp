/*
 * Translates model steps to and from their one-line text and draws random sequences of them. One
 * table ties each kind to its command word and to how many person, finger and free-text arguments
 * follow it, so text() and parse() read and write the same form. parseSequence reads steps
 * separated by ";" or line ends and stops at the first unknown step. generateSequence mixes a
 * StepGenerator's steps with a settle every 15 to 30 steps and always ends on one.
 */
#include "model_step.h"

#include "fault_cases.h"
#include "model_cast.h"

#include <QRegularExpression>
#include <QSet>

#include <cstring>
#include <iterator>
#include <random>

namespace {

// users and fingers count the arguments in the order text() writes them; argument marks kinds that
// take the rest of the line as one free-text argument instead.
struct KindWord {
    ModelStep::Kind kind;
    const char *word;
    int users;   // arguments naming a person
    int fingers; // arguments naming fingers after the person
    bool argument;
};

// parse compares whole words against this table, so "enroll" never matches "enroll-nowait" however
// the entries are ordered.
const KindWord kKinds[] = {
    {ModelStep::Claim, "claim", 1, 0, false},
    {ModelStep::Unclaim, "unclaim", 0, 0, false},
    {ModelStep::List, "list", 1, 0, false},
    {ModelStep::Enroll, "enroll", 1, 1, false},
    {ModelStep::EnrollNoWait, "enroll-nowait", 1, 1, false},
    {ModelStep::Verify, "verify", 0, 0, false},
    {ModelStep::StopEnroll, "stop-enroll", 0, 0, false},
    {ModelStep::StopVerify, "stop-verify", 0, 0, false},
    {ModelStep::Delete, "delete", 1, 1, false},
    {ModelStep::DeleteAll, "delete-all", 1, 0, false},
    {ModelStep::Rename, "rename", 1, 2, false},
    {ModelStep::Press, "press", 1, 1, false},
    {ModelStep::Lift, "lift", 0, 0, false},
    {ModelStep::Fault, "fault", 0, 0, true},
    {ModelStep::Hold, "hold", 0, 0, true},
    {ModelStep::Release, "release", 0, 0, false},
    {ModelStep::Replug, "replug", 0, 0, false},
    {ModelStep::Settle, "settle", 0, 0, false},
};

const KindWord &kindWord(ModelStep::Kind kind)
{
    for (const KindWord &k : kKinds)
        if (k.kind == kind)
            return k;
    // Every Kind has an entry above, so this fallback only keeps the result a reference to a live
    // entry.
    return kKinds[0];
}

// The commands whose answers a hold keeps back: a capture, an enrolment press or a
// feature extraction, the template read-out, the match.
const char *const kHeldCommands[] = {"0x100f", "0x1060", "0x10a0", "0x10b0"};

} // namespace

QString ModelStep::text() const
{
    const KindWord &k = kindWord(kind);
    // For example, a Rename with user, finger and other set prints as "rename 名字 指纹1 thumb", with
    // each name taken from ModelCast.
    QStringList words{QString::fromLatin1(k.word)};
    if (k.users)
        words << ModelCast::user(user);
    if (k.fingers > 0)
        words << ModelCast::fingerName(finger);
    if (k.fingers > 1)
        words << ModelCast::fingerName(other);
    if (k.argument)
        words << argument;
    return words.join(QLatin1Char(' '));
}

std::optional<ModelStep> ModelStep::parse(const QString &text)
{
    // simplified() collapses runs of whitespace, so "press  alice   thumb" still splits into three
    // words.
    const QStringList words = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    for (const KindWord &k : kKinds) {
        if (words.first() != QLatin1String(k.word))
            continue;
        ModelStep step{k.kind};
        int at = 1;
        if (k.argument) {
            // Everything after the word is kept, spaces included, so arming words of several words
            // survive a round trip; a bare "hold" or "fault" is rejected.
            step.argument = words.mid(1).join(QLatin1Char(' '));
            return step.argument.isEmpty() ? std::nullopt : std::optional<ModelStep>(step);
        }
        // The word count must match exactly: "press alice" or "press alice thumb left" is rejected
        // before any name is looked up.
        if (words.size() != 1 + k.users + k.fingers)
            return std::nullopt;
        // A name ModelCast does not know yields a negative index, which rejects the step.
        if (k.users && (step.user = ModelCast::userIndex(words.at(at++))) < 0)
            return std::nullopt;
        if (k.fingers > 0 && (step.finger = ModelCast::fingerIndex(words.at(at++))) < 0)
            return std::nullopt;
        if (k.fingers > 1 && (step.other = ModelCast::fingerIndex(words.at(at++))) < 0)
            return std::nullopt;
        return step;
    }
    return std::nullopt;
}

bool ModelStep::onlyCalls() const
{
    // The generator keeps to these kinds right after an unanswered Enroll; presses, faults, holds,
    // releases, replugs, settles and a waiting Enroll are all left out.
    switch (kind) {
    case Claim:
    case Unclaim:
    case List:
    case EnrollNoWait:
    case Verify:
    case StopEnroll:
    case StopVerify:
    case Delete:
    case DeleteAll:
    case Rename:
        return true;
    default:
        return false;
    }
}

QString sequenceText(const ModelSequence &steps, const QString &separator)
{
    QStringList lines;
    for (const ModelStep &step : steps)
        lines << step.text();
    return lines.join(separator);
}

ModelSequence parseSequence(const QString &text, QString &error)
{
    ModelSequence steps;
    // Blank pieces are skipped, so a sequence can be written on one line or one step per line; an
    // all-blank text returns empty without setting `error`.
    for (const QString &line : text.split(QRegularExpression(QStringLiteral("[;\n]")), Qt::SkipEmptyParts)) {
        if (line.trimmed().isEmpty())
            continue;
        const auto step = ModelStep::parse(line);
        if (!step) {
            error = QStringLiteral("unknown step: %1").arg(line.trimmed());
            return {};
        }
        steps.push_back(*step);
    }
    return steps;
}

namespace {

// Draws steps the way people and a framework would interleave them: presses mostly of
// the person who enrols or is claimed, a hold released a few steps later, and
// whatever the enrolment's one-second wait lets in right behind an unanswered Enroll.
class StepGenerator
{
public:
    explicit StepGenerator(unsigned seed)
        : m_random(seed)
    {
        // Keeps each case's arming text minus its first strlen("fault ") characters, the part a
        // Fault step holds and text() writes back after its word.
        for (const FaultCase &c : FaultCase::all())
            m_faults << c.arming().mid(int(std::strlen("fault ")));
    }

    ModelStep next(bool onlyCalls)
    {
        // A due Release or Replug comes first: a Hold whose m_undoLeft was set to 3 is undone on
        // the third later call. Calls restricted to onlyCalls neither count down nor consume
        // intent, so a release never lands right after an unanswered Enroll.
        if (!onlyCalls && m_undoLeft > 0 && --m_undoLeft == 0)
            return m_undo;
        // What a person at the sensor means to do comes first, most of the time.
        if (!onlyCalls && !m_intent.empty() && chance(75)) {
            const ModelStep step = m_intent.front();
            m_intent.erase(m_intent.begin());
            return step;
        }
        // Rejected draws are simply redrawn: non-call kinds when restricted, and any Hold or Fault
        // while an undo is still pending.
        for (;;) {
            ModelStep step = draw();
            if (onlyCalls && !step.onlyCalls())
                continue;
            // One held answer or unplugged module at a time.
            if ((step.kind == ModelStep::Hold || step.kind == ModelStep::Fault) && m_undoLeft > 0)
                continue;
            remember(step);
            return step;
        }
    }

private:
    // n must be positive; the result comes from the raw 32-bit draw taken modulo n.
    int below(int n) { return int(m_random() % unsigned(n)); }
    bool chance(int percent) { return below(100) < percent; }

    ModelStep draw()
    {
        // Weights of the kinds, in percent.
        static const std::pair<ModelStep::Kind, int> weights[] = {
            {ModelStep::Press, 24}, {ModelStep::Lift, 5}, {ModelStep::Claim, 8}, {ModelStep::Unclaim, 2},
            {ModelStep::List, 8}, {ModelStep::Enroll, 7}, {ModelStep::EnrollNoWait, 3}, {ModelStep::Verify, 11},
            {ModelStep::StopEnroll, 3}, {ModelStep::StopVerify, 3}, {ModelStep::Delete, 3},
            {ModelStep::DeleteAll, 1}, {ModelStep::Rename, 4}, {ModelStep::Fault, 4}, {ModelStep::Hold, 5},
            {ModelStep::Replug, 1}};
        // The weights add up to 92, so picks 92 to 99 fall through to the default Press. For
        // example, pick 30 passes Press (leaving 6) and Lift (leaving 1), then lands on Claim.
        int pick = below(100);
        ModelStep::Kind kind = ModelStep::Press;
        for (const auto &[k, weight] : weights) {
            if (pick < weight) {
                kind = k;
                break;
            }
            pick -= weight;
        }
        ModelStep step{kind};
        switch (kind) {
        case ModelStep::Press:
            // Three presses in four come from the focus person, and of those seven in ten use the
            // focus finger.
            step.user = chance(75) ? m_focusUser : below(ModelCast::kUsers);
            step.finger = step.user == m_focusUser && chance(70) ? m_focusFinger : below(ModelCast::kFingers);
            break;
        case ModelStep::Claim:
        case ModelStep::List:
        case ModelStep::DeleteAll:
            step.user = chance(50) ? m_focusUser : below(ModelCast::kUsers);
            break;
        case ModelStep::Enroll:
        case ModelStep::EnrollNoWait:
        case ModelStep::Delete:
            step.user = chance(50) ? m_focusUser : below(ModelCast::kUsers);
            step.finger = below(ModelCast::kFingers);
            break;
        case ModelStep::Rename:
            step.user = chance(50) ? m_focusUser : below(ModelCast::kUsers);
            step.finger = below(ModelCast::kFingers);
            step.other = below(ModelCast::kFingers);
            break;
        case ModelStep::Fault:
            step.argument = m_faults.at(below(m_faults.size()));
            break;
        case ModelStep::Hold:
            step.argument = QString::fromLatin1(kHeldCommands[below(int(std::size(kHeldCommands)))]);
            break;
        default:
            break;
        }
        return step;
    }

    ModelStep pressOf(int user, int finger)
    {
        ModelStep press{ModelStep::Press};
        press.user = user;
        press.finger = finger;
        return press;
    }

    // An enrolment is followed by the presses it needs, a verification by a press of
    // a finger the claimed person enrolled (or any other): unless other steps come
    // between and replace the request, it gets its outcome.
    void remember(const ModelStep &step)
    {
        // The focus follows the last Claim or Enroll. An Enroll replaces any unfinished intent
        // with kEnrolPresses presses of its finger.
        if (step.kind == ModelStep::Claim || step.kind == ModelStep::Enroll || step.kind == ModelStep::EnrollNoWait)
            m_focusUser = step.user;
        if (step.kind == ModelStep::Enroll || step.kind == ModelStep::EnrollNoWait) {
            m_focusFinger = step.finger;
            m_enrolled[step.user].insert(step.finger);
            m_intent.assign(ModelCast::kEnrolPresses, pressOf(step.user, step.finger));
        }
        if (step.kind == ModelStep::Verify) {
            // The press after a Verify uses, three times in four, a finger this sequence had the
            // focus person enrol, if there is one.
            const QList<int> own = m_enrolled[m_focusUser].values();
            m_intent.assign(1,
                pressOf(m_focusUser, !own.isEmpty() && chance(75) ? own.at(below(own.size())) : below(ModelCast::kFingers)));
        }
        // A held answer is released and an unplugged module plugged in again a few steps
        // later, before the exchange times out or the requests give up.
        if (step.kind == ModelStep::Hold || (step.kind == ModelStep::Fault && step.argument.contains(QLatin1String("unplug")))) {
            m_undo = ModelStep(step.kind == ModelStep::Hold ? ModelStep::Release : ModelStep::Replug);
            // The undo becomes due 1 to 4 unrestricted calls later.
            m_undoLeft = 1 + below(4);
        }
    }

    std::mt19937 m_random;
    QStringList m_faults;
    int m_focusUser = 0;
    int m_focusFinger = 0;
    // Fingers this sequence had each person enrol (whether it took or not).
    QSet<int> m_enrolled[ModelCast::kUsers];
    ModelSequence m_intent;
    // Returned only when m_undoLeft counts down to zero; it is never passed to remember().
    ModelStep m_undo{ModelStep::Release};
    int m_undoLeft = 0;
};

} // namespace

ModelSequence generateSequence(unsigned seed, int length)
{
    StepGenerator generator(seed);
    // A second generator, derived from the same seed, spaces the settles so that its draws leave
    // the step stream unchanged.
    std::mt19937 pauses(seed ^ 0x5eed);
    ModelSequence steps;
    int untilSettle = 15 + int(pauses() % 16);
    for (int i = 0; i < length; ++i) {
        const bool afterNoWait = !steps.empty() && steps.back().kind == ModelStep::EnrollNoWait;
        // A settle is put off while the previous step is an EnrollNoWait; the counter stays at
        // zero or below, so the settle comes at the next step allowed. Each settle counts toward
        // `length`.
        if (--untilSettle <= 0 && !afterNoWait) {
            steps.push_back({ModelStep::Settle});
            untilSettle = 15 + int(pauses() % 16);
            continue;
        }
        steps.push_back(generator.next(afterNoWait));
    }
    // Ending on a settle drives every standing request to its report; a length of 0 yields a
    // single settle.
    if (steps.empty() || steps.back().kind != ModelStep::Settle)
        steps.push_back({ModelStep::Settle});
    return steps;
}
