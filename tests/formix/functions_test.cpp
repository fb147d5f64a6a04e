// The 42 built-in functions: values, evaluation order and laziness, the generator, and the
// math errors detected through errno.
#include "FormixFixture.h"

#include "formix/Random.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

using namespace FormixTest;

namespace
{

using FormixFunctions = Evaluator;

// Reference value of pi for the expected angles below.
constexpr double kPi = 3.141592653589793;

// Lists the names in registration order. Lookup is case-exact, "pi" is a value rather than a
// function, and the empty name is not registered.
TEST_F(FormixFunctions, AllFortyTwoAreRegisteredInOrder)
{
    const char* names[] = {"abs",      "mod",      "ipart",   "fpart",  "min",       "max",   "sqrt",
                           "sin",      "cos",      "tan",     "sinh",   "cosh",      "tanh",  "asin",
                           "acos",     "atan",     "atan2",   "log",    "ln",        "exp",   "logn",
                           "ceil",     "floor",    "rand",    "random", "randomize", "deg",   "rad",
                           "rect2pol", "pol2rect", "if",      "select", "equal",     "above", "below",
                           "clip",     "clamp",    "rescale", "poly",   "and",       "or",    "not"};
    Formix::FunctionList list;
    list.AddDefaultFunctions();
    ASSERT_EQ(list.Count(), 42u);
    Formix::Expression e;
    for (const char* name : names) {
        auto node = list.Create(name, &e);
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(node->GetName(), name);
    }
    for (const char* wrong : {"Sqrt", "SIN", "pi", "Abs", ""})
        EXPECT_EQ(list.Create(wrong, &e), nullptr) << wrong;
}

struct Case {
    const char* text;
    double expected;
};

// mod keeps the dividend's sign (-7 mod 3 is -1). select picks by the sign of its first argument
// (negative first, zero second, positive third), and with only two choices a positive one takes
// the second. clamp wraps into the range (370 becomes 10, -10 becomes 350), while clip saturates.
// rescale over an empty input range gives the lower output bound. poly takes x, then coefficients
// from the highest power down: poly(2,1,2,3) is 1·4+2·2+3, which is 11.
TEST_F(FormixFunctions, Values)
{
    const Case cases[] = {
        {"abs(-2.5)", 2.5},
        {"mod(-7, 3)", -1},
        {"mod(7, -3)", 1},
        {"ipart(-2.5)", -2},
        {"fpart(-2.5)", -0.5},
        {"min(4, 2, 8)", 2},
        {"max(4, 2, 8)", 8},
        {"sqrt(16)", 4},
        {"sin(0)", 0},
        {"cos(0)", 1},
        {"tan(0)", 0},
        {"sinh(0)", 0},
        {"cosh(0)", 1},
        {"tanh(0)", 0},
        {"asin(1)", kPi / 2},
        {"acos(1)", 0},
        {"atan(1)", kPi / 4},
        {"atan2(1, 0)", kPi / 2},
        {"atan2(0, -1)", kPi},
        {"log(100)", 2},
        {"ln(E)", 1},
        {"exp(0)", 1},
        {"logn(8, 2)", 3},
        {"ceil(1.2)", 2},
        {"floor(-1.2)", -2},
        {"deg(PI)", 180},
        {"rad(180)", kPi},
        {"if(0, 1, 2)", 2},
        {"if(3, 1, 2)", 1},
        {"select(-1, 10, 20, 30)", 10},
        {"select(0, 10, 20, 30)", 20},
        {"select(1, 10, 20, 30)", 30},
        {"select(1, 10, 20)", 20},
        {"equal(2, 2)", 1},
        {"equal(2, 3)", 0},
        {"above(3, 2)", 1},
        {"above(2, 2)", 0},
        {"below(2, 3)", 1},
        {"below(3, 3)", 0},
        {"clip(5, 0, 3)", 3},
        {"clip(-1, 0, 3)", 0},
        {"clip(2, 0, 3)", 2},
        {"clamp(370, 0, 360)", 10},
        {"clamp(-10, 0, 360)", 350},
        {"clamp(5, 3, 3)", 3},
        {"rescale(5, 0, 10, 0, 100)", 50},
        {"rescale(5, 2, 2, 7, 9)", 7},
        {"poly(2, 1, 2, 3)", 11},
        {"poly(3, 4)", 4},
        {"poly(0, 4)", 4},
        {"poly(0, 2, 5)", 5},
        {"and(1, 2)", 1},
        {"and(0, 2)", 0},
        {"or(0, 0)", 0},
        {"or(0, -1)", 1},
        {"not(0)", 1},
        {"not(5)", 0},
        {"sqrt(abs(-16)) + min(1, 2)", 5},
    };
    // The tolerance is relative, 1e-12, with an absolute floor of 1e-12. For deg(PI), which
    // expects 180, it allows 1.8e-10.
    for (const Case& c : cases)
        EXPECT_NEAR(eval(c.text), c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected))) << c.text;
}

TEST_F(FormixFunctions, NaNHandling)
{
    set("n", std::nan(""));
    const Case cases[] = {
        // NaN is true; comparisons with NaN are false.
        {"if(n, 1, 2)", 1},     {"not(n)", 0},      {"and(n, n)", 1},   {"or(n, 0)", 1},
        {"equal(n, n)", 0},     {"above(n, 0)", 0}, {"below(n, 0)", 0}, {"select(n, 1, 2, 3)", 3},
        {"select(n, 1, 2)", 2}, {"min(1, n)", 1},   {"max(1, n)", 1},   {"poly(n, 4)", 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eval(c.text), c.expected) << c.text;
    // min, max and clip keep a NaN in the leading position, while min(1, n) above drops it.
    for (const char* text : {"min(n, 1)", "max(n, 1)", "clip(n, 0, 1)", "sqrt(n)", "abs(n)", "ln(n)"})
        EXPECT_TRUE(std::isnan(eval(text))) << text;
}

// if, and, or and select evaluate only the arguments their result needs, so the side effects of
// skipped branches never happen.
TEST_F(FormixFunctions, OnlyTheChosenArgumentsAreEvaluated)
{
    EXPECT_EQ(eval("if(0, x = 1, x = 2)"), 2);
    EXPECT_EQ(var("x"), 2);
    EXPECT_EQ(eval("and(0, y = 5)"), 0);
    EXPECT_EQ(eval("or(1, y = 5)"), 1);
    EXPECT_EQ(var("y"), 0);
    EXPECT_EQ(eval("select(0, z = 1, z = 2, z = 3)"), 2);
    EXPECT_EQ(var("z"), 2);
    // A division by zero in an argument not chosen never happens.
    EXPECT_EQ(eval("if(1, 5, 1/0)"), 5);
    // The others evaluate every argument once, in order.
    EXPECT_EQ(eval("min(w = 1, w = w * 10, w = w + 5)"), 1);
    EXPECT_EQ(var("w"), 15);
    // logn evaluates the base first.
    EXPECT_EQ(eval("logn(v = 8, v = 2)"), 3);
    EXPECT_EQ(var("v"), 8);
}

// Every case must fail with code 5 and the failing function's name as its value. The poly case
// raises 1e9 to the 41st power, which overflows.
TEST_F(FormixFunctions, MathErrors)
{
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"sqrt(-1)", "sqrt"},
        {"ln(0)", "ln"},
        {"ln(-1)", "ln"},
        {"log(0)", "log"},
        {"asin(2)", "asin"},
        {"acos(-1.5)", "acos"},
        {"exp(1000)", "exp"},
        {"exp(-1000)", "exp"},
        {"sinh(1000)", "sinh"},
        {"cosh(-1000)", "cosh"},
        {"mod(1, 0)", "mod"},
        {"logn(5, 1)", "logn"},
        {"logn(-5, 2)", "logn"},
        {"logn(5, 0)", "logn"},
        {"poly(1000000000, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
         "poly"},
        // A math error of a nested function passes through unchanged.
        {"abs(sqrt(-4))", "sqrt"},
        {"exp(ln(-1))", "ln"},
    };
    for (const auto& c : cases)
        expectFailure(c.text, {5, c.value});
    // No errno, no exception, whatever the value: atan2(0, 0) and tan near pi/2.
    EXPECT_EQ(eval("atan2(0, 0)"), 0);
    EXPECT_TRUE(std::isfinite(eval("tan(PI/2)")));
    // The base-1 test stops before the first argument is evaluated.
    EXPECT_THROW(eval("logn(q = 5, 1)"), Formix::MathException);
    // q stays 0, so the assignment inside the first argument never ran.
    EXPECT_EQ(var("q"), 0);
    // Functions without the test pass errors of the arithmetic on as IEEE values.
    set("inf", std::numeric_limits<double>::infinity());
    // clamp of infinity yields NaN with no exception, while ceil passes infinity through
    // unchanged.
    EXPECT_TRUE(std::isnan(eval("clamp(inf, 0, 360)")));
    EXPECT_EQ(eval("ceil(inf)"), std::numeric_limits<double>::infinity());
}

TEST_F(FormixFunctions, CoordinateConversions)
{
    // rect2pol returns the radius and stores the angle in [0, 2π), so (0, -1) gives 3π/2, about
    // 4.712.
    EXPECT_EQ(eval("rect2pol(0, -1, &r, &a)"), 1);
    EXPECT_EQ(var("r"), 1);
    EXPECT_DOUBLE_EQ(var("a"), 4.71238898038469);
    eval("rect2pol(-1, 0, &r, &a)");
    EXPECT_DOUBLE_EQ(var("a"), kPi);
    EXPECT_EQ(eval("pol2rect(2, 0, &x, &y)"), 2);
    EXPECT_EQ(var("x"), 2);
    EXPECT_EQ(var("y"), 0);
    // Nothing is stored when the errno test fails.
    set("inf", std::numeric_limits<double>::infinity());
    set("x", 7);
    set("y", 8);
    expectFailure("pol2rect(1, inf, &x, &y)", {5, "pol2rect"});
    EXPECT_EQ(var("x"), 7);
    EXPECT_EQ(var("y"), 8);
    expectFailure("rect2pol(sqrt(-1), 1, &x, &y)", {5, "sqrt"});
    EXPECT_EQ(var("x"), 7);
    // Code 14 reports the constant reference, with both positions at index 10, where "E" sits.
    expectFailure("rect2pol(&E, &x, 1, 1)", {14, "E", 10, 10});
}

TEST_F(FormixFunctions, GeneratorValues)
{
    // The unset s reads as 0, so the state becomes 0·214013+2531011, which is 2531011. Then
    // 2531011>>16 is 38, the 15-bit mask keeps 38, and the result is 38/32767.
    EXPECT_EQ(eval("rand(&s)"), 38.0 / 32767);
    EXPECT_EQ(var("s"), 2531011);
    // The same seed gives the same sequence.
    const double second = eval("rand(&s)");
    set("t", 2531011);
    EXPECT_EQ(eval("rand(&t)"), second);
    EXPECT_EQ(var("t"), var("s"));

    set("s", 0);
    // random(lo, hi, &s) gives lo+(hi-lo)·r. With the bounds reversed it gives 10-5r, so the order
    // is not normalised.
    EXPECT_DOUBLE_EQ(eval("random(5, 10, &s)"), 5 + 5 * 38.0 / 32767);
    set("s", 0);
    EXPECT_DOUBLE_EQ(eval("random(10, 5, &s)"), 10 - 5 * 38.0 / 32767);

    // Integer steps, computed independently: s' = s*214013 + 2531011 in wrapping 64-bit.
    struct Seed {
        double seed;
        std::int64_t expectedState;
    };
    const double nan = std::nan("");
    const double huge = 1e300;
    const Seed seeds[] = {
        {1, 214013 + 2531011},
        {-1, -214013 + 2531011},
        {2.9, 2 * 214013 + 2531011},
        {-2.9, -2 * 214013 + 2531011},
        // NaN and out-of-range seeds read as -2^63; -2^63 * 214013 wraps to -2^63 (214013 is odd).
        {nan, static_cast<std::int64_t>(0x8000000000000000ull + 2531011u)},
        {huge, static_cast<std::int64_t>(0x8000000000000000ull + 2531011u)},
        {-huge, static_cast<std::int64_t>(0x8000000000000000ull + 2531011u)},
        {9223372036854775808.0, static_cast<std::int64_t>(0x8000000000000000ull + 2531011u)},
        // A large seed wraps instead of overflowing.
        {4.0e18, static_cast<std::int64_t>(4000000000000000000ull * 214013u + 2531011u)},
    };
    // Each row is checked against the formula at 778: bits 16 to 30 of the new state divided by
    // 32767, which keeps the result inside [0, 1].
    for (const Seed& row : seeds) {
        double seed = row.seed;
        const double r = Formix::NextRandom(&seed);
        EXPECT_EQ(seed, static_cast<double>(row.expectedState)) << row.seed;
        EXPECT_EQ(r, static_cast<double>((row.expectedState >> 16) & 0x7FFF) / 32767) << row.seed;
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 1);
    }
}

TEST_F(FormixFunctions, RandomizeStoresAWholeSeedAndCountsCalls)
{
    const std::uint64_t before = Formix::RandomizeCallCount();
    EXPECT_EQ(before, 1u) << "the first call in a process uses 1";
    set("s", 0.5);
    // randomize returns 0 and replaces the fractional seed 0.5 with a whole, non-negative one.
    EXPECT_EQ(eval("randomize(&s)"), 0);
    const double seed = var("s");
    EXPECT_EQ(seed, std::floor(seed));
    EXPECT_GE(seed, 0);
    EXPECT_LT(seed, 2176971487.0);
    EXPECT_EQ(Formix::RandomizeCallCount(), before + 1);
    // A constant reference reports code 14, and a value where a reference is expected reports code
    // 12.
    EXPECT_EQ(failureCode("randomize(&PI)"), 14);
    EXPECT_EQ(failureCode("randomize(1)"), 12);
}

// The call count is process-wide; calls from several threads are all counted.
TEST(FormixRandomize, CallCountIsSharedAcrossThreads)
{
    // Eight threads each make 1000 calls, so the count must rise by exactly 8000 with no call
    // lost.
    const std::uint64_t before = Formix::RandomizeCallCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                (void)Formix::RandomizeSeed();
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Formix::RandomizeCallCount(), before + 8000);
}

} // namespace
