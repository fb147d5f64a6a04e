// Group chunks decoded to the JSON form: records of a group give the document the same values as
// the same members sent one chunk each, also after the descriptors change between records, while
// a block is open, and when a member replaces the node other members are placed under.
#include "TbemTestUtil.h"

using namespace tbemtest;

namespace
{

using Chunks = std::vector<std::pair<std::uint16_t, Bytes>>;

struct GroupCase {
    const char* name;
    DescriptorList descriptors;           // the group is id 9
    Chunks before;                        // chunks sent first in both messages (block openers)
    std::vector<std::uint16_t> memberIds; // the value members in record order
    std::vector<std::vector<Bytes>> records;
};

// The records in group chunks of `perChunk` records each.
Bytes groupMessage(const GroupCase& c, std::size_t perChunk)
{
    Chunks chunks = c.before;
    for (std::size_t r = 0; r < c.records.size(); r += perChunk) {
        Bytes payload;
        for (std::size_t k = r; k < std::min(c.records.size(), r + perChunk); ++k)
            for (const Bytes& v : c.records[k])
                payload.insert(payload.end(), v.begin(), v.end());
        chunks.emplace_back(9, payload);
    }
    return tbemMessage(c.descriptors, chunks);
}

// Each value of each record as a chunk of its own.
Bytes plainMessage(const GroupCase& c)
{
    Chunks chunks = c.before;
    for (const auto& record : c.records)
        for (std::size_t i = 0; i < record.size(); ++i)
            chunks.emplace_back(c.memberIds[i], record[i]);
    return tbemMessage(c.descriptors, chunks);
}

std::string decode(const Bytes& m)
{
    BTML::TmlParser parser;
    return json(parser, m);
}

} // namespace

TEST(JsonDecoderGroups, RecordsPlaceLikeSeparateChunks)
{
    const std::vector<GroupCase> cases = {
        {"samples with modifiers, precision and a running differential",
         {{1, {"<PTH>Samples+Sample.Time", "<FRM>utc32"}},
          {2, {"<PTH>Samples.Sample.Hr", "<FRM>uint8", "<MOD>x*2,y/2"}},
          {3, {"<PTH>Samples.Sample.Speed", "<FRM>uint16,prec=2", "<MOD>x/100,y*100"}},
          {4, {"<PTH>Samples.Sample.Alt", "<FRM>dint8"}},
          {9, {"<GRP>1,2,3,4"}}},
         {},
         {1, 2, 3, 4},
         {{le(1500000000, 4), {60}, le(1234, 2), {3}},
          {le(1500000001, 4), {61}, le(1235, 2), {0xFE}},
          {le(1500000002, 4), {62}, le(7, 2), {5}}}},
        {"array inside the elements",
         {{1, {"<PTH>S+E.t", "<FRM>uint8"}}, {2, {"<PTH>S.E.P+q", "<FRM>uint8"}}, {9, {"<GRP>1,2,2"}}},
         {},
         {1, 2, 2},
         {{{1}, {2}, {3}}, {{4}, {5}, {6}}}},
        {"a member replaces the object the others go into",
         {{1, {"<PTH>A.B.x", "<FRM>uint8"}},
          {2, {"<PTH>A.B", "<FRM>uint8"}},
          {3, {"<PTH>A.B.y", "<FRM>uint8"}},
          {9, {"<GRP>1,2,3,1"}}},
         {},
         {1, 2, 3, 1},
         {{{1}, {2}, {3}, {4}}, {{5}, {6}, {7}, {8}}}},
        {"array values, nil values and enumeration names",
         {{1, {"<PTH>L+v", "<FRM>uint8,nill=0"}},
          {2, {"<PTH>M+e", "<FRM>enum:0=Off,1=On"}},
          {9, {"<GRP>1,1,2"}}},
         {},
         {1, 1, 2},
         {{{1}, {0}, {1}}, {{2}, {3}, {7}}}},
        {"differential against a referenced base",
         {{1, {"<PTH>R+b", "<FRM>uint8"}}, {2, {"<REF>1", "<FRM>duint8"}}, {9, {"<GRP>1,2,2"}}},
         {},
         {1, 2, 2},
         {{{100}, {3}, {4}}, {{50}, {1}, {1}}}},
        {"members inside an open block",
         {{1, {"<PTH>Days+Day{D"}},
          {2, {"<PTH>D.v", "<FRM>uint8"}},
          {3, {"<PTH>D.w", "<FRM>uint16"}},
          {9, {"<GRP>2,3"}}},
         {{1, {}}},
         {2, 3},
         {{{1}, le(300, 2)}, {{2}, le(301, 2)}}},
        {"a group inside the group",
         {{1, {"<PTH>A+E.a", "<FRM>uint8"}},
          {2, {"<PTH>A.E.b", "<FRM>int16"}},
          {8, {"<GRP>2"}},
          {9, {"<GRP>1,8"}}},
         {},
         {1, 2},
         {{{1}, le(0xFFFF, 2)}, {{2}, le(5, 2)}}},
    };
    for (const auto& c : cases) {
        const std::string expected = decode(plainMessage(c));
        EXPECT_EQ(decode(groupMessage(c, c.records.size())), expected) << c.name;
        EXPECT_EQ(decode(groupMessage(c, 1)), expected) << c.name << " (one record per chunk)";
    }
}

TEST(JsonDecoderGroups, RecordsFollowChangedDescriptors)
{
    // Between group chunks a member changes its width, then the group its order.
    Bytes m = header();
    descriptor(m, 1, {"<PTH>S+E.a", "<FRM>uint8"});
    descriptor(m, 2, {"<PTH>S.E.b", "<FRM>uint8"});
    descriptor(m, 9, {"<GRP>1,2"});
    chunk(m, 9, {1, 2, 3, 4});
    descriptor(m, 2, {"<PTH>S.E.b", "<FRM>uint16"});
    chunk(m, 9, {5, 6, 0, 7, 8, 0});
    descriptor(m, 9, {"<GRP>2,1"});
    chunk(m, 9, {9, 0, 10});
    EXPECT_EQ(decode(m), R"({"S":[{"a":1,"b":2},{"a":3,"b":4},{"a":5,"b":6},{"a":7,"b":9},{"a":10}]})");
}

TEST(JsonDecoderGroups, RecordCutOffByTheChunkEnd)
{
    // The second record's uint16 member has one byte left: it is not placed.
    const DescriptorList d = {
        {1, {"<PTH>S+E.a", "<FRM>uint8"}}, {2, {"<PTH>S.E.b", "<FRM>uint16"}}, {9, {"<GRP>1,2"}}};
    EXPECT_EQ(decode(tbemMessage(d, {{9, {1, 2, 0, 3, 4}}})), R"({"S":[{"a":1,"b":2},{"a":3}]})");
}
