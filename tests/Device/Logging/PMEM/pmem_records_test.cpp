// GPS, sensor-source, mark, swimming, app and interval records, finalisation and the lap
// filter.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemLogFilter.h"
#include "PMemTestUtil.h"

#include <gtest/gtest.h>

using boost::property_tree::ptree;
using Logging::PMemExerciseParser;
using namespace PMemTest;

namespace
{

// Builds a full GPS fix body with its UTC stamp and twelve satellites. Only the first satellite
// gets state 0xA0, so the single-path satellite lookups below read that one. The latitude
// 600000000 is 60 degrees at 1e-7 degree units, as the shot-mark check shows. Heading is in
// hundredths of a degree, so the default 36000 is exactly 360 degrees, the largest value kept.
// Month 0 makes the UTC stamp invalid.
Rec gpsBase(unsigned month, uint16_t ms, uint32_t ehpe, uint16_t heading = 36000, int32_t altCm = 12345)
{
    Rec r;
    r.u16(0).u16(4).u16(2014).u8(month).u8(1).u8(8).u8(0).u16(ms).i32(600000000).i32(250000000).i32(altCm);
    r.u16(250).u16(heading).u32(ehpe).u8(7).u8(10);
    for (unsigned i = 0; i < 12; ++i)
        r.u8(i + 1).u16(i == 0 ? 0xA0 : 0).u8(40);
    return r;
}

// Builds a turn record that must total 42 bytes. Versions below 6 carry the delay in the one-byte
// field and versions 6 and up in the two-byte field. The other field is zero, so the size is the
// same for both layouts.
Rec turn(unsigned version, unsigned delay, uint32_t distance, unsigned style, uint32_t eventDistance)
{
    Rec r;
    r.u8(version).u8(version < 6 ? delay : 0).u16(version >= 6 ? delay : 0).u32(distance).u16(1).zeros(18);
    r.u16(1).u16(2).u16(3).u16(4).u8(style).u8(0).u32(eventDistance);
    return r;
}

// Builds an app data record. The prefix and the second text field are padded to 8 bytes and the
// name to 40. The running and logged flags are written as single bytes, so true becomes 1.
Rec appData(unsigned slot, uint32_t ruleId, const std::string& prefix, unsigned fmt, bool running,
            bool logged)
{
    return Rec()
        .u16(0)
        .u16(slot)
        .u32(ruleId)
        .text(prefix, 8)
        .text("", 8)
        .text("App", 40)
        .u8(fmt)
        .u8(running)
        .u8(1)
        .u8(logged);
}

// Makes a bare sample holding only Time and, when a path is given, one extra string field. Passing
// a path with a null value is never done here.
ptree sample(double time, const char* path = nullptr, const char* value = nullptr)
{
    ptree s;
    s.put("Time", time);
    if (path)
        s.put(path, value);
    return s;
}

// Adds the samples under Samples in the given order and runs the lap filter on that tree in place.
// It returns the Time of each survivor in order. Every surviving sample must still have a Time, or
// the get<double> call throws.
std::vector<double> filteredTimes(std::vector<ptree> list)
{
    ptree log;
    for (auto& s : list)
        log.add_child("Samples.Sample", s);
    Logging::PMemLogLapFilter filter(log);
    filter.process();
    std::vector<double> out;
    for (const auto& c : log.get_child("Samples"))
        out.push_back(c.second.get<double>("Time"));
    return out;
}

} // namespace

TEST(PMemGps, FixRecordsDeltasAndReference)
{
    TestSupport::LogCapture capture;
    // Eleven records are fed and eight samples are expected. The compact fix that comes after the
    // reference and the empty raw message are dropped, and type 14 only logs.
    PMemExerciseParser p(schema(), "g");
    // A compact fix before any fix reference is kept; one of 90.0000001 degrees loses its position.
    feed(p, episodic(0, 10, Rec().u32(5000).i32(900000001).i32(0).u16(100).u16(9000).u8(5)));
    feed(p, episodic(0, 15, gpsBase(0, 0, 300)));               // month 0: no UTC, no reference
    feed(p, episodic(1000, 15, gpsBase(6, 5500, 1500, 36001))); // sets the reference
    feed(p, episodic(2000, 17, Rec().u8(1).u8(0xFF).u8(9)));    // tiny after base: EHPE 1500 -> 7
    // Against the 08:00 reference, a third field of 61000 ms has to spill into the next minute to
    // give the 08:01:01 expected below.
    feed(p, episodic(3000, 16, Rec().u16(10).u16(0).u16(61000).u8(3).u8(8)));
    feed(p, episodic(3500, 10, Rec().u32(1)));   // after the reference: dropped
    feed(p, episodic(0, 16, Rec().u16(1)));      // short delta: zero-filled
    feed(p, episodic(0, 11, Rec().u16(250)));    // short test record: zero-filled
    feed(p, episodic(0, 2, Rec().u8(41).u8(1))); // short type 41: no big-endian fields
    feed(p, episodic(0, 2, Rec()));              // empty raw message: dropped
    // An empty type 14 record adds no sample; it only writes the formatting log line checked at
    // the end.
    feed(p, episodic(0, 14, Rec()));
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 8u);
    // The first sample is the compact fix at 90.0000001 degrees: its position is gone but altitude
    // and time offset remain.
    EXPECT_FALSE(all[0]->get_child_optional("Latitude"));
    EXPECT_TRUE(all[0]->get_child_optional("GPSAltitude"));
    EXPECT_EQ(all[0]->get<std::string>("GPSTimeOffset"), "5000");
    EXPECT_FALSE(all[1]->get_child_optional("UTC"));
    EXPECT_TRUE(capture.contains("invalid UTC timestamp 2014-0-1 8:0:0(ms)"));
    EXPECT_EQ(all[1]->get_child("Satellites").count("Satellite"), 12u);
    EXPECT_EQ(all[1]->get<std::string>("Satellites.Satellite.Custom"), "State 0xa0");
    EXPECT_EQ(all[1]->get<std::string>("Satellites.Satellite.CodeLocked"), "true");
    // A heading of 36000 hundredths is 360 degrees, which is 2π radians, so the edge value is kept
    // rather than rejected.
    EXPECT_NEAR(all[1]->get<double>("GPSHeading"), 6.283185307179586, 1e-12);
    EXPECT_FALSE(all[2]->get_child_optional("GPSHeading")) << "36001 is beyond 360 degrees";
    EXPECT_EQ(all[2]->get<std::string>("UTC"), "2014-06-01T08:00:05.500Z");
    EXPECT_DOUBLE_EQ(all[3]->get<double>("EHPE"), 7.0);
    EXPECT_EQ(all[3]->get<std::string>("SampleType"), "gps-tiny");
    EXPECT_EQ(all[4]->get<std::string>("UTC"), "2014-06-01T08:01:01Z");
    EXPECT_EQ(all[4]->get<std::string>("NumberOfSatellites"), "8");
    EXPECT_EQ(all[6]->get<std::string>("GpsHDOP"), "0");
    EXPECT_FALSE(all[7]->get_child_optional("GPSRawNavValid"));
    EXPECT_TRUE(capture.contains("Old debugging output formatting removed"));
}

TEST(PMemSensors, CadenceDistanceAndAltitudeSources)
{
    TestSupport::LogCapture capture;
    ptree s = schema();
    ptree later;
    later.put("id", 2);
    later.put("name", "Later");
    // Appended after the schema's own distance sources, so an id this entry shares with an earlier
    // one resolves to the name "Later".
    s.add_child("distancesources.source", later);
    PMemExerciseParser p(s, "s");
    ptree before;
    before.put("Altitude", 250);
    before.put("SeaLevelPressure", 101300);
    feed(p, Rec().u8(0).u16(1).u16(1).u16(0).u16(4)); // a descriptor so periodic records count
    // One-byte cadence and distance source records each add a sample; the two-byte cadence record
    // is rejected with a size log, which leaves four samples.
    feed(p, episodic(0, 26, Rec().u8(3)));
    feed(p, episodic(0, 26, Rec().u8(64)));
    feed(p, episodic(0, 26, Rec().u8(1).u8(1)));
    feed(p, episodic(0, 8, Rec().u8(7)));
    feed(p, episodic(0, 8, Rec().u8(2)));
    EXPECT_TRUE(capture.contains("processEpisodicCadenceSource: invalid data size 2"));
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]->get<std::string>("Events.Cadence.Source"), "Invalid");
    EXPECT_EQ(all[1]->get<std::string>("Events.Cadence.Source"), "Wrist");
    EXPECT_EQ(all[2]->get<std::string>("Events.Distance.Source"), "Other");
    EXPECT_EQ(all[3]->get<std::string>("Events.Distance.Source"), "Later") << "the later entry wins";

    // Altitude offsets reach back to the samples so far; whole numbers only.
    ptree target;
    // This parser writes into an outside target, so samples placed there before feeding take part
    // in the altitude back-fill.
    PMemExerciseParser q(schema(), target, false, "a");
    target.add_child("Samples.Sample", before);
    target.add_child("Samples.Sample", sample(1, "Altitude", "251.5"));
    // Altitude offset -12 and pressure offset -3 turn the earlier sample into 250-12 = 238 and
    // 101300 + (-3 × 10) = 101270. The record's own sample records the offset as -30.
    feed(q, episodic(0, 13, Rec().u8(5).u16(static_cast<uint16_t>(-12)).u16(static_cast<uint16_t>(-3))));
    // A three-byte altitude source record is rejected and adds no sample.
    feed(q, episodic(0, 13, Rec().u8(0).u16(1)));
    EXPECT_TRUE(capture.contains("processEpisodicAltitudeSource: invalid data size 3"));
    const auto alt = samples(target);
    ASSERT_EQ(alt.size(), 3u);
    EXPECT_EQ(alt[0]->get<std::string>("Altitude"), "238");
    EXPECT_EQ(alt[0]->get<std::string>("SeaLevelPressure"), "101270");
    EXPECT_EQ(alt[1]->get<std::string>("Altitude"), "251.5");
    EXPECT_EQ(alt[2]->get<std::string>("Events.Altitude.Source"), "Pressure");
    EXPECT_EQ(alt[2]->get<std::string>("Events.Altitude.PressureOffset"), "-30");
}

TEST(PMemMarks, ShotAndCatch)
{
    TestSupport::LogCapture capture;
    ptree s = schema();
    PMemExerciseParser p(s, "m");
    // A shot mark needs its 8 bytes of coordinates; a 7-byte body only logs.
    feed(p, episodic(0, 32, Rec().zeros(7)));
    EXPECT_TRUE(capture.contains("processEpisodicShotMark: invalid data size 7"));
    feed(p, episodic(0, 32, Rec().i32(600000000).i32(250000000)));
    feed(p, episodic(0, 33, Rec().u16(3).u16(2).u32(0xDEADBEEF).i32(600000000).i32(250000000)));
    // 0xFFFF is read as a signed type, -1, which has no description. A latitude of 950000000 is 95
    // degrees, which drops the location and logs the limit message.
    feed(p, episodic(0, 33, Rec().u16(0xFFFF).u16(1).u32(0).i32(950000000).i32(0)));
    // A 15-byte catch record is one short of the 16 bytes above and adds no sample, so three
    // samples remain.
    feed(p, episodic(0, 33, Rec().zeros(15)));
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NEAR(all[0]->get<double>("Events.Shot.Location.Latitude"), 1.0471975511965976, 1e-12);
    EXPECT_EQ(all[1]->get<std::string>("Events.Catch.Description"), "Fish");
    EXPECT_EQ(all[1]->get<std::string>("Events.Catch.Count"), "2");
    EXPECT_EQ(all[2]->get<std::string>("Events.Catch.Type"), "-1");
    EXPECT_FALSE(all[2]->get_child_optional("Events.Catch.Description"));
    EXPECT_FALSE(all[2]->get_child_optional("Events.Catch.Location")) << "95 degrees is above the limit";
    EXPECT_TRUE(capture.contains("value Catch is outside unit type max limit"));
}

TEST(PMemSwimming, TurnsStyleChangesAndDeletions)
{
    {
        // Two turns in one style at growing distances: two turns, one style change.
        PMemExerciseParser p(schema(), "w");
        feed(p, episodic(10000, 20, turn(5, 10, 2500, 4, 2500)));
        feed(p, episodic(40000, 20, turn(5, 10, 5000, 4, 5000)));
        unsigned turns = 0, changes = 0;
        for (const ptree* s : samples(p.getLog())) {
            const std::string t = s->get<std::string>("Events.Swimming.Type");
            turns += t == "Turn";
            changes += t == "StyleChange";
        }
        EXPECT_EQ(turns, 2u);
        EXPECT_EQ(changes, 1u);
    }
    {
        // A first record with distance 0 and style 0 adds a turn and keeps the first-length flag.
        PMemExerciseParser p(schema(), "w");
        // The record at distance 0 gives a turn first and then a swimming sample carrying the
        // previous length style.
        feed(p, episodic(0, 20, turn(5, 0, 0, 0, 0)));
        const auto all = samples(p.getLog());
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]->get<std::string>("Events.Swimming.Type"), "Turn");
        EXPECT_EQ(all[1]->get<std::string>("Events.Swimming.PrevPoolLengthStyle"), "Other");
        EXPECT_EQ(all[1]->get<std::string>("SampleType"), "swimming");
    }
    {
        // Same distance, other style: the previous turn (within 1 m) is deleted.
        PMemExerciseParser p(schema(), "w");
        feed(p, episodic(10000, 20, turn(5, 10, 2500, 4, 2500)));
        // Same distance within 1 m but a new style: the earlier turn is removed and none remains.
        feed(p, episodic(12000, 20, turn(5, 10, 2500, 2, 2500)));
        unsigned turns = 0;
        for (const ptree* s : samples(p.getLog()))
            turns += s->get<std::string>("Events.Swimming.Type") == "Turn";
        EXPECT_EQ(turns, 0u);
    }
    {
        // Version 6 two-byte delay of 60 s at 30 s gives 0; strokes come before their time.
        TestSupport::LogCapture capture;
        PMemExerciseParser p(schema(), "w");
        feed(p, episodic(30000, 20, turn(6, 600, 2500, 9, 2500)));
        // Forty-one zero bytes read as version 0 and fail the 42-byte size check, adding nothing.
        feed(p, episodic(30000, 20, Rec().zeros(41)));
        EXPECT_TRUE(capture.contains("incompatible turn data, version 0, size 41 vs 42"));
        // The expected times fit 1 s minus the value in tenths of a second: 5 gives 0.5 and 3
        // gives 0.7. Each such sample puts its Events before its Time.
        feed(p, episodic(1000, 21, Rec().u8(5)));
        feed(p, episodic(1000, 29, Rec().u16(3)));
        // A one-byte body for type 29 is too short and adds no sample, so four samples stay.
        feed(p, episodic(1000, 29, Rec().u8(3)));
        const auto all = samples(p.getLog());
        ASSERT_EQ(all.size(), 4u);
        EXPECT_DOUBLE_EQ(all[0]->get<double>("Time"), 0.0);
        EXPECT_EQ(all[1]->get<std::string>("Events.Swimming.PrevPoolLengthStyle"), "Backstroke");
        EXPECT_EQ(all[2]->begin()->first, "Events");
        EXPECT_DOUBLE_EQ(all[2]->get<double>("Time"), 0.5);
        EXPECT_NEAR(all[3]->get<double>("Time"), 0.7, 1e-12);
    }
}

TEST(PMemApps, NumbersSlotsAndLimits)
{
    TestSupport::LogCapture capture;
    ptree s = schema();
    PMemExerciseParser p(s, "a");
    // Rule ids 700, 12, 700, 55 get numbers 1, 2, 1, 3: a repeated id reuses its first number, and
    // only 700 is flagged running.
    for (uint32_t rule : {700u, 12u, 700u, 55u})
        feed(p, episodic(0, 25, appData(1, rule, "        ", 1, rule == 700, true)));
    std::vector<std::string> numbers;
    for (const ptree* smp : samples(p.getLog()))
        numbers.push_back(smp->get<std::string>("Events.AppStatus.AppNumber"));
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "1", "3"}));
    EXPECT_DOUBLE_EQ(samples(p.getLog())[2]->get<double>("Time"), 0.001) << "a known running app steps 1 ms";
    // Rule records: a second one for a stored rule id is discarded.
    feed(p, episodic(0, 19, Rec().u16(0).u16(0).u32(900).u8(10)));
    feed(p, episodic(0, 19, Rec().u16(0).u16(2).u32(900).u8(10)));
    EXPECT_TRUE(capture.contains("discarding subsequent episodic data for ruleId 900"));
    // An 8-byte rule record lacks the final byte that the two above carry and is rejected.
    feed(p, episodic(0, 19, Rec().u16(0).u16(1).u32(902)));
    EXPECT_TRUE(capture.contains("processEpisodicRule: invalid data size 8"));
    EXPECT_EQ(samples(p.getLog()).back()->get<std::string>("Events.AppStatus.Logged"), "False");
    // After finalize, Apps lists each rule id once in first-seen order, including 900 that came
    // only from rule records.
    p.finalize();
    const ptree apps = p.getLog().get_child("Apps");
    std::vector<std::string> ids;
    for (const auto& a : apps)
        ids.push_back(a.second.get<std::string>("AppId"));
    EXPECT_EQ(ids, (std::vector<std::string>{"700", "12", "55", "900"}));
    EXPECT_EQ(apps.begin()->second.get<std::string>("Format"), "Integer");
    EXPECT_FALSE(apps.begin()->second.get_child_optional("Prefix")) << "all-space prefix becomes empty";
    EXPECT_EQ(apps.rbegin()->second.get<std::string>("Name"), "Ferrox app");
}

TEST(PMemApps, SlotBeyondTheTableKeepsTheApp)
{
    // Slots above 5 have no entry in the five-slot table: the app, its number and its status
    // sample stay, and the table keeps the app of slot 1 that the later rule output names.
    struct Case {
        unsigned slot;
        bool appDataRecord;
    };
    // Slot 7 and the widest 16-bit slot are each tried through both an app data record and a rule
    // record.
    const Case cases[] = {{7, false}, {7, true}, {65535, false}, {65535, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot) + (c.appDataRecord ? " app data" : " rule"));
        PMemExerciseParser p(schema(), "s");
        feed(p, episodic(0, 25, appData(1, 300, "", 1, true, true)));
        if (c.appDataRecord)
            feed(p, episodic(500, 25, appData(c.slot, 301, "", 1, true, false)));
        else
            feed(p, episodic(500, 19, Rec().u16(0).u16(c.slot).u32(301).u8(1)));
        // The periodic record that follows must report its value 42 under app number 1. That shows
        // the out-of-range slot did not take over slot 1's entry.
        feed(p, descriptors({{1, 0, 4}, {5, 4, 2}}));
        feed(p, Rec().u8(2).u32(1000).u16(42));
        const auto all = samples(p.getLog());
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[1]->get<std::string>("Events.AppStatus.AppNumber"), "2");
        EXPECT_DOUBLE_EQ(all[1]->get<double>("Time"), 0.5);
        // The app data record passes logged as false, while the rule record's status comes out as
        // True.
        EXPECT_EQ(all[1]->get<std::string>("Events.AppStatus.Logged"), c.appDataRecord ? "False" : "True");
        EXPECT_EQ(all[2]->get<std::string>("AppsData.AppData.AppNumber", "<none>"), "1");
        EXPECT_EQ(all[2]->get<std::string>("AppsData.AppData.Value", "<none>"), "42");
        p.finalize();
        std::vector<std::string> ids;
        for (const auto& a : p.getLog().get_child("Apps"))
            ids.push_back(a.second.get<std::string>("AppId"));
        EXPECT_EQ(ids, (std::vector<std::string>{"300", "301"}));
    }
}

TEST(PMemApps, The256thAppIsRefused)
{
    TestSupport::LogCapture capture;
    PMemExerciseParser p(schema(), "a");
    // Rule ids 1 to 256 all use slot 1. The 256th is refused and logged as a duplicate as well, so
    // 255 apps remain after finalize.
    for (uint32_t rule = 1; rule <= 256; ++rule)
        feed(p, episodic(0, 19, Rec().u16(0).u16(1).u32(rule).u8(1)));
    EXPECT_TRUE(capture.contains("too many apps, ruleId 256 refused"));
    EXPECT_TRUE(capture.contains("duplicate instance of ruleId 256"));
    p.finalize();
    EXPECT_EQ(p.getLog().get_child("Apps").size(), 255u);
}

TEST(PMemMarks, IntervalAndPerformance)
{
    TestSupport::LogCapture capture;
    PMemExerciseParser p(schema(), "i");
    // An interval mark body is 82 bytes: three 4-byte fields, five 16-bit fields and 60 bytes of
    // text. The 81-byte body below is therefore rejected.
    feed(p, episodic(0, 30,
                     Rec().f32(1.5f).f32(2.5f).u32(0).u16(0).u16(1).u16(69).u16(25).u16(0).text("Go", 60)));
    // The 8 and 4 in this record are unknown codes that only log. The test expects no interval
    // Type here, while the Duration is still reported as HR.
    feed(p, episodic(0, 30, Rec().f32(0).f32(0).u32(0).u16(2).u16(8).u16(4).u16(0).u16(0).text("", 60)));
    feed(p, episodic(0, 30, Rec().zeros(81)));
    // Performance records are 16 bytes. The expected strings pin how each raw field is formatted,
    // and the 0x81 variant drops the average level.
    feed(p, episodic(0, 31, Rec().u32(65536).zeros(9).u8(5).zeros(2)));
    feed(p, episodic(0, 31, Rec().u32(0xFFFFFFFF).zeros(9).u8(0x80).zeros(2)));
    feed(p, episodic(0, 31, Rec().u32(0xFFFFFFFF).zeros(9).u8(0x81).zeros(2)));
    EXPECT_TRUE(capture.contains("processEpisodicAppRuleIntervalMark: invalid data size 81"));
    EXPECT_TRUE(capture.contains("Unknown interval type 8"));
    EXPECT_TRUE(capture.contains("Unknown target type 4"));
    EXPECT_TRUE(capture.contains("Not supported duration value type 2"));
    const auto all = samples(p.getLog());
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0]->get<std::string>("Events.Interval.Target"), "Power");
    EXPECT_EQ(all[0]->get<std::string>("Events.Interval.Duration"), "Manual");
    EXPECT_FALSE(all[1]->get_child_optional("Events.Interval.Type"));
    EXPECT_EQ(all[1]->get<std::string>("Events.Interval.Duration"), "HR");
    EXPECT_EQ(all[1]->get<std::string>("Events.Interval.TextValue"), "");
    const std::string perf = "Events.ActivityPerformanceEstimated.";
    EXPECT_EQ(all[2]->get<std::string>(perf + "PerformanceLevel"), "3.5");
    EXPECT_EQ(all[2]->get<std::string>(perf + "AvgPerformanceLevel"), "1.05");
    EXPECT_EQ(all[3]->get<std::string>(perf + "AvgPerformanceLevel"), "-0.28");
    EXPECT_FALSE(all[4]->get_child_optional(perf + "AvgPerformanceLevel"));
    EXPECT_EQ(all[4]->get<std::string>(perf + "Algorithm"), "FirstBeat");
}

TEST(PMemFinalize, GpsTimeCorrectionSortAndExtremes)
{
    ptree target;
    PMemExerciseParser p(schema(), target, false, "f");
    std::vector<uint8_t> h = headerBody(); // HR max 150 bpm
    const uint32_t hrMaxTime = 250500;
    // Patches the max-HR time into the header body as 250500 ms. That becomes the 250.5 s min/max
    // sample below.
    std::memcpy(h.data() + 140, &hrMaxTime, 4);
    feed(p, Rec().u8(1).bytes(h));
    // A type 12 record carrying two timestamps; the first one is the GPS start time that the next
    // test shows being checked.
    feed(p, episodic(0, 12,
                     Rec().u16(2014).u8(6).u8(1).u8(10).u8(0).u8(0).u16(2014).u8(6).u8(1).u8(8).u8(0).u8(2)));
    feed(p, episodic(0, 10, Rec().u32(5000).i32(600000000).i32(250000000).u16(100).u16(9000).u8(5)));
    // Added out of time order, so the result also shows finalize sorting samples by Time.
    target.add_child("Samples.Sample", sample(251.0, "SampleType", "periodic"));
    target.add_child("Samples.Sample", sample(250.0, "SampleType", "periodic"));
    p.finalize();
    // The zero extremes at time 0 (minimum HR, altitude, temperature) share one min/max sample.
    const auto all = samples(target);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0]->get<std::string>("SampleType"), "minmax");
    EXPECT_DOUBLE_EQ(all[0]->get<double>("Time"), 0.0);
    // The compact fix is moved to 65 s. Its UTC is 5 s after the 08:00:02 stamp, and its raw
    // offset field is removed once it has been applied.
    EXPECT_DOUBLE_EQ(all[1]->get<double>("Time"), 65.0);
    EXPECT_EQ(all[1]->get<std::string>("UTC"), "2014-06-01T08:00:07Z");
    EXPECT_FALSE(all[1]->get_child_optional("GPSTimeOffset"));
    EXPECT_EQ(all[3]->get<std::string>("SampleType"), "minmax");
    EXPECT_DOUBLE_EQ(all[3]->get<double>("Time"), 250.5);
    // 150 bpm is stored as 150 / 60 = 2.5 beats per second.
    EXPECT_DOUBLE_EQ(all[3]->get<double>("HR"), 2.5);
}

TEST(PMemFinalize, InvalidGpsReferenceMakesNoTimeUp)
{
    TestSupport::LogCapture capture;
    ptree target;
    PMemExerciseParser p(schema(), target, false, "f");
    feed(p,
         episodic(0, 12,
                  Rec().u16(2014).u8(2).u8(30).u8(10).u8(0).u8(0).u16(2014).u8(6).u8(1).u8(8).u8(0).u8(2)));
    feed(p, episodic(0, 10, Rec().u32(5000)));
    p.finalize();
    EXPECT_TRUE(capture.contains("invalid gpsStartTime in log: 2014-02-30 10:00:00"));
    const auto all = samples(target);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0]->get_child_optional("UTC"));
    // Without a valid reference, the compact fix keeps its raw offset and gets no UTC.
    EXPECT_EQ(all[0]->get<std::string>("GPSTimeOffset"), "5000");
}

TEST(PMemFinalize, StableSortKeepsEqualTimesInOrder)
{
    ptree target;
    PMemExerciseParser p(schema(), target, false, "f");
    const double times[] = {3, 1, 2, 1};
    int id = 0;
    for (double t : times) {
        ptree s = sample(t);
        s.put("id", id++);
        target.add_child("Samples.Sample", s);
    }
    // A sample with no Time at all; it is sorted ahead of every timed sample.
    target.add_child("Samples.Sample", ptree());
    p.finalize();
    std::vector<std::string> order;
    for (const ptree* s : samples(target))
        order.push_back(s->get<std::string>("id", "none"));
    // The two samples at time 1 keep insertion order, id 1 before id 3, which shows the sort is
    // stable.
    EXPECT_EQ(order, (std::vector<std::string>{"none", "1", "3", "2", "0"}));
}

TEST(PMemLapFilter, Scenarios)
{
    auto manual = [](double t) { return sample(t, "Events.Lap.Type", "Manual"); };
    auto stop = [](double t) { return sample(t, "Events.Pause.Type", "30"); };
    // A manual lap 1 s after a stop is removed, while one well before the stop stays.
    EXPECT_EQ(filteredTimes({manual(10), stop(100), manual(101)}), (std::vector<double>{10, 100}));
    // A manual lap 2 s before a stop is removed, but one 3 s before stays.
    EXPECT_EQ(filteredTimes({manual(98), stop(100)}), (std::vector<double>{100}));
    EXPECT_EQ(filteredTimes({manual(97), stop(100)}), (std::vector<double>{97, 100}));
    // An activity change also removes a manual lap 1 s before it; the lap 3 s before stays.
    EXPECT_EQ(filteredTimes({manual(49), manual(51), sample(52, "Events.Activity.Type", "Run")}),
              (std::vector<double>{49, 52}));
    // A pause of type "2" does not remove a manual lap 2 s before it, unlike the type "30" stop.
    EXPECT_EQ(filteredTimes({manual(98), sample(100, "Events.Pause.Type", "2")}),
              (std::vector<double>{98, 100}));
    // Every manual lap after a stop within 2 s is removed, not just the first.
    EXPECT_EQ(filteredTimes({stop(100), manual(101), manual(102)}), (std::vector<double>{100}));
    ptree noTime;
    noTime.put("Events.Lap.Type", "Manual");
    ptree log;
    log.add_child("Samples.Sample", stop(1));
    log.add_child("Samples.Sample", noTime);
    // Run directly because filteredTimes would throw on the sample that has no Time.
    Logging::PMemLogLapFilter filter(log);
    filter.process();
    EXPECT_EQ(log.get_child("Samples").size(), 2u) << "a lap without Time stays";
}
