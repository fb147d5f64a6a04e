/*
 * Turns dive fault-script text into DiveFaultRule values and keeps, for each rule, a count of the
 * matching requests it has seen. parseDiveFaultScript splits the text with the shared script
 * reader, and parseRule reads the tokens of each rule. DiveFaults::set loads the parsed rules with
 * fresh counts, and fire is then called once per request to pick the rules that apply to it, in
 * script order.
 */
#include "tests/sim/DiveSimFaults.h"

#include "tests/sim/FaultScriptText.h"

#include <stdexcept>
#include <string>

namespace Sim
{

namespace
{

// Selectors may repeat, and the later value wins; a second action token throws through
// FaultScriptAction::set. A key in the wrong form, such as 'silence=1' or a bare 'delay', falls
// through to the unknown-token error. The status value is masked to its low byte, so status=0x1FF
// stores 0xFF.
DiveFaultRule parseRule(std::string_view rule)
{
    DiveFaultRule out;
    FaultScriptAction<DiveFaultAction> action;
    forEachFaultScriptToken(rule, [&](const FaultScriptToken& t) {
        const std::string_view key = t.key;
        if (key == "cmd" && t.hasValue)
            out.command = faultScriptByte(t.value, t.text);
        else if (key == "n" && t.hasValue)
            out.nth = faultScriptNth(t.value, t.text);
        else if (key == "times" && t.hasValue)
            out.times = faultScriptNumber(t.value, t.text);
        else if (key == "silence" && !t.hasValue)
            action.set(DiveFaultAction::Silence, 0, t.text);
        else if (key == "delay" && t.hasValue)
            action.set(DiveFaultAction::Delay, faultScriptNumber(t.value, t.text), t.text);
        else if (key == "short" && t.hasValue)
            action.set(DiveFaultAction::Short, faultScriptNumber(t.value, t.text), t.text);
        else if (key == "long" && t.hasValue)
            action.set(DiveFaultAction::Long, faultScriptNumber(t.value, t.text), t.text);
        else if (key == "badsum" && !t.hasValue)
            action.set(DiveFaultAction::BadChecksum, 0, t.text);
        else if (key == "status" && t.hasValue)
            action.set(DiveFaultAction::Status, faultScriptNumber(t.value, t.text) & 0xFF, t.text);
        else if (key == "truncate" && t.hasValue)
            action.set(DiveFaultAction::Truncate, faultScriptNumber(t.value, t.text), t.text);
        else if (key == "portloss" && !t.hasValue)
            action.set(DiveFaultAction::PortLoss, 0, t.text);
        else if (key == "noecho" && !t.hasValue)
            action.set(DiveFaultAction::NoEcho, 0, t.text);
        else if (key == "noise" && t.hasValue)
            action.set(DiveFaultAction::Noise, faultScriptNumber(t.value, t.text), t.text);
        else if (key == "noiseafter" && t.hasValue)
            action.set(DiveFaultAction::NoiseAfter, faultScriptNumber(t.value, t.text), t.text);
        else
            throw std::invalid_argument("fault script: unknown token '" + std::string(t.text) + "'");
    });
    // A rule made only of selectors, such as 'cmd=5 n=2', throws here, and the message names the
    // whole rule.
    return action.into(out, "rule without action '" + std::string(rule) + "'");
}

} // namespace

std::vector<DiveFaultRule> parseDiveFaultScript(std::string_view text)
{
    // Passing false splits on both ';' and line ends before comments are stripped, so a '#'
    // comment ends at whichever comes first.
    return parseFaultScriptRules<DiveFaultRule>(text, false, &parseRule);
}

void DiveFaults::set(std::vector<DiveFaultRule> rules)
{
    // All counts restart at zero, so n= counts again from the first request after each set.
    mRules.clear();
    for (auto& rule : rules)
        mRules.push_back(Active{rule, 0});
}

// Worked example: with n=3 times=2, matching requests 1 and 2 are skipped, 3 and 4 fire (4 < 3+2),
// and 5 onward are skipped; with times=0 the rule fires from the third request on without end.
// Without cmd, every request counts as matching.
std::vector<DiveFaultRule> DiveFaults::fire(std::uint8_t command)
{
    std::vector<DiveFaultRule> firing;
    for (Active& active : mRules) {
        if (active.rule.command && *active.rule.command != command)
            continue;
        // The count is raised before the window checks, so requests outside the window still
        // advance it.
        const std::uint32_t index = ++active.seen;
        if (index < active.rule.nth)
            continue;
        if (active.rule.times != 0 && index >= active.rule.nth + active.rule.times)
            continue;
        firing.push_back(active.rule);
    }
    return firing;
}

} // namespace Sim
