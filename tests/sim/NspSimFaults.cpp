/*
 * Turns the text form of a fault script into FaultRule values and gives each FaultAction its text
 * name. parseFaultScript leaves the splitting into rules to the shared parseFaultScriptRules
 * helper and hands it parseRule, which reads one rule's tokens into optional selectors and exactly
 * one action collected through FaultScriptAction.
 */
#include "tests/sim/NspSimFaults.h"

#include "Duraridev/Protocol/NspPacket.h"
#include "tests/sim/FaultScriptText.h"

#include <stdexcept>

namespace Sim
{

namespace
{

// The three names map to their NSP error flags; any other text goes to faultScriptByte together
// with the whole token.
std::uint32_t parseErrorFlags(std::string_view text, std::string_view token)
{
    if (text == "failed")
        return NSP_ERROR_FLAG_FAILED;
    if (text == "notsupported")
        return NSP_ERROR_FLAG_NOT_SUPPORTED;
    if (text == "retry")
        return NSP_ERROR_FLAG_RETRY;
    return faultScriptByte(text, token);
}

// Selectors (id, sub, n, times) are written straight into `out`, while every action goes through
// action.set with its argument and token; action.into then stores the action in `out`.
FaultRule parseRule(std::string_view rule)
{
    FaultRule out;
    FaultScriptAction<FaultAction> action;
    forEachFaultScriptToken(rule, [&](const FaultScriptToken& t) {
        const std::string_view key = t.key;
        const std::string_view value = t.value;
        const std::string_view token = t.text;
        auto needValue = [&] {
            if (!t.hasValue)
                throw std::invalid_argument("fault script: '" + std::string(token) + "' needs a value");
        };
        // "drop" and "duplicate" match only without a value, so "drop=1" falls through to the
        // unknown-token error.
        if (key == "drop" && !t.hasValue) {
            action.set(FaultAction::Drop, 0, token);
        } else if (key == "duplicate" && !t.hasValue) {
            action.set(FaultAction::Duplicate, 0, token);
        } else if (key == "portloss") {
            // A bare "portloss" gives argument 0, which the endpoint treats as an immediate loss
            // that ends the handling of further requests.
            action.set(FaultAction::PortLoss, t.hasValue ? faultScriptNumber(value, token) : 0, token);
        } else if (key == "id" || key == "sub" || key == "n" || key == "times" || key == "delay" ||
                   key == "wrongnum" || key == "error" || key == "short" || key == "oversize") {
            // Every key in this group needs a value, so a bare "times" or "delay" throws naming
            // the token.
            needValue();
            if (key == "id")
                out.id = faultScriptByte(value, token);
            else if (key == "sub")
                out.subId = faultScriptByte(value, token);
            else if (key == "n")
                out.nth = faultScriptNth(value, token);
            else if (key == "times")
                out.times = faultScriptNumber(value, token);
            else if (key == "delay")
                action.set(FaultAction::Delay, faultScriptNumber(value, token), token);
            else if (key == "wrongnum")
                action.set(FaultAction::WrongPacketNumber, faultScriptNumber(value, token), token);
            else if (key == "error")
                action.set(FaultAction::ErrorFlags, parseErrorFlags(value, token), token);
            else if (key == "short")
                action.set(FaultAction::Short, faultScriptNumber(value, token), token);
            else
                action.set(FaultAction::Oversize, faultScriptNumber(value, token), token);
        } else {
            throw std::invalid_argument("fault script: unknown token '" + std::string(token) + "'");
        }
    });
    // The message given here is for a rule that has selectors but no action.
    return action.into(out, "rule '" + std::string(rule) + "' has no action");
}

} // namespace

std::vector<FaultRule> parseFaultScript(std::string_view text)
{
    return parseFaultScriptRules<FaultRule>(text, true, &parseRule);
}

const char* faultActionName(FaultAction action)
{
    switch (action) {
    case FaultAction::Drop:
        return "drop";
    case FaultAction::Duplicate:
        return "duplicate";
    case FaultAction::Delay:
        return "delay";
    case FaultAction::WrongPacketNumber:
        return "wrongnum";
    case FaultAction::ErrorFlags:
        return "error";
    case FaultAction::Short:
        return "short";
    case FaultAction::Oversize:
        return "oversize";
    case FaultAction::PortLoss:
        return "portloss";
    }
    // Reached only for a value outside the enumerators, since every case returns.
    return "unknown";
}

} // namespace Sim
