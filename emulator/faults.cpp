/*
 * Maps each fault kind to its control-socket name and default phase, and each phase to its name,
 * through two constant tables that every lookup scans in order. The kind table drives
 * defaultPhase, faultKindName and parseFaultKind, so a new kind needs one row there.
 * isResponseFault and faultFitsPhase rely on the order of the enum instead.
 */
#include "faults.h"

#include <iterator>

namespace qfm::emu {

namespace {

// One row per kind: its control-socket name and the phase it hits when none is chosen.
struct KindName {
    FaultKind kind;
    const char* name;
    FaultPhase phase;
};

constexpr KindName kKinds[] = {
    {FaultKind::Unplug, "unplug", FaultPhase::CommandData},
    {FaultKind::Stall, "stall", FaultPhase::ResponseData},
    {FaultKind::Timeout, "timeout", FaultPhase::ResponseData},
    {FaultKind::Interrupt, "eintr", FaultPhase::CommandData},
    {FaultKind::ShortData, "short", FaultPhase::ResponseData},
    {FaultKind::CswTag, "csw-tag", FaultPhase::ResponseStatus},
    {FaultKind::CswStatus, "csw-status", FaultPhase::ResponseStatus},
    {FaultKind::CswResidue, "csw-residue", FaultPhase::CommandStatus},
    {FaultKind::Checksum, "checksum", FaultPhase::ResponseData},
    {FaultKind::Head, "head", FaultPhase::ResponseData},
    {FaultKind::Address, "address", FaultPhase::ResponseData},
    {FaultKind::Command, "command", FaultPhase::ResponseData},
    {FaultKind::Length, "length", FaultPhase::ResponseData},
    {FaultKind::InnerLength, "inner-length", FaultPhase::ResponseData},
    {FaultKind::Oversize, "oversize", FaultPhase::ResponseData},
    {FaultKind::Status, "status", FaultPhase::ResponseData},
};

constexpr std::pair<FaultPhase, const char*> kPhases[] = {
    {FaultPhase::CommandData, "command-data"},
    {FaultPhase::CommandStatus, "command-status"},
    {FaultPhase::ResponseWrapper, "response-wrapper"},
    {FaultPhase::ResponseData, "response-data"},
    {FaultPhase::ResponseStatus, "response-status"},
};

const KindName& entry(FaultKind kind)
{
    for (const auto& known : kKinds) {
        if (known.kind == kind)
            return known;
    }
    // A kind missing from the table falls back to the first row, so it reads as unplug with phase
    // command-data.
    return kKinds[0];
}

}  // namespace

FaultPhase defaultPhase(FaultKind kind)
{
    return entry(kind).phase;
}

bool isResponseFault(FaultKind kind)
{
    // Relies on the declaration order in the enum: every kind from Checksum on is a response
    // fault, so a new kind must go on the correct side of it.
    return kind >= FaultKind::Checksum;
}

bool faultFitsPhase(FaultKind kind, FaultPhase phase)
{
    const bool status = phase == FaultPhase::CommandStatus || phase == FaultPhase::ResponseStatus;
    const bool data = phase == FaultPhase::CommandData || phase == FaultPhase::ResponseData;
    switch (kind) {
    case FaultKind::CswResidue:
        return phase == FaultPhase::CommandStatus;
    case FaultKind::CswTag:
    case FaultKind::CswStatus:
        return status;
    case FaultKind::ShortData:
        return data;
    default:
        // Transport kinds fit every phase, including response-wrapper, and response kinds fit only
        // response-data; for example Stall with ResponseWrapper gives true and Checksum with
        // CommandData gives false.
        return !isResponseFault(kind) || phase == FaultPhase::ResponseData;
    }
}

const char* faultKindName(FaultKind kind)
{
    return entry(kind).name;
}

const char* faultPhaseName(FaultPhase phase)
{
    for (const auto& [known, name] : kPhases) {
        if (known == phase)
            return name;
    }
    return "";
}

std::optional<FaultKind> parseFaultKind(const std::string& name)
{
    for (const auto& known : kKinds) {
        // Exact, case-sensitive comparison against the table names.
        if (name == known.name)
            return known.kind;
    }
    return std::nullopt;
}

std::optional<FaultPhase> parseFaultPhase(const std::string& name)
{
    for (const auto& [phase, known] : kPhases) {
        if (name == known)
            return phase;
    }
    return std::nullopt;
}

}  // namespace qfm::emu
