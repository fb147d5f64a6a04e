// Tokenizer and parser: number and name tokens, comments, precedence and associativity (which
// differ from C: "^" is left-associative and a leading sign binds looser than "^"), and the
// exceptions with their positions.
#include "FormixFixture.h"

#include "formix/Parser.h"

#include <clocale>
#include <cmath>
#include <functional>
#include <pthread.h>
#include <string>

using namespace FormixTest;

namespace
{

using FormixParser = Evaluator;

struct ValueCase {
    const char* text;
    double expected;
};

TEST_F(FormixParser, PrecedenceAndAssociativity)
{
    const ValueCase cases[] = {
        {"2^3^2", 64},       {"-2^2", -4},         {"2*-3", -6},        {"+5", 5},
        {"--3", 3},          {"8-4-2", 2},         {"8/4/2", 1},        {"-2*3", -6},
        {"2^-1", 0.5},       {"1+2*3", 7},         {"(1+2)*3", 9},      {"2*3^2", 18},
        {"-3-2", -5},        {"-(3-2)", -1},       {"2^2*3", 12},       {"1-2+3", 2},
        {"12/3*2", 8},       {"2*3/4", 1.5},       {"+-2", -2},         {"-+2", -2},
        {"1--1", 2},         {"1+-1", 0},          {"1-+1", 0},         {"-2^-2", -0.25},
        {"((((7))))", 7},    {"2^(3^2)", 512},     {"(-2)^2", 4},       {"3*-2^2", -12},
        {"1;2;3", 3},        {"1;2;", 2},          {"(x=3;x*x)+1", 10}, {"  4\t*\r\n2 ", 8},
        {"1 # note\n+2", 3}, {"1 # a\r+2 # b", 3}, {"1#;(\n*5", 5},
    };
    for (const ValueCase& c : cases)
        EXPECT_DOUBLE_EQ(eval(c.text), c.expected) << c.text;
}

TEST_F(FormixParser, AssignmentIsRightAssociative)
{
    EXPECT_EQ(eval("a=b=3"), 3);
    EXPECT_EQ(var("a"), 3);
    EXPECT_EQ(var("b"), 3);
    // The first "=" splits, so "1+b" would be the target of the second one: refused.
    EXPECT_THROW(eval("a=1+b=2"), Formix::SyntaxException);
}

TEST_F(FormixParser, NumberTokens)
{
    const ValueCase cases[] = {
        {".5", 0.5},
        {"5.", 5},
        {".", 0},
        {"0.1", 0.1},
        {"007", 7},
        {"3.14159265358979323846", 3.141592653589793},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"0.30000000000000004441", 0.30000000000000004},
    };
    for (const ValueCase& c : cases)
        EXPECT_DOUBLE_EQ(eval(c.text), c.expected) << c.text;
    // No exponent: "1e5" is the number 1 followed by the name e5, two operands in a row.
    EXPECT_THROW(eval("1e5"), Formix::SyntaxException);
    EXPECT_THROW(eval("1.5e-3"), Formix::SyntaxException);
}

TEST(FormixAtof, LocaleFreeConversion)
{
    // A locale with a decimal comma must not change anything.
    const char* locale = std::setlocale(LC_ALL, "de_DE.UTF-8");
    const struct {
        const char* text;
        double expected;
    } cases[] = {{"  -12.5", -12.5}, {"+3", 3},       {"0.1", 0.1}, {"2,5", 2}, {"", 0},
                 {"1e3", 1},         {"-.25x", -0.25}};
    for (const auto& c : cases)
        EXPECT_EQ(Formix::formix_atof(c.text), c.expected) << c.text;
    if (locale)
        std::setlocale(LC_ALL, "C");
}

TEST_F(FormixParser, NameTokens)
{
    set("a.b", 4);
    set("_x1", 5);
    EXPECT_EQ(eval("a.b"), 4) << "a dotted name is one name";
    EXPECT_EQ(eval("_x1*2"), 10);
    EXPECT_EQ(eval("a.b.c=2"), 2);
    EXPECT_EQ(var("a.b.c"), 2);
    EXPECT_EQ(eval("u._v=1"), 1);
    EXPECT_NE(values.GetAddress("u._v"), nullptr);
    // "a.5" is the name a and the number 0.5; "a." the name a and the number 0.
    EXPECT_THROW(eval("a.5"), Formix::SyntaxException);
    EXPECT_THROW(eval("a."), Formix::SyntaxException);
}

TEST_F(FormixParser, TokenPositions)
{
    Formix::Parser parser(&expression);
    parser.BuildTokens("ab.c+12.5*(x)");
    ASSERT_EQ(parser.TokenCount(), 7u);
    const struct {
        Formix::Token::TokenType type;
        std::size_t start, end;
    } expected[] = {
        {Formix::Token::Identifier, 0, 3},
        {Formix::Token::Plus, 4, 4},
        {Formix::Token::Number, 5, 8},
        {Formix::Token::Multiply, 9, 9},
        {Formix::Token::OpenParenthesis, 10, 10},
        {Formix::Token::Identifier, 11, 11},
        {Formix::Token::CloseParenthesis, 12, 12},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(parser[i].GetType(), expected[i].type) << i;
        EXPECT_EQ(parser[i].GetStart(), expected[i].start) << i;
        EXPECT_EQ(parser[i].GetEnd(), expected[i].end) << i;
    }
    EXPECT_EQ(parser[0].GetIdentifier(), "ab.c");
    EXPECT_EQ(parser[2].GetValue(), 12.5);
    EXPECT_TRUE(parser[1].GetIdentifier().empty());
    // Indexes are checked.
    try {
        (void)parser[7];
        FAIL() << "no exception";
    } catch (const Formix::NotFoundException& e) {
        EXPECT_EQ(e.GetValue(), "Parser::operator[]");
    }
    EXPECT_THROW(parser.ParseRegion(0, 7), Formix::Exception);
}

struct FailureCase {
    const char* text;
    Failure failure;
};

TEST_F(FormixParser, FailuresAndPositions)
{
    const FailureCase cases[] = {
        {"", {10}},
        {"   \t ", {10}},
        {"# only a comment", {10}},
        {"#\n#", {10}},
        {"$", {11, "", 0, 0}},
        {"1 + \x80", {11, "", 4, 4}},
        {"1\v", {11, "", 1, 1}},
        {"2 ! 3", {11, "", 2, 2}},
        {"+", {15}},
        {"-", {15, "", 0, 0}},
        {"1.2.3", {15, "", 0, 4}},
        {"()", {15, "", 0, 1}},
        {"(1)(2)", {15, "", 0, 2}},
        {"(1", {16, "", 1, 1}},
        {"1)", {16, "", 1, 1}},
        {"(1))+(2", {16, "", 3, 3}},
        {"2 3", {15, "", 0, 2}},
        {"x y", {15, "", 0, 2}},
        {"nofunc(1)", {2, "nofunc", 0, 5}},
        {"SQRT(4)", {2, "SQRT", 0, 3}},
        {"sqrt(4)+1)", {16, "", 9, 9}},
        {"sqrt(4)(1)", {15, "", 4, 6}},
        {"1+,", {15, "", 2, 2}},
        {"&", {15, "", 0, 0}},
        {"*", {15, "", 0, 0}},
        {"1*", {15, "", 0, 1}},
        {"^2", {15, "", 0, 1}},
    };
    for (const FailureCase& c : cases)
        expectFailure(c.text, c.failure);
}

TEST_F(FormixParser, MissingFunctionList)
{
    Formix::Expression bare;
    bare.SetValueList(&values);
    try {
        bare.Parse("  sqrt(4)");
        FAIL() << "no exception";
    } catch (const Formix::Exception& e) {
        EXPECT_EQ(e.GetType(), 8);
        EXPECT_EQ(e.GetStart(), 2u);
        EXPECT_EQ(e.GetEnd(), 5u);
    }
}

// Expressions come from device descriptors: only a name can be called or assigned to.
TEST_F(FormixParser, CallsAndAssignmentsNeedAName)
{
    const FailureCase cases[] = {
        {"5(3)", {15, "", 0, 0}}, {"5=3", {15, "", 0, 0}},     {"&(3)", {15, "", 0, 0}},
        {",=3", {15, "", 0, 0}},  {"1+12(3)", {15, "", 2, 3}}, {"(a)=3", {15, "", 0, 4}},
    };
    for (const FailureCase& c : cases)
        expectFailure(c.text, c.failure);
    EXPECT_EQ(values.GetAddress(""), nullptr) << "no variable with an empty name";
}

// Deep nesting is refused with a syntax error instead of exhausting the stack.
TEST_F(FormixParser, NestingDepthIsLimited)
{
    const std::size_t limit = Formix::Parser::kMaxDepth;
    auto nested = [](std::size_t levels) {
        return std::string(levels, '(') + "1" + std::string(levels, ')');
    };
    // Each level of parentheses is one region, the innermost number one more.
    EXPECT_EQ(eval(nested(limit - 1)), 1);
    EXPECT_EQ(failureCode(nested(limit)), 15);
    EXPECT_EQ(failureCode(nested(5000)), 15);

    std::string signs(5000, '-');
    EXPECT_EQ(failureCode(signs + "1"), 15);

    std::string calls;
    for (std::size_t i = 0; i < 2000; ++i)
        calls += "abs(";
    calls += "1" + std::string(2000, ')');
    EXPECT_EQ(failureCode(calls), 15);

    // Long flat texts are fine: sequences, argument lists and runs of one operator level do not
    // nest.
    std::string sequence = "x=0";
    for (int i = 0; i < 2000; ++i)
        sequence += ";x=x+1";
    EXPECT_EQ(eval(sequence), 2000);
    std::string args = "max(0";
    for (int i = 1; i <= 2000; ++i)
        args += "," + std::to_string(i);
    EXPECT_EQ(eval(args + ")"), 2000);
}

// A run of operators of one level is one level of nesting however long it is; each operand is
// one more. Real nesting stays limited, with chains inside it.
TEST_F(FormixParser, FlatRunsOfOperatorsDoNotNest)
{
    auto run = [](const char* op, std::size_t terms, const std::string& term = "1") {
        std::string text = term;
        for (std::size_t i = 1; i < terms; ++i)
            text += op + term;
        return text;
    };
    EXPECT_EQ(eval(run("+", 101)), 101);
    EXPECT_EQ(eval(run("+", 10000)), 10000);
    EXPECT_EQ(eval(run("-", 10000)), 1 - 9999);
    EXPECT_EQ(eval(run("*", 10000)), 1);
    EXPECT_EQ(eval(run("/", 10000)), 1);
    EXPECT_EQ(eval(run("^", 10000)), 1);
    EXPECT_EQ(eval(run("^", 4, "2")), 256) << "((2^2)^2)^2: ^ binds to the left";
    EXPECT_EQ(failureCode(run("^", 12, "2")), 5) << "2 to the 2048th is out of range";
    // Mixed levels: a sum of 3,000 products, each with a power.
    std::string mixed = "0";
    for (int i = 1; i <= 3000; ++i)
        mixed += "+2*" + std::to_string(i) + "^1/2";
    EXPECT_EQ(eval(mixed), 3000.0 * 3001 / 2);

    // Parentheses, signs and calls still nest, with runs inside them.
    const std::size_t limit = Formix::Parser::kMaxDepth;
    auto wrapped = [](std::size_t levels, const std::string& inner) {
        return std::string(levels, '(') + inner + std::string(levels, ')');
    };
    // The run's region is the innermost group's content; its operands are one level deeper.
    EXPECT_EQ(eval(wrapped(limit - 2, run("+", 500))), 500);
    EXPECT_EQ(failureCode(wrapped(limit - 1, run("+", 500))), 15);
    EXPECT_EQ(failureCode(wrapped(limit, "1")), 15);
    EXPECT_EQ(failureCode(std::string(5000, '-') + run("+", 10)), 15);
}

// The errors of a run and their positions are those of the left-nested tree of binary nodes:
// the operators are checked from the last one inwards, then the operands from the left.
TEST_F(FormixParser, RunErrorsAndEvaluationOrder)
{
    const FailureCase cases[] = {
        {"1+2+", {15, "", 0, 3}},
        {"1 + 2 +", {15, "", 0, 6}},
        {"2**3", {15, "", 0, 1}},
        {"1*2**3", {15, "", 0, 3}},
        {"1+2*3*", {15, "", 2, 5}},
        {"2^^3", {15, "", 0, 1}},
        {"1+2+(3", {16, "", 5, 5}},
        {"1+(2))+3", {16, "", 5, 5}},
        {"*1*2", {15, "", 0, 1}},
        {"1+nofunc(2)+2*", {2, "nofunc", 2, 7}},
        {"1+nofunc(2)+", {15, "", 0, 11}},
        {"1/2/0/4", {6}},
        {"8/0/x", {6}},
        {"1+2^2^2000", {5, "^"}},
    };
    for (const FailureCase& c : cases)
        expectFailure(c.text, c.failure);

    // Each "/" takes its divisor before its left side; "+" and "-" go from the left.
    EXPECT_EQ(eval("(a=2)/(a=4)/(a=8)"), 2.0 / 4 / 8);
    EXPECT_EQ(var("a"), 2);
    EXPECT_EQ(eval("(a=2)-(a=4)+(a=8)"), 6);
    EXPECT_EQ(var("a"), 8);
    EXPECT_EQ(eval("(a=1)*(a=3)/(a=5)*(a=7)"), 1.0 * 3 / 5 * 7);
    EXPECT_EQ(var("a"), 7);
    expectFailure("b=1; (b=2)*(b=3)/(b=0)*(b=5)", {6});
    EXPECT_EQ(var("b"), 0) << "the divisor was the first and the last operand evaluated";
}

// The deepest accepted texts, and the refused ones, on a thread with a 512 KiB stack (the
// default of secondary threads on some platforms).
TEST_F(FormixParser, DeepestTextsFitASmallThreadStack)
{
    const std::size_t deepest = Formix::Parser::kMaxDepth - 1;
    // A text of 10,000 terms, flat runs of three levels (a sum of products of powers), inside
    // the deepest groups that still take it: the groups' content is the sum, then come the
    // products, the powers and their operands, each one level deeper.
    std::string chain = "x";
    for (int i = 0; i < 10000; ++i)
        chain += i % 3 == 0 ? "+x" : i % 3 == 1 ? "*x" : "^x";
    const std::size_t groups = Formix::Parser::kMaxDepth - 4;
    chain = std::string(groups, '(') + chain + std::string(groups, ')');
    // Each "abs(-(" opens three levels: the call's argument, the negated group, the group.
    auto calls = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i)
            text += "abs(-(";
        return text + "1" + std::string(2 * levels, ')');
    };
    const std::vector<std::string> texts = {std::string(deepest, '(') + "1" + std::string(deepest, ')'),
                                            calls(deepest / 3), calls(deepest / 3 + 1),
                                            std::string(5000, '(') + "1" + std::string(5000, ')'), chain};
    std::vector<int> codes;
    std::function<void()> job = [&] {
        for (const std::string& text : texts)
            codes.push_back(failureCode(text));
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 15, 15, 0}));
}

} // namespace
