/*
 * Builds the fault matrix: every command of the enrolment and verification tables, crossed with
 * each fault kind from Unplug up to but not including Status, and with each phase that
 * faultFitsPhase accepts for that kind. Each case then gives whether the ordinary suite runs it,
 * the emulator command that arms it, a test name and its expected code.
 */
#include "fault_cases.h"

namespace {

using qfm::emu::FaultKind;
using qfm::emu::FaultPhase;

// Shared by the verification table and expectedCode, where a fault on the match gives code 1
// before the Unplug rule is checked.
const int kMatchCommand = 0x10B0;

// The commands each request sends, in order. The feature extraction of a verification
// is the enrolment command with slot 0xFFFF.
const FaultCase::Command kEnrolmentCommands[] = {
    {0x1000, "CmdInitDevice"}, {0x100F, "CmdGetImage"}, {0x1060, "CmdEnroll"}, {0x10A0, "CmdUpFp"}};
const FaultCase::Command kVerificationCommands[] = {
    {0x1000, "CmdInitDevice"}, {0x100F, "CmdGetImage"}, {0x1060, "CmdCharExt"}, {kMatchCommand, "CmdMatchFp"}};

} // namespace

std::vector<FaultCase> FaultCase::all()
{
    const FaultPhase phases[] = {FaultPhase::CommandData, FaultPhase::CommandStatus,
        FaultPhase::ResponseWrapper, FaultPhase::ResponseData, FaultPhase::ResponseStatus};
    std::vector<FaultCase> cases;
    for (const Request request : {Request::Enrolment, Request::Verification}) {
        // Both tables hold four commands, so the conditional yields one array type that the
        // range-for can walk.
        const auto &commands
            = request == Request::Enrolment ? kEnrolmentCommands : kVerificationCommands;
        for (const Command &command : commands)
            // Status words are the caller's choice, not a fault of the module's: the
            // verification tests cover the ones that matter.
            for (int kind = int(FaultKind::Unplug); kind < int(FaultKind::Status); ++kind)
                for (const FaultPhase phase : phases) {
                    const FaultCase c{request, command, FaultKind(kind), phase};
                    if (qfm::emu::faultFitsPhase(c.kind, phase))
                        cases.push_back(c);
                }
    }
    return cases;
}

bool FaultCase::ordinary() const
{
    // An enrolment's CmdInitDevice and CmdGetImage cases are never ordinary, whatever their phase;
    // they run only in the long suite.
    const bool ownCommand = request == Request::Verification || command.code == 0x1060 || command.code == 0x10A0;
    return ownCommand && qfm::emu::defaultPhase(kind) == phase;
}

QString FaultCase::arming() const
{
    // The code is written as four lowercase hex digits, so a CmdUpFp case arms "fault 0x10a0
    // kind@phase".
    return QStringLiteral("fault 0x%1 %2@%3")
        .arg(command.code, 4, 16, QLatin1Char('0'))
        .arg(QString::fromLatin1(qfm::emu::faultKindName(kind)),
            QString::fromLatin1(qfm::emu::faultPhaseName(phase)));
}

std::string FaultCase::name() const
{
    std::string text = (request == Request::Enrolment ? "Enrolment_" : "Verification_")
        + std::string(command.name) + "_" + qfm::emu::faultKindName(kind) + "_at_"
        + qfm::emu::faultPhaseName(phase);
    // Hyphens become underscores, since googletest accepts only letters, digits and underscores in
    // parameter names.
    for (char &ch : text)
        if (ch == '-')
            ch = '_';
    return text;
}

int FaultCase::expectedCode() const
{
    if (harmless())
        return 0;
    if (command.code == kMatchCommand)
        return 1;
    // Example: Unplug on a verification's CmdMatchFp gives 1, while the same kind on CmdGetImage
    // gives 4.
    return kind == FaultKind::Unplug ? 4 : 0;
}
