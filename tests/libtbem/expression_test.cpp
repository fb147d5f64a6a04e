// Value-modifier expressions.
#include "TbemTestUtil.h"

#include "libtbem/src/TmlExpression.h"

#include <cmath>

using namespace tbemtest;
using BTML::TmlExpression;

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
        EXPECT_EQ(log.count(std::string("[INFO] ") + c.logged), 1) << c.logged;
    }
}

TEST(TbemExpression, FailedEvaluationIsReportedAndLogged)
{
    LogCapture log;
    TmlExpression e;
    ASSERT_TRUE(e.init("10/x", "x"));
    double r = -1;
    EXPECT_FALSE(e.tryEval(0, r));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(e.eval(0), 0);
    EXPECT_EQ(log.count("TmlExpression::eval: failed to eval res=10/x, where x=0"), 2);
    EXPECT_TRUE(e.isInitialized());
    EXPECT_DOUBLE_EQ(e.eval(4), 2.5); // the next evaluation starts afresh
    // A huge input is logged without an out-of-range conversion.
    TmlExpression big;
    ASSERT_TRUE(big.init("1/(x-x)", "x"));
    EXPECT_FALSE(big.tryEval(1e300, r));
    EXPECT_TRUE(log.has("where x=2147483647"));
}

TEST(TbemExpression, SecondInitKeepsOldVariable)
{
    TmlExpression e;
    ASSERT_TRUE(e.init("x+1", "x"));
    EXPECT_FALSE(e.init("x+2", "x"));
    EXPECT_TRUE(e.isInitialized());
    EXPECT_DOUBLE_EQ(e.eval(1), 3);
}

TEST(TbemExpression, CopiesRepeatInit)
{
    LogCapture log;
    TmlExpression source;
    ASSERT_TRUE(source.init("x/0+1", "x"));
    TmlExpression copy(source);
    EXPECT_TRUE(copy.isInitialized());
    EXPECT_EQ(source.eval(3), copy.eval(3));
    EXPECT_EQ(log.count("failed to eval res=x/0+1, where x=3"), 2);

    TmlExpression never;
    TmlExpression neverCopy(never);
    EXPECT_FALSE(neverCopy.isInitialized());

    TmlExpression failed;
    log.clear();
    EXPECT_FALSE(failed.init("x*", "x"));
    TmlExpression failedCopy(failed);
    EXPECT_FALSE(failedCopy.isInitialized());
    EXPECT_EQ(log.count("Syntax error [x*]"), 2);
}
