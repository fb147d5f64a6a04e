// Plain value nodes, which an adapter converts from the definitions it read once: each case gives
// the same target tree and the same error as the node converters applied to the definitions one by
// one (convertNode / convertNode2, the general way), and the tabled result where one is given.
#include "tests/Adapter/AdapterTestUtil.h"

#include "Adapter/Converters.h"

#include <gtest/gtest.h>

#include <exception>
#include <typeinfo>

using namespace AdapterTest;

namespace
{

// One table row: an adapter is built from format and nodes and converts source into the parsed
// target; the test then requires the same tree and the same error as generalWay on the same
// definitions, and expected and error add fixed checks.
struct PlanCase {
    const char* name;
    // "2" makes generalWay call convertNode2 with the whole node and "" makes it call convertNode
    // with only the node's attributes; any other text, such as "3", makes generalWay convert
    // nothing.
    const char* format; // schema text
    const char* nodes;
    // Passed unchanged both to the adapter's convert and to generalWay.
    bool reverse;
    const char* source;     // INFO notation
    const char* target;     // the target tree before the conversion
    const char* expected;   // null: compared with the general way only
    // Compared with the error text cut before its first " (", so "" also asserts that nothing was
    // thrown.
    const char* error = ""; // the exception that leaves the conversion, "" for none
};

// Rows worth tracing: first_target_child_overwritten turns "t 1, t 2" into "t 3, t 2", so only the
// first existing child changes; default_not_a_number_reverse keeps "x 1" from the first node
// although the second throws; schema_without_syntax expects an empty tree because neither way
// converts format "3".
const PlanCase kPlanCases[] = {
    {"keyless_default_forward", "2", R"(<node target="a.b" type="uint8" default="7"/>)", false, "", "",
     "a\n{\n b 7\n}\n"},
    {"keyless_default_reverse", "2", R"(<node target="a" type="uint8" default="7"/>)", true, "a 1", "x 1",
     "x 1\n"},
    {"keyless_without_default", "", R"(<node target="a" type="string"/>)", false, "a 1", "", ""},
    {"first_target_child_overwritten", "2", R"(<node key="k" target="t" type="uint8"/>)", false, "k 3",
     "t 1\nt 2", "t 3\nt 2\n"},
    {"first_source_child_read", "", R"(<node key="k" target="t" type="uint8"/>)", false, "k 4\nk 5", "",
     "t 4\n"},
    {"dotted_paths", "2", R"(<node key="a.b" target="x.y.z" type="double"/>)", false, "a { b 1.5 }",
     "x { w 0 }", "x\n{\n w 0\n y\n {\n  z 1.5\n }\n}\n"},
    {"dotted_paths_reverse", "", R"(<node key="a.b" target="x.y" type="string"/>)", true, "x { y 2 }", "",
     "a\n{\n b 2\n}\n"},
    {"empty_and_final_components", "2", R"(<node key="a..b" target="c." type="uint8"/>)", false,
     "a { \"\" { b 2 } }", "", "c 2\n"},
    {"empty_target_is_the_tree", "2", R"(<node key="a" target="" type="string"/>)", false, "a x", "",
     nullptr},
    {"empty_target_reverse", "", R"(<node key="a" target="" type="uint8"/>)", true, "", "", nullptr},
    {"bool_limited", "2", R"(<node key="a" target="b" type="bool" max="0"/>)", false, "a 5", "", "b 0\n"},
    {"bool_min_not_a_byte", "2", R"(<node key="a" target="b" type="bool" min="-1"/>)", false, "a 5", "", "",
     "ptree_bad_data: conversion of data to type \"min\" failed"},
    {"default_not_a_number_reverse", "2",
     R"(<node key="x" target="y" type="uint8"/><node key="a" target="b" type="double" default="z"/>)", true,
     "y 1\nb 1", "", "x 1\n", "ptree_bad_data: conversion of data to type \"default\" failed"},
    {"default_not_a_number_forward_value_present", "2",
     R"(<node key="a" target="b" type="double" default="z"/>)", false, "a 1", "", "b 1\n"},
    {"default_not_a_number_forward_absent", "",
     R"(<node key="x" target="y" type="uint8"/><node key="a" target="b" type="double" default="z"/>)", false,
     "x 1", "", "y 1\n", "ptree_bad_data: conversion of data to type \"default\" failed"},
    {"min_max_reverse_before_unit", "2", R"(<node key="a" target="b" type="double" unit="kp/h" min="20"/>)",
     true, "b 10", "", "a 5.5555555555555554\n"},
    {"route_point_degrees", "2", R"(<node key="lat" target="Lat" type="double" unit="degree" decimals="7"/>)",
     true, "Lat 60.5", "", nullptr},
    {"route_point_degrees_forward", "2",
     R"(<node key="lat" target="Lat" type="double" unit="degree" decimals="7"/>)", false, "lat 1.0559", "",
     nullptr},
    {"route_point_default", "2", R"(<node key="alt" target="Alt" type="int16" default="30000"/>)", true, "",
     "", ""},
    {"route_point_default_with_target", "2", R"(<node key="alt" target="Alt" type="int16" default="30000"/>)",
     true, "Alt abc", "", "alt 30000\n"},
    {"whole_rounding_forward", "2", R"(<node key="a" target="b" type="int16" default="3"/>)", false, "a 2.5",
     "", "b 3\n"},
    {"string_default_forward", "2", R"(<node key="a" target="b" type="string" default="d"/>)", false, "", "",
     "b d\n"},
    {"string_default_attribute_syntax", "", R"(<node key="a" target="b" type="string" default="d"/>)", false,
     "", "", ""},
    {"invert_bool_reverse", "2", R"(<node key="a" target="b" type="bool" converter="invert"/>)", true, "b 0",
     "", "a 1\n"},
    {"complement_byte", "", R"(<node key="a" target="b" type="uint8" converter="complement"/>)", false, "a 5",
     "", "b -5\n"},
    {"converter_meaningless_in_attribute_syntax", "",
     R"(<node key="d" target="y" type="uint16" converter="dateYear"/>)", false, "d 1980", "", "y 1980\n"},
    {"list_marker_plain_in_attribute_syntax", "", R"(<node key="L.I[].v" target="b" type="uint8"/>)", false,
     "L { I { v 5 } }", "", ""},
    {"planned_and_general_nodes_in_order", "2",
     R"(<node key="a" target="b" type="uint8"/>)"
     R"(<node key="c" target="b" type="uint8"><value source="1" target="9" type="uint8"/></node>)"
     R"(<node key="d" target="e" type="string"/><node key="L.I[].v" target="e" type="uint8" index="0"/>)",
     false, "a 1\nc 1\nd x\nL { I { v 5 } }", "", "b 9\ne 5\n"},
    {"schema_without_syntax", "3", R"(<node key="a" target="b" type="uint8"/>)", false, "a 1", "", ""},
};

// Reduces an exception to "kind: message"; the kind comes from a substring search of the typeid
// name, whose spelling is implementation-defined, and any type matching neither name becomes
// "other".
std::string errorText(const std::exception& e)
{
    const std::string type = typeid(e).name();
    const char* name = type.find("ptree_bad_data") != std::string::npos   ? "ptree_bad_data"
                       : type.find("ptree_bad_path") != std::string::npos ? "ptree_bad_path"
                                                                          : "other";
    return std::string(name) + ": " + e.what();
}

// The node converters on each definition in document order.
pt::ptree generalWay(const TreeAdapter& adapter, const pt::ptree& source, bool reverse, pt::ptree target,
                     std::string& error)
{
    try {
        // Walks the schema children in document order, so a later definition that writes the same
        // target overwrites an earlier one.
        for (const auto& child : adapter.getSchema()) {
            if (child.first != "node")
                continue;
            // Only "2" and "" select a converter; the text is the same for every child, only
            // rechecked per child.
            if (adapter.getSchemaText() == "2")
                convertNode2(target, source, child.second, reverse, "test");
            else if (adapter.getSchemaText().empty())
                convertNode(target, source, child.second.get_child("<xmlattr>"), reverse, "test");
        }
    } catch (const std::exception& e) {
        // The whole loop sits inside one try, so the first throw stops the remaining definitions
        // while target keeps what earlier ones wrote; the error is recorded, not rethrown.
        error = errorText(e);
    }
    // target was taken by value, so each call works on its own copy of the parsed tree.
    return target;
}

class PlannedNodes : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(PlannedNodes, ConvertLikeTheGeneralWay)
{
    const PlanCase& c = GetParam();
    const auto adapter = makeAdapter(c.format, c.nodes);
    const pt::ptree source = info(c.source);
    pt::ptree target = info(c.target);
    std::string error;
    try {
        // Thrown errors are caught and turned into text, so a case can expect an error and still
        // compare the partly converted tree.
        adapter->convert(target, source, c.reverse, "test");
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    std::string generalError;
    // A freshly parsed target gives the general way the same starting tree the adapter had.
    const pt::ptree general = generalWay(*adapter, source, c.reverse, info(c.target), generalError);
    // Tree equality, root data and printed text are all compared; the printed form makes a
    // mismatch readable in the failure message.
    EXPECT_EQ(target, general);
    EXPECT_EQ(target.data(), general.data());
    EXPECT_EQ(infoText(target), infoText(general));
    // Compared in full, including any text after " (".
    EXPECT_EQ(error, generalError);
    if (c.expected) {
        EXPECT_EQ(infoText(target), c.expected);
    }
    // When error holds no " (", find returns npos and substr keeps the whole string; an empty
    // error stays empty.
    EXPECT_EQ(error.substr(0, error.find(" (")), std::string(c.error));
}

// The case name becomes the test name, so names must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, PlannedNodes, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
