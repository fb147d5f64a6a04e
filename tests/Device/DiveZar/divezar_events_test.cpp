// Events of a log (state, alarm, bookmark, gas changes), their placement, and the vocabulary.
#include "tests/Device/DiveZar/DiveTestModel.h"

#include <gtest/gtest.h>

using namespace DiveTest;

namespace
{

// A log tree whose "Samples" holds samples at the given times.
ptree withSamples(std::initializer_list<int> times)
{
    ptree log;
    ptree& samples = log.add_child("Samples", ptree());
    // Each time becomes one Sample holding only Time. An empty list still creates an empty Samples
    // node, unlike a bare tree, which has none.
    for (int t : times) {
        ptree s;
        s.put("Time", t);
        samples.add_child("Sample", s);
    }
    return log;
}

// "time:kind=Type/Active" of every event, sample by sample.
std::vector<std::string> events(const ptree& log)
{
    // Samples without Events are skipped. Each event is keyed by its kind, such as Notify, Alarm,
    // State or GasSwitch, and Type, Active and GasNumber are appended only when the event has
    // them.
    std::vector<std::string> out;
    for (const auto& [k, s] : log.get_child("Samples")) {
        const auto ev = s.get_child_optional("Events");
        if (!ev)
            continue;
        for (const auto& [kind, e] : *ev) {
            std::string text = s.get<std::string>("Time") + ":" + kind;
            if (auto t = e.get_optional<std::string>("Type"))
                text += "=" + *t;
            if (auto a = e.get_optional<std::string>("Active"))
                text += "/" + *a;
            if (auto g = e.get_optional<std::string>("GasNumber"))
                text += "#" + *g;
            out.push_back(text);
        }
    }
    return out;
}

} // namespace

// The alarm conversion table, all 28 rows and both edges.
TEST(DiveEvents, AlarmRowsByIdAndEdge)
{
    // onEdge and offEdge say whether that edge writes an event at all. active says whether the
    // event carries Active, true on the on edge and false on the off edge. Rows with no off edge
    // are one-shot notices without Active, and id 26 writes nothing on either edge.
    struct Row {
        int id;
        const char* kind;
        const char* type;
        bool onEdge;
        bool offEdge;
        bool active;
    } rows[] = {
        {0, "Notify", "Safety Stop", true, true, true},
        {1, "Warning", "Mandatory Safety Stop", true, true, true},
        {2, "Notify", "Deep Stop", true, true, true},
        {3, "Notify", "Deco", true, true, true},
        {4, "Alarm", "Ascent Speed", true, true, true},
        {5, "Alarm", "Ceiling Broken", true, true, true},
        {6, "Alarm", "Mandatory Safety Stop Broken", true, true, true},
        {7, "Notify", "Below Floor", true, true, true},
        {8, "Notify", "Dive Time", true, false, false},
        {9, "Warning", "Max.Depth", true, true, true},
        {10, "Warning", "OLF80%", true, false, false},
        {11, "Warning", "OLF100%", true, false, false},
        {12, "Warning", "Air Time", true, true, true},
        {13, "Notify", "RGBM Dive", true, false, false},
        {14, "Notify", "Gas Available", true, false, false},
        {15, "Alarm", "PO2 High", true, true, true},
        {16, "Alarm", "PO2 Low", true, true, true},
        {17, "Notify", "Tissue Level", true, false, false},
        {18, "Error", "Tissue Overflow", true, false, false},
        {19, "Alarm", "Violated Deep Stop", true, true, true},
        {20, "Notify", "Tank Pressure", true, true, true},
        {21, "Warning", "Tank Pressure", true, true, true},
        {22, "Notify", "Dive Time", true, false, false},
        {23, "Warning", "Max.Depth", true, true, true},
        {24, "Notify", "Depth", true, false, false},
        {25, "Notify", "Surface Time", true, false, false},
        {26, "", "", false, false, false},
        {27, "Warning", "Automatic Low SetPoint", true, false, false},
    };
    // One model converts every row. Each log has a single sample at Time 0, so every expected
    // event is prefixed "0:".
    TestDiveModel model;
    for (const Row& r : rows) {
        for (bool off : {false, true}) {
            ptree log = withSamples({0});
            DiveAbs::AlarmRecord entry;
            entry.alarmId = static_cast<std::uint8_t>(r.id);
            entry.isOff = off;
            model.ConvertAlarm(entry, log);
            std::vector<std::string> expected;
            if (off ? r.offEdge : r.onEdge) {
                std::string e = std::string("0:") + r.kind + "=" + r.type;
                if (r.active)
                    e += off ? "/false" : "/true";
                expected.push_back(e);
            }
            EXPECT_EQ(events(log), expected) << r.id << (off ? " off" : " on");
        }
    }
    TestSupport::LogCapture capture;
    // Ids past the 28 rows, here 28 and 127, write no event and log their number.
    for (int id : {28, 127}) {
        ptree log = withSamples({0});
        DiveAbs::AlarmRecord entry;
        entry.alarmId = static_cast<std::uint8_t>(id);
        model.ConvertAlarm(entry, log);
        EXPECT_TRUE(events(log).empty());
        EXPECT_TRUE(capture.contains("Unknow alarm ID: " + std::to_string(id)));
    }
}

TEST(DiveEvents, AlarmBlocksDecodeIdEdgeAndTime)
{
    // The low seven bits of the first byte are the alarm id, and the top bit marks the off edge.
    // 0x84 is id 4 off (Active false), 0x88 is id 8 off, which has no off event, and 0x08 is id 8
    // on. 0x9A and 0x1A are id 26, and 0x9C is id 28. The second byte, 2, plus sampleTime 3 puts
    // each event at 5, after the last sample at 3, so a sample is appended.
    struct Case {
        std::uint8_t byte;
        std::vector<std::string> expected;
    } cases[] = {
        {0x84, {"5:Alarm=Ascent Speed/false"}},
        {0x88, {}},
        {0x08, {"5:Notify=Dive Time"}},
        {0x9A, {}},
        {0x1A, {}},
        {0x9C, {}}, // id 28: logged, consumed
    };
    for (const Case& c : cases) {
        ImageBuilder b;
        b.ringWrite(1000, {c.byte, 2});
        TestDiveModel model;
        model.load(b.image());
        model.sampleTime() = 3;
        ptree log = withSamples({0, 3});
        EXPECT_EQ(model.ParseAlarm(1000, 2, log), 2);
        EXPECT_EQ(events(log), c.expected) << int(c.byte);
        // One byte left is too few for an alarm, so the handler consumes nothing.
        EXPECT_EQ(model.ParseAlarm(1000, 1, log), 0);
    }
}

TEST(DiveEvents, StateChangesNameTheBitsThatChanged)
{
    // Bits are compared with lastState and named in bit order: bit 0 Below Surface, bit 1 Wet
    // Outside, bit 2 Dive Active, bit 3 Below Wet Activation Depth, each with Active set to its
    // new value. The time is sampleTime 10 plus the offset, so offset 4 appends a sample at 14. An
    // unchanged state, or a change only in bit 4, writes nothing and adds no sample.
    struct Case {
        int last;
        std::uint8_t state;
        std::uint8_t offset;
        std::vector<std::string> expected;
        std::size_t samples;
    } cases[] = {
        {0x01, 0x05, 0, {"10:State=Dive Active/true"}, 2},
        {0x00, 0x03, 4, {"14:State=Below Surface/true", "14:State=Wet Outside/true"}, 3},
        {0x0F,
         0x00,
         0,
         {"10:State=Below Surface/false", "10:State=Wet Outside/false", "10:State=Dive Active/false",
          "10:State=Below Wet Activation Depth/false"},
         2},
        {0x05, 0x05, 0, {}, 2},
        {0x00, 0x10, 1, {}, 2},
    };
    for (const Case& c : cases) {
        TestDiveModel model;
        model.lastState() = c.last;
        model.sampleTime() = 10;
        ptree log = withSamples({0, 10});
        DiveAbs::StateRecord entry;
        entry.state = c.state;
        entry.timeOffset = c.offset;
        model.ConvertState(entry, log);
        EXPECT_EQ(events(log), c.expected) << int(c.state);
        EXPECT_EQ(log.get_child("Samples").size(), c.samples) << int(c.state);
        EXPECT_EQ(model.lastState(), c.state);
    }
}

// Events join the last sample when its Time is theirs; otherwise a new sample is appended.
TEST(DiveEvents, PlacementJoinsTheLastSampleOrAppendsOne)
{
    ptree gas;
    gas.put("GasNumber", 1);
    struct Case {
        const char* name;
        ptree log;
        int time;
        std::vector<std::string> expected;
        std::size_t samples;
    } cases[] = {
        {"same time", withSamples({0, 5}), 5, {"5:GasSwitch#1"}, 2},
        {"later time", withSamples({0, 5}), 7, {"7:GasSwitch#1"}, 3},
        {"earlier sample's time", withSamples({0, 5}), 0, {"0:GasSwitch#1"}, 3},
        {"no samples", withSamples({}), 0, {}, 0},
    };
    // The "earlier sample's time" case shows that only the last sample is compared. Time 0 does
    // not reach back to the first sample at 0, so a third sample is appended. An empty Samples
    // node receives nothing.
    for (Case& c : cases) {
        DiveAbs::placeEvent(c.log, c.time, "Events.GasSwitch", gas);
        EXPECT_EQ(events(c.log), c.expected) << c.name;
        EXPECT_EQ(c.log.get_child("Samples").size(), c.samples) << c.name;
    }
    // Without a Samples node, or when the last sample has no Time, placeEvent neither writes the
    // event nor appends a sample.
    ptree bare;
    DiveAbs::placeEvent(bare, 0, "Events.GasSwitch", gas);
    EXPECT_TRUE(bare.empty());
    ptree noTime = withSamples({});
    noTime.get_child("Samples").add_child("Sample", ptree()).put("Depth", 1);
    DiveAbs::placeEvent(noTime, 0, "Events.GasSwitch", gas);
    EXPECT_EQ(noTime.get_child("Samples").size(), 1u);
    EXPECT_FALSE(noTime.get_child("Samples").back().second.get_child_optional("Events"));

    // Events of one sample share its first "Events" node, in the order added.
    ptree log = withSamples({0});
    DiveAbs::placeEvent(log, 0, "Events.GasSwitch", gas);
    DiveAbs::placeEvent(log, 0, "Events.Bookmark", ptree());
    const ptree& sample = log.get_child("Samples").back().second;
    // The second event is added under the existing Events node rather than starting a second
    // Events child.
    EXPECT_EQ(sample.count("Events"), 1u);
    EXPECT_EQ(events(log), (std::vector<std::string>{"0:GasSwitch#1", "0:Bookmark"}));
}

TEST(DiveEvents, BookmarksPutTheirHeadingIntoTheSample)
{
    // Each entry is four bytes: 0, the seconds byte, then the heading as a little-endian 16-bit
    // word. 180 becomes π/2, that is 180 × π / 360. Both 0 and 0xFFFF leave Heading out. Heading
    // precedes Events in the sample.
    struct Case {
        unsigned heading;
        std::uint8_t seconds;
        const char* expected; // nullptr: no Heading
        std::vector<std::string> order;
    } cases[] = {
        {180, 0, "1.5707963267948966", {"Time", "Heading", "Events"}},
        {180, 4, "1.5707963267948966", {"Time", "Heading", "Events"}},
        {0xFFFF, 4, nullptr, {"Time", "Events"}},
        {0, 4, nullptr, {"Time", "Events"}},
    };
    for (const Case& c : cases) {
        ImageBuilder b;
        Bytes entry{0, c.seconds};
        le16(entry, c.heading);
        b.ringWrite(1000, entry);
        TestDiveModel model;
        model.load(b.image());
        ptree log = withSamples({0});
        EXPECT_EQ(model.ParseBookmark(1000, 4, log), 4);
        const ptree& last = log.get_child("Samples").back().second;
        std::vector<std::string> order;
        for (const auto& [k, v] : last)
            order.push_back(k);
        EXPECT_EQ(order, c.order) << c.heading;
        EXPECT_EQ(last.get_optional<std::string>("Heading").value_or("none"),
                  c.expected ? c.expected : "none");
        EXPECT_TRUE(last.get_child_optional("Events.Bookmark"));
        // Three bytes are too few for a bookmark, so the handler consumes nothing.
        EXPECT_EQ(model.ParseBookmark(1000, 3, log), 0);
    }
}

TEST(DiveEvents, GasChangesNumberGasesFromOne)
{
    // The four-byte gas change writes GasSwitch number 1 at time 2, after the sample at 0, so a
    // sample is appended. The two-byte oxygen change writes number 2 at time 0, which no longer
    // matches the last sample (2), so another sample is appended. The shorter inputs, 3 and 1
    // bytes, return 0.
    ImageBuilder b;
    b.ringWrite(1000, {0, 9, 9, 2});
    b.ringWrite(1010, {3, 0});
    TestDiveModel model;
    model.load(b.image());
    ptree log = withSamples({0});
    EXPECT_EQ(model.ParseGasChange(1000, 4, log), 4);
    EXPECT_EQ(model.ParseO2Change(2, 1010, 2, log), 2);
    EXPECT_EQ(events(log), (std::vector<std::string>{"2:GasSwitch#1", "0:GasSwitch#2"}));
    EXPECT_EQ(model.ParseGasChange(1000, 3, log), 0);
    EXPECT_EQ(model.ParseO2Change(2, 1010, 1, log), 0);
}

TEST(DiveEvents, DeviceAlarmPositions)
{
    TestDiveModel model;
    // toDeviceAlarm returns the position of an alarm number in alarmTable, or -1 when the number
    // is absent. With kUpgradeAlarmNumbers, 22 sits at position 22 and 35 at 27.
    EXPECT_EQ(model.toDeviceAlarm(0), -1);
    model.alarmTable() = {0, 1, 2, 13};
    EXPECT_EQ(model.toDeviceAlarm(13), 3);
    EXPECT_EQ(model.toDeviceAlarm(12), -1);
    model.alarmTable().assign(std::begin(kUpgradeAlarmNumbers), std::end(kUpgradeAlarmNumbers));
    EXPECT_EQ(model.toDeviceAlarm(22), 22);
    EXPECT_EQ(model.toDeviceAlarm(35), 27);
    EXPECT_EQ(model.toDeviceAlarm(12), -1);
}

TEST(DiveVocabulary, TablesHoldTheirWordsInOrder)
{
    // Counts and sampled entries are checked together, so an insertion anywhere moves a checked
    // index or changes a count. "Unknow" is checked as the tables spell it.
    EXPECT_EQ(std::size(DIVEEVENTTYPES), 6u);
    EXPECT_EQ(std::size(DIVEEVENTTYPE), 13u);
    EXPECT_EQ(std::size(DIVEEVENTNAME), 44u);
    EXPECT_EQ(std::size(DiveModes), 11u);
    EXPECT_STREQ(DIVEEVENTTYPES[0], "Events.Unknow");
    EXPECT_STREQ(DIVEEVENTTYPES[5], "Types");
    EXPECT_STREQ(DIVEEVENTTYPE[12], "Types");
    EXPECT_STREQ(DIVEEVENTTYPE[7], "Warning Off");
    struct Name {
        int index;
        const char* text;
    } names[] = {{0, "Unknow"},
                 {2, "Bookmark"},
                 {13, "Max.Depth"},
                 {14, "OLF80%"},
                 {22, "Mandatory Safety Stop Broken"},
                 {32, "Below Surface"},
                 {35, "Below Wet Activation Depth"},
                 {38, "Automatic Low SetPoint"},
                 {43, "SetPoint"}};
    for (const Name& n : names)
        EXPECT_STREQ(DIVEEVENTNAME[n.index], n.text) << n.index;
    EXPECT_STREQ(DiveModes[0], "Unknow");
    EXPECT_STREQ(DiveModes[10], "CCR Trimix");
}

TEST(DiveVocabulary, DiveModeMapsAndMixtureStates)
{
    struct Case {
        unsigned value;
        std::size_t mapCount;
        const char* text;
    } cases[] = {
        {0, 4, "Air"},    {1, 4, "EAN"},    {2, 4, "Gauge"},  {3, 4, "Free"},
        {4, 6, "Mixed"},  {4, 5, "Mixed"},  {4, 4, "Unknow"}, {5, 6, "CCR"},
        {5, 5, "Unknow"}, {3, 3, "Unknow"}, {2, 3, "Gauge"},  {200, 6, "Unknow"},
    };
    // A name is given only when the value is below mapCount. Mode 4 needs a count of at least 5,
    // mode 5 (CCR) needs 6, and 3 with a count of 3 falls to Unknow. 200 gives Unknow.
    for (const Case& c : cases)
        EXPECT_STREQ(diveModeText(c.value, c.mapCount), c.text) << c.value << "/" << c.mapCount;

    // Index 3 is named in all three tables, index 4 only in the diluent table. An index past a
    // table gives Unknow, and 255 on the CCR table also logs an invalid-state line.
    EXPECT_STREQ(mixtureStateText(kMixtureStatesDiluent, 3), "Diluent");
    EXPECT_STREQ(mixtureStateText(kMixtureStatesCcr, 3), "CCR");
    EXPECT_STREQ(mixtureStateText(kMixtureStatesFirstGen, 3), "Air");
    EXPECT_STREQ(mixtureStateText(kMixtureStatesDiluent, 4), "Air");
    TestSupport::LogCapture capture;
    EXPECT_STREQ(mixtureStateText(kMixtureStatesFirstGen, 4), "Unknow");
    EXPECT_STREQ(mixtureStateText(kMixtureStatesCcr, 255), "Unknow");
    EXPECT_TRUE(capture.contains("Invalid mixture state 255 of 5"));
}
