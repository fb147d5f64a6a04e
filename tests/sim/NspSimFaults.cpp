#include "tests/sim/NspSimFaults.h"

#include "Duraridev/Protocol/NspPacket.h"

#include <charconv>
#include <stdexcept>

namespace Sim
{

namespace
{

std::uint32_t parseNumber(std::string_view text, std::string_view token)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("fault script: bad number in '" + std::string(token) + "'");
    return value;
}

std::uint8_t parseByte(std::string_view text, std::string_view token)
{
    const std::uint32_t v = parseNumber(text, token);
    if (v > 0xFF)
        throw std::invalid_argument("fault script: value out of range in '" + std::string(token) + "'");
    return static_cast<std::uint8_t>(v);
}

std::uint32_t parseErrorFlags(std::string_view text, std::string_view token)
{
    if (text == "failed")
        return NSP_ERROR_FLAG_FAILED;
    if (text == "notsupported")
        return NSP_ERROR_FLAG_NOT_SUPPORTED;
    if (text == "retry")
        return NSP_ERROR_FLAG_RETRY;
    return parseByte(text, token);
}

FaultRule parseRule(std::string_view rule)
{
    FaultRule out;
    bool haveAction = false;
    auto setAction = [&](FaultAction action, std::uint32_t arg, std::string_view token) {
        if (haveAction)
            throw std::invalid_argument("fault script: second action '" + std::string(token) + "'");
        haveAction = true;
        out.action = action;
        out.arg = arg;
    };

    std::size_t pos = 0;
    while (pos < rule.size()) {
        while (pos < rule.size() && (rule[pos] == ' ' || rule[pos] == '\t' || rule[pos] == '\r'))
            ++pos;
        std::size_t end = pos;
        while (end < rule.size() && rule[end] != ' ' && rule[end] != '\t' && rule[end] != '\r')
            ++end;
        if (end == pos)
            break;
        const std::string_view token = rule.substr(pos, end - pos);
        pos = end;

        const std::size_t eq = token.find('=');
        const std::string_view key = token.substr(0, eq);
        const bool hasValue = eq != std::string_view::npos;
        const std::string_view value = hasValue ? token.substr(eq + 1) : std::string_view();
        auto needValue = [&] {
            if (!hasValue)
                throw std::invalid_argument("fault script: '" + std::string(token) + "' needs a value");
        };

        if (key == "id") {
            needValue();
            out.id = parseByte(value, token);
        } else if (key == "sub") {
            needValue();
            out.subId = parseByte(value, token);
        } else if (key == "n") {
            needValue();
            out.nth = parseNumber(value, token);
            if (out.nth == 0)
                throw std::invalid_argument("fault script: n counts from 1 in '" + std::string(token) + "'");
        } else if (key == "times") {
            needValue();
            out.times = parseNumber(value, token);
        } else if (key == "drop" && !hasValue) {
            setAction(FaultAction::Drop, 0, token);
        } else if (key == "duplicate" && !hasValue) {
            setAction(FaultAction::Duplicate, 0, token);
        } else if (key == "delay") {
            needValue();
            setAction(FaultAction::Delay, parseNumber(value, token), token);
        } else if (key == "wrongnum") {
            needValue();
            setAction(FaultAction::WrongPacketNumber, parseNumber(value, token), token);
        } else if (key == "error") {
            needValue();
            setAction(FaultAction::ErrorFlags, parseErrorFlags(value, token), token);
        } else if (key == "short") {
            needValue();
            setAction(FaultAction::Short, parseNumber(value, token), token);
        } else if (key == "oversize") {
            needValue();
            setAction(FaultAction::Oversize, parseNumber(value, token), token);
        } else if (key == "portloss") {
            setAction(FaultAction::PortLoss, hasValue ? parseNumber(value, token) : 0, token);
        } else {
            throw std::invalid_argument("fault script: unknown token '" + std::string(token) + "'");
        }
    }
    if (!haveAction)
        throw std::invalid_argument("fault script: rule '" + std::string(rule) + "' has no action");
    return out;
}

bool isBlank(std::string_view s)
{
    return s.find_first_not_of(" \t\r") == std::string_view::npos;
}

} // namespace

std::vector<FaultRule> parseFaultScript(std::string_view text)
{
    std::vector<FaultRule> rules;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t lineEnd = text.find('\n', pos);
        if (lineEnd == std::string_view::npos)
            lineEnd = text.size();
        std::string_view line = text.substr(pos, lineEnd - pos);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        std::size_t rulePos = 0;
        while (rulePos <= line.size()) {
            std::size_t ruleEnd = line.find(';', rulePos);
            if (ruleEnd == std::string_view::npos)
                ruleEnd = line.size();
            const std::string_view rule = line.substr(rulePos, ruleEnd - rulePos);
            if (!isBlank(rule))
                rules.push_back(parseRule(rule));
            rulePos = ruleEnd + 1;
        }
        pos = lineEnd + 1;
    }
    return rules;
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
    return "unknown";
}

} // namespace Sim
