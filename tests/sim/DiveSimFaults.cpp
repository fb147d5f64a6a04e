#include "tests/sim/DiveSimFaults.h"

#include <charconv>
#include <stdexcept>
#include <string>

namespace Sim
{

namespace
{

std::uint32_t number(std::string_view text, std::string_view token)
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

DiveFaultRule parseRule(std::string_view rule)
{
    DiveFaultRule out;
    bool haveAction = false;
    auto action = [&](DiveFaultAction a, std::uint32_t arg, std::string_view token) {
        if (haveAction)
            throw std::invalid_argument("fault script: second action '" + std::string(token) + "'");
        haveAction = true;
        out.action = a;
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
        const auto eq = token.find('=');
        const std::string_view key = token.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
        const bool hasValue = eq != std::string_view::npos;
        if (key == "cmd" && hasValue) {
            const std::uint32_t v = number(value, token);
            if (v > 0xFF)
                throw std::invalid_argument("fault script: value out of range in '" + std::string(token) +
                                            "'");
            out.command = static_cast<std::uint8_t>(v);
        } else if (key == "n" && hasValue) {
            out.nth = number(value, token);
            if (out.nth == 0)
                throw std::invalid_argument("fault script: n counts from 1 in '" + std::string(token) + "'");
        } else if (key == "times" && hasValue) {
            out.times = number(value, token);
        } else if (key == "silence" && !hasValue) {
            action(DiveFaultAction::Silence, 0, token);
        } else if (key == "delay" && hasValue) {
            action(DiveFaultAction::Delay, number(value, token), token);
        } else if (key == "short" && hasValue) {
            action(DiveFaultAction::Short, number(value, token), token);
        } else if (key == "long" && hasValue) {
            action(DiveFaultAction::Long, number(value, token), token);
        } else if (key == "badsum" && !hasValue) {
            action(DiveFaultAction::BadChecksum, 0, token);
        } else if (key == "status" && hasValue) {
            action(DiveFaultAction::Status, number(value, token) & 0xFF, token);
        } else if (key == "truncate" && hasValue) {
            action(DiveFaultAction::Truncate, number(value, token), token);
        } else if (key == "portloss" && !hasValue) {
            action(DiveFaultAction::PortLoss, 0, token);
        } else {
            throw std::invalid_argument("fault script: unknown token '" + std::string(token) + "'");
        }
    }
    if (!haveAction)
        throw std::invalid_argument("fault script: rule without action '" + std::string(rule) + "'");
    return out;
}

} // namespace

std::vector<DiveFaultRule> parseDiveFaultScript(std::string_view text)
{
    std::vector<DiveFaultRule> rules;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of(";\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view rule = text.substr(pos, end - pos);
        if (const auto hash = rule.find('#'); hash != std::string_view::npos)
            rule = rule.substr(0, hash);
        if (rule.find_first_not_of(" \t\r") != std::string_view::npos)
            rules.push_back(parseRule(rule));
        pos = end + 1;
    }
    return rules;
}

void DiveFaults::set(std::vector<DiveFaultRule> rules)
{
    mRules.clear();
    for (auto& rule : rules)
        mRules.push_back(Active{rule, 0});
}

std::vector<DiveFaultRule> DiveFaults::fire(std::uint8_t command)
{
    std::vector<DiveFaultRule> firing;
    for (Active& active : mRules) {
        if (active.rule.command && *active.rule.command != command)
            continue;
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
