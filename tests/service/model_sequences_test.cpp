// Sequences the model-based test shrank its failures to, one for each fault it found in
// the service (and those the faults' own tests describe), replayed as the model printed
// them: each must now pass every check of the model.
#include "model_run.h"

#include <gtest/gtest.h>

namespace {

struct FoundSequence {
    const char *name;
    const char *steps;
};

const FoundSequence kFound[] = {
    // A listing of one user, a claim of another: the first one's finger verified the second.
    {"ListedFingersVerifyForAnotherClaim",
        "enroll alice thumb; press alice thumb; press alice thumb; press alice thumb; settle; list alice; "
        "claim josé; verify; press alice thumb; settle"},
    // A claim during the match exchange made alice's outcome josé's.
    {"ClaimDuringTheMatch",
        "enroll alice thumb; press alice thumb; press alice thumb; press alice thumb; list alice; claim alice; "
        "verify; hold 0x10b0; press alice thumb; claim josé; release; settle"},
    // A deletion for an id that shares the listed user's file loaded its fingers.
    {"DeletionForAnIdSharingTheFile",
        "enroll 名字 thumb; press 名字 thumb; press 名字 thumb; press 名字 thumb; list 用户; delete 名字 índice; "
        "unclaim; verify; press 名字 thumb; settle"},
    // Stop and a new verification while the match exchange runs: alice's press decided josé's.
    {"StopAndVerifyDuringTheMatch",
        "enroll alice thumb; press alice thumb; press alice thumb; press alice thumb; list alice; claim alice; "
        "verify; hold 0x10b0; press alice thumb; stop-verify; claim josé; list josé; verify; release; settle"},
    // Stop and a new enrolment while the template is read out: alice's finger stored as josé's.
    {"StopAndEnrollDuringTheReadOut",
        "enroll alice thumb; press alice thumb; press alice thumb; hold 0x10a0; press alice thumb; stop-enroll; "
        "claim josé; enroll josé índice; release; settle"},
    // A Latin-1 id: stored, never listed.
    {"LatinOneIdLists", "enroll josé thumb; press josé thumb; press josé thumb; press josé thumb; list josé; settle"},
    {"LatinOneIdListsAfterAnotherPersonPressed",
        "enroll-nowait josé thumb; press 用户 thumb; press 用户 thumb; press 用户 thumb; list josé; settle"},
    // An Enroll for another id or finger went on with the first one's presses.
    {"EnrollForAnotherIdStartsAfresh", "enroll alice 指纹1; press alice 指纹1; enroll 用户 指纹1; settle"},
    {"EnrollForAnotherFingerStartsAfresh", "enroll 名字 índice; press 名字 índice; enroll 名字 thumb; settle"},
    {"EnrollForAnotherFingerDuringAPressStartsAfresh",
        "hold 0x1060; enroll josé índice; press josé índice; enroll-nowait josé 指纹1; settle"},
    // Two Enrolls back to back: the second caller never got its outcome.
    {"EnrollsBackToBack", "enroll-nowait alice thumb; enroll-nowait josé thumb; settle"},
    // A claimed user's verification leaves the listed user's fingers for the next one by nobody.
    {"UnclaimedVerifyAfterAClaimedOneUsesTheListing",
        "enroll 用户 índice; press 用户 índice; press 用户 índice; press 用户 índice; verify; press 用户 índice; "
        "unclaim; verify; press 用户 índice; settle"},
    // A finger enrolled again over a renamed one: the template it replaced verified on.
    {"ReEnrolledFingerNoLongerMatchesWithTheTemplateItReplaced",
        "list 名字; enroll 名字 指纹1; settle; rename 名字 指纹1 thumb; enroll 名字 thumb; press 名字 thumb; "
        "press 名字 thumb; press 名字 thumb; verify; press 名字 指纹1; settle"},
};

class FoundByTheModel : public ::testing::TestWithParam<FoundSequence>
{
protected:
    static void SetUpTestSuite() { run = new ModelRun(); }
    static void TearDownTestSuite()
    {
        delete run;
        run = nullptr;
    }

    static inline ModelRun *run = nullptr;
};

TEST_P(FoundByTheModel, PassesEveryCheck)
{
    if (!run->unavailable().isEmpty())
        GTEST_SKIP() << run->unavailable().toStdString();
    ASSERT_TRUE(run->problem().isEmpty()) << run->problem().toStdString();
    QString error;
    const ModelSequence steps = parseSequence(QString::fromUtf8(GetParam().steps), error);
    ASSERT_FALSE(steps.empty()) << error.toStdString();
    const auto failure = run->run(steps);
    EXPECT_FALSE(failure) << "step " << failure->step + 1 << ": " << failure->what.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sequences, FoundByTheModel, ::testing::ValuesIn(kFound),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
