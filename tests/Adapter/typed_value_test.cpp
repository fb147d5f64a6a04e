// Typed values, attribute-syntax nodes and the date converters.
#include "tests/Adapter/AdapterTestUtil.h"

#include "Adapter/Converters.h"
#include "Adapter/TypedValue.h"
#include "Common/Exceptions.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace AdapterTest;

namespace
{

// One tabled conversion; the result is checked as the whole printed target tree.
struct ValueCase {
    const char* name;
    const char* format; // schema text
    const char* nodes;
    bool reverse;
    const char* source; // INFO notation
    const char* expected;
};

// Each case converts one small source tree and compares the whole target tree.
const ValueCase kValueCases[] = {
    {"kph_forward", "", R"(<node key="a" target="b" type="double" unit="kp/h"/>)", false, "a 10", "b 36\n"},
    {"kph_reverse", "", R"(<node key="a" target="b" type="double" unit="kp/h"/>)", true, "b 36", "a 10\n"},
    {"kph_max_forward", "", R"(<node key="a" target="b" type="double" unit="kp/h" max="18"/>)", false, "a 10",
     "b 18\n"},
    {"kph_max_reverse", "", R"(<node key="a" target="b" type="double" unit="kp/h" max="18"/>)", true, "b 36",
     "a 5\n"},
    {"kph_second_syntax", "2", R"(<node key="a" target="b" type="double" unit="kp/h"/>)", false, "a 10",
     "b 36\n"},
    {"unit_in_capitals", "", R"(<node key="a" target="b" type="double" unit="YARDS"/>)", false, "a 0.9144",
     "b 1\n"},
    {"unknown_unit_unchanged", "", R"(<node key="a" target="b" type="double" unit="furlong"/>)", false, "a 7",
     "b 7\n"},
    {"uint8_path_to_path", "", R"(<node key="x.a" target="y.b" type="uint8"/>)", false, "x { a 2 }",
     "y\n{\n b 2\n}\n"},
    {"uint8_reverse", "", R"(<node key="x.a" target="y.b" type="uint8"/>)", true, "y { b 2 }",
     "x\n{\n a 2\n}\n"},
    {"reverse_absent_untouched", "", R"(<node key="x.a" target="y.b" type="uint8"/>)", true, "z 1", ""},
    {"attribute_syntax_never_rounds", "", R"(<node key="a" target="b" type="uint8"/>)", false, "a 2.5",
     "b 2.5\n"},
    {"keyless_default_forward", "", R"(<node target="b" type="uint8" default="3"/>)", false, "b 9", "b 3\n"},
    {"keyless_default_reverse", "", R"(<node target="b" type="uint8" default="3"/>)", true, "b 9", ""},
    {"bool_nonzero_is_one", "", R"(<node key="a" target="b" type="bool"/>)", false, "a 7", "b 1\n"},
    {"bool_word_uses_default", "", R"(<node key="a" target="b" type="bool" default="0"/>)", false, "a true",
     "b 0\n"},
    {"bool_word_skipped", "", R"(<node key="a" target="b" type="bool"/>)", false, "a true", ""},
    {"invert_forward_0", "", R"(<node key="a" target="b" type="bool" converter="invert"/>)", false, "a 0",
     "b 1\n"},
    {"invert_forward_1", "", R"(<node key="a" target="b" type="bool" converter="invert"/>)", false, "a 1",
     "b 0\n"},
    {"invert_reverse", "", R"(<node key="a" target="b" type="bool" converter="invert"/>)", true, "b 0",
     "a 1\n"},
    {"complement_double", "", R"(<node key="a" target="b" type="double" converter="complement"/>)", false,
     "a 5", "b -5\n"},
    {"complement_zero_not_minus_zero", "",
     R"(<node key="a" target="b" type="double" converter="complement"/>)", false, "a 0", "b 0\n"},
    {"string_default_not_used", "", R"(<node key="a" target="b" type="string" default="x"/>)", false, "c 1",
     ""},
    {"string_copied", "", R"(<node key="a" target="b" type="string"/>)", false, "a \"007\"", "b 007\n"},
    {"non_number_falls_to_default", "", R"(<node key="a" target="b" type="double" default="4"/>)", false,
     "a abc", "b 4\n"},
    {"other_schema_converts_nothing", "3", R"(<node key="a" target="b" type="uint8"/>)", false, "a 1", ""},
    {"later_node_wins", "",
     R"(<node key="a" target="b" type="uint8"/><node key="c" target="b" type="uint8"/>)", false, "a 1\nc 2",
     "b 2\n"},
    // Rounding (second syntax only).
    {"decimals_1", "2", R"(<node key="a" target="b" type="double" decimals="1"/>)", false, "a 2.25",
     "b 2.2999999999999998\n"},
    {"decimals_1_negative", "2", R"(<node key="a" target="b" type="double" decimals="1"/>)", false, "a -2.25",
     "b -2.2999999999999998\n"},
    {"decimals_0", "2", R"(<node key="a" target="b" type="double" decimals="0"/>)", false, "a 2.5", "b 3\n"},
    {"decimals_0_negative", "2", R"(<node key="a" target="b" type="double" decimals="0"/>)", false, "a -2.5",
     "b -3\n"},
    {"whole_uint8", "2", R"(<node key="a" target="b" type="uint8"/>)", false, "a 2.5", "b 3\n"},
    {"whole_uint8_negative", "2", R"(<node key="a" target="b" type="uint8"/>)", false, "a -2.5", "b -3\n"},
    {"float_not_rounded", "2", R"(<node key="a" target="b" type="float"/>)", false, "a 2.5", "b 2.5\n"},
    {"reverse_never_rounds", "2", R"(<node key="a" target="b" type="uint8"/>)", true, "b 2.5", "a 2.5\n"},
    // A forward default is a service-side value: written once, limits apply, converter and unit
    // do not.
    {"default_invert_once", "2", R"(<node target="b" type="bool" converter="invert" default="1"/>)", false,
     "", "b 1\n"},
    {"default_unit_once", "2", R"(<node key="a" target="b" type="double" unit="kp/h" default="36"/>)", false,
     "", "b 36\n"},
    {"default_limited", "2", R"(<node key="a" target="b" type="double" max="18" default="36"/>)", false, "",
     "b 18\n"},
    {"default_rounded", "2", R"(<node key="a" target="b" type="double" decimals="0" default="2.5"/>)", false,
     "", "b 3\n"},
    // Whole-number rounding saturates at the signed 32-bit limits.
    {"whole_saturates_high", "2", R"(<node key="a" target="b" type="int32"/>)", false, "a 3e10",
     "b 2147483647\n"},
    {"whole_saturates_low", "2", R"(<node key="a" target="b" type="int32"/>)", false, "a -3e10",
     "b -2147483648\n"},
};

class ValueConversion : public ::testing::TestWithParam<ValueCase>
{
};

// Traced rows: kp/h multiplies forward by 3.6 (10 gives 36); in reverse the max applies first, so
// 36 is capped to 18 and then divided, giving 5; unit names ignore case (0.9144 yards gives 1),
// and an unknown unit passes the value unchanged.
TEST_P(ValueConversion, ConvertsAsTabled)
{
    const ValueCase& c = GetParam();
    // Format "" is the attribute syntax, "2" the second syntax, and "3" converts nothing
    // (other_schema_converts_nothing).
    auto adapter = makeAdapter(c.format, c.nodes);
    // Only the second syntax rounds, halves away from zero (2.5 gives 3, -2.5 gives -3, decimals 1
    // turns 2.25 into the double nearest 2.3), and it clamps whole numbers at the int32 limits
    // (3e10 gives 2147483647); float and reverse values are not rounded, and a forward default
    // gets limits and rounding but no converter or unit.
    EXPECT_EQ(infoText(convert(*adapter, info(c.source), c.reverse)), c.expected);
}

// Each ValueCase name becomes a test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Table, ValueConversion, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Parses one node definition in the attribute syntax and returns its attributes, the subtree the
// value helpers read; with several nodes, get_child picks the first.
pt::ptree attrs(const std::string& nodeXml)
{
    return makeAdapter("", nodeXml)->getSchema().get_child("node.<xmlattr>");
}

TEST(TypedValue, ComplementAndInvertInTheirWidths)
{
    // Results follow the type's width: 1 becomes 255 in 8 bits and 65535 in 16, and -32768 maps to
    // itself in a signed short.
    EXPECT_EQ(Converters::complement<unsigned char>(1), 255);
    EXPECT_EQ(Converters::complement<unsigned short>(1), 65535);
    EXPECT_EQ(Converters::complement<short>(-32768), -32768);
    // convertValue applies the converter named in the attributes and gives the same 255.
    EXPECT_EQ(convertValue<unsigned char>(1, attrs(R"(<node converter="complement"/>)"), false, false), 255);
    // NaN inverts to 0.
    EXPECT_EQ(Converters::invertBoolean<double>(std::nan(""), false), 0.0);
    EXPECT_EQ(Converters::invertBoolean<unsigned char>(0, true), 1);
}

TEST(TypedValue, OutOfRangeValuesSaturateAndNaNPasses)
{
    // 65535 tesla in milligauss is far beyond 32 bits: the whole number saturates, then keeps
    // its low 16 bits.
    EXPECT_EQ(convertValue<unsigned short>(65535, attrs(R"(<node unit="mgauss"/>)"), false, false), 0xFFFF);
    // -32768 scaled saturates at -2147483648, whose low 16 bits are 0.
    EXPECT_EQ(convertValue<short>(-32768, attrs(R"(<node unit="mgauss"/>)"), false, false), 0);
    EXPECT_TRUE(std::isnan(fixValueRounding<double>(std::nan(""), attrs(R"(<node type="int32"/>)"))));
    // The clamp is to int32 even for a uint8 type, so 1e300 gives 2147483647, not 255.
    EXPECT_EQ(fixValueRounding<double>(1e300, attrs(R"(<node type="uint8"/>)")), 2147483647.0);
    // The in-range cut stays: narrowing keeps the low bits.
    EXPECT_EQ(convertValue<unsigned char>(100, attrs(R"(<node unit="ms"/>)"), false, false),
              static_cast<unsigned char>(100000));
}

TEST(TypedValue, ReadWithDefault)
{
    const pt::ptree source = info("a 5\nw abc");
    // Reverse reads the default first: one that is not a number fails even when the value reads.
    EXPECT_THROW(get<double>(source, "a", attrs(R"(<node default="x"/>)"), true), pt::ptree_bad_data);
    // With a numeric default the stored value wins (5); an unreadable value (w abc) falls back to
    // the default, 1.
    EXPECT_EQ(get<double>(source, "a", attrs(R"(<node default="1"/>)"), true), 5);
    EXPECT_EQ(get<double>(source, "w", attrs(R"(<node default="1"/>)"), true), 1);
    // Without a default an unreadable value throws NotFoundException, and so does 256, which does
    // not fit an unsigned char.
    EXPECT_THROW(get<double>(source, "w", attrs(R"(<node x="1"/>)"), false), NotFoundException);
    EXPECT_THROW(get<unsigned char>(info("a 256"), "a", attrs(R"(<node x="1"/>)"), false), NotFoundException);
    // A min outside the value type's range, such as -1 for unsigned char, fails as bad data.
    EXPECT_THROW(fixValueMinMax<unsigned char>(3, attrs(R"(<node min="-1"/>)")), pt::ptree_bad_data);
    // min above max: below min gives min, anything else above max gives max.
    EXPECT_EQ(fixValueMinMax<double>(1, attrs(R"(<node min="5" max="2"/>)")), 5);
    EXPECT_EQ(fixValueMinMax<double>(4, attrs(R"(<node min="3" max="2"/>)")), 2);
    // fixValueRounding needs a type attribute; without one it throws ptree_bad_path.
    EXPECT_THROW(fixValueRounding<double>(2.5, attrs(R"(<node x="1"/>)")), pt::ptree_bad_path);
}

TEST(TypedValue, NumeralTypeNames)
{
    // Names are matched exactly: "Double" is rejected, and bool and string count as non-numeric.
    for (const char* name : {"uint8", "uint16", "uint32", "int8", "int16", "int32", "float", "double"})
        EXPECT_TRUE(isNumeralType(name)) << name;
    for (const char* name : {"bool", "string", "Double", ""})
        EXPECT_FALSE(isNumeralType(name)) << name;
}

TEST(AttributeSyntax, NodeErrorsAreLoggedAndSkipped)
{
    TestSupport::LogCapture log;
    auto adapter = makeAdapter("", R"(<node key="a" target="n"/><node key="a" target="u" type="Double"/>)"
                                   R"(<node key="a" target="ok" type="uint8"/>)");
    // The nodes with no type or an unknown type are logged and skipped; only ok is written.
    EXPECT_EQ(infoText(convert(*adapter, info("a 1"), false)), "ok 1\n");
    EXPECT_TRUE(log.contains("[test] convertNode: Type missing for target key n"));
    EXPECT_TRUE(log.contains("[test] convertNode: Unknown type Double for node a"));
}

TEST(AttributeSyntax, ErrorsThatEndTheConversionKeepEarlierNodes)
{
    // Unknown type, a default but no key: reading "key" for the log line fails.
    auto adapter =
        makeAdapter("", R"(<node key="a" target="b" type="uint8"/><node target="c" type="x" default="1"/>)"
                        R"(<node key="a" target="d" type="uint8"/>)");
    pt::ptree target;
    // The first node wrote b before the keyless node threw, and the third node never ran.
    EXPECT_THROW(adapter->convert(target, info("a 1"), false, "t"), pt::ptree_bad_path);
    EXPECT_EQ(infoText(target), "b 1\n");
    // A node without a target throws instead of being skipped; target still holds b from before.
    auto noTarget = makeAdapter("", R"(<node key="a" type="uint8"/>)");
    EXPECT_THROW(noTarget->convert(target, info("a 1"), false, "t"), pt::ptree_bad_path);
    auto badDefault = makeAdapter("", R"(<node key="a" target="b" type="double" default="x"/>)");
    // Reverse reads the default before the value, so default x fails although b 1 reads.
    EXPECT_THROW(badDefault->convert(target, info("b 1"), true, "t"), pt::ptree_bad_data);
}

TEST(DateConverters, YearsAndDates)
{
    // Both "-" and "/" separators are read and the day is checked, so 2016-02-29 passes while
    // 2015-02-29 throws, as do a time part, empty text and words.
    EXPECT_EQ(Converters::dateToYear("2016-02-29"), 2016);
    EXPECT_EQ(Converters::dateToYear("1980/5/17"), 1980);
    for (const char* bad : {"2015-02-29", "2016-02-03T10:00:00", "", "abc"})
        EXPECT_THROW(Converters::dateToYear(bad), std::exception) << bad;
    // 1399 and 65535 both give 1900-01-01, while 1400 and 9999 are written as given.
    EXPECT_EQ(Converters::yearToDate(1399), "1900-01-01");
    EXPECT_EQ(Converters::yearToDate(65535), "1900-01-01");
    EXPECT_EQ(Converters::yearToDate(1400), "1400-01-01");
    EXPECT_EQ(Converters::yearToDate(9999), "9999-01-01");
    // dateOnly cuts at the first uppercase T; a lowercase t is kept, and a leading T leaves "".
    EXPECT_EQ(Converters::dateOnly("2016-02-03T10:00:00Z"), "2016-02-03");
    EXPECT_EQ(Converters::dateOnly("2016-02-03t1"), "2016-02-03t1");
    EXPECT_EQ(Converters::dateOnly("T1"), "");
}

} // namespace
