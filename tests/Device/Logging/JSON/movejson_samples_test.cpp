// Sample sets on the 10-millisecond grid, the marks' times, rule outputs and the GPS track.
#include "Device/Logging/JSON/JSONHelper.h"

#include "Common/DateTime.h"
#include "MoveJsonTestUtil.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace
{

using boost::property_tree::ptree;
using Util::Json::Value;

// Time is given in seconds after the move's start time.
struct Sample {
    const char* time;
    bool withData; // an HR value, so the sample becomes a sample set
    bool withLap;
};

struct Result {
    Value sets;  // decompressed sample sets (null when none)
    Value marks; // "Marks" (null when none)
};

// Builds one Samples list from the given samples and runs handleSamples with no app slots, then
// decompresses the sample sets. Each call reloads the adapters and uses a fresh helper, so cases
// do not share state.
Result run(const std::vector<Sample>& samples, const std::string& start = "2014-06-01T11:00:00")
{
    MoveJsonTest::loadAdapters();
    ptree log;
    ptree& list = log.put_child("Samples", ptree());
    for (const Sample& s : samples) {
        ptree sample;
        sample.put("Time", s.time);
        if (s.withData)
            sample.put("HR", "2");
        if (s.withLap)
            sample.put("Events.Lap.Type", "Manual");
        list.push_back({"Sample", sample});
    }
    Logging::JSONHelper helper;
    Logging::JSONHelper::Object members;
    auto startTime = Util::StringToTime(start);
    bool pause = false;
    EXPECT_TRUE(helper.handleSamples(MoveJsonTest::sampleAdapter(), members, log, {}, startTime, "t", pause));
    // handleSamples empties the Samples child of the log it is given.
    EXPECT_TRUE(log.get_child("Samples").empty());
    Result r;
    if (members.count("Samples"))
        r.sets = MoveJsonTest::decompressArray(members.at("Samples"), "CompressedSampleSets");
    if (members.count("Marks"))
        r.marks = members.at("Marks");
    return r;
}

// A null list yields an empty vector, so a missing member compares equal to an empty expectation.
std::vector<std::string> times(const Value& list)
{
    std::vector<std::string> out;
    if (list.is_array())
        for (const auto& v : list)
            out.push_back(v.at("LocalTime").get<std::string>());
    return out;
}

TEST(MoveSamples, ReTimingOnTheGridAndAfterMarks)
{
    if (!TestSupport::haveTool("gzip") || !TestSupport::haveTool("base64"))
        GTEST_SKIP() << "gzip or base64 missing";
    // Times are printed to the millisecond, and whole seconds are written with no fraction, as in
    // 11:00:04.
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        std::vector<std::string> setTimes;
        std::vector<std::string> markTimes;
    };
    // 1.234 rounds down to 1.230 on the 10 ms grid, and 1.236 would land there too, so it moves to
    // 1.240. A set earlier than the latest mark moves to the first grid point after it: 5.000
    // after a mark at 5.057 becomes 5.060. A mark earlier than the last set or mark takes that
    // time instead, so 3.300 becomes 3.500 or 3.400.
    const Case cases[] = {
        {"1230/1240",
         {{"1.234", true, false}, {"1.236", true, false}},
         {"2014-06-01T11:00:01.230", "2014-06-01T11:00:01.240"},
         {}},
        {"5060 after marks at 5.057",
         {{"4.000", true, false}, {"5.057", false, true}, {"5.000", true, false}},
         {"2014-06-01T11:00:04", "2014-06-01T11:00:05.060"},
         {"2014-06-01T11:00:05.057"}},
        {"5010 after the set at 5.000",
         {{"4.005", false, true}, {"5.000", true, false}, {"5.000", true, false}},
         {"2014-06-01T11:00:05", "2014-06-01T11:00:05.010"},
         {"2014-06-01T11:00:04.005"}},
        {"marks at the last set 3.500",
         {{"3.500", true, false}, {"3.300", false, true}},
         {"2014-06-01T11:00:03.500"},
         {"2014-06-01T11:00:03.500"}},
        {"marks at the last marks 3.400",
         {{"2.000", true, false}, {"3.400", false, true}, {"3.300", false, true}},
         {"2014-06-01T11:00:02"},
         {"2014-06-01T11:00:03.400", "2014-06-01T11:00:03.400"}},
        {"first sample at 0 keeps 0", {{"0", true, false}}, {"2014-06-01T11:00:00"}, {}},
    };
    for (const Case& c : cases) {
        const Result r = run(c.samples);
        EXPECT_EQ(times(r.sets), c.setTimes) << c.what;
        EXPECT_EQ(times(r.marks), c.markTimes) << c.what;
    }
}

// The app data names AppNumber 5 with the value "12.5abc", and the number before the trailing text
// is kept. The slot for app 5 is 1, so RuleOutputs has two entries with null at 0; with no slots
// it is empty.
TEST(MoveSamples, RuleOutputsByAppSlot)
{
    if (!TestSupport::haveTool("gzip") || !TestSupport::haveTool("base64"))
        GTEST_SKIP() << "gzip or base64 missing";
    MoveJsonTest::loadAdapters();
    struct Case {
        Logging::JSONHelper::AppSlots slots;
        const char* expected;
    };
    const Case cases[] = {
        {{{2, 0}, {5, 1}}, "[null,12.5]"},
        {{}, "[]"},
    };
    for (const Case& c : cases) {
        ptree log;
        log.put("Samples.Sample.Time", "1");
        ptree data;
        data.put("AppNumber", "5");
        data.put("Value", "12.5abc");
        log.get_child("Samples.Sample").put_child("AppsData.Data", data);
        Logging::JSONHelper helper;
        Logging::JSONHelper::Object members;
        auto start = Util::StringToTime("2014-06-01T11:00:00");
        bool pause = false;
        helper.handleSamples(MoveJsonTest::sampleAdapter(), members, log, c.slots, start, "", pause);
        const Value sets = MoveJsonTest::decompressArray(members.at("Samples"), "CompressedSampleSets");
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(Util::Json::write(sets[0].at("RuleOutputs")), c.expected);
    }
}

// Latitude and longitude are read as radians and written in degrees: pi/2 gives 90, and 1 gives
// 57.295779513082323, compared as exact text.
TEST(MoveSamples, TrackLocalTimesStartTimeAndDuplicates)
{
    if (!TestSupport::haveTool("gzip") || !TestSupport::haveTool("base64"))
        GTEST_SKIP() << "gzip or base64 missing";
    MoveJsonTest::loadAdapters();
    TestSupport::LogCapture capture;
    ptree log;
    ptree& samples = log.put_child("Samples", ptree());
    const auto fix = [&](const char* time, const char* utc, const char* lat) {
        ptree s;
        s.put("Time", time);
        s.put("Latitude", lat);
        s.put("Longitude", "1");
        s.put("GPSAltitude", "120.5");
        if (utc)
            s.put("UTC", utc);
        samples.push_back({"Sample", s});
    };
    fix("10", "2014-06-01T08:00:10Z", "1.5707963267948966");
    fix("300", "2014-06-01T08:05:00.500Z", "0.5");
    fix("301", "2014-06-01T08:05:00.500Z", "0.6"); // same local time: one point stays
    fix("302", "2014-13-45T08:05:02Z", "0.7");     // no valid date: dropped, the rest goes on
    fix("303", nullptr, "0.8");                    // no UTC: dropped
    Logging::JSONHelper helper;
    Logging::JSONHelper::Object members;
    auto start = Util::StringToTime("2014-06-01T11:00:00");
    bool pause = false;
    ASSERT_TRUE(helper.handleSamples(MoveJsonTest::sampleAdapter(), members, log, {}, start, "lbl", pause));

    // The first fix's UTC 08:00:10 minus its Time of 10 seconds gives the UTC start 08:00:00.
    EXPECT_EQ(members.at("UTCStartTime"), "2014-06-01T08:00:00");
    EXPECT_FALSE(members.count("Samples")); // GPS samples are no sample sets
    const Value track = MoveJsonTest::decompressArray(members.at("Track"), "CompressedTrackPoints");
    ASSERT_EQ(track.size(), 2u);
    // Track times are each fix's UTC shifted by the 3 hours between the local start 11:00:00 and
    // the UTC start, so fix "300" lands at 11:05:00.500 and not at start plus 300 seconds, and fix
    // "301" shares that time and is dropped.
    EXPECT_EQ(track[0].at("LocalTime"), "2014-06-01T11:00:10");
    EXPECT_EQ(track[0].at("Latitude").get<double>(), 90.0);
    EXPECT_EQ(Util::Json::write(track[0].at("Longitude")), "57.295779513082323");
    EXPECT_EQ(track[0].at("Altitude").get<double>(), 120.5);
    // No EHPE value is given, so 0 is expected.
    EXPECT_EQ(track[0].at("EHPE").get<double>(), 0.0);
    EXPECT_EQ(track[1].at("LocalTime"), "2014-06-01T11:05:00.500");
    EXPECT_TRUE(capture.contains("[lbl] formatTrackPoints Could not parse UTC \""));
    EXPECT_TRUE(capture.contains("[lbl] formatTrackPoints UTC element not found"));
}

// Both a log without Samples and an empty Samples list give success and add no members at all.
TEST(MoveSamples, NothingToConvert)
{
    MoveJsonTest::loadAdapters();
    Logging::JSONHelper helper;
    auto start = Util::StringToTime("2014-06-01T11:00:00");
    bool pause = false;
    for (const char* xml : {"", "<Samples/>"}) {
        ptree log;
        if (*xml)
            log.put_child("Samples", ptree());
        Logging::JSONHelper::Object members;
        EXPECT_TRUE(helper.handleSamples(MoveJsonTest::sampleAdapter(), members, log, {}, start, "", pause));
        EXPECT_TRUE(members.empty());
    }
}

TEST(MoveSamples, BadSampleValuesThrow)
{
    MoveJsonTest::loadAdapters();
    Logging::JSONHelper helper;
    auto start = Util::StringToTime("2014-06-01T11:00:00");
    bool pause = false;
    // Each of these times must throw, including "1e300" and "nan", which do read as numbers.
    for (const char* time : {"abc", "1e300", "nan"}) {
        ptree log;
        log.put("Samples.Sample.Time", time);
        log.put("Samples.Sample.HR", "2");
        Logging::JSONHelper::Object members;
        EXPECT_ANY_THROW(
            helper.handleSamples(MoveJsonTest::sampleAdapter(), members, log, {}, start, "", pause))
            << time;
    }
}

} // namespace
