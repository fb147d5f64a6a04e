// Value-modifier expressions.
#include "TbemTestUtil.h"

#include "formix/Exception.h"
#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/ValueList.h"
#include "libtbem/src/TmlExpression.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

using namespace tbemtest;
using BTML::TmlExpression;

// Each case builds a fresh expression, so no parse state carries over between texts, and the
// second eval shows that evaluating leaves nothing behind that changes the next result.
TEST(TbemExpression, EvaluatesInItsVariable)
{
    struct Case {
        const char* text;
        double x;
        double expected;
    } cases[] = {
        {"x*10", 2.5, 25},     {"PI", 0, 3.141592653589793},
        {"x+y", 2, 2}, // an unknown name is a variable of its own, 0
        {"x*0.1-40", 500, 10}, {"sqrt(x)", 16, 4},
    };
    for (const auto& c : cases) {
        TmlExpression e;
        ASSERT_TRUE(e.init(c.text, "x")) << c.text;
        EXPECT_TRUE(e.isInitialized());
        EXPECT_DOUBLE_EQ(e.eval(c.x), c.expected) << c.text;
        EXPECT_DOUBLE_EQ(e.eval(c.x), c.expected) << c.text; // evaluating again gives the same
    }
}

TEST(TbemExpression, InitFailuresTable)
{
    // The text "x" parses in both of the last two cases, yet the variable names "res" and "PI" are
    // each refused with the same logged error.
    struct Case {
        const char* text;
        const char* variable;
        const char* logged;
    } cases[] = {
        {"", "x", "TmlDescriptor::parseModifier: Formix comments: Empty Expression []"},
        {"x*", "x", "TmlDescriptor::parseModifier: Formix comments: Syntax error [x*]"},
        {"x", "res", "TmlDescriptor::parseModifier: Formix comments: Other error: 3 [x]"},
        {"x", "PI", "TmlDescriptor::parseModifier: Formix comments: Other error: 3 [x]"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        TmlExpression e;
        EXPECT_FALSE(e.init(c.text, c.variable));
        EXPECT_FALSE(e.isInitialized());
        // Each failed init is expected to log its INFO line exactly once, with the offending text
        // repeated in brackets.
        EXPECT_EQ(log.count(std::string("[INFO] ") + c.logged), 1) << c.logged;
    }
}

TEST(TbemExpression, FailedEvaluationIsReportedAndLogged)
{
    LogCapture log;
    TmlExpression e;
    ASSERT_TRUE(e.init("10/x", "x"));
    double r = -1;
    // Dividing 10 by x=0 fails, so tryEval returns false and overwrites r with 0. eval also gives
    // 0, and each failure logs once, which makes the count 2.
    EXPECT_FALSE(e.tryEval(0, r));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(e.eval(0), 0);
    EXPECT_EQ(log.count("TmlExpression::eval: failed to eval res=10/x, where x=0"), 2);
    EXPECT_TRUE(e.isInitialized());
    EXPECT_DOUBLE_EQ(e.eval(4), 2.5); // the next evaluation starts afresh
    // A huge input is logged without an out-of-range conversion.
    TmlExpression big;
    // 1/(x-x) fails for any x, so the log line is written with x=1e300, which shows up clamped to
    // 2147483647, the largest int.
    ASSERT_TRUE(big.init("1/(x-x)", "x"));
    EXPECT_FALSE(big.tryEval(1e300, r));
    EXPECT_TRUE(log.has("where x=2147483647"));
}

TEST(TbemExpression, SecondInitKeepsOldVariable)
{
    TmlExpression e;
    ASSERT_TRUE(e.init("x+1", "x"));
    // The second init returns false, but eval(1) gives 3 = 1+2, so the new text "x+2" is what gets
    // evaluated.
    EXPECT_FALSE(e.init("x+2", "x"));
    EXPECT_TRUE(e.isInitialized());
    EXPECT_DOUBLE_EQ(e.eval(1), 3);
}

TEST(TbemExpression, CopiesRepeatInit)
{
    LogCapture log;
    TmlExpression source;
    ASSERT_TRUE(source.init("x/0+1", "x"));
    // The copy repeats init from the source's text and variable. Both evaluations of x/0+1 at x=3
    // fail and each logs on its own, giving a count of 2, and both return 0.
    TmlExpression copy(source);
    EXPECT_TRUE(copy.isInitialized());
    EXPECT_EQ(source.eval(3), copy.eval(3));
    EXPECT_EQ(log.count("failed to eval res=x/0+1, where x=3"), 2);

    TmlExpression never;
    // Copying an expression that was never initialized yields one that is not initialized either.
    TmlExpression neverCopy(never);
    EXPECT_FALSE(neverCopy.isInitialized());

    TmlExpression failed;
    log.clear();
    EXPECT_FALSE(failed.init("x*", "x"));
    // The copy reruns init on the failed text, so the syntax error is logged a second time.
    TmlExpression failedCopy(failed);
    EXPECT_FALSE(failedCopy.isInitialized());
    EXPECT_EQ(log.count("Syntax error [x*]"), 2);
}

// One operation of the variable and a number is computed without the engine; the results must be
// the engine's to the bit, failures included (x/0 and c/x stay with the engine).
TEST(TbemExpression, SingleOperationsMatchTheEngineBitForBit)
{
    // The texts put the number on either side of each operator and also cover a trailing '#'
    // comment, division by zero, an overlong literal and the unknown name y.
    const char* const texts[] = {
        "x*0.1",
        "x/10",
        "x+273.15",
        "x-40",
        "0.1*x",
        "273.15+x",
        "40-x",
        "x * 3 # scale",
        "x/0.001",
        "x/0",
        "x/0.0",
        "10/x",
        "0/x",
        "x*0",
        "0-x",
        "x*123456789012345678901234567890",
        "x/.5",
        "x+0",
        "x-0",
        "2*x",
        "x*1.7976931348623157",
        "y*2",
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Signed zeros, a subnormal, the largest double, NaN of both signs and both infinities make
    // the comparison reach sign and payload bits.
    const double xs[] = {
        0,
        -0.0,
        1,
        -1,
        0.5,
        3,
        -40,
        1e300,
        -1e300,
        1.7976931348623157e308,
        4.9e-324,
        -2.2250738585072014e-308,
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        inf,
        -inf,
    };
    // Comparing raw bits makes NaN equal to a NaN with the same bits and tells 0 apart from -0,
    // which EXPECT_EQ on doubles cannot do.
    auto bits = [](double v) {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    for (const char* text : texts) {
        TmlExpression direct;
        ASSERT_TRUE(direct.init(text, "x")) << text;
        Formix::FunctionList functions;
        functions.AddDefaultFunctions();
        Formix::ValueList values;
        // The reference engine gets res, the default values and x, and parses "res=" plus the
        // text, so its result lands in res.
        values.Add("res", 0, false);
        values.AddDefaultValues();
        values.Add("x", 0, false);
        Formix::Expression engine;
        engine.SetFunctionList(&functions);
        engine.SetValueList(&values);
        engine.Parse(std::string("res=") + text);
        for (const double x : xs) {
            *values.GetAddress("x") = x;
            double expected = 0;
            bool engineOk = true;
            try {
                engine.Evaluate();
                expected = *values.GetAddress("res");
            } catch (const Formix::Exception&) {
                engineOk = false;
            }
            // A fresh capture for each x keeps the log check to this one evaluation.
            LogCapture log;
            double got = -1;
            EXPECT_EQ(direct.tryEval(x, got), engineOk) << text << " x=" << x;
            EXPECT_EQ(bits(got), bits(expected))
                << text << " x=" << x << " got " << got << " want " << expected;
            EXPECT_EQ(log.has("TmlExpression::eval: failed to eval"), !engineOk) << text << " x=" << x;
        }
    }
}
