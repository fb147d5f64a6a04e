// Vivoda::JSONAdapter: JSON text to trees, trees to typed JSON by a mapping tree, and writing.
#include "Adapter/JSONAdapter.h"

#include "tests/Adapter/AdapterTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace AdapterTest;
using Vivoda::JSONAdapter;

namespace
{

// Renders the tree as INFO text with a one-space indent, so whole structures compare as strings.
std::string treeOf(const std::string& json, bool keepNulls = false)
{
    return infoText(JSONAdapter::deserializeToPtree(json, keepNulls));
}

// Null members are dropped unless keepNulls; true and false become 1 and 0; a dotted name becomes
// a nested path; array elements become children named after the member, null elements dropped;
// inner arrays repeat the member's name.
TEST(JsonToTree, MembersBecomePaths)
{
    EXPECT_EQ(treeOf(R"({"a":null})"), "");
    EXPECT_EQ(treeOf(R"({"a":null})", true), "a null\n");
    EXPECT_EQ(treeOf(R"({"c.d":5,"b":1.1,"a":true,"f":false})"), "a 1\nb 1.1\nc\n{\n d 5\n}\nf 0\n");
    EXPECT_EQ(treeOf(R"({"list":[1,"x",{"k":2},null]})"),
              "list\n{\n list 1\n list x\n list\n {\n  k 2\n }\n}\n");
    EXPECT_EQ(treeOf(R"({"m":[[1,2],[3]]})"), "m\n{\n m\n {\n  m 1\n  m 2\n }\n m\n {\n  m 3\n }\n}\n");
}

// Integers reach trees exactly and reals as the shortest text that reads back the same.
TEST(JsonToTree, NumbersKeepTheirValue)
{
    // Integers keep all digits up to the full signed and unsigned 64-bit range; reals use the
    // shortest text that reads back, so 5.0 becomes 5 and 1e300 becomes 1e+300.
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {"5000000000", "5000000000"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.1", "1.1"},
        {"60.123456789012", "60.123456789012"},
        {"0.1", "0.1"},
        {"1e300", "1e+300"},
        {"2.5", "2.5"},
        {"5.0", "5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSONAdapter::deserializeToPtree(std::string("{\"v\":") + c.json + "}", false)
                      .get<std::string>("v"),
                  c.text)
            << c.json;
}

TEST(JsonToTree, EscapesDecodeToUtf8)
{
    const auto tree =
        JSONAdapter::deserializeToPtree(R"({"n":"\u00e9\u20ac\ud83d\ude00","q":"a\"b\\c"})", false);
    EXPECT_EQ(tree.get<std::string>("n"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(tree.get<std::string>("q"), "a\"b\\c");
}

// A text that is not one whole JSON object fails with the assertion line and the type error.
TEST(JsonToTree, NotOneObjectFails)
{
    // 600 nested brackets fail like the other malformed texts, alone or as a member's value; each
    // case gets its own log capture, so every text must log the assertion itself.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    for (const std::string& text :
         {std::string("[1,2]"), std::string("{\"a\":1"), std::string("{\"a\":1} x"),
          std::string("{\"a\":1}{}"), std::string(""), std::string("nul"), deep, "{\"a\":" + deep + "}"}) {
        TestSupport::LogCapture log;
        EXPECT_THROW(JSONAdapter::deserializeToPtree(text, false), std::runtime_error) << text.substr(0, 20);
        EXPECT_TRUE(log.contains("'value.type() == obj_type'")) << text.substr(0, 20);
    }
    // Whitespace around the one object is accepted.
    EXPECT_NO_THROW(JSONAdapter::deserializeToPtree(" {\"a\":1}\n", false));
}

TEST(JsonToTree, DottedNamesCannotNestWithoutBound)
{
    // Each dot adds a level to the path, so twice the depth limit in dots must be rejected rather
    // than built.
    const std::string name(JSONAdapter::kMaxTreeDepth * 2, '.');
    EXPECT_THROW(JSONAdapter::deserializeToPtree("{\"" + name + "\":1}", false), std::runtime_error);
}

// Names that end in a dot read like the tree's own paths ("a." is "a", "." is the child "");
// the empty name is the tree itself.
TEST(JsonToTree, NamesEndingInADot)
{
    // An empty member name sets the root's data; "c.." has two trailing dots, so its element lands
    // at c, then "", then a c that holds "".
    const auto tree = JSONAdapter::deserializeToPtree(R"({"":"r","a.":1,".":{"b":2},"c..":[3]})", false);
    EXPECT_EQ(tree.data(), "r");
    // Array elements stand under the member's path inside the member's node.
    EXPECT_EQ(infoText(tree), "\"\"\n{\n b 2\n}\na 1\nc\n{\n \"\"\n {\n  c\n  {\n   \"\" 3\n  }\n }\n}\n");
}

// Each element becomes a child named by the second argument; input that is not one whole array
// gives an empty tree instead of throwing.
TEST(JsonToTree, ArraysAtTheTop)
{
    EXPECT_EQ(infoText(JSONAdapter::deserializeArrayToPtree("[1,2]", "x")), "x 1\nx 2\n");
    EXPECT_EQ(infoText(JSONAdapter::deserializeArrayToPtree("[1,null,{\"a\":null}]", "x")), "x 1\nx \"\"\n");
    for (const char* text : {"{}", "[1,2", "[1] 2", "", "3"})
        EXPECT_EQ(infoText(JSONAdapter::deserializeArrayToPtree(text, "x")), "") << text;
}

// ---- Trees to JSON by the mapping tree ----

std::string typed(const std::string& nodes, const pt::ptree& data, bool keepNulls = false)
{
    // The schema has no format text; only the node elements decide the types.
    auto adapter = makeAdapter("", nodes);
    JSONAdapter::Object object = JSONAdapter::convert(data, adapter->getSchema(), nullptr, keepNulls);
    return JSONAdapter::serialize(object);
}

std::string typed(const std::string& nodes, const std::string& data, bool keepNulls = false)
{
    auto adapter = makeAdapter("", nodes);
    JSONAdapter::Object object = JSONAdapter::convert(info(data), adapter->getSchema(), nullptr, keepNulls);
    return JSONAdapter::serialize(object);
}

// Integer types keep the low bits of the rounded value: uint8 300 gives 44 (300 - 256), uint16
// 70000 gives 4464, int16 40000 gives -25536 and uint8 -0.5 gives 255. Values out of range or not
// numeric give null and the member is left out, so the expected object is {}; with keepNulls, a
// missing member is written as null.
TEST(TreeToJson, TypesAsTabled)
{
    const struct {
        const char* type;
        const char* text;
        const char* json;
    } cases[] = {
        {"uint8", "300", "44"},
        {"uint8", "12.5", "13"},
        {"uint8", "-0.5", "255"},
        {"bool", "256", "false"},
        {"bool", "2", "true"},
        {"bool", "0.4", "false"},
        {"bool", "true", "null"},
        {"uint16", "70000", "4464"},
        {"int8", "-1", "-1"},
        {"int16", "40000", "-25536"},
        {"int32", "12.5", "13"},
        {"int32", "3e10", "null"},
        {"int32", "-3e10", "null"},
        {"uint32", "5000000000", "5000000000"},
        {"uint32", "-1", "null"},
        {"uint32", "2.5", "3"},
        {"float", "0.1", "0.10000000149011612"},
        {"float", "1e40", "null"},
        {"double", "0.1", "0.10000000000000001"},
        {"double", "x", "null"},
        {"string", "AB\"12", "\"AB\\\"12\""},
        {"string", "", "\"\""},
        {"array", "[1,\"a\"]", "[1,\"a\"]"},
        {"array", "[1,", "null"},
        {"other", "1", "null"},
    };
    for (const auto& c : cases) {
        const std::string nodes = std::string(R"(<node target="v" type=")") + c.type + "\"/>";
        pt::ptree data;
        data.put("v", c.text);
        EXPECT_EQ(typed(nodes, data),
                  c.json == std::string("null") ? "{}" : std::string("{\"v\":") + c.json + "}")
            << c.type << " " << c.text;
        EXPECT_EQ(typed(nodes, "w 1", true), "{\"v\":null}") << c.type;
    }
}

// Array types take only the children named like the last part of the target, so x 5 is ignored;
// members come out in name order, not node order.
TEST(TreeToJson, PathsArraysAndOrder)
{
    EXPECT_EQ(typed(R"(<node target="device.serial" type="string"/>)", "device { serial AB12 }"),
              R"({"device":{"serial":"AB12"}})");
    EXPECT_EQ(typed(R"(<node target="v" type="array"/>)", "v { v 3\nv 4\nx 5 }"), R"({"v":[3,4]})");
    EXPECT_EQ(typed(R"(<node target="a.v" type="array"/>)", "a { v { v { v 1\nv 2 }\nv { v 3 } } }"),
              R"({"a":{"v":[[1,2],[3]]}})");
    EXPECT_EQ(typed(R"(<node target="b" type="uint8"/><node target="a" type="uint8"/>)", "a 1\nb 2"),
              R"({"a":1,"b":2})");
    std::string name = "v";
    EXPECT_EQ(JSONAdapter::convertArray(info("v a\"b\nv c"), name, "string"), R"(["a\"b","c"])");
}

// Adds to the given object, keeping z, and returns a copy equal to it.
TEST(TreeToJson, IntoAGivenObject)
{
    auto adapter = makeAdapter("", R"(<node target="a.b" type="uint8"/>)");
    JSONAdapter::Object out;
    out["z"] = 1;
    const JSONAdapter::Object result =
        JSONAdapter::convert(info("a { b 2 }"), adapter->getSchema(), &out, false);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(result, out);
}

// Two nodes writing the same target, or a target that goes through a value already written, throw
// a type error; a node without a type attribute fails as a bad path.
TEST(TreeToJson, ConflictingTargetsThrow)
{
    auto twice = makeAdapter("", R"(<node target="v" type="uint8"/><node target="v" type="uint8"/>)");
    EXPECT_THROW(JSONAdapter::convert(info("v 1"), twice->getSchema(), nullptr, false),
                 Util::Json::TypeError);
    auto through = makeAdapter("", R"(<node target="v" type="uint8"/><node target="v.w" type="uint8"/>)");
    EXPECT_THROW(JSONAdapter::convert(info("v 1\n{\n w 2\n}"), through->getSchema(), nullptr, false),
                 Util::Json::TypeError);
    auto noType = makeAdapter("", R"(<node target="v"/>)");
    EXPECT_THROW(JSONAdapter::convert(info("v 1"), noType->getSchema(), nullptr, false), pt::ptree_bad_path);
}

// Empty path parts are skipped, so "a..b.c" builds a, then b; the empty path returns the root
// itself; the name is the text after the last dot.
TEST(JsonPaths, ParentAndName)
{
    JSONAdapter::Object root;
    JSONAdapter::Object& parent = JSONAdapter::getOrCreateParent(root, "a..b.c");
    parent["c"] = 1;
    EXPECT_EQ(Util::Json::write(Util::Json::Value(root)), R"({"a":{"b":{"c":1}}})");
    EXPECT_EQ(&JSONAdapter::getOrCreateParent(root, ""), &root);
    EXPECT_EQ(JSONAdapter::getNameFromPath("a.b.c"), "c");
    EXPECT_EQ(JSONAdapter::getNameFromPath("abc"), "abc");
}

// Every text serialize writes is read by Python's json module to the same value.
TEST(Serialize, PythonReadsTheSameValue)
{
    // The output starts with "a" although "b" comes first in the input, so members are written in
    // name order; the text must equal Python's compact rewrite, and the test is skipped when
    // Python is missing.
    JSONAdapter::Object object = JSONAdapter::deserialize(
        R"({"b":[1,-2,5000000000,18446744073709551615,0.1,1e-7,true,null,"t\u0001\t\"\\\/"],"a":{"x":"\u00e9\ud83d\ude00"},"c":{}})");
    const std::string text = JSONAdapter::serialize(object);
    EXPECT_EQ(text.substr(0, 5), R"({"a":)");
    const std::string python = TestSupport::pythonJson(text);
    if (python == "<no python>")
        GTEST_SKIP() << "python3 with json is not installed";
    EXPECT_EQ(python,
              R"({"a":{"x":"\u00e9\ud83d\ude00"},"b":[1,-2,5000000000,18446744073709551615,0.1,1e-07,true,)"
              R"(null,"t\u0001\t\"\\/"],"c":{}})");
    JSONAdapter::Array array{1, "x"};
    EXPECT_EQ(JSONAdapter::serialize(array), R"([1,"x"])");
    EXPECT_EQ(object.size(), 3u); // the object is still there after writing
}

// Keeps the low byte of each integer: 256 gives 0, -1 and the 64-bit maximum give 255. The caller
// frees the buffer with delete[]. An empty array returns 0 and leaves the pointer null, and a real
// or a non-array throws without setting it.
TEST(ArrayToBuffer, LowBytesOfIntegers)
{
    Util::Json::Value value = Util::Json::parse("[1,256,-1,18446744073709551615]");
    unsigned char* buffer = nullptr;
    ASSERT_EQ(JSONAdapter::arrayToBuffer(value, &buffer), 4u);
    std::unique_ptr<unsigned char[]> owned(buffer);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 255);
    EXPECT_EQ(buffer[3], 255);

    unsigned char* untouched = nullptr;
    Util::Json::Value empty = Util::Json::Value::array();
    EXPECT_EQ(JSONAdapter::arrayToBuffer(empty, &untouched), 0u);
    EXPECT_EQ(untouched, nullptr);
    Util::Json::Value real = Util::Json::parse("[1,2.5]");
    EXPECT_THROW(JSONAdapter::arrayToBuffer(real, &untouched), Util::Json::TypeError);
    TestSupport::LogCapture log;
    Util::Json::Value object = Util::Json::parse("{}");
    EXPECT_THROW(JSONAdapter::arrayToBuffer(object, &untouched), Util::Json::TypeError);
    EXPECT_TRUE(log.contains("'value.type() == array_type'"));
    EXPECT_EQ(untouched, nullptr);
}

} // namespace
