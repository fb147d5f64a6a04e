// Packing group members into group chunks: order, partial instances, the maximum chunk size.
#include "TbemTestUtil.h"

#include "libtbem/src/GroupEncoder.h"

#include <boost/property_tree/ptree.hpp>

using namespace tbemtest;
using boost::property_tree::ptree;
using BTML::GroupEncoder;

namespace
{

// Members 3 and 4 are uint8 and 5 and 6 are uint16. Groups 40, 41, 42 and 44 list their member ids
// in order, and 41 repeats member 4 three times.
struct Fixture {
    std::shared_ptr<BTML::TmlDescriptor> set = descriptorSet({
        {3, {"<PTH>G.a", "<FRM>uint8"}},
        {4, {"<PTH>G.b", "<FRM>uint8"}},
        {5, {"<PTH>G.c", "<FRM>uint16"}},
        {6, {"<PTH>G.d", "<FRM>uint16"}},
        {40, {"<GRP>3,4"}},
        {41, {"<GRP>3,4,4,4"}},
        {42, {"<GRP>3"}},
        {44, {"<GRP>5,6"}},
    });
    const BTML::PathDescriptor* d(std::uint16_t id) const { return set->getDescriptor(id); }
    // The descriptor is wrapped in a one-element vector, since add takes a list of descriptors.
    std::vector<const BTML::PathDescriptor*> c(std::uint16_t id) const { return {d(id)}; }
};

// Adds (member id, value) pairs in order; returns the results of add.
std::string feed(GroupEncoder& g, const Fixture& f, const std::vector<std::pair<std::uint16_t, int>>& values,
                 std::uint64_t position = 0)
{
    std::string results;
    for (auto [id, v] : values)
        results += g.add(f.c(id), ptree(std::to_string(v)), position) ? '1' : '0';
    return results;
}

} // namespace

TEST(TbemGroupEncoder, ByteTable)
{
    Fixture f;
    struct Case {
        const char* name;
        std::uint16_t group;
        bool anyOrder;
        std::size_t max;
        std::vector<std::pair<std::uint16_t, int>> values;
        const char* added;
        int state;
        const char* bytes;
    };
    // Each chunk is the group id, the size and the values of completed instances: 28 02 01 02 is
    // group 40 with 2 bytes. With a maximum of 6, three 2-byte instances split into 28 04 plus
    // four bytes (6 bytes in all) and 28 02 05 06. For group 44 at maximum 4, one instance needs
    // 2+4 = 6 bytes, so its second member is refused. A trailing partial instance never appears in
    // the data.
    const std::vector<Case> cases = {
        {"one instance", 40, false, 0, {{3, 1}, {4, 2}}, "11", 3, "28 02 01 02"},
        {"three instances in one chunk",
         40,
         false,
         0,
         {{3, 1}, {4, 2}, {3, 5}, {4, 6}, {3, 7}, {4, 8}},
         "111111",
         3,
         "28 06 01 02 05 06 07 08"},
        {"any order", 40, true, 0, {{4, 2}, {3, 1}}, "11", 3, "28 02 01 02"},
        {"ordered, wrong member first", 40, false, 0, {{4, 2}, {3, 1}}, "01", 2, ""},
        {"partial instance not valid", 40, false, 0, {{3, 1}, {4, 2}, {3, 5}}, "111", 2, "28 02 01 02"},
        {"variable tail", 41, false, 0, {{3, 1}, {4, 2}}, "11", 2, "29 02 01 02"},
        {"single member", 42, false, 0, {{3, 1}, {3, 2}}, "11", 3, "2A 02 01 02"},
        {"split at the maximum",
         40,
         false,
         6,
         {{3, 1}, {4, 2}, {3, 3}, {4, 4}, {3, 5}, {4, 6}},
         "111111",
         3,
         "28 04 01 02 03 04 28 02 05 06"},
        {"instance larger than the maximum", 44, false, 4, {{5, 1}, {6, 2}}, "10", 4, ""},
        {"slot already filled", 40, true, 0, {{3, 1}, {3, 2}}, "10", 4, ""},
    };
    for (const auto& c : cases) {
        GroupEncoder g(f.d(c.group), c.max, c.anyOrder);
        EXPECT_EQ(feed(g, f, c.values), c.added) << c.name;
        EXPECT_EQ(g.state(), c.state) << c.name;
        EXPECT_EQ(hex(g.getData()), c.bytes) << c.name;
    }
}

TEST(TbemGroupEncoder, ExactMatchValidityAndReset)
{
    Fixture f;
    GroupEncoder inOrder(f.d(40), 0, true);
    feed(inOrder, f, {{3, 1}, {4, 2}});
    // exactMatch holds only when the members arrived in declared order. A lone member is neither
    // an exact match nor valid, and counts as 1 pending loss.
    EXPECT_TRUE(inOrder.exactMatch());
    GroupEncoder reversed(f.d(40), 0, true);
    feed(reversed, f, {{4, 2}, {3, 1}});
    EXPECT_FALSE(reversed.exactMatch());
    GroupEncoder partial(f.d(40), 0, true);
    feed(partial, f, {{3, 1}});
    EXPECT_FALSE(partial.exactMatch());
    EXPECT_FALSE(partial.isValid());
    EXPECT_EQ(partial.pendingLoss(), 1u);

    GroupEncoder g(f.d(40), 4, true);
    feed(g, f, {{3, 1}, {4, 2}});
    // reset clears the data and returns the state to 0.
    g.reset();
    EXPECT_TRUE(g.getData().empty());
    EXPECT_EQ(g.state(), 0);
    // setGroup keeps the any-order flag and the maximum of 4, so member 6 is accepted and member 5
    // is refused for size.
    g.setGroup(f.d(44));
    EXPECT_EQ(feed(g, f, {{6, 1}, {5, 2}}), "10"); // still any order, still the maximum 4
    EXPECT_EQ(g.state(), 4);
    EXPECT_TRUE(g.lastRefusalWasSize());
}

TEST(TbemGroupEncoder, RoomDependsOnThePosition)
{
    Fixture f;
    // Maximum 8 at position 6: 2 bytes of room, which no pending chunk fits, so nothing is
    // split off and the completed instances are handed out whole.
    GroupEncoder g(f.d(40), 8, false);
    // The position is passed to every add, so the room is 8 - 6 = 2. The single chunk handed out
    // is 6 bytes long.
    feed(g, f, {{3, 1}, {4, 2}, {3, 3}, {4, 4}}, 6);
    EXPECT_EQ(hex(g.getData()), "28 04 01 02 03 04");
}
