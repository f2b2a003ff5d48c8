/*
 * Splits a control line into whitespace-separated words and dispatches on the first word to the
 * module's methods. Each argument is range-checked before any call, so a rejected line changes
 * nothing. The fault verb goes through faultWord, which parses KIND, an optional =N word and an
 * optional @PHASE into a FaultWord or an error text. Every reply is one line starting with "ok" or
 * "error: ".
 */
#include "control.h"

#include "emulated_module.h"
#include "number_text.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

namespace qfm::emu {

namespace {

std::string error(const std::string& text)
{
    return "error: " + text;
}

// Builds the state reply as space-separated key=value fields after "ok", with the sensor shown as
// identity:score (for example 7:80) or none.
std::string describeState(const EmulatedModule& module)
{
    const SensorState sensor = module.sensor();
    const ModuleState state = module.state();
    std::ostringstream out;
    out << "ok sensor=";
    if (sensor.finger)
        out << sensor.identity << ':' << static_cast<unsigned>(sensor.score);
    else
        out << "none";
    out << " open=" << state.openDescriptors << " initialised=" << state.initialised
        << " commands=" << state.commands << " enrolled=" << state.enrolled << " plugged=" << state.plugged
        << " presses=" << state.pressesNeeded << " taken=" << state.pressesTaken << " capacity=" << state.capacity
        << " held=" << state.held << " module_us=" << state.moduleTime.count();
    return out.str();
}

struct FaultWord {
    FaultKind kind;
    FaultPhase phase;
    std::uint16_t status;  // the word a status fault answers
};

// KIND[@PHASE]; the status kind is written status=N with the word to answer. An error
// text when the word is not one.
std::variant<FaultWord, std::string> faultWord(const std::string& text)
{
    // For "status=5@X", at points at the '@', kindText is "status=5", equals is 6, the kind is
    // looked up from "status" and the word 5 is parsed. Without '@' the whole text is kindText.
    const auto at = text.find('@');
    const std::string kindText = text.substr(0, at);
    const auto equals = kindText.find('=');
    const auto kind = parseFaultKind(kindText.substr(0, equals));
    if (!kind)
        return error("unknown fault kind " + kindText.substr(0, equals));
    // A status kind requires "=N" and every other kind forbids it, so "status" alone and "K=3" for
    // another kind K are both refused.
    if ((*kind == FaultKind::Status) != (equals != std::string::npos))
        return error("status takes its word as status=N; no other kind takes a value");
    const auto status =
        equals == std::string::npos ? std::optional<unsigned long>(0) : number(kindText.substr(equals + 1), 0, 0xFFFF);
    if (!status)
        return error("status word must be 0..65535");
    // The phase is the kind's default unless @PHASE names one; either way it must fit the kind.
    FaultPhase phase = defaultPhase(*kind);
    if (at != std::string::npos) {
        const auto chosen = parseFaultPhase(text.substr(at + 1));
        if (!chosen)
            return error("unknown phase " + text.substr(at + 1));
        phase = *chosen;
    }
    if (!faultFitsPhase(*kind, phase))
        return error(std::string(faultKindName(*kind)) + " cannot hit " + faultPhaseName(phase));
    return FaultWord{*kind, phase, static_cast<std::uint16_t>(*status)};
}

// A command code such as 0x100F, or "any" for kAnyCommand.
std::optional<int> commandCode(const std::string& word)
{
    if (word == "any")
        return kAnyCommand;
    const auto code = number(word, 0, 0xFFFF);
    return code ? std::optional<int>(static_cast<int>(*code)) : std::nullopt;
}

const char kBadCommand[] = "command must be a 16-bit code such as 0x100F, or any";

std::string fault(EmulatedModule& module, const std::vector<std::string>& words)
{
    // words holds "fault", CMD, KIND[@PHASE] and an optional COUNT.
    if (words.size() < 3 || words.size() > 4)
        return error("usage: fault CMD KIND[@PHASE] [COUNT]");
    const auto code = commandCode(words[1]);
    if (!code)
        return error(kBadCommand);
    const int command = *code;
    const auto parsed = faultWord(words[2]);
    if (const auto* refusal = std::get_if<std::string>(&parsed))
        return *refusal;
    const FaultWord& chosen = std::get<FaultWord>(parsed);
    // Without a COUNT the fault is armed for one exchange; a given COUNT must be 1 to 1000000.
    unsigned long count = 1;
    if (words.size() == 4) {
        const auto given = number(words[3], 1, 1000000);
        if (!given)
            return error("count must be a positive number");
        count = *given;
    }
    // Status faults go to injectStatus because injectFault refuses FaultKind::Status.
    if (chosen.kind == FaultKind::Status)
        module.injectStatus(command, chosen.status, static_cast<unsigned>(count));
    else
        module.injectFault(command, chosen.kind, chosen.phase, static_cast<unsigned>(count));
    return "ok";
}

}  // namespace

std::string runControlCommand(EmulatedModule& module, const std::string& line)
{
    // Reading with >> skips any run of spaces or tabs, so extra whitespace between words does not
    // change the command.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return error("empty command");
    const std::string& verb = words[0];
    if (verb == "press") {
        if (words.size() < 2 || words.size() > 3)
            return error("usage: press K [SCORE]");
        const auto identity = number(words[1], 1, 65535);
        // Without a score the press uses 80, the same default as EmulatedModule::press.
        const auto score = words.size() == 3 ? number(words[2], 0, 255) : std::optional<unsigned long>(80);
        if (!identity || !score)
            return error("finger must be 1..65535 and score 0..255");
        module.press(static_cast<std::uint16_t>(*identity), static_cast<std::uint8_t>(*score));
        return "ok";
    }
    if (verb == "presses") {
        // A wrong word count and an out-of-range number both give the same usage reply.
        const auto presses = words.size() == 2 ? number(words[1], 1, 100) : std::nullopt;
        if (!presses)
            return error("usage: presses N (1..100)");
        module.setPressesNeeded(static_cast<int>(*presses));
        return "ok";
    }
    if (verb == "fault")
        return fault(module, words);
    if (verb == "hold") {
        const auto code = words.size() == 2 ? commandCode(words[1]) : std::nullopt;
        // A bad code gets the code error; a wrong word count gets the usage text.
        if (!code)
            return error(words.size() == 2 ? kBadCommand : "usage: hold CMD");
        module.holdAnswer(*code);
        return "ok";
    }
    // Every remaining verb takes no arguments, so an unknown verb given arguments is answered with
    // this error rather than with "unknown command".
    if (words.size() != 1)
        return error(verb + " takes no arguments");
    if (verb == "lift") {
        module.lift();
    } else if (verb == "unplug") {
        module.unplug();
    } else if (verb == "replug") {
        module.replug();
    } else if (verb == "release") {
        module.releaseAnswers();
    } else if (verb == "clear") {
        module.clearFaults();
    } else if (verb == "state") {
        // state returns its own "ok ..." line instead of the bare "ok" below.
        return describeState(module);
    } else {
        return error("unknown command " + verb);
    }
    return "ok";
}

}  // namespace qfm::emu
