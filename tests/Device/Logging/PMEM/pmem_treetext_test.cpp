// The number texts and lookups of log trees give exactly what the tree's own translator and
// path walk give.
#include "Device/Logging/PMEM/PMemInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using boost::property_tree::ptree;

namespace
{

// The reference output: the text that ptree's own translator stores for the value.
std::string translatorText(double value)
{
    ptree t;
    t.put_value(value);
    return t.data();
}

// memcpy reinterprets the 64 bits as a double without breaking aliasing rules; random patterns
// therefore include NaNs, infinities and subnormals.
double fromBits(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace

TEST(PMemTreeText, DoublesAreWrittenAsTheTreeWritesThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The table covers signed zeros, halves that sit on rounding ties, fractions with no exact
    // binary value, large and tiny magnitudes, the double limits, and NaN of both signs.
    // 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so the literal rounds.
    const double table[] = {0.0,
                            -0.0,
                            0.5,
                            1.5,
                            2.5,
                            -0.5,
                            -2.5,
                            0.1,
                            1.0 / 3.0,
                            22.86,
                            3.5,
                            1.05,
                            -0.28,
                            36000,
                            131073,
                            61000.0 / 1000.0,
                            600000000 * 0.0000001,
                            -273.15,
                            1e-7,
                            123456789.125,
                            9007199254740993.0,
                            999999999999999.0,
                            -999999999999999.0,
                            1e15,
                            -1e15,
                            1e16,
                            1e17,
                            999999999999999.5,
                            1e21,
                            1e22,
                            -4.2e300,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            inf,
                            -inf,
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN()};
    // The value is printed on failure so a mismatch can be reproduced.
    for (double v : table)
        EXPECT_EQ(Logging::treeText(v), translatorText(v)) << v;
    // Whole numbers and halves of the ranges samples hold, and random bit patterns.
    for (int i = -2000; i <= 2000; ++i)
        ASSERT_EQ(Logging::treeText(i / 2.0), translatorText(i / 2.0)) << i;
    // A fixed seed makes each run test the same 20000 patterns.
    std::mt19937_64 rng(20);
    for (int i = 0; i < 20000; ++i) {
        const double v = fromBits(rng());
        // hexfloat prints the failing value's exact bits, which decimal output could round.
        ASSERT_EQ(Logging::treeText(v), translatorText(v)) << std::hexfloat << v;
    }
}

TEST(PMemTreeText, IntegersAreWrittenAsTheTreeWritesThem)
{
    // Signed values include zero, -1 and both ends of the 32-bit range; unsigned values include
    // 2^32 - 1 and the 64-bit maximum.
    for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{255}, int64_t{-2147483648LL}, int64_t{2147483647}}) {
        ptree t;
        t.put_value(v);
        EXPECT_EQ(Logging::treeText(v), t.data());
    }
    for (uint64_t v : {uint64_t{0}, uint64_t{255}, uint64_t{4294967295u}, ~uint64_t{0}}) {
        ptree t;
        t.put_value(v);
        EXPECT_EQ(Logging::treeText(v), t.data());
    }
}

TEST(PMemTreeText, TextsAreReadAsTheTreeReadsThem)
{
    // Leading and trailing spaces, signs, missing digits, hex, commas, overflow to 1e400,
    // underflow, the smallest subnormal and trailing junk. The fast reader must accept exactly the
    // texts ptree accepts.
    const char* table[] = {
        "0",     "-0",    "1.5",    "  2",    "+3",    "1e5",    "1e+05",
        "1.",    ".5",    "-.5",    "abc",    "",      "inf",    "-inf",
        "nan",   "1e400", "-1e400", "1e-400", "0x10",  "1,5",    "1.5 ",
        "12abc", "--1",   "-",      "e5",     "1e",    "5e-324", "1e-5 ",
        " -7",   "007",   "1.2.3",  "1e5e",   "-1e-3", "3.14.",  "4.9406564584124654e-324"};
    for (const char* text : table) {
        const auto fast = Logging::treeDouble(text);
        const auto tree = ptree(text).get_value_optional<double>();
        // Acceptance is checked first, because a value is only compared when both readers accepted
        // the text.
        ASSERT_EQ(fast.has_value(), tree.has_value()) << '"' << text << '"';
        if (fast) {
            EXPECT_EQ(*fast, *tree) << text;
            // Needed because -0 and 0 compare equal with ==; only the sign bit tells them apart.
            EXPECT_EQ(std::signbit(*fast), std::signbit(*tree)) << text;
        }
    }
    // A different seed from the writing test. Every text written by treeText must be read back by
    // treeDouble exactly as ptree reads it.
    std::mt19937_64 rng(21);
    for (int i = 0; i < 20000; ++i) {
        const std::string text = Logging::treeText(fromBits(rng()));
        const auto fast = Logging::treeDouble(text);
        const auto tree = ptree(text).get_value_optional<double>();
        ASSERT_EQ(fast.has_value(), tree.has_value()) << text;
        if (fast) {
            ASSERT_EQ(*fast, *tree) << text;
        }
    }
}

TEST(PMemTreeText, LookupsFollowTheTreesPathRules)
{
    ptree t;
    t.add("Time", "1.5");
    t.add("Time", "2.5");
    t.add("Events.Lap.Type", "Manual");
    // With two "Time" children, childOf must return the first one, as get_child does; that is why
    // childDouble reads 1.5.
    EXPECT_EQ(Logging::childOf(t, Logging::TreeKey::Time), &t.get_child("Time"));
    EXPECT_DOUBLE_EQ(Logging::childDouble(t, Logging::TreeKey::Time, 0.0), 1.5);
    // A missing key yields the given default.
    EXPECT_DOUBLE_EQ(Logging::childDouble(t, Logging::TreeKey::UTC, 7.0), 7.0);
    // put of one segment: the first child of the key gets the text, a new key is appended.
    ptree expected = t;
    expected.put("Time", "3");
    expected.put("UTC", "x");
    Logging::putText(t, Logging::TreeKey::Time, "3");
    Logging::putText(t, Logging::TreeKey::UTC, "x");
    EXPECT_EQ(t, expected);

    // Empty paths, empty segments and leading dots are refused; a path without dots gives one
    // segment.
    EXPECT_FALSE(Logging::pathSegments(""));
    EXPECT_FALSE(Logging::pathSegments("Max..HR"));
    EXPECT_FALSE(Logging::pathSegments(".HR"));
    EXPECT_EQ(*Logging::pathSegments("Max.HR"), (std::vector<std::string>{"Max", "HR"}));
    EXPECT_EQ(*Logging::pathSegments("HR"), (std::vector<std::string>{"HR"}));
}

TEST(PMemTreeText, NumbersAreReadAsTheTreeReadsThem)
{
    // Boundaries of each target type: 65535/65536 for uint16_t, 2^32 and 2^31 for the 32-bit
    // types, and 3.4e38 to 3.4e39 and tiny exponents for float. The list also has spaces, signs,
    // hex, nan, inf and trailing junk.
    const char* const texts[] = {"138",         "-12",
                                 "0",           "-0",
                                 "007",         "2.5",
                                 "-27.3",       "",
                                 " 5",          "5 ",
                                 "+5",          "-",
                                 ".",           "5e",
                                 "1.",          ".5",
                                 "1e5",         "0e5",
                                 "0.0",         "65535",
                                 "65536",       "70000",
                                 "-5",          "4294967295",
                                 "4294967296",  "2147483648",
                                 "-2147483649", "1e-50",
                                 "1e-45",       "1e-38",
                                 "3.4e38",      "3.5e38",
                                 "3.4e39",      "288.14999999999998",
                                 "0x10",        "nan",
                                 "inf",         "12abc",
                                 "1e+10",       "1E-7"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ptree tree;
        // put with a dotted path nests the value under "a", so the lookups below go through two
        // levels.
        tree.put("a.v", text);
        // Each typed read must match get_optional, both in whether a value exists and in the value
        // itself.
        EXPECT_EQ(Logging::treeGet<int>(tree, "a.v"), tree.get_optional<int>("a.v"));
        EXPECT_EQ(Logging::treeGet<unsigned>(tree, "a.v"), tree.get_optional<unsigned>("a.v"));
        EXPECT_EQ(Logging::treeGet<uint16_t>(tree, "a.v"), tree.get_optional<uint16_t>("a.v"));
        EXPECT_EQ(Logging::treeGet<float>(tree, "a.v"), tree.get_optional<float>("a.v"));
    }
    ptree tree;
    EXPECT_FALSE(Logging::treeGet<int>(tree, "a.v")) << "a missing path reads as nothing";
}
