// Which element paths the JSON form holds as arrays, and their aliases below block paths.
#include "TbemTestUtil.h"

using namespace tbemtest;

namespace
{
// Seeds the map with an entry no case expects, so each comparison also shows that findArrays
// empties the map before filling it and does not add to what was there.
std::map<std::string, std::string> arraysOf(const DescriptorList& descriptors)
{
    auto set = descriptorSet(descriptors);
    std::map<std::string, std::string> arrays{{"stale", "entry"}};
    BTML::TmlParser::findArrays(set, arrays);
    return arrays;
}
} // namespace

// A '+' marks the next name as repeated. The key is the path before the mark and the value is the
// rest up to the last dot, so A+B.C.D gives A with B.C. When the parent also holds other content,
// the key takes in the repeated name and the value is empty. A block opener such as {B does not
// count as that content.
TEST(TbemArrayPaths, Table)
{
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        DescriptorList descriptors;
        Map expected;
    };
    const std::vector<Case> cases = {
        {"no repeat marks", {{1, {"<PTH>A.B", "<FRM>uint8"}}}, {}},
        {"only repeated element",
         {{1, {"<PTH>Samples+Sample.Time"}}, {2, {"<PTH>Samples+Sample.Hr"}}},
         {{"Samples", "Sample"}}},
        {"beside other content",
         {{1, {"<PTH>Samples+Sample.Time"}}, {2, {"<PTH>Samples+Sample.Hr"}}, {3, {"<PTH>Samples.Count"}}},
         {{"Samples.Sample", ""}}},
        {"name that only begins alike",
         {{1, {"<PTH>Samples+Sample.Time"}}, {2, {"<PTH>Samples.SampleCount"}}},
         {{"Samples.Sample", ""}}},
        {"value right after the mark", {{1, {"<PTH>List+Item"}}}, {{"List", "Item"}}},
        {"deeper repeated element", {{1, {"<PTH>A+B.C.D"}}}, {{"A", "B.C"}}},
        {"mark at the start", {{1, {"<PTH>+Lap.Time"}}}, {{"Lap", ""}}},
        {"mark at the start, no dot", {{1, {"<PTH>+Mode"}}}, {{"", ""}}},
        {"block alias",
         {{1, {"<PTH>Days.Day{Entry"}}, {2, {"<PTH>Entry.Samples+Sample.Time"}}},
         {{"Entry.Samples", "Sample"}, {"Days.Day.Samples", "Sample"}}},
        {"alias chain",
         {{1, {"<PTH>X.sub{Y"}}, {2, {"<PTH>W{X"}}, {3, {"<PTH>Y.List+I"}}},
         {{"Y.List", "I"}, {"X.sub.List", "I"}, {"W.sub.List", "I"}}},
        {"block opener is no content", {{1, {"<PTH>L+I"}}, {2, {"<PTH>L.Other{B"}}}, {{"L", "I"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(arraysOf(c.descriptors), c.expected) << c.name;
}

// Aliases that lead back into themselves must still end. The map holds the array under each alias
// path, and the size bound keeps an endless unfolding from passing.
TEST(TbemArrayPaths, CyclicAliasesTerminate)
{
    // A{B and B{A map into each other's block path; A.b{A and A.c{A lie below their own.
    const auto one = arraysOf({{1, {"<PTH>A{B"}}, {2, {"<PTH>B{A"}}, {3, {"<PTH>A.L+I"}}});
    EXPECT_EQ(one.at("A.L"), "I");
    EXPECT_EQ(one.at("B.L"), "I");
    const auto two = arraysOf({{1, {"<PTH>A.b{A"}}, {2, {"<PTH>A.c{A"}}, {3, {"<PTH>A.L+I"}}});
    EXPECT_EQ(two.at("A.L"), "I");
    EXPECT_EQ(two.at("A.b.L"), "I");
    EXPECT_EQ(two.at("A.c.L"), "I");
    EXPECT_LT(two.size(), 200u);
}

// A set that is gone gives no arrays, and the earlier content of the map is dropped as well.
TEST(TbemArrayPaths, ExpiredSetEmptiesTheMap)
{
    std::map<std::string, std::string> arrays{{"x", "y"}};
    std::weak_ptr<BTML::TmlDescriptor> gone;
    BTML::TmlParser::findArrays(gone, arrays);
    EXPECT_TRUE(arrays.empty());
}
