/*
 * Pins the Util::Json writer, reader and checked getters. Writing gives compact text with members
 * in byte order, numbers that ignore the process locale, and ill-formed UTF-8 replaced. read takes
 * the first value of a text or stream and leaves the target null on failure. parse demands the
 * whole text and throws VermilaException naming line and column. Nesting is bounded by kMaxDepth.
 * Where python3 runs, written text is also decoded by Python through TestSupport::pythonJson.
 */
#include "Common/Exceptions.h"
#include "Common/Json.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

using Util::Json::Value;
using namespace std::string_literals;

namespace
{

using TestSupport::pythonJson;

// Doubles are written with 17 significant digits and trailing zeros dropped, so 0.1 gives
// 0.10000000000000001 while 12.5 and 5.0 stay short. A float widened to double shows its binary
// error the same way. A whole double and int64 5 write identically.
TEST(JsonWriter, ScalarTable)
{
    struct Case {
        Value value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Value(5.0), "5"},
        {Value(0.1), "0.10000000000000001"},
        {Value(1e20), "1e+20"},
        {Value(12.5), "12.5"},
        {Value(12.3), "12.300000000000001"},
        {Value(static_cast<double>(0.1f)), "0.10000000149011612"},
        {Value(-0.5), "-0.5"},
        {Value(1e-5), "1.0000000000000001e-05"},
        {Value(123456789012345678.0), "1.2345678901234568e+17"},
        {Value(0.0), "0"},
        {Value(std::nan("")), "null"}, // no JSON form: null keeps the text valid
        {Value(std::numeric_limits<double>::infinity()), "null"},
        {Value(int64_t{5}), "5"},
        {Value(int64_t{-5000000000}), "-5000000000"},
        {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(nullptr), "null"},
        {Value("text"), "\"text\""},
        {Value(""), "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::Json::write(c.value), c.text) << c.text;
}

TEST(JsonWriter, StringTable)
{
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        // Only the writer's own escapes; slash and non-ASCII stay raw.
        {"q\"b\\s/", R"(q\"b\\s/)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {"\x01\x1F\x7F"s, "\\u0001\\u001F\x7F"},
        {"a\0b"s, R"(a\u0000b)"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF is the last valid code point
        // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart, the rest kept.
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xC3z", "\xEF\xBF\xBDz"},
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong '/'
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // surrogate U+D800
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE4rger", "\xEF\xBF\xBDrger"}, // device text that skipped its conversion
    };
    // Each case runs twice, as a string value and as the only member name of an object. In the
    // overlong and surrogate cases every byte is its own ill-formed subpart, so three bytes give
    // three replacements.
    for (const auto& c : cases) {
        EXPECT_EQ(Util::Json::write(Value(c.in)), "\"" + c.out + "\"") << c.out;
        // Member names go the same way.
        Value object = Value::object();
        object[c.in] = 1;
        EXPECT_EQ(Util::Json::write(object), "{\"" + c.out + "\":1}") << c.out;
    }
}

// Members are sorted by raw bytes, not insertion: B (0x42) precedes a (0x61), and a name whose
// first byte is 0x80 or above follows every ASCII name. No whitespace is added.
TEST(JsonWriter, CompactFormMembersInByteOrder)
{
    Value v = Value::object();
    v["b"] = 1;
    v["a"] = Value::array({1, 2.5, "x", nullptr, Value::object()});
    v["\xC3\xA4"] = true; // above every ASCII name
    v["B"] = Value::array();
    v["c"]["d"] = Value::object();
    EXPECT_EQ(Util::Json::write(v),
              "{\"B\":[],\"a\":[1,2.5,\"x\",null,{}],\"b\":1,\"c\":{\"d\":{}},\"\xC3\xA4\":true}");
    EXPECT_EQ(Util::Json::write(Value::object()), "{}");
    EXPECT_EQ(Util::Json::write(Value::array()), "[]");

    // The stream and append overloads produce the same compact text. The append form keeps what
    // the string already held.
    std::ostringstream stream;
    Util::Json::write(v["a"], stream);
    EXPECT_EQ(stream.str(), "[1,2.5,\"x\",null,{}]");
    std::string appended = "x=";
    Util::Json::write(Value(1), appended);
    EXPECT_EQ(appended, "x=1");
}

// A global locale with a decimal comma and grouping, as many national locales have.
struct CommaLocale : std::numpunct<char> {
    // With these overrides, locale-aware formatting would write 0.1 as 0,1 and 1234567 as
    // 1.234.567.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(JsonWriter, NumbersIgnoreTheProcessLocale)
{
    // std::locale::global returns the old locale for restoring, and the new locale owns the facet.
    // Only EXPECT checks come before the restore, so it runs even when one fails.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaLocale));
    EXPECT_EQ(Util::Json::write(Value::array({0.1, 1234567, 12.5})), "[0.10000000000000001,1234567,12.5]");
    Value read;
    EXPECT_TRUE(Util::Json::read("[1.5]", read));
    EXPECT_EQ(read[0].get<double>(), 1.5);
    std::locale::global(previous);
}

TEST(JsonWriter, EveryWrittenDocumentParsesWithPython)
{
    // Control characters, every byte value and ill-formed UTF-8, in names and in values.
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    Value v = Value::object();
    v["all"] = allBytes;
    v[allBytes] =
        Value::array({0.1, 1e20, int64_t{-7}, uint64_t{18446744073709551615ull}, std::nan(""), false});
    v["cut"] = "\xE2\x82";
    v["nested"]["x"] = "\xED\xA0\x80\xF4\x90\x80\x80";
    const std::string text = Util::Json::write(v);
    // pythonJson gives the sentinel <no python> when the interpreter cannot run and <error> when
    // Python rejects the text. Otherwise it gives Python's re-encoding, which the checks search by
    // substring.
    const std::string decoded = pythonJson(text);
    if (decoded == "<no python>")
        GTEST_SKIP() << "python3 missing";
    ASSERT_NE(decoded, "<error>") << text;
    // Python's reading of the value of "cut" and of the numbers.
    EXPECT_NE(decoded.find(R"("cut":"\ufffd")"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("[0.1,1e+20,-7,18446744073709551615,null,false]"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(R"("all":"\u0000\u0001)"), std::string::npos) << decoded;
}

TEST(JsonReader, ReadsFirstValue)
{
    Value v;
    ASSERT_TRUE(
        Util::Json::read(R"(  {"b":1,"a":[true,null,-2,18446744073709551615,1.5,"\u00e4"]} trailing)", v));
    EXPECT_EQ(Util::Json::write(v), "{\"a\":[true,null,-2,18446744073709551615,1.5,\"\xC3\xA4\"],\"b\":1}");
    EXPECT_TRUE(v["a"][2].is_number_integer());
    EXPECT_TRUE(v["a"][3].is_number_unsigned());

    ASSERT_TRUE(Util::Json::read("[1] [2]", v));
    EXPECT_EQ(Util::Json::write(v), "[1]");
    ASSERT_TRUE(Util::Json::read(R"({"k":1,"k":2})", v));
    EXPECT_EQ(Util::Json::write(v), R"({"k":2})"); // the last duplicate wins

    std::istringstream stream("{\"s\":\"x\"}{\"t\":1}");
    ASSERT_TRUE(Util::Json::read(stream, v));
    EXPECT_EQ(Util::Json::write(v), "{\"s\":\"x\"}");
}

// A failing read returns false and replaces the target with null even though it held an object.
// The depth limit is exact: kMaxDepth nested arrays parse, one more fails. A raw control byte, a
// cut UTF-8 sequence and a lone surrogate escape are rejected rather than repaired as in the
// writer.
TEST(JsonReader, MalformedTextGivesFalseAndNull)
{
    const std::string deep =
        std::string(Util::Json::kMaxDepth + 1, '[') + std::string(Util::Json::kMaxDepth + 1, ']');
    for (const std::string& text : {""s, "   "s, "{"s, "{\"a\":}"s, "[1,]"s, "nul"s, "\"abc"s, "\"\x01\""s,
                                    "\"\xC3\""s, "\"\\ud800\""s, "{\"a\" 1}"s, "-"s, deep}) {
        Value v = Value::object();
        v["old"] = 1;
        EXPECT_FALSE(Util::Json::read(text, v)) << text.substr(0, 20);
        EXPECT_TRUE(v.is_null()) << text.substr(0, 20);
    }
    const std::string ok = std::string(Util::Json::kMaxDepth, '[') + std::string(Util::Json::kMaxDepth, ']');
    Value v;
    EXPECT_TRUE(Util::Json::read(ok, v));
}

TEST(JsonReader, ParseWantsTheWholeTextAndNamesTheSpot)
{
    EXPECT_EQ(Util::Json::write(Util::Json::parse(" [1, 2] \n")), "[1,2]");
    try {
        Util::Json::parse("{\"a\":1}\n  x");
        FAIL();
    } catch (const VermilaException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("JSON parse error at line 2, column 3: ", 0), 0u) << e.what();
    }
    try {
        // An unclosed run of brackets yields the depth message, so depth is checked while
        // descending, before the missing closers matter.
        Util::Json::parse(std::string(100000, '['));
        FAIL();
    } catch (const VermilaException& e) {
        EXPECT_EQ(std::string(e.what()), "JSON parse error: nesting deeper than 512 levels");
    }
}

TEST(JsonAccess, CheckedAccessThrowsTypeError)
{
    Value v;
    ASSERT_TRUE(Util::Json::read(
        R"({"o":{},"a":[1],"s":"x","b":true,"i":-1,"u":18446744073709551615,"r":2.5,"n":null})", v));
    EXPECT_TRUE(Util::Json::getObject(v["o"]).empty());
    EXPECT_EQ(Util::Json::getArray(v["a"]).size(), 1u);
    EXPECT_EQ(Util::Json::getStr(v["s"]), "x");
    EXPECT_TRUE(Util::Json::getBool(v["b"]));
    EXPECT_EQ(Util::Json::getInt64(v["i"]), -1);
    EXPECT_EQ(Util::Json::getUInt64(v["u"]), 18446744073709551615ull);
    EXPECT_EQ(Util::Json::getReal(v["r"]), 2.5);
    EXPECT_EQ(Util::Json::getReal(v["i"]), -1.0);

    struct Case {
        const char* member;
        void (*access)(const Value&);
        const char* message;
    };
    // Range failures name the value instead of a kind: 18446744073709551615 is an integer too
    // large for int64, and -1 is an integer too small for uint64.
    const std::vector<Case> cases = {
        {"s", [](const Value& x) { Util::Json::getObject(x); }, "value type is string not object"},
        {"o", [](const Value& x) { Util::Json::getArray(x); }, "value type is object not array"},
        {"n", [](const Value& x) { Util::Json::getStr(x); }, "value type is null not string"},
        {"i", [](const Value& x) { Util::Json::getBool(x); }, "value type is integer not boolean"},
        {"r", [](const Value& x) { Util::Json::getInt64(x); }, "value type is real not integer"},
        {"u", [](const Value& x) { Util::Json::getInt64(x); },
         "integer 18446744073709551615 does not fit a signed 64-bit integer"},
        {"i", [](const Value& x) { Util::Json::getUInt64(x); },
         "integer -1 does not fit an unsigned 64-bit integer"},
        {"s", [](const Value& x) { Util::Json::getReal(x); }, "value type is string not real"},
    };
    for (const auto& c : cases) {
        try {
            c.access(v[c.member]);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
