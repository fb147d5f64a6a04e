// The words of the simulators' fault scripts (NspSimFaults.h, DiveSimFaults.h): numbers, the
// blank-separated tokens of a rule, and the one action a rule may name. Every failure throws
// std::invalid_argument with a text that starts "fault script: " and names the token.
#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Sim
{

// Decimal, or hexadecimal after "0x".
inline std::uint32_t faultScriptNumber(std::string_view text, std::string_view token)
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

// A number of at most 0xFF.
inline std::uint8_t faultScriptByte(std::string_view text, std::string_view token)
{
    const std::uint32_t v = faultScriptNumber(text, token);
    if (v > 0xFF)
        throw std::invalid_argument("fault script: value out of range in '" + std::string(token) + "'");
    return static_cast<std::uint8_t>(v);
}

// The n=N selector: counted from 1.
inline std::uint32_t faultScriptNth(std::string_view text, std::string_view token)
{
    const std::uint32_t n = faultScriptNumber(text, token);
    if (n == 0)
        throw std::invalid_argument("fault script: n counts from 1 in '" + std::string(token) + "'");
    return n;
}

// Calls `f(piece)` for every stretch of `text` between the characters of `separators`, empty
// ones and the last one included.
template <class F> void forEachFaultScriptPiece(std::string_view text, std::string_view separators, F&& f)
{
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of(separators, pos);
        if (end == std::string_view::npos)
            end = text.size();
        f(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// `text` up to its first '#'.
inline std::string_view withoutFaultScriptComment(std::string_view text)
{
    return text.substr(0, text.find('#'));
}

inline bool isBlankFaultScriptText(std::string_view text)
{
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// One token of a rule: "key" or "key=value".
struct FaultScriptToken {
    std::string_view text;
    std::string_view key;
    std::string_view value;
    bool hasValue = false;
};

// Calls `f(token)` for every blank-separated token of `rule`, in order.
template <class F> void forEachFaultScriptToken(std::string_view rule, F&& f)
{
    std::size_t pos = 0;
    while (pos < rule.size()) {
        while (pos < rule.size() && (rule[pos] == ' ' || rule[pos] == '\t' || rule[pos] == '\r'))
            ++pos;
        std::size_t end = pos;
        while (end < rule.size() && rule[end] != ' ' && rule[end] != '\t' && rule[end] != '\r')
            ++end;
        if (end == pos)
            break;
        FaultScriptToken t;
        t.text = rule.substr(pos, end - pos);
        pos = end;
        const auto eq = t.text.find('=');
        t.key = t.text.substr(0, eq);
        t.hasValue = eq != std::string_view::npos;
        t.value = t.hasValue ? t.text.substr(eq + 1) : std::string_view();
        f(t);
    }
}

// The action of a rule being read: a second one is refused.
template <class Action> struct FaultScriptAction {
    bool present = false;
    Action action{};
    std::uint32_t arg = 0;

    void set(Action a, std::uint32_t value, std::string_view token)
    {
        if (present)
            throw std::invalid_argument("fault script: second action '" + std::string(token) + "'");
        present = true;
        action = a;
        arg = value;
    }
    // `rule` with the action; `missing` (after "fault script: ") is thrown when there is none.
    template <class Rule> Rule into(Rule rule, const std::string& missing) const
    {
        if (!present)
            throw std::invalid_argument("fault script: " + missing);
        rule.action = action;
        rule.arg = arg;
        return rule;
    }
};

// The rules of a script, each read by `parse`. Rules are separated by ';' and line ends; a '#'
// starts a comment that ends at the next ';' or, with `commentEndsLine`, only at the line's end.
template <class Rule, class Parse>
std::vector<Rule> parseFaultScriptRules(std::string_view text, bool commentEndsLine, Parse&& parse)
{
    std::vector<Rule> rules;
    auto take = [&](std::string_view piece) {
        const std::string_view rule = withoutFaultScriptComment(piece);
        if (!isBlankFaultScriptText(rule))
            rules.push_back(parse(rule));
    };
    if (!commentEndsLine) {
        forEachFaultScriptPiece(text, ";\n", take);
        return rules;
    }
    forEachFaultScriptPiece(text, "\n", [&](std::string_view line) {
        forEachFaultScriptPiece(withoutFaultScriptComment(line), ";", take);
    });
    return rules;
}

} // namespace Sim
