// The node kinds: evaluation order, assignments, variables added on use, sequences, function
// argument parsing and counting, and their exceptions.
#include "FormixFixture.h"

#include <cmath>
#include <limits>

using namespace FormixTest;

namespace
{

using FormixNodes = Evaluator;

TEST_F(FormixNodes, DivisionAndPower)
{
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"2^0.5", std::sqrt(2.0)}, {"0^0", 1}, {"7/2", 3.5}, {"-7/2", -3.5}, {"2^10", 1024}, {"4^-0.5", 0.5},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(eval(c.text), c.expected) << c.text;

    for (const char* text : {"1/0", "0/0", "1/-0", "x/(y-y)"})
        expectFailure(text, {6});

    set("y", std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(eval("x/y"))) << "a NaN divisor passes";
    set("y", std::numeric_limits<double>::infinity());
    EXPECT_EQ(eval("1/y"), 0);
}

TEST_F(FormixNodes, OperandOrder)
{
    // The divisor is evaluated first, the other operators go left to right.
    EXPECT_EQ(eval("(a=2)/(a=4)"), 0.5);
    EXPECT_EQ(var("a"), 2);
    EXPECT_EQ(eval("(a=2)-(a=4)"), -2);
    EXPECT_EQ(var("a"), 4);
    EXPECT_EQ(eval("(a=3)^(a=2)"), 9);
    EXPECT_EQ(var("a"), 2);
    // A division by zero stops before the dividend runs.
    EXPECT_THROW(eval("(b=5)/0"), Formix::DivideByZeroException);
    EXPECT_EQ(var("b"), 0);
}

TEST_F(FormixNodes, PowerErrorsComeFromErrno)
{
    // Domain error, overflow, pole and underflow all set errno in the math library.
    for (const char* text : {"(-8)^(1/3)", "10^400", "0^-1", "10^-400"})
        expectFailure(text, {5, "^"});
    // NaN and infinities that raise no errno pass unchanged.
    set("n", std::nan(""));
    EXPECT_TRUE(std::isnan(eval("n^2")));
    EXPECT_EQ(eval("n^0"), 1);
    // errno left set by an operand that did not throw ("clamp" has no test of its own) makes
    // the power fail too.
    set("big", std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(eval("clamp(big,0,1)")));
    expectFailure("clamp(big,0,1)^1", {5, "^"});
}

TEST_F(FormixNodes, Assignments)
{
    EXPECT_EQ(eval("a=a+1"), 1);
    EXPECT_EQ(var("a"), 1);
    EXPECT_EQ(expression.Evaluate(), 2) << "the same tree again";
    EXPECT_EQ(var("a"), 2);
    expectFailure("PI=3", {13, "PI", 0, 2});
    expectFailure(" E = 3", {13, "E", 1, 3});
    EXPECT_EQ(var("PI"), 3.141592653589793);
    expectFailure("a=", {15, "", 0, 1});
    expectFailure("=1", {15, "", 0, 1});
    expectFailure("a b=1", {15, "", 0, 4});
}

TEST_F(FormixNodes, VariablesAreAddedOnUse)
{
    EXPECT_EQ(eval("x"), 0);
    ASSERT_NE(values.GetAddress("x"), nullptr);
    EXPECT_FALSE(values.IsConstant("x"));
    // Evaluation reads through the address, not a copy taken at parse time.
    expression.Parse("x*2");
    *values.GetAddress("x") = 21;
    EXPECT_EQ(expression.Evaluate(), 42);

    Formix::Expression bare;
    bare.SetFunctionList(&functions);
    const struct {
        const char* text;
        std::size_t start, end;
    } noList[] = {{"x", 0, 0}, {" y=1", 1, 1}, {"rand(&s)", 6, 6}};
    for (const auto& c : noList) {
        try {
            bare.Parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const Formix::Exception& e) {
            EXPECT_EQ(e.GetType(), 7) << c.text;
            EXPECT_EQ(e.GetStart(), c.start) << c.text;
            EXPECT_EQ(e.GetEnd(), c.end) << c.text;
        }
    }
    // Numbers need no list.
    bare.Parse("1+2");
    EXPECT_EQ(bare.Evaluate(), 3);
}

TEST_F(FormixNodes, Sequences)
{
    EXPECT_EQ(eval("1;2;3"), 3);
    EXPECT_EQ(eval("1;2;"), 2);
    EXPECT_EQ(eval("x=3;x*x"), 9);
    expectFailure(";1", {15, "", 0, 0});
    expectFailure("1;;2", {15, "", 2, 2});
    expectFailure(";", {15});
    expectFailure("1;(2", {16, "", 3, 3});
}

TEST_F(FormixNodes, FunctionArguments)
{
    const struct {
        const char* text;
        Failure failure;
    } cases[] = {
        {"sqrt()", {12, "sqrt", 4, 5}},
        {"sqrt(1,2)", {12, "sqrt", 4, 8}},
        {"sqrt(&x)", {12, "sqrt", 4, 7}},
        {"min(3)", {12, "min", 3, 5}},
        {"if(1,2)", {12, "if", 2, 6}},
        {"rand()", {12, "rand", 4, 5}},
        {"rand(&a,&b)", {12, "rand", 4, 10}},
        {"select(1,2,3,4,5)", {12, "select", 6, 16}},
        {"min(1,,2)", {15, "", 6, 6}},
        {"min(,1)", {15, "", 4, 4}},
        {"min(1,)", {15, "", 6, 6}},
        {"rand(&PI)", {14, "PI", 6, 7}},
        {"rand(&x+1)", {15, "", 5, 9}},
        {"rand(&5)", {15, "", 5, 7}},
        {"rand(&)", {15, "", 5, 6}},
        {"rand(&x&y)", {15, "", 5, 9}},
        // An error inside an argument wins over a wrong count.
        {"sqrt(1/,2)", {15, "", 5, 6}},
        {"max(1,(2)", {16, "", 8, 8}},
    };
    for (const auto& c : cases)
        expectFailure(c.text, c.failure);

    EXPECT_EQ(eval("rand(&seed)"), 38.0 / 32767);
    EXPECT_EQ(var("seed"), 2531011);
    // Value and reference arguments may be interleaved; each keeps its order.
    EXPECT_DOUBLE_EQ(eval("rect2pol(&r, 3, &a, 4)"), 5);
    EXPECT_DOUBLE_EQ(var("r"), 5);
    EXPECT_DOUBLE_EQ(var("a"), std::atan2(4.0, 3.0));
    EXPECT_EQ(eval("max((1;5), min(2,(3)))"), 5);
}

} // namespace
