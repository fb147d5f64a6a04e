// Events of one sample as marks: each kind, the pause cycle, and the marks that bad data drops.
#include "Device/Logging/JSON/JSONHelper.h"

#include "Common/DateTime.h"
#include "MoveJsonTestUtil.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace
{

using boost::property_tree::ptree;

// The fragment is wrapped in one <Events> root so that several sibling events parse as one tree;
// only the children of that root are returned.
ptree events(const std::string& xml)
{
    std::istringstream in("<Events>" + xml + "</Events>");
    ptree tree;
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree.get_child("Events");
}

// Holds what one handleEvents call produced: the marks and the sample written as JSON text,
// whether anything was appended, and the pause flag as the call left it.
struct Outcome {
    std::string marks;
    std::string sample;
    bool appended;
    bool pauseAfter;
};

// Each call gets a fresh helper, empty marks and sample, and previousLap 0, at an event time of
// 11:00:03.5; the label "t" shows up as "[t]" in the log lines, and pause is passed by reference
// so pauseAfter shows the state the call left.
Outcome handle(const std::string& xml, bool pause = false)
{
    Logging::JSONHelper helper;
    Logging::JSONHelper::Array marks;
    Logging::JSONHelper::Object sample;
    double previousLap = 0;
    const bool appended = helper.handleEvents(events(xml), Util::StringToTime("2014-06-01T11:00:03.5"), marks,
                                              sample, previousLap, 3.5, "t", pause);
    return {Util::Json::write(Util::Json::Value(marks)), Util::Json::write(Util::Json::Value(sample)),
            appended, pause};
}

// Every mark carries the event time written with three fractional digits, as in 03.500.
const std::string kAt = "\"LocalTime\":\"2014-06-01T11:00:03.500\"";

TEST(MoveMarks, EachEventKind)
{
    // Each case pairs an event fragment with the marks expected from it, written as JSON text.
    struct Case {
        const char* xml;
        std::string marks;
    };
    // In these cases "Run" gives NextActivityID 3 while an unknown or missing type gives 1, an
    // unknown lap type or a Pause False outside a pause gives a mark with only its time, lap types
    // match without regard to case, and Interval attributes that do not parse, such as MaxValue
    // "x", are left out while the mark stays.
    const Case cases[] = {
        {"<Activity><Type>Run</Type></Activity>", "[{" + kAt + ",\"NextActivityID\":3,\"Type\":8}]"},
        {"<Activity><Type>Nope</Type></Activity><Activity/>",
         "[{" + kAt + ",\"NextActivityID\":1,\"Type\":8},{" + kAt + ",\"NextActivityID\":1,\"Type\":8}]"},
        {"<StormAlarm/>",
         "[{\"Attributes\":[{\"Name\":\"type\",\"Value\":\"stormalarm\"}]," + kAt + ",\"Type\":6}]"},
        {"<Swimming><Type>Turn</Type><X>1</X></Swimming>",
         "[{\"Attributes\":[{\"Name\":\"type\",\"Value\":\"swimmingturn\"}]," + kAt + ",\"Type\":5}]"},
        {"<Swimming><Type>StyleChange</Type><PrevPoolLengthStrokes>12</PrevPoolLengthStrokes>"
         "<PrevPoolLengthStyle>Freestyle</PrevPoolLengthStyle><ClassificationVector><v>1</v><v>65535</v>"
         "</ClassificationVector></Swimming>",
         "[{" + kAt +
             ",\"SwimmingStrokeCount\":12,\"SwimmingStyle\":4,\"SwimmingStyleCalibration\":[1,65535],"
             "\"Type\":7}]"},
        {"<Swimming><Type>StyleChange</Type><PrevPoolLengthStyle>Crawl</PrevPoolLengthStyle>"
         "<ClassificationVector/></Swimming>",
         "[{" + kAt +
             ",\"SwimmingStrokeCount\":0,\"SwimmingStyle\":1,\"SwimmingStyleCalibration\":[],\"Type\":7}]"},
        // A style change without its vector, or with a bad value, is dropped alone.
        {"<Swimming><Type>StyleChange</Type></Swimming><StormAlarm/>",
         "[{\"Attributes\":[{\"Name\":\"type\",\"Value\":\"stormalarm\"}]," + kAt + ",\"Type\":6}]"},
        {"<Swimming><Type>StyleChange</Type><ClassificationVector><v>x</v></ClassificationVector></Swimming>",
         "[]"},
        {"<Swimming><Type>Other</Type></Swimming><Swimming/>", "[]"},
        {"<Lap><Type>Manual</Type></Lap>", "[{" + kAt + ",\"Type\":0}]"},
        {"<Lap><Type>Interval</Type></Lap>", "[{" + kAt + ",\"Type\":0}]"},
        {"<Lap><Type>distance</Type></Lap>", "[{" + kAt + ",\"Type\":5}]"},
        {"<Lap><Type>High Interval</Type></Lap><Lap><Type>low interval</Type></Lap>",
         "[{" + kAt + ",\"Type\":3},{" + kAt + ",\"Type\":3}]"},
        {"<Lap><Type>Sprint</Type></Lap>", "[{" + kAt + "}]"},
        {"<Pause><State>False</State></Pause>", "[{" + kAt + "}]"},
        {"<Interval/>", "[{\"Attributes\":[]," + kAt + ",\"Type\":10}]"},
        {"<Interval><Type>Heart</Type><Target>HR</Target><MinValue>0.1</MinValue><MaxValue>x</MaxValue>"
         "<TextValue>Keep Up</TextValue><Duration>5</Duration></Interval>",
         "[{\"Attributes\":[{\"Name\":\"guidancetype\",\"Value\":\"heart\"},{\"Name\":\"guidancetargettype\","
         "\"Value\":\"hr\"},{\"Name\":\"minvalue\",\"Value\":0.10000000149011612},{\"Name\":\"textvalue\","
         "\"Value\":\"Keep Up\"}]," +
             kAt + ",\"Type\":10}]"},
        {"<Interval><TextValue></TextValue></Interval>",
         "[{\"Attributes\":[{\"Name\":\"textvalue\",\"Value\":\"\"}]," + kAt + ",\"Type\":10}]"},
        {"<ActivityPerformanceEstimated><Activity>Run</Activity><PerformanceLevel>3.5</PerformanceLevel>"
         "<AvgPerformanceLevel>1.05</AvgPerformanceLevel></ActivityPerformanceEstimated>",
         "[{\"Attributes\":[{\"Name\":\"type\",\"Value\":\"activityperformanceestimate\"},{\"Name\":"
         "\"activityid\","
         "\"Value\":3}],\"AvgPerformanceLevel\":1.05," +
             kAt + ",\"PerformanceLevel\":3.5,\"Type\":6}]"},
        // A level that is no number drops that mark only.
        {"<ActivityPerformanceEstimated><PerformanceLevel>high</PerformanceLevel></"
         "ActivityPerformanceEstimated>"
         "<StormAlarm/>",
         "[{\"Attributes\":[{\"Name\":\"type\",\"Value\":\"stormalarm\"}]," + kAt + ",\"Type\":6}]"},
        {"<Shot><Location><Latitude>1.5707963267948966</Latitude><Longitude>0</Longitude></Location></Shot>",
         "[{\"Attributes\":[{\"Name\":\"latitude\",\"Value\":90.0},{\"Name\":\"longitude\",\"Value\":0.0}]," +
             kAt + ",\"Type\":11}]"},
        {"<Shot/><Shot><Location><Latitude>1</Latitude></Location></Shot>",
         "[{\"Attributes\":[]," + kAt + ",\"Type\":11},{\"Attributes\":[]," + kAt + ",\"Type\":11}]"},
        {"<Catch><Type>3</Type><Count>x</Count><Location><Latitude>0</Latitude><Longitude>n</Longitude>"
         "</Location></Catch>",
         "[{\"Attributes\":[{\"Name\":\"type\",\"Value\":3}]," + kAt + ",\"Type\":12}]"},
        {"<AppStatus/><Distance/><Altitude/><Cadence/>", "[]"},
    };
    for (const Case& c : cases) {
        // The writer prints 90.0 as 90: compare through the parsed values.
        const Outcome o = handle(c.xml);
        // Both sides are parsed, so the comparison ignores how numbers are printed and the order
        // of members.
        EXPECT_EQ(Util::Json::parse(o.marks), Util::Json::parse(c.marks)) << c.xml;
        // appended is true exactly when at least one mark was added, even one that holds only its
        // time.
        EXPECT_EQ(o.appended, c.marks != "[]") << c.xml;
    }
}

// MinValue passes through single precision: the float closest to 0.1, widened back to double, is
// 0.10000000149011612, and the check is made on the raw text here rather than on a parsed value.
TEST(MoveMarks, MinValueIsWrittenAsTheFloatValue)
{
    const Outcome o = handle("<Interval><MinValue>0.1</MinValue></Interval>");
    EXPECT_NE(o.marks.find("\"Value\":0.10000000149011612"), std::string::npos) << o.marks;
}

// Stroke events add no mark; they set SwimmingStrokeType on the sample instead, so appended stays
// false, and a second Stroke in the same sample is reported once as a warning.
TEST(MoveMarks, StrokesAndMessages)
{
    TestSupport::LogCapture capture;
    Outcome o = handle("<Swimming><Type>Stroke</Type></Swimming><Swimming><Type>Stroke</Type></Swimming>"
                       "<Cadence/>");
    EXPECT_EQ(o.marks, "[]");
    EXPECT_EQ(o.sample, "{\"SwimmingStrokeType\":0}");
    EXPECT_FALSE(o.appended);
    EXPECT_EQ(capture.count("[t] handleEvents got multiple Stroke -events inside single sample set."), 1u);
    EXPECT_TRUE(capture.contains("[t] handleEvents:  Could not determine event: Cadence "));
    // Unknown swimming and lap types are each logged with their type text in quotes, under the
    // method that handled them.
    handle("<Swimming><Type>Kick</Type></Swimming><Lap><Type>Sprint</Type></Lap>");
    EXPECT_TRUE(capture.contains("[t] handleSwimmingMarks swimming mark \"Kick\""));
    EXPECT_TRUE(capture.contains("[t] handleLapMarks Unknown Lap mark \"Sprint\""));
}

// From a running state, only Pause with the exact text "True" adds a Type 2 mark and leaves the
// move paused; from a paused state, every event first adds a Type 1 resume mark and clears the
// pause, and a new "True" pause then sets it again.
TEST(MoveMarks, PauseCycle)
{
    struct Case {
        bool pauseBefore;
        const char* xml;
        std::string marks;
        bool pauseAfter;
    };
    // These marks are compared as exact text, so their member order is part of what is checked.
    const std::string pause = "{" + kAt + ",\"Type\":2}";
    const std::string resume = "{" + kAt + ",\"Type\":1}";
    const Case cases[] = {
        {false, "<Pause><State>True</State></Pause>", "[" + pause + "]", true},
        {false, "<Pause><State>true</State></Pause>", "[{" + kAt + "}]", false},
        {true, "<Lap><Type>Manual</Type></Lap>", "[" + resume + ",{" + kAt + ",\"Type\":0}]", false},
        {true, "<Pause><State>False</State></Pause>", "[" + resume + "]", false},
        {true, "<Pause><State>True</State></Pause>", "[" + resume + "," + pause + "]", true},
        {true, "<Lap><Type>Sprint</Type></Lap>", "[" + resume + ",{" + kAt + "}]", false},
    };
    for (const Case& c : cases) {
        const Outcome o = handle(c.xml, c.pauseBefore);
        EXPECT_EQ(o.marks, c.marks) << c.xml;
        EXPECT_EQ(o.pauseAfter, c.pauseAfter) << c.xml;
        EXPECT_TRUE(o.appended) << c.xml;
    }
}

// handleLapMarks starts paused with a previous lap at 100 and the current time at 130, and must
// move previous to 130. With a Duration of 40, more than the 30 seconds since the previous lap, it
// logs a start lap length of 0.0 and previous 100; with 20 it logs previous 110, which is 130
// minus 20.
TEST(MoveMarks, StartLapLength)
{
    TestSupport::LogCapture capture;
    Logging::JSONHelper helper;
    for (double duration : {40.0, 20.0}) {
        // Cleared before each duration so that lines from the first pass cannot meet the second
        // pass's checks.
        capture.clear();
        ptree event;
        event.put("Type", "Manual");
        event.put("Duration", duration);
        Logging::JSONHelper::Object mark, resume;
        double previous = 100.0;
        bool pause = true;
        EXPECT_TRUE(helper.handleLapMarks(event, mark, resume, previous, 130.0, true, "t", pause));
        EXPECT_EQ(previous, 130.0);
        EXPECT_EQ(capture.contains("[t] handleLapMarks, Using start lap length 0.0"), duration == 40.0);
        EXPECT_TRUE(capture.contains(duration == 40.0 ? "(previous 100.000000)" : "(previous 110.000000)"));
    }
}

// An app counts as displayed or logged only when the value is exactly "True"; "true" and "1" do
// not count, and ids up to 4294967295 are accepted.
TEST(MoveAppsHeader, IdsSlotsAndMessages)
{
    TestSupport::LogCapture capture;
    ptree apps;
    const auto app = [&](const char* id, const char* logged, const char* displayed) {
        ptree a;
        if (id)
            a.put("AppId", id);
        if (logged)
            a.put("Logged", logged);
        if (displayed)
            a.put("Displayed", displayed);
        apps.push_back({"App", a});
    };
    app("10", "true", "True");      // 1: displayed only (lower-case true is no)
    app(nullptr, "True", "True");   // 2: no id
    app("4294967295", "True", "1"); // 3: logged
    app("12", "True", "True");      // 4: both
    Logging::JSONHelper helper;
    Logging::JSONHelper::Object members;
    // The preset [99] must be replaced, not extended, by the ids of the logged apps.
    members["LoggedRuleIDs"] = Util::Json::Array{99};
    Logging::JSONHelper::AppSlots slots;
    helper.handleAppsHeader(members, apps, slots, "t");
    EXPECT_EQ(Util::Json::write(Util::Json::Value(members)),
              "{\"DisplayedRuleIDs\":[10,12],\"LoggedRuleIDs\":[4294967295,12]}");
    // Each slot maps an app's 1-based place in the header, counting the app without an id, to its
    // index in LoggedRuleIDs, so app 3 goes to 0 and app 4 to 1.
    EXPECT_EQ(slots, (Logging::JSONHelper::AppSlots{{3, 0}, {4, 1}}));
    EXPECT_EQ(capture.count("[t] handleAppsHeader missing_AppId element in Apps header (2)"), 1u);

    Logging::JSONHelper::Object none;
    Logging::JSONHelper::AppSlots noSlots;
    // An empty Apps tree leaves both members and slots untouched.
    helper.handleAppsHeader(none, ptree(), noSlots, "t");
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(noSlots.empty());

    ptree bad;
    bad.put("App.AppId", "-1");
    // A negative AppId throws rather than being skipped like a missing one.
    EXPECT_ANY_THROW(helper.handleAppsHeader(none, bad, noSlots, "t"));
}

} // namespace
