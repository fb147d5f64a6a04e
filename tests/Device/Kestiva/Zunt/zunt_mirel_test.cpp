// parseMirelSettings: flat name/value records into a tree, arrays by index, bounded reads.
#include "Device/Kestiva/Zunt/ZuntDevice.h"

#include "tests/Device/Kestiva/Zunt/ZuntMirelRecords.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;

namespace
{

using Bytes = std::vector<std::uint8_t>;
using ZuntTest::mirelRecords;

pt::ptree parse(const Bytes& bytes)
{
    return parseMirelSettings(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The tree as "key=value;" in document order, children in braces.
std::string flat(const pt::ptree& tree)
{
    std::string out;
    for (const auto& [key, child] : tree) {
        out += key;
        if (!child.data().empty())
            out += "=" + child.data();
        if (!child.empty())
            out += "{" + flat(child) + "}";
        out += ";";
    }
    return out;
}

} // namespace

TEST(ZuntMirel, TheExample)
{
    const Bytes bytes = mirelRecords({{"Unit.System", "metric"},
                                      {"Alarms[1].Time", "07:00"},
                                      {"Alarms[0].Time", "06:00"},
                                      {"Alarms[1].Enabled", "1"}});
    TestSupport::LogCapture capture;
    EXPECT_EQ(flat(parse(bytes)), "Unit{System=metric;};Alarms{Time=06:00;};Alarms{Time=07:00;Enabled=1;};");
    // Names reach the debug log, values only as their length.
    EXPECT_TRUE(capture.contains("Unit.System = <6 bytes>"));
    EXPECT_FALSE(capture.contains("metric"));
}

TEST(ZuntMirel, EdgeCases)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> list;
        const char* expected;
    };
    const Case cases[] = {
        {"no records", {}, ""},
        {"later value wins", {{"A.B", "1"}, {"A.B", "2"}}, "A{B=2;};"},
        {"index without rest reaches nothing", {{"Alarms[2]", "x"}}, ""},
        {"index that is no number is 0", {{"L[x].V", "a"}, {"L[1].V", "b"}}, "L{V=a;};L{V=b;};"},
        {"no closing bracket: the whole name is the rest", {{"Alarms[3", "v"}}, "Alarms=v;"},
        {"indexes in numeric order", {{"L[10].V", "ten"}, {"L[9].V", "nine"}}, "L{V=nine;};L{V=ten;};"},
        {"plain elements first", {{"L[0].V", "a"}, {"P", "p"}}, "P=p;L{V=a;};"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flat(parse(mirelRecords(c.list))), c.expected);
    }
    EXPECT_TRUE(parseMirelSettings(nullptr, 0).empty());
    const Bytes zero(8, 0);
    EXPECT_TRUE(parse(zero).empty());
}

TEST(ZuntMirel, NeverReadsBeyondTheSize)
{
    const Bytes whole = mirelRecords({{"A", "1"}, {"B.C", "two"}}, false);
    // Every cut of the list: the records that fit are kept, the cut one is dropped with the
    // assertion line, and nothing past the size is touched (ASan would see it: each cut is a
    // copy of exactly that many bytes).
    TestSupport::LogCapture capture;
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        const pt::ptree tree = parse(copy);
        const std::string text = flat(tree);
        if (cut == whole.size())
            EXPECT_EQ(text, "A=1;B{C=two;};");
        else if (cut >= 14)
            EXPECT_EQ(text, "A=1;");
        else
            EXPECT_EQ(text, "");
    }
    EXPECT_TRUE(capture.contains("pos <= size"));
    // A name length far past the end.
    Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'x'};
    EXPECT_TRUE(parse(huge).empty());
    // A text without a zero byte ends with its field.
    Bytes unterminated = {1, 0, 0, 0, 2, 0, 0, 0, 'N', 'v', 'w', 0, 0, 0, 0};
    EXPECT_EQ(flat(parse(unterminated)), "N=vw;");
}
