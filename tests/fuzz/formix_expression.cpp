// Parses and evaluates arbitrary text with the default function and value lists, directly and
// the way the codec's value modifiers do it ("res=" + text). Every failure must be a
// Formix::Exception; anything else (a crash, a sanitizer report, another exception) is a finding.
#include "formix/Exception.h"
#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/ValueList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

void parseAndEvaluate(Formix::Expression& expression, const std::string& text)
{
    try {
        expression.Parse(text);
    } catch (const Formix::Exception&) {
        // A failed parse leaves no tree behind.
        try {
            expression.Evaluate();
            std::abort();
        } catch (const Formix::Exception& e) {
            if (e.GetType() != Formix::EmptyExpressionException::kType)
                std::abort();
        }
        return;
    }
    // Twice: assignments and seeds change the variables the second run reads.
    for (int i = 0; i < 2; ++i) {
        try {
            expression.Evaluate();
        } catch (const Formix::Exception&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Formix::FunctionList functions;
    functions.AddDefaultFunctions();
    Formix::ValueList values;
    values.Add("res", 0, false);
    values.AddDefaultValues();
    values.Add("x", 12.5, false);
    Formix::Expression expression;
    expression.SetFunctionList(&functions);
    expression.SetValueList(&values);

    parseAndEvaluate(expression, text);
    parseAndEvaluate(expression, "res=" + text);

    // Every variable the texts created can be read back.
    for (std::size_t i = 0; i < values.Count(); ++i) {
        std::string name;
        double value = 0;
        values.Item(i, &name, &value);
    }
    return 0;
}
