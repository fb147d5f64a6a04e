// The decoder base: group records, payload widths and the time-format texts.
#include "TbemTestUtil.h"

#include "libtbem/src/TmlDecoder.h"

#include <boost/property_tree/ptree.hpp>

#include <ctime>

using namespace tbemtest;
using BTML::DecoderBase;
using BTML::TmlFormat;

// Each case pairs a raw value and format with its expected text. UTC64 counts microseconds, so
// 1500 gives .001 and 999 gives .000, with the fraction cut rather than rounded. LOCAL64 counts
// milliseconds. BOOL, UINT32 and UTF8 are not time formats, and each gives an empty string.
TEST(TbemTime, IsoTextTable)
{
    // Packs seconds into bits 0–31, minutes into bits 32–47 and hours into bits 48–63. Each signed
    // zone part is narrowed to 16 bits first, so -3 becomes 0xFFFD instead of sign-extending over
    // the higher fields. For example, time64(3600, 2, 0) is 3600 | (2 << 48).
    auto time64 = [](std::uint32_t seconds, std::int16_t hours, std::int16_t minutes) {
        return static_cast<std::uint64_t>(seconds) |
               (static_cast<std::uint64_t>(static_cast<std::uint16_t>(minutes)) << 32) |
               (static_cast<std::uint64_t>(static_cast<std::uint16_t>(hours)) << 48);
    };
    // Puts a signed quarter-hour count in the top byte, above the millisecond count. The table
    // bears out q × 15 minutes: 9 gives 135 minutes, shown as +02:15, and -2 gives -30 minutes,
    // shown as -00:30.
    auto local64 = [](std::uint64_t ms, std::int8_t q) {
        return ms | (static_cast<std::uint64_t>(static_cast<std::uint8_t>(q)) << 56);
    };
    struct Case {
        std::uint64_t value;
        TmlFormat format;
        const char* text;
    } cases[] = {
        {0, BTML::FORMAT_UTC32, "1970-01-01T00:00:00.000+00:00"},
        {1500000000, BTML::FORMAT_UTC32, "2017-07-14T02:40:00.000+00:00"},
        {1500, BTML::FORMAT_UTC64, "1970-01-01T00:00:00.001+00:00"},
        {999, BTML::FORMAT_UTC64, "1970-01-01T00:00:00.000+00:00"},
        {1500000000123456ull, BTML::FORMAT_UTC64, "2017-07-14T02:40:00.123+00:00"},
        {time64(3600, 2, 0), BTML::FORMAT_TIME64, "1970-01-01T01:00:00.000+02:00"},
        {time64(3600, -3, 30), BTML::FORMAT_TIME64, "1970-01-01T01:00:00.000-03:30"},
        // A zone between -00:59 and -00:01 carries its sign in the minutes; with other hours
        // negative minutes count as 0.
        {time64(3600, 0, -30), BTML::FORMAT_TIME64, "1970-01-01T01:00:00.000-00:30"},
        {time64(3600, 1, -30), BTML::FORMAT_TIME64, "1970-01-01T01:00:00.000+01:00"},
        {time64(0xFFFFFFFFu, 14, 0), BTML::FORMAT_TIME64, "2106-02-07T06:28:15.000+14:00"},
        {local64(1500, 9), BTML::FORMAT_LOCAL64, "1970-01-01T00:00:01.500+02:15"},
        {local64(1500, -5), BTML::FORMAT_LOCAL64, "1970-01-01T00:00:01.500-01:15"},
        {local64(1500, -4), BTML::FORMAT_LOCAL64, "1970-01-01T00:00:01.500-01:00"},
        {local64(1500, -2), BTML::FORMAT_LOCAL64, "1970-01-01T00:00:01.500-00:30"},
        {local64(1500, 0), BTML::FORMAT_LOCAL64, "1970-01-01T00:00:01.500+00:00"},
        {local64(1500000000007ull, 4), BTML::FORMAT_LOCAL64, "2017-07-14T02:40:00.007+01:00"},
        {5, BTML::FORMAT_BOOL, ""},
        {5, BTML::FORMAT_UINT32, ""},
        {5, BTML::FORMAT_UTF8, ""},
    };
    // The raw value is streamed with any failure, so the failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(DecoderBase::iso8601TimeConversion(c.value, c.format), c.text) << c.value;
}

// The calendar arithmetic for years up to 9999 gives what gmtime_r and strftime give, and
// later years still come out (through them).
TEST(TbemTime, CalendarTextMatchesTheCLibrary)
{
    // Builds the expected text from the C library's own broken-down UTC time. Only whole seconds
    // are tested here, so the fraction and zone are a fixed suffix. If gmtime_r fails, the buffer
    // stays empty and only the suffix is returned.
    auto reference = [](std::int64_t seconds) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm parts{};
        char buffer[40] = {};
        if (gmtime_r(&t, &parts) != nullptr)
            std::strftime(buffer, sizeof buffer, "%FT%T", &parts);
        return std::string(buffer) + ".000+00:00";
    };
    std::vector<std::int64_t> seconds = {0,          59,          86399,        86400,        951782400,
                                         951868800,  4107456000,  4107542400,   253402300799, 253402300800,
                                         4102444799, 13569465600, 253370764800, 68169600,     1500000000};
    // A fixed seed makes the 20000 random samples identical on every run.
    std::uint64_t state = 7;
    for (int i = 0; i < 20000; ++i) {
        // A 64-bit linear congruential step that wraps modulo 2^64.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Shifting off the low 11 bits drops the LCG's weakest bits. The modulus lies just past
        // 253402300800, so a few samples fall after the end of year 9999 and exercise the
        // later-year path.
        seconds.push_back(static_cast<std::int64_t>((state >> 11) % 253402400000ull));
    }
    for (std::int64_t s : seconds)
        EXPECT_EQ(
            DecoderBase::iso8601TimeConversion(static_cast<std::uint64_t>(s) * 1000000u, BTML::FORMAT_UTC64),
            reference(s))
            << s;
    // Even under FORMAT_UTC32, a value wider than 32 bits is formatted whole. The year is then
    // printed with five digits.
    EXPECT_EQ(DecoderBase::iso8601TimeConversion(253402300800ull, BTML::FORMAT_UTC32),
              "10000-01-01T00:00:00.000+00:00");
}

TEST(TbemFormatSize, WidthsTable)
{
    // Pairs of format number and expected byte width. Numbers with no known format (3, 80 and 99)
    // expect 0, and so do 0 and 1.
    const std::pair<std::uint32_t, int> widths[] = {
        {0, 0},  {1, 0},  {2, 1},  {10, 1}, {11, 2}, {12, 4}, {13, 8}, {20, 1}, {21, 2},
        {22, 4}, {23, 8}, {30, 1}, {31, 2}, {40, 1}, {41, 2}, {50, 4}, {51, 8}, {60, 1},
        {70, 8}, {71, 4}, {72, 8}, {73, 8}, {80, 0}, {99, 0}, {3, 0}};
    for (const auto& [format, width] : widths)
        EXPECT_EQ(DecoderBase::getFormatSize(static_cast<TmlFormat>(format)), width) << format;
}

namespace
{
// A set with uint8 members 3 and 4, uint16 member 5, utf8 member 6.
std::shared_ptr<BTML::TmlDescriptor> memberSet()
{
    // A fresh set is built on every call, so a test may redefine or drop members without affecting
    // other tests. Member 7 has format none, which makes it a zero-width member.
    auto set = std::make_shared<BTML::TmlDescriptor>();
    for (auto [id, entries] : std::vector<std::pair<std::uint16_t, std::vector<std::string>>>{
             {3, {"<PTH>G.a", "<FRM>uint8"}},
             {4, {"<PTH>G+b", "<FRM>uint8"}},
             {5, {"<PTH>G.c", "<FRM>uint16"}},
             {6, {"<PTH>G.d", "<FRM>utf8"}},
             {7, {"<PTH>G.e", "<FRM>none"}},
         }) {
        const Bytes p = descriptorPayload(id, entries);
        set->parseDescriptor(p.data(), static_cast<std::uint32_t>(p.size()));
    }
    return set;
}

// Parses a <GRP> descriptor for the given id and returns whatever the set then holds for that id.
// Reusing an id therefore returns the redefined group.
const BTML::PathDescriptor* group(BTML::TmlDescriptor& set, std::uint16_t id, const std::string& members)
{
    const Bytes p = descriptorPayload(id, {"<GRP>" + members});
    set.parseDescriptor(p.data(), static_cast<std::uint32_t>(p.size()));
    return set.getDescriptor(id);
}

// Collects the decoded value text of each chunk, in the order the decoder stored them.
std::vector<std::string> values(const BTML::TmlDecoder& decoder)
{
    std::vector<std::string> v;
    for (std::uint32_t i = 0; i < decoder.getChunkCount(); ++i)
        v.push_back(decoder.getChunkData(i).mValue);
    return v;
}
} // namespace

TEST(TbemGroup, RecordsTable)
{
    // firstReturn is the count handleGroupChunk returns for the one call. For "3,5,6", member 3
    // reads 0x05 as "5", member 5 reads 0x34 0x12 little-endian as 0x1234 = 4660, and member 6
    // reads "AB" up to its zero byte, for 6 bytes. A trailing seventh byte still gives 6 and no
    // second record. With "3,4,4,4", the record simply stops when the two bytes run out.
    struct Case {
        const char* members;
        Bytes payload;
        std::uint32_t firstReturn;
        std::vector<std::string> firstValues;
    } cases[] = {
        {"3,5,6", {0x05, 0x34, 0x12, 'A', 'B', 0x00}, 6, {"5", "4660", "AB"}},
        {"3,5,6", {0x05, 0x34, 0x12, 'A', 'B', 0x00, 0x07}, 6, {"5", "4660", "AB"}},
        {"3,4,4,4", {0x01, 0x02}, 2, {"1", "2"}},
        {"3,7,5", {0x01, 0x02, 0x03}, 3, {"1", ""}}, // zero-width member ends the chunk
        {"3,5", {0x01, 0x02}, 2, {"1"}},             // cut member: not decoded, nothing read past
        {"3,6", {0x01, 'x', 'y'}, 3, {"1", "xy"}},   // text without its zero byte
    };
    for (const auto& c : cases) {
        auto set = memberSet();
        const BTML::PathDescriptor* g = group(*set, 20, c.members);
        BTML::TmlDecoder decoder(set);
        // Exact-size copy, so ASan sees any read past the payload.
        std::vector<std::uint8_t> bytes(c.payload);
        // The result is compared per case, with the member list streamed so a failing row can be
        // identified.
        EXPECT_EQ(decoder.handleGroupChunk(g, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                  c.firstReturn)
            << c.members;
        EXPECT_EQ(values(decoder), c.firstValues) << c.members;
    }
}

TEST(TbemGroup, MemberNoLongerRegisteredEndsTheChunk)
{
    auto set = memberSet();
    const BTML::PathDescriptor* g = group(*set, 20, "3,5,6");
    // A broken redefinition of member 5 leaves its id unregistered.
    const Bytes broken{5, 0, 'x', '\n'};
    // Bytes 5, 0 are id 5 in little-endian order. The text "x\n" then lacks the '<' that every
    // entry needs, so parsing throws and id 5 drops out of the set.
    EXPECT_THROW(set->parseDescriptor(broken.data(), 4), TbemException);
    BTML::TmlDecoder decoder(set);
    const Bytes payload{0x01, 0x02, 0x03, 'a', 0};
    // The whole payload is reported as handled, but decoding stops at the missing member 5. Only
    // member 3 yields a value.
    EXPECT_EQ(decoder.handleGroupChunk(g, payload.data(), 5), 5u);
    EXPECT_EQ(values(decoder), (std::vector<std::string>{"1"}));
}

TEST(TbemGroup, TwoRecordsInOneChunk)
{
    auto set = memberSet();
    // The message is a header followed by chunks. Chunk 0 carries group 20's descriptor, so the
    // parser registers the group before it reaches the data chunk for id 20.
    Bytes m = header();
    const Bytes gp = descriptorPayload(20, {"<GRP>3,5"});
    chunk(m, 0, gp);
    // The six bytes hold two 3-byte records: 1 followed by 0x0010 = 16, and 2 followed by 0x0020 =
    // 32. Through the parser, both records of the one chunk are decoded.
    chunk(m, 20, {1, 0x10, 0x00, 2, 0x20, 0x00});
    BTML::TmlParser parser(set);
    BTML::TmlDecoder decoder(set);
    BTML::DataBuffer buffer(m.data(), static_cast<std::uint32_t>(m.size()));
    parser.parse(decoder, buffer);
    EXPECT_EQ(values(decoder), (std::vector<std::string>{"1", "16", "2", "32"}));
}

TEST(TbemGroup, NestedGroupsAndLimits)
{
    auto set = memberSet();
    group(*set, 21, "3,5");
    // Group 22 is group 21 (members 3 and 5) followed by text member 6. The inner group's members
    // are decoded inline: 1, then 0x0002, then "hi".
    const BTML::PathDescriptor* outer = group(*set, 22, "21,6");
    BTML::TmlDecoder decoder(set);
    const Bytes payload{0x01, 0x02, 0x00, 'h', 'i', 0x00};
    EXPECT_EQ(decoder.handleGroupChunk(outer, payload.data(), 6), 6u);
    EXPECT_EQ(values(decoder), (std::vector<std::string>{"1", "2", "hi"}));

    // Two groups made to name each other by redefinition: the walk is bounded.
    LogCapture log;
    // A group can only list ids already registered, so the loop is built in steps: 30 first, then
    // 31 naming 30, then 30 redefined to name 31.
    group(*set, 30, "3");
    group(*set, 31, "30,3");
    const BTML::PathDescriptor* loop = group(*set, 30, "31,3");
    BTML::TmlDecoder looping(set);
    // Sixty-four bytes of 1, enough for the walk to keep going until the visit bound stops it.
    std::vector<std::uint8_t> bytes(64, 1);
    // handleChunk reports all 64 bytes as consumed even though the group walk was cut short.
    EXPECT_EQ(looping.handleChunk(loop, bytes.data(), 64), 64u);
    EXPECT_TRUE(log.has("group nesting too deep or too many members"));
}

TEST(TbemGroup, EmptyGroupChunkAndGoneSet)
{
    auto set = memberSet();
    const BTML::PathDescriptor* g = group(*set, 20, "3,5");
    BTML::TmlDecoder decoder(set);
    // A null, empty payload is accepted and yields 0 and no chunks.
    EXPECT_EQ(decoder.handleChunk(g, nullptr, 0), 0u);
    EXPECT_EQ(decoder.getChunkCount(), 0u);

    std::weak_ptr<BTML::TmlDescriptor> weak;
    auto other = std::make_shared<BTML::TmlDescriptor>();
    weak = other;
    // The decoder keeps only a weak reference. Once `other` is reset, the set is gone.
    BTML::TmlDecoder orphan(weak);
    other.reset();
    const Bytes p = descriptorPayload(9, {"<PTH>A"});
    // With the set gone, a descriptor chunk cannot be stored, and the call reports false.
    EXPECT_FALSE(orphan.handleDescriptor(p.data(), static_cast<std::uint32_t>(p.size())));
    const Bytes payload{1, 2, 3};
    // handleGroupChunk returns 0 when the set is gone. handleChunk below still reports the 3 bytes
    // as consumed, yet adds nothing.
    EXPECT_EQ(orphan.handleGroupChunk(g, payload.data(), 3), 0u);
    EXPECT_EQ(orphan.handleChunk(g, payload.data(), 3), 3u);
    EXPECT_EQ(orphan.getChunkCount(), 0u);
}

// A hold keeps the set for group records even when its last other owner lets go, finds a set
// already gone still gone, and leaves the decoder as before once it ends.
TEST(TbemGroup, HeldSetOutlivesItsOwnerForTheHold)
{
    auto set = memberSet();
    const BTML::PathDescriptor* g = group(*set, 20, "3,5");
    const Bytes payload{1, 2, 3};
    BTML::TmlDecoder decoder(set);
    {
        // The hold keeps the set alive after the test's own shared pointer is reset. This also
        // keeps g, which points into the set, usable.
        const DecoderBase::SetHold hold(decoder);
        set.reset();
        EXPECT_NE(decoder.handleGroupChunk(g, payload.data(), 3), 0u);
        {
            // Holds nest, and ending the inner hold leaves the outer one in force.
            const DecoderBase::SetHold inner(decoder);
            EXPECT_NE(decoder.handleGroupChunk(g, payload.data(), 3), 0u);
        }
        EXPECT_NE(decoder.handleGroupChunk(g, payload.data(), 3), 0u);
    }
    // Chunks decoded under the hold stay in the decoder after the hold ends.
    const std::size_t held = decoder.getChunkCount();
    EXPECT_GT(held, 0u);
    // With the hold ended and no owner left, group decoding returns 0 and adds nothing.
    EXPECT_EQ(decoder.handleGroupChunk(g, payload.data(), 3), 0u);
    EXPECT_EQ(decoder.getChunkCount(), held);

    auto other = std::make_shared<BTML::TmlDescriptor>();
    BTML::TmlDecoder orphan(std::weak_ptr<BTML::TmlDescriptor>{other});
    other.reset();
    // A hold taken after the set is already gone does not bring it back.
    const DecoderBase::SetHold hold(orphan);
    EXPECT_EQ(orphan.handleGroupChunk(g, payload.data(), 3), 0u);
    EXPECT_EQ(orphan.getChunkCount(), 0u);
}

TEST(TbemGroup, NestedZeroWidthMembersStayLinear)
{
    // A group of 200 zero-width members, nested in a group that names it 200 times: the
    // records made for one small chunk are bounded by the chunk's size.
    auto set = memberSet();
    std::string members;
    // Two hundred zero-width members; the trailing comma after the last one adds nothing.
    for (int i = 0; i < 200; ++i)
        members += "7,";
    group(*set, 40, members);
    std::string outer;
    for (int i = 0; i < 200; ++i)
        outer += "40,";
    // Unbounded, this walk would visit 200 × 200 = 40000 members of group 40 after member 3.
    const BTML::PathDescriptor* g = group(*set, 41, "3," + outer);
    LogCapture log;
    BTML::TmlDecoder decoder(set);
    const Bytes payload{1, 2, 3};
    EXPECT_EQ(decoder.handleChunk(g, payload.data(), 3), 3u);
    // The bound scales with the payload. For 3 bytes, it is the base plus three times the per-byte
    // allowance.
    EXPECT_LE(decoder.getChunkCount(),
              BTML::DecoderBase::kGroupVisitsBase + 3 * BTML::DecoderBase::kGroupVisitsPerByte);
    EXPECT_TRUE(log.has("group nesting too deep or too many members"));
}
