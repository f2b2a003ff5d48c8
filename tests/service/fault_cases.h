#ifndef FAULT_CASES_H
#define FAULT_CASES_H

#include "faults.h"

#include <QString>

#include <string>
#include <vector>

// A fault of the emulated module on one command of an enrolment or a verification,
// and the outcome the request owes when it hits.
struct FaultCase {
    enum class Request { Enrolment, Verification };
    struct Command {
        int code;
        const char *name;
    };

    Request request;
    Command command;
    qfm::emu::FaultKind kind;
    qfm::emu::FaultPhase phase;

    // Every kind at every phase it can hit, on every command the requests send.
    static std::vector<FaultCase> all();

    // The cases the ordinary suite runs: every kind at its default phase, on every
    // command of a verification and on the enrolment's own commands (its opening and
    // capture are the verification's).
    bool ordinary() const;
    // The control command that arms the fault for the command's next exchange.
    QString arming() const;
    // A name of letters, digits and underscores.
    std::string name() const;
    // The library issues an interrupted transfer again: nobody notices it.
    bool harmless() const { return kind == qfm::emu::FaultKind::Interrupt; }
    // The code that ends the request with the finger that was enrolled on the sensor:
    // the module gone for good gives up after the opening attempts (4); a failed match
    // is no match (1); any other fault is recovered from (0).
    int expectedCode() const;
};

#endif
