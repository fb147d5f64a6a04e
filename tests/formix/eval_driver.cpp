// Evaluates expressions for the differential test. One JSON object per input line:
//     {"vars": [["x", "<hex double>"], ...], "text": "...", "repeat": n}
// The variables are added in order, then the constants E and PI; the text is parsed once and
// evaluated `repeat` times (default 1). One JSON object per output line:
//     {"ok": true, "value": "<hex>", "vars": [["x", "<hex>"], ...]}  (every list item in order)
//     {"ok": false, "code": n, "value": "...", "start": s, "end": e, "vars": [...]}
// Doubles travel as hexadecimal text from std::to_chars, so nothing depends on the locale and
// nothing is rounded.
#include "formix/Exception.h"
#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/ValueList.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <iostream>
#include <string>

namespace
{

std::string hexDouble(double v)
{
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::hex);
    return std::string(buffer, result.ptr);
}

double parseHexDouble(const std::string& text)
{
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::hex);
    return v;
}

nlohmann::json listItems(const Formix::ValueList& list)
{
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < list.Count(); ++i) {
        std::string name;
        double value = 0;
        list.Item(i, &name, &value);
        items.push_back({name, hexDouble(value)});
    }
    return items;
}

// -1 stands for an unset position.
long long position(std::size_t p)
{
    return p == Formix::Exception::kNoPosition ? -1 : static_cast<long long>(p);
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const nlohmann::json in = nlohmann::json::parse(line);
        Formix::FunctionList functions;
        functions.AddDefaultFunctions();
        Formix::ValueList values;
        nlohmann::json out;
        try {
            const nlohmann::json variables = in.value("vars", nlohmann::json::array());
            for (const auto& pair : variables)
                values.Add(pair.at(0).get<std::string>(), parseHexDouble(pair.at(1).get<std::string>()),
                           false);
            values.AddDefaultValues();
            Formix::Expression expression;
            expression.SetFunctionList(&functions);
            expression.SetValueList(&values);
            expression.Parse(in.at("text").get<std::string>());
            double result = 0;
            for (int i = 0, n = in.value("repeat", 1); i < n; ++i)
                result = expression.Evaluate();
            out = {{"ok", true}, {"value", hexDouble(result)}};
        } catch (const Formix::Exception& e) {
            out = {{"ok", false},
                   {"code", e.GetType()},
                   {"value", e.GetValue()},
                   {"start", position(e.GetStart())},
                   {"end", position(e.GetEnd())}};
        }
        out["vars"] = listItems(values);
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    return 0;
}
