// The exercise-log parser's frame, header record, periodic samples and lap-type records.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemHeaderLayouts.h"
#include "Device/Logging/PMEM/PMemTables.h"
#include "PMemTestUtil.h"

#include <gtest/gtest.h>

using boost::property_tree::ptree;
using Logging::PMemExerciseParser;
using namespace PMemTest;

namespace
{

// A header record of the current layout (180 bytes) with the fields the tests set.
Rec header(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::size_t size = 180)
{
    // The body is always built at 180 bytes, then resized. Byte 116 = 3 becomes the sample count
    // checked below. A smaller `size`, such as 20, leaves only the date and the zero bytes that
    // follow it.
    std::vector<uint8_t> b(180, 0);
    // Writes a little-endian u16 at offset `o`.
    auto put16 = [&](std::size_t o, unsigned v) {
        b[o] = v & 0xFF;
        b[o + 1] = (v >> 8) & 0xFF;
    };
    put16(0, y);
    b[2] = mo;
    b[3] = d;
    b[4] = h;
    b[5] = mi;
    b[6] = s;
    b[38] = 120; // HR avg
    b[39] = 150; // HR max
    b[116] = 3;  // LogItemCount
    b.resize(size);
    return Rec().u8(1).bytes(b);
}

// Builds a 26-byte lap body: type, date 2014-06-01 10:00:05, u32 duration, u32 distance and 10
// zero bytes. `size` keeps only the first bytes, so 25 gives a body one byte short.
Rec lap(unsigned type, uint32_t duration, uint32_t distance, std::size_t size = 26)
{
    Rec r;
    r.u8(type).u16(2014).u8(6).u8(1).u8(10).u8(0).u8(5).u32(duration).u32(distance).zeros(10);
    std::vector<uint8_t> b(r.data().begin(), r.data().begin() + static_cast<long>(size));
    return Rec().bytes(b);
}

} // namespace

// Pins the row count of each lookup table. Adding or removing a row in any table makes this test
// fail.
TEST(PMemTables, RowCounts)
{
    EXPECT_EQ(Logging::PMEM::logHeaderMap().size(), 43u);
    EXPECT_EQ(Logging::PMEM::Legacy_2_0_logHeaderMap().size(), 43u);
    EXPECT_EQ(Logging::PMEM::Legacy_1_8_logHeaderMap().size(), 30u);
    EXPECT_EQ(Logging::PMEM::lapTypeTable().size(), 10u);
    EXPECT_EQ(Logging::PMEM::cadenceSourceTable().size(), 8u);
    EXPECT_EQ(Logging::PMEM::intervalPhaseTable().size(), 8u);
    EXPECT_EQ(Logging::PMEM::intervalTargetTable().size(), 5u);
    EXPECT_EQ(Logging::PMEM::intervalDurationTable().size(), 5u);
    EXPECT_EQ(Logging::PMEM::catchTypeTable().size(), 4u);
    EXPECT_EQ(Logging::PMEM::navSolutionTable().size(), 8u);
    EXPECT_EQ(Logging::PMEM::navBitTable().size(), 10u);
}

TEST(PMemHeader, VersionSelectsTheLayoutAsText)
{
    using namespace Logging::PMEM;
    const std::pair<const char*, std::span<const StructMap>> cases[] = {
        {"1.0", Legacy_1_8_logHeaderMap()},
        {"0.9", Legacy_1_8_logHeaderMap()},
        {"1.5", Legacy_2_0_logHeaderMap()},
        {"2.0", Legacy_2_0_logHeaderMap()},
        {"10.0", Legacy_2_0_logHeaderMap()},
        {"2.1", logHeaderMap()},
        {"3.0", logHeaderMap()},
    };
    for (const auto& [version, layout] : cases)
        EXPECT_EQ(headerLayoutForVersion(version).data(), layout.data()) << version;
    // A schema without a version reads as "1.0": the 1.8 layout has "PeriodicInterval".
    PMemExerciseParser p(schema(""), "h");
    // Under the 1.8 layout, the u16 right after the 7-byte date is read as PeriodicInterval. Here
    // that value is 5, and the body is 70 bytes long.
    feed(p, Rec().u8(1).u16(2014).u8(6).u8(1).u8(10).u8(0).u8(0).u16(5).zeros(61));
    EXPECT_EQ(p.getHeaderBlock().get<int>("PeriodicInterval"), 5);
}

TEST(PMemHeader, DatesAreValidatedAndFormatted)
{
    struct Case {
        unsigned y, mo, d, h, mi, s;
        const char* text;
        bool startTimeSet;
    };
    // A valid date is formatted with milliseconds. The invalid day 30 of February gives the bare
    // 1980 fallback and logs a line. Month 13 with hour 25 gives a different fallback text and
    // does not log that line.
    const Case cases[] = {
        {2014, 6, 1, 9, 59, 0, "2014-06-01T09:59:00.000", true},
        {2014, 2, 30, 10, 0, 0, "1980-01-01T00:00:00", false},
        {2014, 13, 1, 25, 0, 0, "1980-01-01T01:00:00.000", true},
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture capture;
        PMemExerciseParser p(schema(), "h");
        feed(p, header(c.y, c.mo, c.d, c.h, c.mi, c.s));
        EXPECT_EQ(p.getHeaderBlock().get<std::string>("DateTime"), c.text);
        // This exact line names the February date, so only the second case can produce it.
        EXPECT_EQ(capture.contains("invalid log start time in log: 2014-02-30 10:00:00"), !c.startTimeSet);
        EXPECT_TRUE(p.hasReceivedHeader());
        // The sample count is read from the header body (byte 116 = 3), not counted from records.
        EXPECT_EQ(p.getSampleCount(), 3u);
        EXPECT_FALSE(p.getHeaderBlock().get_child_optional("time"));
    }
}

TEST(PMemHeader, AbsentValuesLimitsAndPoolLength)
{
    // Each variant starts from a 180-byte body dated 2014-06-01; bytes 0 and 1 hold the year
    // little-endian. The lambda then edits that body.
    auto make = [](auto edit) {
        std::vector<uint8_t> b(180, 0);
        b[0] = 0xDE;
        b[1] = 0x07;
        b[2] = 6;
        b[3] = 1;
        edit(b);
        return Rec().u8(1).bytes(b);
    };
    {
        // HR 0, energy 0, training effect raw 5: HR, Energy and PeakTrainingEffect go.
        PMemExerciseParser p(schema(), "h");
        feed(p, make([](std::vector<uint8_t>& b) { b[40] = 5; }));
        const ptree h = p.getHeaderBlock();
        EXPECT_FALSE(h.get_child_optional("HR"));
        EXPECT_FALSE(h.get_child_optional("Energy"));
        EXPECT_FALSE(h.get_child_optional("PeakTrainingEffect"));
    }
    {
        PMemExerciseParser p(schema(), "h");
        feed(p, make([](std::vector<uint8_t>& b) {
                 b[40] = 5;
                 b[120] = 500 & 0xFF;
                 b[121] = 500 >> 8;
                 // 32767 and -32768 are the extreme values of a signed 16-bit field. With these as
                 // maximum and minimum, the whole Altitude group is dropped.
                 b[34] = 0xFF; // altitude max 32767
                 b[35] = 0x7F;
                 b[36] = 0x00; // altitude min -32768
                 b[37] = 0x80;
                 // A length of 25 with unit byte 1 is stored in meters: 25 × 0.9144 = 22.86. The
                 // raw value and unit fields are removed afterwards.
                 b[160] = 25; // pool length 25 yards
                 b[162] = 1;
             }));
        const ptree h = p.getHeaderBlock();
        EXPECT_TRUE(h.get_child_optional("HR"));
        EXPECT_TRUE(h.get_child_optional("Energy"));
        EXPECT_FALSE(h.get_child_optional("Altitude"));
        EXPECT_DOUBLE_EQ(h.get<double>("PoolLength"), 22.86);
        EXPECT_FALSE(h.get_child_optional("PoolLengthValue"));
        EXPECT_FALSE(h.get_child_optional("PoolLengthUnit"));
        EXPECT_TRUE(h.get_child_optional("Speed.MaxTime")) << "Speed keeps MaxTime when Avg and Max go";
    }
}

// When max < min, both are set to the average: 2.2. When the average lies outside [min, max], it
// becomes their midpoint: (2 + 3) / 2 = 2.5. With ints the midpoint truncates: (7 + 2) / 2 = 4.
TEST(PMemHeader, MinMaxAreReconciled)
{
    TestSupport::LogCapture capture;
    ptree h;
    h.put("HR.Max", 2.0);
    h.put("HR.Min", 2.5);
    h.put("HR.Avg", 2.2);
    Logging::validateMinMax<float>(h, "HR", "ctx");
    EXPECT_FLOAT_EQ(h.get<float>("HR.Max"), 2.2f);
    EXPECT_FLOAT_EQ(h.get<float>("HR.Min"), 2.2f);
    EXPECT_TRUE(capture.contains("ctx HR max < min"));
    h.put("HR.Max", 3.0);
    h.put("HR.Min", 2.0);
    h.put("HR.Avg", 3.5);
    Logging::validateMinMax<float>(h, "HR", "ctx");
    EXPECT_FLOAT_EQ(h.get<float>("HR.Avg"), 2.5f);
    EXPECT_TRUE(capture.contains("ctx HR avg not between min and max"));
    ptree a;
    a.put("Altitude.Max", 7);
    a.put("Altitude.Min", 2);
    a.put("Altitude.Avg", 9);
    Logging::validateMinMax<int>(a, "Altitude", "ctx");
    EXPECT_EQ(a.get<int>("Altitude.Avg"), 4);
}

// A 20-byte header still parses: the missing fields read as zero. A second header replaces the
// first, so only one "header" child remains. An empty body is logged and skipped.
TEST(PMemHeader, ShortRecordReadsAsZerosAndSecondReplaces)
{
    TestSupport::LogCapture capture;
    PMemExerciseParser p(schema(), "h");
    feed(p, header(2014, 6, 1, 9, 0, 0, 20));
    EXPECT_TRUE(capture.contains("missing fields read as 0"));
    EXPECT_EQ(p.getHeaderBlock().get<std::string>("DateTime"), "2014-06-01T09:00:00.000");
    feed(p, header(2015, 7, 2, 9, 0, 0));
    EXPECT_EQ(p.getLog().count("header"), 1u);
    EXPECT_EQ(p.getHeaderBlock().get<std::string>("DateTime"), "2015-07-02T09:00:00.000");
    feed(p, Rec().u8(1));
    EXPECT_TRUE(capture.contains("[h] PMemExerciseParser::processHeader: size == 0"));
}

TEST(PMemFrame, DispatchAndDescriptors)
{
    TestSupport::LogCapture capture;
    PMemExerciseParser p(schema(), "f");
    // Kind 4 is not a known record kind; only the log line records it.
    feed(p, Rec().u8(4).u8(1));
    EXPECT_TRUE(capture.contains("[f] PMemExerciseParser::processDataBuffer: unhandled data block id 4"));
    feed(p, Rec().u8(0));
    EXPECT_TRUE(capture.contains("[f] PMemExerciseParser::processDescriptors: size == 0"));
    // These episodic ids, each given a one-byte body, add nothing to the tree.
    for (unsigned id : {1u, 3u, 4u, 5u, 7u, 18u})
        feed(p, episodic(0, id, Rec().u8(1)));
    EXPECT_TRUE(p.getLog().empty());
    for (unsigned id : {0u, 22u, 23u, 40u}) {
        feed(p, episodic(0, id, Rec()));
        EXPECT_TRUE(capture.contains("Unknown or invalid episodic data id: " + std::to_string(id)));
    }
    feed(p, episodic(0, 27, Rec()));
    EXPECT_TRUE(capture.contains("discarding EPISODIC_GPSBASE_2_DATA"));
    // An episodic body of 1 to 4 bytes holds no complete head: dropped with a line.
    feed(p, Rec().u8(3).u8(1).u8(2));
    EXPECT_TRUE(capture.contains("short episodic record, size 2"));
    // A GPS time reference has a 14-byte body: a u16 year, five u8 fields and 7 more bytes. The
    // 3-byte body below fails the size assertion once; the full one does not.
    feed(p, episodic(0, 12, Rec().u16(2014).u8(3).u8(7).u8(9).u8(5).u8(1).zeros(7)));
    EXPECT_TRUE(capture.contains("received GPS time reference for fix offsets: 2014-03-07 09:05:01"));
    feed(p, episodic(0, 12, Rec().u16(2014).u8(3)));
    EXPECT_EQ(capture.count("'dataSize == sizeof(PMEM::GpsTimeRef)'"), 1u) << "the 14-byte reference passes";
}

// Lookup by id returns the first match: two entries share id 7, and the one named "n1" wins.
// Lookup by name finds "n2". Names come from the group size at insertion, so they are n0, n1 and
// n2.
TEST(PMemFrame, SchemaLookups)
{
    ptree group;
    for (unsigned id : {5u, 7u, 7u}) {
        ptree e;
        e.put("id", id);
        e.put("name", "n" + std::to_string(group.size()));
        group.add_child("sample", e);
    }
    const ptree* found = PMemExerciseParser::getSampleDescriptor(group, 7u);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get<std::string>("name"), "n1");
    EXPECT_FALSE(PMemExerciseParser::getSampleDescriptor(group, 9u));
    EXPECT_TRUE(PMemExerciseParser::getSampleDescriptor(group, std::string("n2")));
}

TEST(PMemPeriodic, ValuesConversionsAndDrops)
{
    TestSupport::LogCapture capture;
    ptree s = schema();
    PMemExerciseParser p(s, "p");
    // No descriptors yet: nothing.
    feed(p, Rec().u8(2).u32(1500));
    EXPECT_TRUE(p.getLog().empty());
    // Time u32 at 0, HR u8 at 4, Speed declared 4 bytes (wrong size), altitude beyond the body.
    feed(p, descriptors({{1, 0, 4}, {2, 4, 1}, {3, 5, 4}, {4, 40, 2}, {99, 0, 1}}));
    // The body is 9 bytes: u32 time, u8 HR, then two u16 fields. Time 1500 ms becomes 1.5 s. HR
    // 255 is dropped, while 120 is converted by the schema to 2.0, which is 120/60.
    feed(p, Rec().u8(2).u32(1500).u8(255).u16(100).u16(0));
    feed(p, Rec().u8(2).u32(2500).u8(120).u16(100).u16(0));
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_DOUBLE_EQ(all[0]->get<double>("Time"), 1.5);
    EXPECT_FALSE(all[0]->get_child_optional("HR")) << "255 is the ignore value";
    EXPECT_DOUBLE_EQ(all[1]->get<double>("HR"), 2.0);
    EXPECT_EQ(all[1]->get<std::string>("SampleType"), "periodic");
    EXPECT_TRUE(
        capture.contains("PMem: Data type Speed has invalid type/size (uint16 (2), size should be 4)"));
    EXPECT_TRUE(capture.contains("no descriptor found for data id 99"));
    EXPECT_TRUE(capture.contains("value Altitude at offset 40 lies beyond the sample"));
    // The running maximum comes from the schema's "savemax" target and holds the converted value.
    EXPECT_DOUBLE_EQ(p.getLog().get<double>("Max.HR"), 2.0);
}

TEST(PMemPeriodic, AThrowingValueLeavesNoPartOfItsSample)
{
    // Id 7 has no "type": reading its entry throws after Time is in the sample. The sample goes,
    // whether it was the first of the log or was being built in place after others.
    ptree s = schema();
    ptree bad;
    bad.put("id", 7);
    bad.put("name", "Bad");
    s.get_child("training.periodic").add_child("sample", bad);
    PMemExerciseParser p(s, "t");
    // Id 7's schema entry has no "type", so reading it throws after Time has been placed in the
    // sample.
    feed(p, descriptors({{1, 0, 4}, {7, 4, 1}}));
    EXPECT_ANY_THROW(feed(p, Rec().u8(2).u32(500).u8(1)));
    // The first sample of the log threw, so no "Samples" node is left behind.
    EXPECT_FALSE(p.getLog().get_child_optional("Samples"));
    feed(p, descriptors({{1, 0, 4}, {2, 4, 1}}));
    feed(p, Rec().u8(2).u32(1000).u8(120));
    feed(p, descriptors({{1, 0, 4}, {7, 4, 1}}));
    // This time the throw happens after one sample already exists, and the partly built sample
    // must still be removed.
    EXPECT_ANY_THROW(feed(p, Rec().u8(2).u32(2000).u8(1)));
    feed(p, descriptors({{1, 0, 4}, {2, 4, 1}}));
    feed(p, Rec().u8(2).u32(3000).u8(130));
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 2u);
    // Time 1000 ms becomes "1". The surviving sample has exactly three children, so nothing from a
    // failed sample leaked into it.
    EXPECT_EQ(all[0]->get<std::string>("Time"), "1");
    EXPECT_EQ(all[0]->size(), 3u);
    EXPECT_EQ(all[1]->get<std::string>("Time"), "3");
    // The first sample's "savemax" comes before "Samples", as when it was built aside.
    EXPECT_EQ(p.getLog().begin()->first, "Max");
}

TEST(PMemPeriodic, TimestampWrapIsCorrected)
{
    TestSupport::LogCapture capture;
    ptree s;
    s.put("training.periodic.sample.id", 1);
    s.put("training.periodic.sample.name", "Time");
    s.put("training.periodic.sample.type", "double");
    s.put("training.periodic.sample.value.unit", "none");
    PMemExerciseParser p(s, "w");
    // One 8-byte double at offset 0 is the whole body. Each double is fed as two little-endian u32
    // halves.
    feed(p, descriptors({{1, 0, 8}}));
    for (double t : {131071.0, 1.0, 3.0}) {
        Rec r;
        r.u8(2);
        uint64_t bits;
        std::memcpy(&bits, &t, 8);
        r.u32(static_cast<uint32_t>(bits)).u32(static_cast<uint32_t>(bits >> 32));
        feed(p, r);
    }
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 3u);
    // The drop from 131071 to 1 counts as a wrap, and 131072 is added: 1 → 131073 and 3 → 131075.
    // The wrap is logged once when found, and the correction is logged for both later samples.
    EXPECT_DOUBLE_EQ(all[1]->get<double>("Time"), 131073.0);
    EXPECT_DOUBLE_EQ(all[2]->get<double>("Time"), 131075.0);
    EXPECT_EQ(capture.count("New periodic timestamp overflow (1.)"), 1u);
    EXPECT_EQ(capture.count("Fixed periodic timestamp overflow"), 2u);
}

TEST(PMemPeriodic, PrecisionScaleLimitsAndRuleNames)
{
    struct Case {
        const char* name;
        const char* extra; // "key=value" under value
        double raw;
        const char* expected; // null: dropped
    };
    // Offset is applied before scale: (30 - 10) × 0.5 = 10. ignoreif matches the raw 30 rather
    // than the converted 10. limit.max keeps a value equal to the limit and drops 100.5. Of the
    // RuleOutput names, only RuleOutput3 is dropped here.
    const Case cases[] = {
        {"Pi", "precision=2", 3.14159, "3.14"},
        {"Pi", "", 3.14159, "3.1415899999999999"},
        {"Lin", "offset=-10;scale=0.5", 30, "10"},
        {"Lin", "offset=-10;scale=0.5;ignoreif=30", 30, nullptr},
        {"Lim", "limit.max=100", 100, "100"},
        {"Lim", "limit.max=100", 100.5, nullptr},
        {"RuleOutput0", "", 5, "5"},
        {"RuleOutput7", "", 5, "5"},
        {"RuleOutputX", "", 5, "5"},
        {"RuleOutput12", "", 5, "5"},
        {"RuleOutput3", "", 5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.extra);
        ptree s;
        s.put("training.periodic.sample.id", 1);
        s.put("training.periodic.sample.name", c.name);
        s.put("training.periodic.sample.type", "double");
        ptree& value = s.put_child("training.periodic.sample.value", ptree());
        std::string extra = c.extra;
        // Splits "key=value;key=value" and stores each pair as a child of "value".
        while (!extra.empty()) {
            const auto semi = extra.find(';');
            const std::string kv = extra.substr(0, semi);
            value.put(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
            extra = semi == std::string::npos ? "" : extra.substr(semi + 1);
        }
        PMemExerciseParser p(s, "p");
        feed(p, descriptors({{1, 0, 8}}));
        Rec r;
        r.u8(2);
        uint64_t bits;
        std::memcpy(&bits, &c.raw, 8);
        r.u32(static_cast<uint32_t>(bits)).u32(static_cast<uint32_t>(bits >> 32));
        feed(p, r);
        const auto all = samples(p.getLog());
        ASSERT_EQ(all.size(), 1u);
        const auto v = all[0]->get_optional<std::string>(c.name);
        if (c.expected)
            EXPECT_EQ(v.value_or("<none>"), c.expected);
        else
            EXPECT_FALSE(v);
    }
}

TEST(PMemPeriodic, SaveMaxWithAndWithoutUnit)
{
    // The running maximum is kept whether or not the entry declares a unit it converts from.
    struct Case {
        const char* name;
        const char* unit; // null: no "unit" key
        double expected;
    };
    // The maximum of 2.0, 3.5 and 1.0 is 3.5. Only "cm" converts it, to 0.035; a missing, "none"
    // or unknown unit keeps 3.5. RuleOutput3, absent from samples in the previous test, still
    // feeds the maximum.
    const Case cases[] = {
        {"Plain", nullptr, 3.5}, {"Plain", "none", 3.5},        {"Plain", "furlongs", 3.5},
        {"Plain", "cm", 0.035},  {"RuleOutput3", nullptr, 3.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.unit ? c.unit : "<no unit>"));
        ptree s;
        s.put("training.periodic.sample.id", 1);
        s.put("training.periodic.sample.name", c.name);
        s.put("training.periodic.sample.type", "double");
        ptree& value = s.put_child("training.periodic.sample.value", ptree());
        if (c.unit)
            value.put("unit", c.unit);
        value.put("savemax", "Max.Kept");
        PMemExerciseParser p(s, "m");
        feed(p, descriptors({{1, 0, 8}}));
        for (double raw : {2.0, 3.5, 1.0}) {
            Rec r;
            r.u8(2);
            uint64_t bits;
            std::memcpy(&bits, &raw, 8);
            r.u32(static_cast<uint32_t>(bits)).u32(static_cast<uint32_t>(bits >> 32));
            feed(p, r);
        }
        ASSERT_EQ(samples(p.getLog()).size(), 3u);
        // The default of -1 makes a missing maximum fail the check.
        EXPECT_DOUBLE_EQ(p.getLog().get<double>("Max.Kept", -1), c.expected);
    }
}

TEST(PMemPeriodic, CloseEnoughAndOrder)
{
    ptree minmax;
    minmax.put("SampleType", "minmax");
    minmax.put("Time", 12.0);
    const std::pair<const std::string, ptree> s("Sample", minmax);
    // A minmax sample matches a time within 0.2 s either way, limits included; 12.21 is outside. A
    // "gps-base" sample never matches, even at the exact time.
    EXPECT_TRUE(Logging::PeriodicSampleTimeCloseEnough(s, 12.2));
    EXPECT_TRUE(Logging::PeriodicSampleTimeCloseEnough(s, 11.8));
    EXPECT_FALSE(Logging::PeriodicSampleTimeCloseEnough(s, 12.21));
    ptree gps = minmax;
    gps.put("SampleType", "gps-base");
    EXPECT_FALSE(Logging::PeriodicSampleTimeCloseEnough({"Sample", gps}, 12.0));
    ptree none;
    // A sample without a Time orders before one at 12.0.
    EXPECT_TRUE(Logging::SampleTimeOrder()({"Sample", none}, s));
}

TEST(PMemLaps, TypesPausesAndSizes)
{
    TestSupport::LogCapture capture;
    PMemExerciseParser p(schema(), "l");
    // A 25-byte lap does not match the 26-byte struct and is skipped, so it adds no sample.
    feed(p, episodic(0, 9, lap(1, 12345, 1000, 25)));
    EXPECT_TRUE(capture.contains("Skipping a lap because of incompatible structs, size 25 vs 26 bytes"));
    feed(p, episodic(0, 9, lap(1, 12345, 1000)));
    // Lap type 6 becomes a StormAlarm event whose Type keeps the raw number.
    feed(p, episodic(0, 9, lap(6, 0, 0)));
    // A zero-duration pause (type 2) is kept at t = 0.5 s but dropped at t = 12 s, as the log line
    // below shows.
    feed(p, episodic(500, 9, lap(2, 0, 0)));   // t = 0.5: kept
    feed(p, episodic(12000, 9, lap(2, 0, 0))); // t = 12: dropped
    // Type 31 gives a Pause with State False, and its time of 0.4 s is stored as 0.
    feed(p, episodic(400, 9, lap(31, 5, 0)));  // t = 0.4 -> 0
    // An unknown type still adds a Lap, with the number as its Type, and logs a line.
    feed(p, episodic(0, 9, lap(99, 5, 0)));
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0]->get<std::string>("Events.Lap.Type"), "Manual");
    // The raw duration 12345 is stored as 1234.5.
    EXPECT_DOUBLE_EQ(all[0]->get<double>("Events.Lap.Duration"), 1234.5);
    EXPECT_EQ(all[0]->get<std::string>("UTC"), "2014-06-01T10:00:05.000");
    EXPECT_EQ(all[1]->get<std::string>("Events.StormAlarm.Type"), "6");
    EXPECT_EQ(all[2]->get<std::string>("Events.Pause.State"), "True");
    EXPECT_TRUE(capture.contains("discarding Pause mark with duration == 0 at 12"));
    EXPECT_DOUBLE_EQ(all[3]->get<double>("Time"), 0.0);
    EXPECT_EQ(all[3]->get<std::string>("Events.Pause.State"), "False");
    EXPECT_EQ(all[4]->get<std::string>("Events.Lap.Type"), "99");
    EXPECT_TRUE(capture.contains("Unknown lap type/name 99"));
}

TEST(PMemRecords, IbiFirmwareAndActivity)
{
    TestSupport::LogCapture capture;
    ptree target;
    // With this flag the output goes under "tml.DeviceLog" of the caller's tree. Reading it comes
    // after finalize.
    PMemExerciseParser p(schema(), target, true, "r");
    // The IBI body has three u16 values plus one odd byte. The odd size is logged, and the three
    // values are still kept.
    feed(p, episodic(0, 6, Rec().u16(812).u16(790).u16(801).u8(1)));
    EXPECT_TRUE(capture.contains("'(size&1) == 0'"));
    // A 12-byte firmware record gives version "2.10.31" and build time 2015-06-04 13:07. The
    // 11-byte record below is rejected.
    feed(p, episodic(0, 28, Rec().u8(2).u8(10).u8(31).u8(0).u16(2015).u8(6).u8(4).u8(13).u8(7).zeros(2)));
    feed(p, episodic(0, 28, Rec().zeros(11)));
    EXPECT_TRUE(capture.contains("processEpisodicFwVersion: invalid data size 11"));
    // A 6-byte activity change (u16 3, u32 77) gives a Run event with CustomModeId 77; its time
    // stamp of 200 ms is stored as Time 0. The 2-byte record below is rejected.
    feed(p, episodic(200, 24, Rec().u16(3).u32(77)));
    feed(p, episodic(0, 24, Rec().u16(3)));
    EXPECT_TRUE(capture.contains("processMultiSportActChange: invalid data size 2"));
    p.finalize();
    const ptree& log = target.get_child("tml.DeviceLog");
    EXPECT_EQ(log.get<std::string>("R-R.Data"), "812 790 801");
    EXPECT_EQ(log.get<std::string>("Device.Info.SW"), "2.10.31");
    EXPECT_EQ(log.get<std::string>("Device.Info.SWBuildDateTime"), "2015-06-04T13:07:00");
    const auto all = samples(log);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_DOUBLE_EQ(all[0]->get<double>("Time"), 0.0);
    EXPECT_EQ(all[0]->get<std::string>("Events.Activity.Type"), "Run");
    EXPECT_EQ(all[0]->get<std::string>("Events.Activity.CustomModeId"), "77");
}
