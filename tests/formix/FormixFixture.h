// A value list and function list set up as the codec's value modifiers set theirs up, and
// helpers to parse, evaluate and check the exceptions of a text.
#pragma once

#include "formix/Exception.h"
#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/ValueList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace FormixTest
{

constexpr std::size_t kUnset = Formix::Exception::kNoPosition;

// What a failing text must raise: its code, and its value and positions where given.
struct Failure {
    int type;
    std::string value = {};
    std::size_t start = kUnset;
    std::size_t end = kUnset;
};

class Evaluator : public ::testing::Test
{
  protected:
    Evaluator()
    {
        functions.AddDefaultFunctions();
        values.AddDefaultValues();
        expression.SetFunctionList(&functions);
        expression.SetValueList(&values);
    }

    double eval(const std::string& text)
    {
        expression.Parse(text);
        return expression.Evaluate();
    }

    double var(const std::string& name)
    {
        double* address = values.GetAddress(name);
        EXPECT_NE(address, nullptr) << name;
        return address ? *address : std::nan("");
    }

    void set(const std::string& name, double value)
    {
        if (double* address = values.GetAddress(name))
            *address = value;
        else
            values.Add(name, value, false);
    }

    // Parses and evaluates; the failure must be exactly `expected` (positions compared always:
    // unset ones must stay unset).
    void expectFailure(const std::string& text, const Failure& expected)
    {
        SCOPED_TRACE("text: '" + text + "'");
        try {
            eval(text);
            ADD_FAILURE() << "no exception";
        } catch (const Formix::Exception& e) {
            EXPECT_EQ(e.GetType(), expected.type);
            EXPECT_EQ(e.GetValue(), expected.value);
            EXPECT_EQ(e.GetStart(), expected.start);
            EXPECT_EQ(e.GetEnd(), expected.end);
        }
    }

    // Only the code is compared.
    int failureCode(const std::string& text)
    {
        try {
            eval(text);
        } catch (const Formix::Exception& e) {
            return e.GetType();
        }
        return 0;
    }

    Formix::FunctionList functions;
    Formix::ValueList values;
    Formix::Expression expression;
};

} // namespace FormixTest
