// Second-syntax nodes: dispatch, sequence nodes, mapped values, lists of lists, plain values.
#include "tests/Adapter/AdapterTestUtil.h"

#include "Adapter/Converters.h"
#include "Adapter/TypedValue.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace AdapterTest;

namespace
{

// One tabled conversion in the second syntax; every row is built with format "2".
struct Case {
    const char* name;
    const char* nodes;
    bool reverse;
    const char* source;
    const char* target; // the target tree before the conversion
    // A std::string so rows can hold text built at run time by modesOut.
    std::string expected;
};

// Three Mode elements, two of them named B (Val 2 and Val 3), so cases show which duplicate a
// reference selects.
const char kModes[] = "S { Modes { Mode { Name A\nVal 1 } Mode { Name B\nVal 2 } Mode { Name B\nVal 3 } } }";
// Printed form of kModes with two holes: the first %s is the second Mode's Val, the second %s is
// inserted after the third Mode, inside Modes; the one-space indentation must match infoText's
// output.
const char kModesOut[] =
    "S\n{\n Modes\n {\n  Mode\n  {\n   Name A\n   Val 1\n  }\n  Mode\n  {\n   Name B\n   Val %s\n  "
    "}\n  Mode\n  {\n   Name B\n   Val 3\n  }\n%s }\n}\n";

// Fills the template into a 512-byte buffer; snprintf truncates longer output without notice, and
// the inserts used here stay well below that. modesOut("9") is kModes printed with the first B's
// Val set to 9.
std::string modesOut(const char* secondVal, const char* appended = "")
{
    char buf[512];
    std::snprintf(buf, sizeof buf, kModesOut, secondVal, appended);
    return buf;
}

// In these keys [] marks the list element; ref picks an element by a field's value and index by
// its position.
const char kSeqRef[] =
    R"(<node key="S.Modes.Mode[].Val" target="b" type="uint8"><ref field="Name" value="B"/></node>)";
const char kSeqRefC[] =
    R"(<node key="S.Modes.Mode[].Val" target="b" type="uint8"><ref field="Name" value="C"/></node>)";
const char kSeqPlain[] = R"(<node key="S.Modes.Mode[].Val" target="b" type="uint8"/>)";
const char kSeqIndex2[] = R"(<node key="S.Modes.Mode[].Val" target="b" type="uint8" index="2"/>)";
const char kSeqIndex9[] = R"(<node key="S.Modes.Mode[].Val" target="b" type="uint8" index="9"/>)";
const char kSeqIndexRef[] =
    R"(<node key="S.Modes.Mode[].Val" target="b" type="uint8" index="0"><ref field="Name" value="B"/></node>)";
// Two list markers in one key, so the element choice applies at each level.
const char kSeqNested[] = R"(<node key="A.Item[].B.Sub[].C" target="b" type="uint8" index="0"/>)";

// Forward: without index or ref nothing is read; ref B reads the first B (2, not 3); index 2 reads
// the third Mode (3); index 9, or index 0 with ref B while element 0 is A, reads nothing. Reverse:
// a matching ref updates that element, an unmatched ref appends an element carrying Name C, a
// plain or out-of-range index appends one with only Val, an index/ref mismatch or an absent source
// value changes nothing, and an empty target gets the whole parent path created.
const Case kSequenceCases[] = {
    {"forward_no_index_no_ref", kSeqPlain, false, kModes, "", ""},
    {"forward_ref_takes_first", kSeqRef, false, kModes, "", "b 2\n"},
    {"forward_index", kSeqIndex2, false, kModes, "", "b 3\n"},
    {"forward_index_beyond", kSeqIndex9, false, kModes, "", ""},
    {"forward_index_ref_mismatch", kSeqIndexRef, false, kModes, "", ""},
    {"forward_nested", kSeqNested, false, "A { Item { B { Sub { C 7 } } } }", "", "b 7\n"},
    {"reverse_ref_merges", kSeqRef, true, "b 9", kModes, modesOut("9")},
    {"reverse_ref_appends", kSeqRefC, true, "b 9", kModes,
     modesOut("2", "  Mode\n  {\n   Name C\n   Val 9\n  }\n")},
    {"reverse_plain_appends", kSeqPlain, true, "b 9", kModes, modesOut("2", "  Mode\n  {\n   Val 9\n  }\n")},
    {"reverse_index_beyond_appends", kSeqIndex9, true, "b 9", kModes,
     modesOut("2", "  Mode\n  {\n   Val 9\n  }\n")},
    {"reverse_index_ref_mismatch", kSeqIndexRef, true, "b 9", kModes, modesOut("2")},
    {"reverse_value_absent", kSeqRefC, true, "c 9", kModes, modesOut("2")},
    {"reverse_creates_list_parent", kSeqPlain, true, "b 9", "",
     "S\n{\n Modes\n {\n  Mode\n  {\n   Val 9\n  }\n }\n}\n"},
    {"reverse_nested", kSeqNested, true, "b 7", "",
     "A\n{\n Item\n {\n  B\n  {\n   Sub\n   {\n    C 7\n   }\n  }\n }\n}\n"},
    {"reverse_element_key_is_ref_field",
     R"(<node key="S.Modes.Mode[].Name" target="b" type="string"><ref field="Name" value="C"/></node>)", true,
     "b X", kModes, modesOut("2")},
};

// Positions count children of every name under the list parent.
const Case kMoreCases[] = {
    {"position_counts_other_children", R"(<node key="L.I[].v" target="b" type="uint8" index="1"/>)", false,
     "L { x 0\nI { v 5 }\nI { v 6 } }", "", "b 5\n"},
    {"index_300_is_no_position", R"(<node key="L.I[].v" target="b" type="uint8" index="300"/>)", false,
     "L { I { v 5 } }", "", ""},
    // Mapped values.
    {"mapped_numeric_match",
     R"(<node key="a" target="b" type="uint8"><value source="1.5" target="7" type="uint8"/></node>)", false,
     "a 1.50", "", "b 7\n"},
    {"mapped_string_no_match",
     R"(<node key="a" target="b" type="uint8"><value source="1.5" target="7"/></node>)", false, "a 1.50", "",
     "b 2\n"},
    {"mapped_reverse",
     R"(<node key="a" target="b" type="uint8"><value source="1.5" target="7" type="uint8"/></node>)", true,
     "b 7", "", "a 1.5\n"},
    {"mapped_first_of_two",
     R"(<node key="a" target="b" type="string"><value source="x" target="1"/><value source="x" target="2"/></node>)",
     false, "a x", "", "b 1\n"},
    {"mapped_incomplete_entry_skipped",
     R"(<node key="a" target="b" type="string"><value source="x"/><value source="x" target="2"/></node>)",
     false, "a x", "", "b 2\n"},
    {"mapped_bool_written_as_one",
     R"(<node key="a" target="b" type="bool"><value source="on" target="5"/></node>)", false, "a on", "",
     "b 1\n"},
    {"mapped_bool_inverted",
     R"(<node key="a" target="b" type="bool" converter="invert"><value source="on" target="5"/></node>)",
     false, "a on", "", "b 0\n"},
    // Dates and activities.
    {"date_year_forward", R"(<node key="d" target="y" type="uint16" converter="dateYear"/>)", false,
     "d 1980-05-17", "", "y 1980\n"},
    {"date_year_unreadable", R"(<node key="d" target="y" type="uint16" converter="dateYear"/>)", false,
     "d 2016-02-03T10:00:00", "", ""},
    {"date_year_reverse", R"(<node key="d" target="y" type="uint16" converter="dateYear"/>)", true, "y 1980",
     "", "d 1980-01-01\n"},
    {"date_year_case_matters", R"(<node key="d" target="y" type="string" converter="DateYear"/>)", false,
     "d 1980-05-17", "", "y 1980-05-17\n"},
    {"date_only", R"(<node key="d" target="t" type="string" converter="dateOnly"/>)", false,
     "d 2016-02-03T10:00:00Z", "", "t 2016-02-03\n"},
    {"activity_forward", R"(<node key="s" target="id" type="uint16" converter="activityMap"/>)", false,
     "s Run", "", "id 3\n"},
    {"activity_unknown_name", R"(<node key="s" target="id" type="uint16" converter="activityMap"/>)", false,
     "s Curling", "", "id 1\n"},
    {"activity_reverse", R"(<node key="s" target="id" type="uint16" converter="activityMap"/>)", true, "id 3",
     "", "s Run\n"},
    {"activity_absent_uses_default",
     R"(<node key="s" target="id" type="uint16" converter="activityMap" default="5"/>)", false, "", "",
     "id 5\n"},
    {"sequence_before_converter",
     R"(<node key="L.I[].d" target="y" type="uint16" converter="dateYear" index="0"/>)", false,
     "L { I { d 2001-01-02 } }", "", "y 2001\n"},
    // Paths that end in a dot, and list paths whose parent does.
    {"target_ending_in_dot", R"(<node key="a" target="b." type="uint8"/>)", false, "a 1", "", "b 1\n"},
    {"list_parent_ending_in_dot", R"(<node key="L..I[].v" target="b" type="uint8"/>)", true, "b 1", "",
     "L\n{\n I\n {\n  v 1\n }\n}\n"},
    // Plain values.
    {"keyless_no_default", R"(<node target="b" type="uint8"/>)", false, "b 1", "", ""},
    {"string_forward_default", R"(<node key="a" target="b" type="string" default="abc"/>)", false, "", "",
     "b abc\n"},
    {"string_reverse_no_default", R"(<node key="a" target="b" type="string" default="abc"/>)", true, "c 1",
     "", ""},
    {"string_empty_kept", R"(<node key="a" target="b" type="string" default="abc"/>)", false, "a \"\"", "",
     "b \"\"\n"},
    {"array_forward",
     R"(<node key="a" target="b" type="array"><listItem key="i" target="j" type="uint8"/></node>)", false,
     "a { i 1\nx 9\ni 2.5 }", "", "b\n{\n j 1\n j 3\n}\n"},
    {"array_reverse",
     R"(<node key="a" target="b" type="array"><listItem key="i" target="j" type="string"/></node>)", true,
     "b { j x\nj y }", "", "a\n{\n i x\n i y\n}\n"},
    {"array_without_items",
     R"(<node key="a" target="b" type="array"><listItem key="i" target="j" type="uint8"/></node>)", false,
     "a { x 1 }", "b { old 1 }", "b \"\"\n"},
};

class Structured : public ::testing::TestWithParam<Case>
{
};

// Both the source and the starting target are parsed from INFO text.
TEST_P(Structured, ConvertsAsTabled)
{
    const Case& c = GetParam();
    auto adapter = makeAdapter("2", c.nodes);
    // The whole printed tree is compared, so in array_without_items the target b loses its old
    // child and keeps only an empty value; array_forward converts just the listItem-keyed
    // children, rounding 2.5 to 3 and dropping x.
    EXPECT_EQ(infoText(convert(*adapter, info(c.source), c.reverse, info(c.target))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sequence, Structured, ::testing::ValuesIn(kSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });
// Traces in kMoreCases: index 1 under "L { x 0, I{v 5}, I{v 6} }" reads 5 because x holds position
// 0; a typed mapping compares 1.50 and 1.5 as numbers and writes 7, while an untyped one compares
// text, misses, and passes 1.5 through rounded to 2; bool targets write 1 for any mapped value, 0
// with invert; dateYear gives 1980 from 1980-05-17 and 1980-01-01 back; DateYear, spelled
// differently, copies the text; activityMap turns Run into 3 and an unknown name into 1.
INSTANTIATE_TEST_SUITE_P(Nodes, Structured, ::testing::ValuesIn(kMoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Structured, ReverseWithoutPositionAppendsEveryTime)
{
    auto adapter = makeAdapter("2", kSeqPlain);
    pt::ptree target = info(kModes);
    adapter->convert(target, info("b 9"), true, "t");
    adapter->convert(target, info("b 8"), true, "t");
    // Without index or ref every reverse conversion appends: 3 existing Modes plus 2 give 5.
    EXPECT_EQ(target.get_child("S.Modes").size(), 5u);
}

TEST(Structured, LogLinesOfSkippedNodes)
{
    TestSupport::LogCapture log;
    auto adapter = makeAdapter(
        "2", R"(<node key="a" target="n"/><node key="a" target="m" type="Bool"/>)"
             R"(<node key="a" target="v" type="uint8"><value source="z" target="1"/></node>)"
             R"(<node key="a" target="w" type="uint8"><value source="1" target="1" type="odd"/></node>)");
    // Four faulty definitions: no type, type "Bool" in the wrong case, a mapping without a
    // matching source value, and a mapping entry of unknown type; the first two write nothing, the
    // mapped ones log and pass 4 through, and the conversion continues past each.
    EXPECT_EQ(infoText(convert(*adapter, info("a 4"), false)), "v 4\nw 4\n");
    EXPECT_TRUE(log.contains("[test] convertNode2: Type missing for target key n"));
    EXPECT_TRUE(log.contains("[test] setValue: unknown type Bool for node a"));
    EXPECT_TRUE(log.contains("[test] convertMappedValue: No matching map value in node a"));
    EXPECT_TRUE(log.contains("[test] convertMappedValue: unknown (from) type odd for node a"));
}

TEST(Structured, ErrorsThatEndTheConversion)
{
    pt::ptree target;
    auto dateOnly = makeAdapter("2", R"(<node key="a" target="b" type="uint8"/>)"
                                     R"(<node key="d" target="t" type="string" converter="dateOnly"/>)");
    // With no d in the source the dateOnly node throws and ends the conversion; b, written by the
    // earlier node, stays.
    EXPECT_THROW(dateOnly->convert(target, info("a 1"), false, "t"), pt::ptree_bad_path);
    EXPECT_EQ(target.get<int>("b"), 1);
    auto activity = makeAdapter("2", R"(<node key="s" target="id" type="uint16" converter="activityMap"/>)");
    // In reverse activityMap reads id as a number, and "Run" is not one.
    EXPECT_THROW(activity->convert(target, info("id Run"), true, "t"), pt::ptree_bad_data);
    auto entryWithoutAttrs = makeAdapter("2", R"(<node key="a" target="b" type="uint8"><value/></node>)");
    // A value entry without attributes throws instead of being skipped like an incomplete entry.
    EXPECT_THROW(entryWithoutAttrs->convert(target, info("a 1"), false, "t"), pt::ptree_bad_path);
    // A broken sequence node is dropped, the next node still applies.
    auto brokenRef = makeAdapter("2", R"(<node key="L.I[].v" target="b" type="uint8"><ref/></node>)"
                                      R"(<node key="a" target="c" type="uint8"/>)");
    pt::ptree fresh;
    // Unlike the errors above, a ref without attributes drops only its own node.
    brokenRef->convert(fresh, info("L { I { v 1 } }\na 2"), false, "t");
    EXPECT_EQ(infoText(fresh), "c 2\n");
}

// ---- Lists of lists ----

const char kListNode[] = R"(<node key="A.B.R" target="S.L" type="string" converter="listOfLists">)"
                         R"(<keyList item="V.X" type="%s"/>%s</node>)";

// Fills the keyList type and any extra children into kListNode; the 512-byte buffer holds even the
// kFieldMatch variant.
std::unique_ptr<TreeAdapter> listAdapter(const char* type, const char* extra = "")
{
    char buf[512];
    std::snprintf(buf, sizeof buf, kListNode, type, extra);
    return makeAdapter("2", buf);
}

// Row 0 of the list is the row whose id is b, and row 1 the one whose id is a.
const char kFieldMatch[] =
    R"(<fieldMatch name="id"><field index="0" value="b"/><field index="1" value="a"/></fieldMatch>)";

TEST(ListOfLists, ForwardBuildsTheNestedList)
{
    const pt::ptree device = info("A { B { R { V { X 1\nX 2 } }\nR { other 1 }\nR { V { X 3 } } } }");
    // Each R row's V.X values form one inner L list; the row without V adds nothing, and the old
    // value of S.L is replaced.
    EXPECT_EQ(infoText(convert(*listAdapter("uint8"), device, false, info("S { L old }"))),
              "S\n{\n L\n {\n  L\n  {\n   L 1\n   L 2\n  }\n  L\n  {\n   L 3\n  }\n }\n}\n");
}

TEST(ListOfLists, ForwardFieldMatchOrdersRows)
{
    const pt::ptree device =
        info("A { B { R { id a\nV { X 1 } }\nR { id c\nV { X 3 } }\nR { id b\nV { X 2 } } } }");
    // Rows come out in fieldMatch order, id b (2) then id a (1); the row with id c matches no
    // field and is left out.
    EXPECT_EQ(infoText(convert(*listAdapter("uint8", kFieldMatch), device, false)),
              "S\n{\n L\n {\n  L\n  {\n   L 2\n  }\n  L\n  {\n   L 1\n  }\n }\n}\n");
    // No row for index 0: nothing, even though index 1 would match.
    const pt::ptree onlyA = info("A { B { R { id a\nV { X 1 } } } }");
    // With no row for index 0 the list stops there, leaving S.L with an empty value.
    EXPECT_EQ(infoText(convert(*listAdapter("uint8", kFieldMatch), onlyA, false)), "S\n{\n L \"\"\n}\n");
}

TEST(ListOfLists, ForwardUnreadableValueLogsAndKeepsRows)
{
    TestSupport::LogCapture log;
    const pt::ptree device = info("A { B { R { V { X 1 } }\nR { V { X abc } } } }");
    // The row whose X is not a number becomes an empty L entry after a logged exception, so later
    // rows keep their positions.
    EXPECT_EQ(infoText(convert(*listAdapter("uint8"), device, false)),
              "S\n{\n L\n {\n  L\n  {\n   L 1\n  }\n  L \"\"\n }\n}\n");
    EXPECT_TRUE(
        log.contains("[test] TreeAdapter: listOfLists conversion (A.B.R -> S.L) failed with exception:"));
}

TEST(ListOfLists, ReverseReusesRowsAndAppends)
{
    const pt::ptree service = info("S { L { L { L 1 }\nL { L 2\nL 3 }\nL { L 4 } } }");
    const pt::ptree device = info("A { B { x 0\nR { keep 1\nV { X 9\nY 8 } }\nR { V { X 9 } } } }");
    // Service rows reuse device R rows in order, skipping the non-R child x; in a reused row the X
    // values are replaced while other children such as keep and Y stay, new X following Y; a third
    // service row appends a new R.
    EXPECT_EQ(infoText(convert(*listAdapter("uint8"), service, true, device)),
              "A\n{\n B\n {\n  x 0\n  R\n  {\n   keep 1\n   V\n   {\n    Y 8\n    X 1\n   }\n  }\n  R\n  {\n "
              "  V\n   {\n"
              "    X 2\n    X 3\n   }\n  }\n  R\n  {\n   V\n   {\n    X 4\n   }\n  }\n }\n}\n");
    // One service row: only the first device row changes.
    const pt::ptree one = info("S { L { L { L 5 } } }");
    const pt::ptree result = convert(*listAdapter("uint8"), one, true, device);
    // Device rows without a service row are kept as they were, not removed.
    EXPECT_EQ(infoText(result.get_child("A.B")),
              "x 0\nR\n{\n keep 1\n V\n {\n  Y 8\n  X 5\n }\n}\nR\n{\n V\n {\n  X 9\n }\n}\n");
}

TEST(ListOfLists, ReverseTypesAndFieldMatch)
{
    const pt::ptree service = info("S { L { L { L 007\nL 1.50 } } }");
    // With type string the text is copied, so 007 stays 007; with uint8 it is read as a number,
    // giving 7 and 1.5, unrounded in reverse.
    EXPECT_EQ(infoText(convert(*listAdapter("string"), service, true).get_child("A.B.R.V")),
              "X 007\nX 1.50\n");
    EXPECT_EQ(infoText(convert(*listAdapter("uint8"), service, true).get_child("A.B.R.V")), "X 7\nX 1.5\n");
    // A new row gets its identifying field; an existing one is found by it.
    const pt::ptree two = info("S { L { L { L 1 }\nL { L 2 } } }");
    const pt::ptree device = info("A { B { R { id a\nV { X 9 } } } }");
    // Service row 1 (a) goes into the existing row with id a; no device row has id b for row 0, so
    // a new R is added and id b is written after its V.
    EXPECT_EQ(infoText(convert(*listAdapter("uint8", kFieldMatch), two, true, device).get_child("A.B")),
              "R\n{\n id a\n V\n {\n  X 2\n }\n}\nR\n{\n V\n {\n  X 1\n }\n id b\n}\n");
}

TEST(ListOfLists, MissingKeyListLogsAndLeavesTarget)
{
    TestSupport::LogCapture log;
    auto adapter =
        makeAdapter("2", R"(<node key="A.B.R" target="S.L" type="string" converter="listOfLists"/>)");
    // Without a keyList the conversion logs and leaves the target empty.
    EXPECT_EQ(infoText(convert(*adapter, info("S { L { L { L 1 } } }"), true)), "");
    EXPECT_TRUE(
        log.contains("[test] TreeAdapter: listOfLists conversion (A.B.R <- S.L) failed with exception:"));
}

TEST(ListOfLists, MatchingRowByField)
{
    const pt::ptree node =
        makeAdapter("2", std::string(R"(<node key="k" target="t" type="x">)") + kFieldMatch +
                             R"(<fieldMatch name="id"><field index="x" value="c"/></fieldMatch></node>)")
            ->getSchema()
            .get_child("node");
    const pt::ptree list = info("R { id a }\nQ { id b }\nR { id b }");
    // The lookup takes the field for index 0 (b) and returns the child named R with that id; Q
    // also has id b but its name differs, so the third child is found.
    const pt::ptree* row = Converters::Helpers::getMatchingListNode(node, list, "R", 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row, &(++(++list.begin()))->second);
    // No field has index 2, so nothing matches; the second fieldMatch, whose index is not a
    // number, disturbs neither lookup.
    EXPECT_EQ(Converters::Helpers::getMatchingListNode(node, list, "R", 2), nullptr);
}

} // namespace
