// The ACW profile decoder and the dive log header it hands to ParseLogHeader.
#include "tests/Device/DiveAcw/AcwTestSupport.h"

#include "Common/DateTime.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace AcwTest;

namespace
{

// A sample node of the decoder's tree flattened to strings, so whole rows can be compared with
// EXPECT_EQ.
struct SampleRow {
    std::string time;
    std::string depth;
    std::string events; // "<kind>:<Type or GasNumber>" of the sample's event, "" when none
};

// Walks the Samples child in tree order; get_child throws when there is none, so a tree without
// Samples fails the test. A missing Time or Depth reads as "-". Only the first child of Events is
// read, labelled with its key and then its Type, else its GasNumber, else nothing, so a bookmark
// reads "Bookmark:".
std::vector<SampleRow> samplesOf(const ptree& log)
{
    std::vector<SampleRow> rows;
    for (const auto& s : log.get_child("Samples")) {
        SampleRow row{s.second.get<std::string>("Time", "-"), s.second.get<std::string>("Depth", "-"), ""};
        if (auto events = s.second.get_child_optional("Events")) {
            const auto& kind = events->front();
            row.events = kind.first + ":" +
                         kind.second.get<std::string>("Type", kind.second.get<std::string>("GasNumber", ""));
        }
        rows.push_back(row);
    }
    return rows;
}

} // namespace

// Worked trace: the stream bytes act as signed steps in feet, 0x0A +10, 0x05 +5, 0xF6 -10, 0xFB
// -5. With interval 20 the rows after the zero sample are 10, 15, 5 and 0 ft at 20 to 80 s. The
// profile's 0.3048 factor turns 15 ft into 4.572 m, which the header keeps as 457 and the tree as
// 4.57.
TEST(AcwDecoder, DepthStreamGivesSamplesAndHeaderTotals)
{
    OfflineAcw device;
    Profile p; // stream 0x0A 0x05 0xF6 0xFB, interval 20
    const Decoded d = decode(device, p);
    ASSERT_TRUE(d.ok);
    const auto rows = samplesOf(d.log);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].time, "0");
    EXPECT_EQ(rows[0].depth, "0");
    const char* times[] = {"20", "40", "60", "80"};
    // These are the exact texts written into the tree, so any change in how depths are formatted
    // breaks the comparison.
    const char* depths[] = {"3.0480001", "4.57200003", "1.52400005", "0"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i + 1].time, times[i]);
        EXPECT_EQ(rows[i + 1].depth, depths[i]);
    }
    const auto& h = d.profile->header();
    EXPECT_EQ(h.m_maxDepth, 457);
    EXPECT_EQ(h.m_recordedTime, 100);
    EXPECT_EQ(h.m_diveTime, 60);
    EXPECT_EQ(h.m_startTime, Tuvaro::DiveTime(2009, 5, 17, 14, 3, 0));
    EXPECT_EQ(d.profile->depth().size(), 5u);
    EXPECT_DOUBLE_EQ(d.profile->depth().at(2), 15 * 0.3048);

    // The tree: Samples, Device, header; the header as the record and the corrections give it.
    std::vector<std::string> top;
    // A ptree keeps insertion order, so this pins the order in which fillProfile writes its
    // top-level nodes; the loop over header does the same for the header's keys.
    for (const auto& c : d.log)
        top.push_back(c.first);
    EXPECT_EQ(top, (std::vector<std::string>{"Samples", "Device", "header"}));
    const ptree& header = d.log.get_child("header");
    EXPECT_EQ(header.get<std::string>("DateTime"), "2009-05-17T14:03:00.000");
    EXPECT_EQ(header.get<double>("Depth.Max"), 4.57);
    EXPECT_EQ(header.get<std::string>("Duration"), "60");
    EXPECT_EQ(header.get<std::string>("SampleInterval"), "20");
    // The start temperature of 12 C is written in kelvin: 12 + 273.15 = 285.15.
    EXPECT_EQ(header.get<double>("Diving.TempAtStart"), 285.15);
    EXPECT_EQ(header.get<std::string>("Diving.MaxOLF"), "100");
    EXPECT_FALSE(header.get_child_optional("time"));
    EXPECT_EQ(d.log.get<std::string>("Device.realname"), "ACW");
    std::vector<std::string> keys;
    for (const auto& c : header)
        keys.push_back(c.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"DateTime", "Duration", "SampleInterval", "Depth", "Diving"}));
}

TEST(AcwDecoder, EventsGoToTheListsAndToTheTree)
{
    OfflineAcw device;
    Profile p;
    // The leading 0x7A comes before any depth byte, and 0x0A is the only depth step, at 40 s. The
    // nine bytes after it yield the six tree events checked below and five entries in the alarm
    // list.
    p.stream = {0x7A, 0x0A, 0x7D, 0x7E, 0x7F, 0x81, 0x7C, 0x7C, 0x79, 0x82, 0xF6};
    const Decoded d = decode(device, p);
    ASSERT_TRUE(d.ok);
    const auto rows = samplesOf(d.log);
    // The first byte is an event: its node keeps the working sample's Depth 0.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1].time, "20");
    EXPECT_EQ(rows[1].depth, "0");
    EXPECT_EQ(rows[1].events, "Alarm:Ascent Speed");
    std::vector<std::string> events;
    for (std::size_t i = 2; i < rows.size(); ++i) {
        if (!rows[i].events.empty()) {
            // Event nodes after the depth sample carry no Depth, so samplesOf gives "-" for them.
            EXPECT_EQ(rows[i].depth, "-") << i;
            events.push_back(rows[i].time + " " + rows[i].events);
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "40 State:Below Surface", "40 Notify:Deco", "40 Alarm:Ceiling Broken",
                          "40 Alarm:Mandatory Safety Stop Broken", "40 Bookmark:", "40 Bookmark:"}));
    // The last node is still at 40 s: nothing after the depth step adds a later time to the tree.
    EXPECT_EQ(d.log.get_child("Samples").back().second.get<std::string>("Time"), "40");
    // Below Surface is written as inactive.
    bool inactive = false;
    for (const auto& s : d.log.get_child("Samples"))
        if (s.second.get<std::string>("Events.State.Active", "") == "false")
            inactive = true;
    EXPECT_TRUE(inactive);
    ASSERT_EQ(d.profile->alarmList().size(), 5u);
    EXPECT_EQ(d.profile->alarmList().at(0)->m_code, 17u);
    EXPECT_EQ(d.profile->alarmList().at(4)->m_code, 21u);
    ASSERT_EQ(d.profile->bookMarkList().size(), 2u);
    EXPECT_EQ(d.profile->bookMarkList().at(1)->m_number, 2);
    // The second bookmark is numbered 2 and, with no heading given, holds -1.0.
    EXPECT_EQ(d.profile->bookMarkList().at(1)->m_heading, -1.0);
}

// Worked trace: with o2 21 the nitrox header puts GasNumber 1 on the first sample. 0x87 0x20 and
// 0x87 0x32 switch to 32 % and 50 % (0x20 is 32, 0x32 is 50), numbered 2 and 3. The third 0x87 is
// dropped with a log line, and its argument 0x24 is skipped rather than read as a depth, which the
// count of two depth samples confirms.
TEST(AcwDecoder, AThirdGasSwitchIsDroppedAndItsArgumentConsumed)
{
    OfflineAcw device;
    // Collects log output for the rest of the test so contains() can look for the dropped-mixture
    // message.
    TestSupport::LogCapture log;
    Profile p;
    p.o2 = 21;
    p.stream = {0x0A, 0x87, 0x20, 0x87, 0x32, 0x87, 0x24};
    const Decoded d = decode(device, p);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(log.contains("Broken log, more than 3 mixtures"));
    ASSERT_EQ(d.profile->gasList().size(), 2u);
    EXPECT_EQ(d.profile->gasList().at(0)->getO2(), 32);
    EXPECT_EQ(d.profile->gasList().at(1)->getO2(), 50);
    std::vector<std::string> numbers;
    for (const auto& s : d.log.get_child("Samples"))
        if (auto n = s.second.get_optional<std::string>("Events.GasSwitch.GasNumber"))
            numbers.push_back(*n);
    // The first sample's GasSwitch comes from the nitrox header (GasNumber 1).
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3"}));
    // 0x24 was no depth: one depth sample only.
    EXPECT_EQ(d.profile->depth().size(), 2u);
    // The header's mixtures start with the header's own 21 % and then hold both switches, while
    // gasList holds only the two switches.
    const auto& mixtures = d.profile->header().m_mixtures.m_mixtures;
    EXPECT_EQ(mixtures[0].m_oxygen, 21u);
    EXPECT_EQ(mixtures[1].m_oxygen, 32u);
    EXPECT_EQ(mixtures[2].m_oxygen, 50u);
}

// With interval 0 every node has Time 0 and no node after the first gets Events. Yet 0x7A, 0x7C
// and 0x87 0x20 still reach the alarm, bookmark and gas lists, one entry each.
TEST(AcwDecoder, ASampleIntervalOfZeroKeepsEventsOutOfTheTree)
{
    OfflineAcw device;
    Profile p;
    p.interval = 0;
    p.stream = {0x0A, 0x7A, 0x7C, 0x87, 0x20, 0xF6};
    const Decoded d = decode(device, p);
    ASSERT_TRUE(d.ok);
    for (const auto& s : d.log.get_child("Samples")) {
        EXPECT_EQ(s.second.get<std::string>("Time"), "0");
        // Comparing addresses leaves the first sample node out of the check.
        if (&s != &d.log.get_child("Samples").front()) {
            EXPECT_FALSE(s.second.get_child_optional("Events"));
        }
    }
    EXPECT_EQ(d.profile->alarmList().size(), 1u);
    EXPECT_EQ(d.profile->bookMarkList().size(), 1u);
    EXPECT_EQ(d.profile->gasList().size(), 1u);
}

// Each case changes one profile field on a fresh device and profile and checks only the header
// members that field drives; SCOPED_TRACE names the failing case.
TEST(AcwDecoder, HeaderBytes)
{
    struct Case {
        const char* what;
        void (*set)(Profile&);
        void (*check)(const Tuvaro::DiveProfile::ProfileHeader&);
    };
    // Worked years: byte 90 gives 1990, 89 gives 2089 and 150 gives 2050. The olf byte 0x85 gives
    // -10 and 0x32 gives 100.
    const Case cases[] = {
        {"year 90", [](Profile& p) { p.year = 90; },
         [](const auto& h) { EXPECT_EQ(h.m_startTime.year(), 1990); }},
        {"year 89", [](Profile& p) { p.year = 89; },
         [](const auto& h) { EXPECT_EQ(h.m_startTime.year(), 2089); }},
        {"year 150", [](Profile& p) { p.year = 150; },
         [](const auto& h) { EXPECT_EQ(h.m_startTime.year(), 2050); }},
        {"olf 0x85", [](Profile& p) { p.olf = 0x85; }, [](const auto& h) { EXPECT_EQ(h.m_maxOlf, -10); }},
        {"olf 0x32", [](Profile& p) { p.olf = 0x32; }, [](const auto& h) { EXPECT_EQ(h.m_maxOlf, 100); }},
        {"mode 0x07", [](Profile& p) { p.mode = 0x07; },
         [](const auto& h) {
             EXPECT_EQ(h.m_conservatism, 2);
             EXPECT_EQ(h.m_altitude, 1);
         }},
        {"mode 0x09", [](Profile& p) { p.mode = 0x09; },
         [](const auto& h) {
             EXPECT_EQ(h.m_conservatism, 0);
             EXPECT_EQ(h.m_altitude, 0);
         }},
        {"signed temperatures",
         [](Profile& p) {
             p.tempStart = 0xFE;
             p.tempMax = 0xFD;
             p.tempEnd = 0xFF;
         },
         [](const auto& h) {
             // The bytes 0xFE, 0xFD and 0xFF are read as signed values: -2, -3 and -1.
             EXPECT_EQ(h.m_tempAtStart, -2);
             EXPECT_EQ(h.m_tempAtMaxDepth, -3);
             EXPECT_EQ(h.m_tempAtEnd, -1);
         }},
        {"surface and pressures",
         [](Profile& p) {
             p.surfaceHours = 1;
             p.surfaceMinutes = 30;
             p.startPressure = 100;
             p.endPressure = 40;
         },
         [](const auto& h) {
             // 1 h 30 min gives 5400 s; the pressure bytes come out doubled, 100 to 200 and 40 to
             // 80.
             EXPECT_EQ(h.m_surfaceTime, 5400);
             EXPECT_EQ(h.m_startPressure, 200);
             EXPECT_EQ(h.m_endPressure, 80);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfflineAcw device;
        Profile p;
        c.set(p);
        const Decoded d = decode(device, p);
        ASSERT_TRUE(d.ok);
        c.check(d.profile->header());
    }
}

// Each row sets a model code, a mode byte and an oxygen byte and expects the numeric dive mode and
// its tree text. Mode 0x40 gives Free on models 4 and 5 but Gauge on models 0 and 12. A nonzero o2
// with mode 0x00 gives EAN on models 3 and 12 but Gauge on model 5.
TEST(AcwDecoder, DiveModeFollowsTheModelCode)
{
    struct Case {
        std::uint8_t model;
        std::uint8_t mode;
        std::uint8_t o2;
        int diveMode;
        const char* text;
    };
    const Case cases[] = {
        {5, 0x40, 0, 3, "Free"},  {5, 0x00, 32, 2, "Gauge"}, {3, 0x00, 32, 1, "EAN"},
        {4, 0x40, 0, 3, "Free"},  {3, 0x00, 0, 0, "Air"},    {12, 0x40, 0, 2, "Gauge"},
        {12, 0x40, 32, 1, "EAN"}, {12, 0x00, 0, 0, "Air"},   {0, 0x40, 0, 2, "Gauge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + "/" + std::to_string(c.mode));
        OfflineAcw device;
        device.setModelCode(c.model);
        Profile p;
        p.mode = c.mode;
        p.o2 = c.o2;
        const Decoded d = decode(device, p);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.profile->header().m_diveMode, c.diveMode);
        EXPECT_EQ(d.log.get<std::string>("header.Diving.DiveMode"), c.text);
    }
    // Byte 7 is kept by models 10 and 11 only with bit 4 of the mode byte.
    for (std::uint8_t model : {10, 11, 12}) {
        for (std::uint8_t mode : {0x00, 0x10}) {
            OfflineAcw device;
            device.setModelCode(model);
            Profile p;
            p.mode = mode;
            p.byte7 = 7;
            const Decoded d = decode(device, p);
            // Byte 7 becomes 100 only on models 10 and 11 with mode 0x00; mode 0x10 on those
            // models, or any mode on model 12, keeps the 7.
            const bool replaced = model != 12 && mode == 0x00;
            EXPECT_EQ(d.profile->header().m_profileByte7, replaced ? 100 : 7)
                << int(model) << "/" << int(mode);
        }
    }
}

// Eleven profiles that fillProfile must reject. The seven with an out-of-range header field log
// the trash message. The four marked viaVerify fail the decoder's VERIFY on lengths, leave the
// tree empty and each leave one VERIFY entry in ErrorLog.txt.
TEST(AcwDecoder, RejectedProfiles)
{
    TempDir dir("acw-reject");
    // TempDir clears and recreates the directory first, so the ErrorLog.txt read at the end holds
    // only what these cases wrote.
    Tuvaro::ErrorLogger::setDirectory(dir.path);
    struct Case {
        const char* what;
        void (*set)(Profile&);
        SysData sys;
        bool viaVerify;
    };
    const Case cases[] = {
        {"month 0", [](Profile& p) { p.month = 0; }, sysData(), false},
        {"month 13", [](Profile& p) { p.month = 13; }, sysData(), false},
        {"day 32", [](Profile& p) { p.day = 32; }, sysData(), false},
        {"hour 24", [](Profile& p) { p.hour = 24; }, sysData(), false},
        {"minute 60", [](Profile& p) { p.minute = 60; }, sysData(), false},
        {"number 0", [](Profile& p) { p.number = 0; }, sysData(), false},
        {"number 122", [](Profile& p) { p.number = 122; }, sysData(), false},
        {"shorter than its parts", [](Profile&) {}, sysData(14, 40), true},
        {"no end mark", [](Profile&) {}, sysData(14, 6), true},
        {"leading part under 14", [](Profile& p) { p.startLen = 14; }, sysData(13, 5), true},
        {"trailing part under 5", [](Profile& p) { p.tempMax = 0x80; }, sysData(14, 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfflineAcw device;
        TestSupport::LogCapture log;
        Profile p;
        c.set(p);
        // Decodes with the case's system data rather than the profile's own lengths, so the two
        // can disagree. For example, sysData(14, 40) asks for at least 54 bytes of fixed parts
        // while the default profile has 14 + 4 + 5 = 23 bytes.
        const Decoded d = decode(device, p, c.sys);
        EXPECT_FALSE(d.ok);
        if (c.viaVerify)
            EXPECT_TRUE(d.log.empty());
        else
            EXPECT_TRUE(log.contains("Trash skipped from the last profile"));
    }
    const std::string text = readText(dir.path / "ErrorLog.txt");
    // One VERIFY entry for each of the four viaVerify cases.
    EXPECT_EQ(occurrences(text, "VERIFY(profileData && startLen >= kMinStartProfileLen"), 4u) << text;
}

// With 0x87 just before the end mark, the switch gets no argument and no gas is added. The
// trailing part is still read, as the tempMax of 10 and the olf of 100 show.
TEST(AcwDecoder, AGasSwitchBeforeTheEndMarkEndsTheStream)
{
    OfflineAcw device;
    Profile p;
    p.stream = {0x0A, 0x87};
    const Decoded d = decode(device, p);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.profile->gasList().size(), 0u);
    EXPECT_EQ(d.profile->header().m_tempAtMaxDepth, 10);
    EXPECT_EQ(d.profile->header().m_maxOlf, 100);
}

TEST(AcwLogHeader, GasesByDiveMode)
{
    // Nitrox 32 % with one switch to 50 %.
    {
        OfflineAcw device;
        Profile p;
        p.o2 = 32;
        p.stream = {0x0A, 0x87, 0x32, 0xF6};
        const Decoded d = decode(device, p);
        ASSERT_TRUE(d.ok);
        const ptree& diving = d.log.get_child("header.Diving");
        EXPECT_EQ(diving.get<std::string>("DiveMode"), "EAN");
        EXPECT_EQ(diving.get<std::string>("Algorithm"), "Tuvaro RGBM");
        const ptree& gases = diving.get_child("Gases");
        ASSERT_EQ(gases.size(), 2u);
        auto it = gases.begin();
        EXPECT_EQ(it->second.get<double>("Oxygen"), 0.32);
        // The start pressure byte 100 becomes 200 bar, written as 20000000 Pa, and only the first
        // gas carries it.
        EXPECT_EQ(it->second.get<std::string>("StartPressure"), "20000000");
        ++it;
        EXPECT_EQ(it->second.get<double>("Oxygen"), 0.5);
        EXPECT_FALSE(it->second.get_child_optional("StartPressure"));
        EXPECT_EQ(d.log.get<std::string>("Samples.Sample.Events.GasSwitch.GasNumber"), "1");
    }
    // Air: "0.210" and the three pressures in pascal.
    {
        OfflineAcw device;
        Profile p;
        const Decoded d = decode(device, p);
        const ptree& gas = d.log.get_child("header.Diving.Gases.Gas");
        EXPECT_EQ(gas.get<std::string>("State"), "Primary");
        // Air's 21 % is written as text with three decimals.
        EXPECT_EQ(gas.get<std::string>("Oxygen"), "0.210");
        EXPECT_EQ(gas.get<std::string>("StartPressure"), "20000000");
        EXPECT_EQ(gas.get<std::string>("EndPressure"), "8000000");
        // The used pressure is the difference: 200 bar - 80 bar = 120 bar = 12000000 Pa.
        EXPECT_EQ(gas.get<std::string>("UsedPressure"), "12000000");
        EXPECT_EQ(d.log.get<std::string>("header.Diving.Algorithm"), "Tuvaro RGBM");
    }
    // Gauge: one gas "Off" and no algorithm; free: no gases.
    for (std::uint8_t model : {12, 3}) {
        OfflineAcw device;
        device.setModelCode(model);
        Profile p;
        p.mode = 0x40;
        const Decoded d = decode(device, p);
        const ptree& diving = d.log.get_child("header.Diving");
        EXPECT_FALSE(diving.get_child_optional("Algorithm"));
        if (model == 12) {
            EXPECT_EQ(diving.get<std::string>("Gases.Gas.State"), "Off");
            EXPECT_EQ(diving.get_child("Gases.Gas").size(), 1u);
        } else {
            EXPECT_FALSE(diving.get_child_optional("Gases"));
        }
        EXPECT_TRUE(diving.get_child_optional("StartTissue"));
    }
}

// Start 20 and end 30 become 40 and 60 bar, so the used pressure of -20 bar is written as -2000000
// Pa and stays negative. A start temperature of 0xFE gives -2 + 273.15 K.
TEST(AcwLogHeader, SignedValuesStaySigned)
{
    OfflineAcw device;
    Profile p;
    p.tempStart = 0xFE; // -2 C
    p.olf = 0x85;       // -10 %
    p.startPressure = 20;
    p.endPressure = 30; // more at the end than at the start
    const Decoded d = decode(device, p);
    ASSERT_TRUE(d.ok);
    const ptree& header = d.log.get_child("header");
    EXPECT_EQ(header.get<double>("Diving.TempAtStart"), -2 + 273.15);
    EXPECT_EQ(header.get<std::string>("Diving.MaxOLF"), "-10");
    EXPECT_EQ(header.get<std::string>("Diving.Gases.Gas.UsedPressure"), "-2000000");
}

TEST(AcwLogHeader, SurfaceTimeAndDates)
{
    struct Case {
        std::uint8_t year, month, day, hour, minute;
        const char* dateTime;
    };
    const Case cases[] = {
        {9, 5, 17, 14, 3, "2009-05-17T14:03:00.000"},
        // The 31st of April is checked against its month: the dive keeps its time of day.
        {9, 4, 31, 8, 15, "1980-01-01T08:15:00.000"},
        {9, 2, 29, 1, 2, "1980-01-01T01:02:00.000"},
        {12, 2, 29, 1, 2, "2012-02-29T01:02:00.000"},
    };
    // Each case uses 1 h 30 min of surface time, and the tree shows 5400 even when the date is
    // replaced.
    for (const Case& c : cases) {
        OfflineAcw device;
        Profile p;
        p.year = c.year;
        p.month = c.month;
        p.day = c.day;
        p.hour = c.hour;
        p.minute = c.minute;
        p.surfaceHours = 1;
        p.surfaceMinutes = 30;
        const Decoded d = decode(device, p);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.log.get<std::string>("header.DateTime"), c.dateTime);
        EXPECT_EQ(d.log.get<std::string>("header.Diving.SurfaceTime"), "5400");
    }
    // Calls validateDateTime directly; it changes the date and time in place, since the checks
    // read c after the call.
    struct Check {
        Date date;
        TimeHMS time;
        Date wantDate;
        TimeHMS wantTime;
    };
    // Worked cases: years 2101 and 1979 reset the date to 1980-01-01 and keep the time. Hour 24 or
    // minute 60 resets the time to 01:00:00 and keeps the date. Month 0 together with second 60
    // resets both. 2100-12-31 23:59:59 passes unchanged as the last accepted moment.
    const Check checks[] = {
        {{2101, 5, 17}, {14, 3, 21}, {1980, 1, 1}, {14, 3, 21}},
        {{1979, 12, 31}, {14, 3, 21}, {1980, 1, 1}, {14, 3, 21}},
        {{2009, 5, 17}, {24, 0, 0}, {2009, 5, 17}, {1, 0, 0}},
        {{2009, 5, 17}, {10, 60, 0}, {2009, 5, 17}, {1, 0, 0}},
        {{2009, 0, 17}, {10, 0, 60}, {1980, 1, 1}, {1, 0, 0}},
        {{2100, 12, 31}, {23, 59, 59}, {2100, 12, 31}, {23, 59, 59}},
    };
    // Each Check is taken by value, so every call edits a copy and the const array stays as
    // written.
    for (Check c : checks) {
        validateDateTime(c.date, c.time);
        EXPECT_EQ(c.date.year, c.wantDate.year);
        EXPECT_EQ(c.date.month, c.wantDate.month);
        EXPECT_EQ(c.date.day, c.wantDate.day);
        EXPECT_EQ(c.time.hour, c.wantTime.hour);
        EXPECT_EQ(c.time.minute, c.wantTime.minute);
        EXPECT_EQ(c.time.second, c.wantTime.second);
    }
}

// After decoding a profile with interval 30 the header shows 30.
TEST(AcwLogHeader, TheDeviceKeepsTheSampleInterval)
{
    OfflineAcw device;
    Profile p;
    p.interval = 30;
    const Decoded d = decode(device, p);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.log.get<std::string>("header.SampleInterval"), "30");
    ptree log;
    // ParseAlarm(0, 10, log) is expected to return 0 and add nothing to a fresh tree.
    EXPECT_EQ(device.ParseAlarm(0, 10, log), 0);
    EXPECT_TRUE(log.empty());
}
