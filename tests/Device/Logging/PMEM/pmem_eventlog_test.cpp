// The event-log parser: a generated area with device addresses, and entries one by one.
#include "Device/Logging/PMEM/PMemEventLogParser.h"
#include "PMemTestUtil.h"

#include <gtest/gtest.h>

using boost::property_tree::ptree;
using Logging::PMemEventLogParser;
using namespace PMemTest;

namespace
{

// Collects the data of every direct child named `key`, in order. The tree getters return only the
// first match, and a slice can hold several "StartTime" entries.
std::vector<std::string> values(const ptree& node, const std::string& key)
{
    std::vector<std::string> out;
    for (const auto& c : node)
        if (c.first == key)
            out.push_back(c.second.data());
    return out;
}

// Builds a full start entry and keeps only its first `n` bytes, so one helper yields truncated
// entries. The full entry is 12 bytes: kind 2, u32 tick, u16 year and five u8 fields. With n = 9
// the entry ends after the day, and with n = 8 it ends before the day.
Rec start(uint32_t tick, unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
          std::size_t n)
{
    Rec r;
    r.u8(2).u32(tick).u16(y).u8(mo).u8(d).u8(h).u8(mi).u8(s);
    Rec cut;
    for (std::size_t i = 0; i < n; ++i)
        cut.u8(r.data()[i]);
    return cut;
}

} // namespace

// The generator writes a 400-byte ring image for base address 0x100000. parseArea must be given
// the same base so that the device addresses inside the image resolve.
TEST(PMemEventLog, GeneratedAreaNewestSliceFirst)
{
    if (!havePython())
        GTEST_SKIP() << "python3 is needed for the image generator";
    const auto image = generate("eventlog 0x100000");
    ASSERT_EQ(image.size(), 400u);
    TestSupport::LogCapture capture;
    ptree log;
    ASSERT_TRUE(PMemEventLogParser::parseArea(log, 0x100000, image.data(), 400, "ev"));
    ASSERT_EQ(log.size(), 1u);
    const ptree& ev = log.get_child("EventLog");
    ASSERT_EQ(ev.count("Slice"), 3u);
    // Slices come out newest first, so walking the children in order gives the newest, the middle
    // and the oldest slice.
    auto it = ev.begin();
    const ptree& newest = (it++)->second;
    const ptree& middle = (it++)->second;
    const ptree& oldest = it->second;
    EXPECT_EQ(newest.begin()->first, "SliceNumber");
    EXPECT_EQ(newest.get<std::string>("SliceNumber"), "0");
    EXPECT_EQ(oldest.get<std::string>("SliceNumber"), "2");
    // Newest slice: entries before any start entry of its own are timed from the last start
    // time seen (none yet: not-a-date-time).
    EXPECT_TRUE(newest.get_child_optional("AntNotify"));
    EXPECT_EQ(newest.get<std::string>("Assert.LineNumber"), "1");
    EXPECT_FALSE(newest.get_child_optional("Assert.FileNumber"));
    // Middle slice (it wraps the ring end): a date-only start entry and a trace.
    EXPECT_EQ(values(middle, "StartTime"), std::vector<std::string>{"2015-06-02 00:00:00.000*"});
    EXPECT_EQ(middle.get<std::string>("Assert.FileName"), "main.c");
    EXPECT_EQ(middle.get<std::string>("Trace.FileName"), "ab");
    EXPECT_EQ(middle.get<std::string>("Trace.Value"), "c");
    // The bad start date (2015-02-30) is skipped and the walk goes on to the oldest slice.
    EXPECT_TRUE(capture.contains("invalid start time 2015-02-30"));
    EXPECT_EQ(values(oldest, "StartTime"), std::vector<std::string>{"2015-06-01 10:20:30.000"});
    EXPECT_EQ(oldest.get<std::string>("AntError.TimeStamp"), "2015-06-01 10:20:31.000");
    EXPECT_EQ(oldest.get<std::string>("InternalBufferFull.Count"), "7");
    EXPECT_TRUE(capture.contains("[ev] PMemEventLogParser::parseArea: Number of log entries 3"));
}

// A failed checksum and a header with no slices both leave the caller's existing entries in the
// tree.
TEST(PMemEventLog, BadHeaderAndEmptyAreaLeaveTheTree)
{
    TestSupport::LogCapture capture;
    std::vector<uint8_t> image(100, 0);
    ptree log;
    log.put("keep", 1);
    EXPECT_FALSE(PMemEventLogParser::parseArea(log, 0, image.data(), 100, "ev"));
    EXPECT_TRUE(capture.contains("[ev] PMemEventLogParser::parseArea: Invalid PMem dump (checksum failed)"));
    // A valid header with no slices.
    image[17] = 0x11;
    EXPECT_TRUE(PMemEventLogParser::parseArea(log, 0, image.data(), 100, "ev"));
    EXPECT_EQ(log.get<int>("keep"), 1);
    // A length of 10 is shorter than a header, so the call fails even though the bytes are the
    // same.
    EXPECT_FALSE(PMemEventLogParser::parseArea(log, 0, image.data(), 10, "ev")) << "too small for a header";
}

TEST(PMemEventLog, EntriesFieldByField)
{
    PMemEventLogParser p;
    // Entries only go into the tree inside an open slice. Opening slice 1 at the end comes before
    // getLog, and the checks read only the first "Slice".
    p.newSlice(0);
    const Rec startEntry = start(0, 2015, 6, 1, 10, 20, 30, 12);
    p.processDataBuffer(startEntry.data().data(), startEntry.size());
    // A tick of 32768 is one second after the start at tick 0: 10:20:30 becomes 10:20:31 in the
    // AntError time stamp.
    const Rec ant = Rec().u8(6).u32(32768);
    p.processDataBuffer(ant.data().data(), ant.size());
    // A 9-byte start entry has a date but no time of day. Its StartTime reads 00:00:00 and is
    // marked with '*'. The 8-byte entry below adds no StartTime.
    const Rec dateOnly = start(0, 2015, 6, 1, 10, 20, 30, 9);
    p.processDataBuffer(dateOnly.data().data(), dateOnly.size());
    const Rec tooShort = start(0, 2015, 6, 1, 0, 0, 0, 8);
    p.processDataBuffer(tooShort.data().data(), tooShort.size());
    // Assert entries of 6 and 8 bytes give an Assert with one child and one with two children.
    const Rec assert6 = Rec().u8(4).u32(0).u8(1);
    p.processDataBuffer(assert6.data().data(), assert6.size());
    const Rec assert8 = Rec().u8(4).u32(0).u16(12).u8(1);
    p.processDataBuffer(assert8.data().data(), assert8.size());
    const Rec trace = Rec().u8(5).u32(0).u16(1).u16(2).u8(0).u8('x').u8(0);
    p.processDataBuffer(trace.data().data(), trace.size());
    // A 4-byte entry is shorter than kind plus tick, so it adds nothing.
    const Rec four = Rec().u8(6).u8(0).u8(0).u8(0);
    p.processDataBuffer(four.data().data(), four.size());
    // The tick is taken relative to the date-only start at tick 0. 0xFFFFFFFF ticks / 32768 =
    // 131071.999 s, which is 1 day 12:24:31.999.
    const Rec wrap = Rec().u8(7).u32(0xFFFFFFFFu);
    p.processDataBuffer(wrap.data().data(), wrap.size());
    p.newSlice(1);
    const ptree log = p.getLog();
    const ptree& slice = log.get_child("EventLog.Slice");
    EXPECT_EQ(values(slice, "StartTime"),
              (std::vector<std::string>{"2015-06-01 10:20:30.000", "2015-06-01 00:00:00.000*"}));
    EXPECT_EQ(slice.get<std::string>("AntError.TimeStamp"), "2015-06-01 10:20:31.000");
    std::vector<std::string> asserts;
    for (const auto& c : slice)
        if (c.first == "Assert")
            asserts.push_back(std::to_string(c.second.size()));
    EXPECT_EQ(asserts, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(slice.get<std::string>("Trace.FileName"), "");
    EXPECT_EQ(slice.get<std::string>("Trace.Value"), "x");
    EXPECT_EQ(slice.count("AntError"), 1u) << "an entry under 5 bytes is ignored";
    // The tick before the start tick wraps modulo 2^32: 2^32 - 1 ticks after the date-only start (131071.999
    // s).
    EXPECT_EQ(slice.get<std::string>("AntNotify.TimeStamp"), "2015-06-02 12:24:31.999");
}
