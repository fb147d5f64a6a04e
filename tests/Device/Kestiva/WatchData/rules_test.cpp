// The rule store: packing, its limits (the store is never written past its size), the write
// and finalize through the area writer, and the reader that checks a packed store.
#include "Device/Kestiva/Ostrel/OstrelRules.h"

#include "tests/Device/Kestiva/WatchData/WatchDataReaders.h"
#include "tests/Device/Kestiva/WatchData/WatchDataTestUtil.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace WatchDataTest;
using Duraridev::Ostrel::OstrelRulesConverter;
namespace pt = boost::property_tree;

namespace
{

// Builds the converter's options text. A zero size or location leaves its element out, which is
// how MissingOptionsStopBeforePacking makes a value unknown.
std::string storeOptions(std::uint32_t size, std::uint32_t location)
{
    std::string options = "<custommodeconfig>";
    if (size)
        options += "<rulestoresize>" + std::to_string(size) + "</rulestoresize>";
    if (location)
        options += "<rulestorelocation>" + std::to_string(location) + "</rulestorelocation>";
    return options + "</custommodeconfig>";
}

struct Packed {
    bool ok = false;
    Bytes image; // the whole store
    std::uint32_t length = 0;
};

// Packs through a converter with no area writer. It returns the result flag, the used length and a
// copy of the whole buffer, so a test can check both the packed bytes and the tail left after
// them. The location defaults to a nonzero value, so only the size decides whether the options are
// complete.
Packed pack(const pt::ptree& rules, std::uint32_t size, std::uint32_t location = 0x1000)
{
    FakeWatch watch(storeOptions(size, location));
    OstrelRulesConverter converter(&watch, nullptr);
    // Exactly the store size, so that AddressSanitizer sees any write past it.
    boost::scoped_array<std::uint8_t> image(new std::uint8_t[size == 0 ? 1 : size]);
    Packed p;
    p.ok = converter.saveRuleTreeToDevice(rules, image, p.length, false);
    // For size 0 the one-byte buffer is not copied, so image stays empty.
    p.image.assign(image.get(), image.get() + size);
    return p;
}

} // namespace

TEST(RuleStore, PacksTheDocumentedExamples)
{
    Packed empty = pack(pt::ptree(), 64);
    ASSERT_TRUE(empty.ok);
    // With no rules, seven bytes are used: three header bytes and a table of one u32 offset (3 + 4
    // = 7). Every byte after them stays 0xFF.
    EXPECT_EQ(empty.length, 7u);
    EXPECT_EQ(Bytes(empty.image.begin(), empty.image.begin() + 7), (Bytes{0, 0, 2, 7, 0, 0, 0}));
    EXPECT_EQ(Bytes(empty.image.begin() + 7, empty.image.end()), Bytes(57, 0xFF));

    // One rule of three bytes: the 3 header bytes, then two table entries (first offset 11, end
    // offset 15), then the rule bytes at 11..13 and one more byte at 14, so 15 bytes are used.
    Packed one = pack(byteList({{1, 2, 3}}), 64);
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.length, 15u);
    EXPECT_EQ(Bytes(one.image.begin(), one.image.begin() + 15),
              (Bytes{1, 0, 3, 11, 0, 0, 0, 15, 0, 0, 0, 1, 2, 3, 3}));
    EXPECT_EQ(one.image[15], 0xFF);

    // Each rule value is stored as one byte: 300 keeps its low byte 44 (300 - 256) and -1 becomes
    // 255.
    Packed wide = pack(byteList({{300, -1}}), 64);
    ASSERT_TRUE(wide.ok);
    EXPECT_EQ(wide.image[11], 44);
    EXPECT_EQ(wide.image[12], 255);
}

TEST(RuleStore, NeverWritesPastTheStore)
{
    TestSupport::LogCapture log;
    struct Case {
        const char* what;
        pt::ptree rules;
        std::uint32_t size;
        bool ok;
    };
    // One rule: header and table take 11 bytes; a rule byte may not land at S - 2 or later.
    const Case cases[] = {
        {"last byte at S-3", byteList({std::vector<long long>(4, 7)}), 17, true},
        {"byte at S-2", byteList({std::vector<long long>(5, 7)}), 17, false},
        {"header and table alone too large", byteList(std::vector<std::vector<long long>>(20)), 40, false},
        {"empty rules run into the end", byteList(std::vector<std::vector<long long>>(4)), 26, false},
        {"empty rules fill the store", byteList(std::vector<std::vector<long long>>(4)), 27, true},
        {"store of one byte", pt::ptree(), 1, false},
    };
    // The cases trace the byte count. With one rule, a 4-byte rule ends at 14 and its extra byte
    // sits at 15, which fits S = 17; a 5-byte rule puts a byte at 15 = S - 2 and is refused.
    // Twenty rules need 3 + 4 × 21 = 87 bytes of header and table, more than 40. Four empty rules
    // need 3 + 4 × 5 = 23 bytes of header and table; 27 is accepted and 26 refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Packed p = pack(c.rules, c.size);
        EXPECT_EQ(p.ok, c.ok);
        // The test expects the log line on every refused case and on no accepted one.
        EXPECT_EQ(log.contains("saveRules: Out of rule FLASH area"), !c.ok);
        if (p.ok) {
            // An accepted pack must report a length no larger than the store.
            EXPECT_LE(p.length, c.size);
        }
    }
}

TEST(RuleStore, MissingOptionsStopBeforePacking)
{
    TestSupport::LogCapture log;
    // Size 0 drops the rulestoresize element, and the converter must stop with the size message
    // before it packs anything.
    EXPECT_FALSE(pack(byteList({{1}}), 0).ok);
    EXPECT_TRUE(log.contains("saveRuleTreeToDevice: rule store size unknown"));
    log.clear();
    // Location 0 drops the location element while size 32 is still present.
    Packed p = pack(byteList({{1}}), 32, 0);
    EXPECT_FALSE(p.ok);
    EXPECT_TRUE(log.contains("saveRuleTreeToDevice: rule store location unknown"));
}

TEST(RuleStore, WritesTheUsedBytesThenFinalizes)
{
    TestSupport::LogCapture log;
    // The store sits at 0x2400, so each write and finalize address can be checked against it.
    FakeWatch watch(storeOptions(64, 0x2400));
    struct Case {
        Task::TaskResult write;
        Task::TaskResult finalize;
        bool ok;
        std::size_t finalizes;
        const char* line;
    };
    // Each case sets the writer's results. A failed write gets no finalize (0 calls); a failed
    // finalize still comes after exactly one write. Only both OK give true.
    const Case cases[] = {
        {Task::TASK_RESULT_OK, Task::TASK_RESULT_OK, true, 1, nullptr},
        {Task::TASK_RESULT_ERROR_TIMEOUT, Task::TASK_RESULT_OK, false, 0, "saveRules: Error in write: "},
        {Task::TASK_RESULT_OK, Task::TASK_RESULT_ERROR, false, 1, "saveRules:Error: "},
    };
    for (const Case& c : cases) {
        log.clear();
        RecordingWriter writer;
        writer.writeResult = c.write;
        writer.finalizeResult = c.finalize;
        OstrelRulesConverter converter(&watch, &writer);
        // The one-argument overload packs the rules and hands the bytes to the writer.
        EXPECT_EQ(converter.saveRuleTreeToDevice(byteList({{1, 2, 3}})), c.ok);
        ASSERT_EQ(writer.writes.size(), 1u);
        EXPECT_EQ(writer.writes[0].address, 0x2400u);
        // Only the 15 used bytes are written, not the whole 64-byte store.
        EXPECT_EQ(writer.writes[0].bytes, (Bytes{1, 0, 3, 11, 0, 0, 0, 15, 0, 0, 0, 1, 2, 3, 3}));
        EXPECT_EQ(writer.finalizes, std::vector<std::uint32_t>(c.finalizes, 0x2400u));
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }

    // Nothing reaches the watch when packing fails.
    RecordingWriter writer;
    OstrelRulesConverter converter(&watch, &writer);
    // A single 80-byte rule cannot fit in the 64-byte store.
    EXPECT_FALSE(converter.saveRuleTreeToDevice(byteList({std::vector<long long>(80, 1)})));
    EXPECT_TRUE(writer.writes.empty());
    EXPECT_TRUE(writer.finalizes.empty());
}

TEST(RuleStore, ReaderAcceptsPackedStoresAndRefusesBrokenOnes)
{
    // Three rules with an empty middle one, so the round trip also covers a rule with no bytes.
    Packed p = pack(byteList({{1, 2, 3}, {}, {200, 17}}), 64);
    ASSERT_TRUE(p.ok);
    pt::ptree rules;
    std::string error;
    ASSERT_TRUE(WatchDataReaders::readRuleStore(p.image, rules, error)) << error;
    ASSERT_EQ(rules.size(), 3u);
    std::vector<std::vector<long long>> back;
    for (const auto& rule : rules) {
        back.emplace_back();
        for (const auto& v : rule.second.get_child("binarydata"))
            back.back().push_back(v.second.get_value<long long>());
    }
    EXPECT_EQ(back, (std::vector<std::vector<long long>>{{1, 2, 3}, {}, {200, 17}}));

    struct Damage {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    // The offsets follow the three-rule layout. The count is at 0 and the checked header byte at
    // 2. The table runs from 3 with four u32 entries up to 18, and offset 15 is the end-offset
    // entry. The first rule's bytes are at 19..21 and its extra byte at 22.
    const Damage damages[] = {
        {"count", 0, 9},         {"header check", 2, 0}, {"first offset", 3, 20},
        {"rule byte", 19, 0x55}, {"rule check", 22, 0},  {"end offset", 15, 0xFF},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes broken = p.image;
        broken[d.offset] = d.value;
        // The output carries a marker, so the test shows that a refused store leaves the tree as
        // it was.
        pt::ptree untouched;
        untouched.put("keep", 1);
        EXPECT_FALSE(WatchDataReaders::readRuleStore(broken, untouched, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(untouched.get<int>("keep"), 1);
    }
    // Twenty bytes hold the header and table (19) but only one rule byte, so the table points past
    // the data.
    EXPECT_FALSE(WatchDataReaders::readRuleStore(Bytes(p.image.begin(), p.image.begin() + 20), rules, error));
    EXPECT_FALSE(WatchDataReaders::readRuleStore(Bytes{}, rules, error));
}
