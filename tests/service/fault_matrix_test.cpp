// Every fault the emulated module can show, on every command an enrolment or a
// verification sends, at every phase the fault can hit: the request ends with the
// report it owes, and no fault lets a wrong finger in or stores one.
#include "fault_cases.h"
#include "session_fixture.h"

namespace {

const QString kEnroll = QStringLiteral("EnrollStatus");
const QString kVerify = QStringLiteral("VerifyStatus");
const QString kVerifyUser = QStringLiteral("fault-verify-user");
const int kEnrolledFinger = 31;
const int kOtherFinger = 32;
// Presses a person would make before giving up: a request that recovers from a fault
// needs a few more than it needs without one.
const int kEnrolPressBudget = 6;
const int kVerifyPressBudget = 3;

const StatusReport *outcome(const QVector<StatusReport> &reports, const QString &signal)
{
    const int ongoing = signal == kEnroll ? 2 : 3;
    for (const StatusReport &report : reports)
        if (report.signal == signal && report.code != ongoing)
            return &report;
    return nullptr;
}

} // namespace

class FaultMatrix : public ServiceSession, public ::testing::WithParamInterface<FaultCase>
{
protected:
    void SetUp() override
    {
        ServiceSession::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (GetParam().request == FaultCase::Request::Verification) {
            ASSERT_TRUE(enrolledOnce(kVerifyUser, QStringLiteral("index"), kEnrolledFinger));
            ASSERT_EQ(world->fingers(kVerifyUser), QStringList{QStringLiteral("index")});
            world->call(QStringLiteral("Claim"), {kVerifyUser, true});
        }
        ASSERT_TRUE(world->emulator().ok(GetParam().arming())) << GetParam().arming().toStdString();
    }

    // The stored finger verifies the finger enrolled, and no other.
    static void expectStoredFingerVerifiesOnlyItsOwn(const QString &id)
    {
        ASSERT_TRUE(world->emulator().ok(QStringLiteral("clear")));
        ASSERT_EQ(world->fingers(id), QStringList{QStringLiteral("f")});
        world->call(QStringLiteral("Claim"), {id, true});
        for (const auto &[finger, code] : {std::pair{kEnrolledFinger, 0}, std::pair{kOtherFinger, 1}}) {
            const QVector<StatusReport> reports = world->verifyPress(finger);
            ASSERT_FALSE(reports.isEmpty()) << "finger " << finger;
            EXPECT_EQ(reports.last(), (StatusReport{kVerify, id, code, QString()})) << "finger " << finger;
        }
    }
};

TEST_P(FaultMatrix, EndsWithItsReportAndNeverLetsAWrongFingerIn)
{
    const FaultCase &c = GetParam();
    if (c.request == FaultCase::Request::Enrolment) {
        const QString id = QString::fromStdString("fault-" + c.name());
        const QVector<StatusReport> reports = world->enrolPresses(
            id, QStringLiteral("f"), kEnrolledFinger, c.harmless() ? 3 : kEnrolPressBudget);
        const StatusReport *end = outcome(reports, kEnroll);
        ASSERT_NE(end, nullptr) << "the enrolment ended without an outcome";
        EXPECT_EQ(end->id, id);
        EXPECT_EQ(end->code, c.expectedCode());
        EXPECT_EQ(&reports.last(), end) << "reports after the outcome";
        EXPECT_FALSE(world->workerRunning());
        if (end->code == 0)
            expectStoredFingerVerifiesOnlyItsOwn(id);
        else
            EXPECT_TRUE(world->fingers(id).isEmpty()) << "a failed enrolment stored a finger";
        return;
    }

    const QVector<StatusReport> reports
        = world->verifyPress(kEnrolledFinger, c.harmless() ? 1 : kVerifyPressBudget);
    const StatusReport *end = outcome(reports, kVerify);
    ASSERT_NE(end, nullptr) << "the verification ended without an outcome";
    EXPECT_EQ(end->id, kVerifyUser);
    EXPECT_EQ(end->code, c.expectedCode());
    EXPECT_EQ(&reports.last(), end) << "reports after the outcome";
    EXPECT_FALSE(world->workerRunning());
}

namespace {

std::string caseName(const ::testing::TestParamInfo<FaultCase> &info)
{
    return info.param.name();
}

std::vector<FaultCase> cases(bool ordinary)
{
    std::vector<FaultCase> chosen;
    for (const FaultCase &c : FaultCase::all())
        if (c.ordinary() == ordinary)
            chosen.push_back(c);
    return chosen;
}

} // namespace

// The ordinary suite runs the first set; scripts/reliability.sh faults runs both.
INSTANTIATE_TEST_SUITE_P(Ordinary, FaultMatrix, ::testing::ValuesIn(cases(true)), caseName);
INSTANTIATE_TEST_SUITE_P(Long, FaultMatrix, ::testing::ValuesIn(cases(false)), caseName);
