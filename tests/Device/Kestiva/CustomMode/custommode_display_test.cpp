// Display nodes: configured displays both ways, the fixed builders and the fixed sets.
#include "CustomModeTestUtil.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

using namespace Duraridev::Ostrel;
using CustomModeTest::FakeWatch;
using CustomModeTest::parseXml;
namespace pt = boost::property_tree;

namespace
{

// A display node in short: template, display type, fields as (index, type, shortcuts).
struct Shape {
    // Compared as a plain string, so the template and the display type must both match; for
    // example "262/10" differs from "262/33".
    std::string setting; // "panel/type", or the legacy text
    // One tuple per field node in document order: index, display field type, then the shortcut
    // values in their document order.
    std::vector<std::tuple<int, int, std::vector<int>>> fields;
    // The defaulted equality compares the setting first and then the fields element by element. A
    // reordered field or shortcut therefore counts as a mismatch.
    bool operator==(const Shape&) const = default;
};

// Lets gtest print a Shape when a comparison fails. For example, {"262/10", {{0, 1, {}}}} prints
// as "262/10: (0,1)".
std::ostream& operator<<(std::ostream& out, const Shape& s)
{
    out << s.setting << ":";
    for (const auto& [i, t, sc] : s.fields) {
        out << " (" << i << "," << t;
        for (int x : sc)
            out << " " << x;
        out << ")";
    }
    return out;
}

// Reduces a display node to a Shape. It expects the display setting as the first child and reads
// every later child as a field. A check fails if the first child has any other name.
Shape shape(const pt::ptree& node)
{
    Shape s;
    auto it = node.begin();
    EXPECT_EQ(it->first, "EXERCISE_MODES_DISP_SETTING");
    // A setting with no child leaves is the legacy form, where the template word is the setting's
    // own data. Otherwise, template and type are read by position: first child, then second.
    if (it->second.empty())
        s.setting = it->second.data();
    else
        s.setting = it->second.front().second.get<std::string>("VALUE") + "/" +
                    std::next(it->second.begin())->second.get<std::string>("VALUE");
    // Starts after the setting. Each remaining child must be a field node, or a check fails.
    for (++it; it != node.end(); ++it) {
        EXPECT_EQ(it->first, "EXERCISE_MODES_DISP_FIELD");
        // The index and the type are taken by position, first child and second child, not by leaf
        // name. The order in which a builder writes them matters.
        const pt::ptree& setting = it->second.get_child("EXERCISE_MODES_DISP_FIELD_SETTING");
        std::vector<int> shortcuts;
        // Scans every child so that several shortcut children are kept in the order they appear;
        // any other child is ignored.
        for (const auto& [k, v] : it->second)
            if (k == "EXERCISE_MODES_DISP_FIELD_SHORTCUT")
                shortcuts.push_back(v.get<int>("DATA.VALUE"));
        // The field is recorded even when it has no shortcuts, giving an empty list.
        s.fields.emplace_back(setting.front().second.get<int>("VALUE"),
                              std::next(setting.begin())->second.get<int>("VALUE"), shortcuts);
    }
    return s;
}

// Runs one service display, given as XML, through the forward conversion and reduces the result to
// a Shape. A failed conversion is reported, and the node is still read.
Shape forward(FakeWatch& watch, const std::string& displayXml)
{
    // A fresh converter for each call, built on the watch passed in. That watch's options, such as
    // halcotDisplays or the legacy flags, change the output.
    OstrelCustomModeConverter c(&watch, "");
    pt::ptree node;
    EXPECT_TRUE(c.convertSubTreeCustomModeDisplaysDisplay(parseXml(displayXml), node));
    return shape(node);
}

// The sequence of display settings a fixed set appends.
std::vector<std::string> fixedSet(FakeWatch& watch, bool swimming = false)
{
    // A fresh converter, so each fixed set is built into an empty tree.
    OstrelCustomModeConverter c(&watch, "");
    pt::ptree displays;
    // The swimming flag chooses between the two fixed-set builders on the same watch.
    if (swimming)
        c.addCustomModeFixedDisplaysForSwimming(displays);
    else
        c.addCustomModeFixedDisplays(displays);
    // Only each display's setting is kept. The set tests therefore check which displays come and
    // in what order, not their fields.
    std::vector<std::string> out;
    for (const auto& [k, d] : displays) {
        // Every appended child must be a display node; any other key fails the check.
        EXPECT_EQ(k, "EXERCISE_MODES_DISPLAY");
        out.push_back(shape(d).setting);
    }
    return out;
}

} // namespace

// Forward direction: service display XML becomes a device display node, checked against the
// default, Halcot-option and legacy watches.
TEST(CustomModeDisplays, ServiceDisplaysToNodes)
{
    // One service display as XML, with the Shape it must become.
    struct Case {
        const char* xml;
        Shape expected;
    };
    // For example, type 4 with row1 20 gives template 262, type 10, and one field with index 0 and
    // type 1. Without row1, the same field gets type 6. Type 7 and the non-numeric "x" both fall
    // back to 262/10 with field type 65534. On the default watch, requiresHRBelt changes nothing.
    // For type 5, views 20 and 18 become shortcuts 1 and 65534 on the third field.
    const std::vector<Case> cases = {
        {"<type>4</type><row1>20</row1>", {"262/10", {{0, 1, {}}}}},
        {"<type>4</type>", {"262/10", {{0, 6, {}}}}},
        {"<type>1</type><row1>11</row1>", {"257/10", {{0, 21, {}}, {1, 22, {}}, {2, 5, {}}}}},
        {"<type>1</type><row1>3</row1>", {"257/10", {{2, 5, {}}}}},
        {"<type>5</type><row1>8</row1><row2>7</row2><views><view>20</view><view>18</view></views>",
         {"260/10", {{0, 10, {}}, {1, 5, {}}, {2, 0, {1, 65534}}}}},
        {"<type>6</type><row1>17</row1>", {"261/10", {{0, 11, {}}, {1, 0, {}}}}},
        {"<type>8</type><row1>3</row1><views><view>1</view></views>",
         {"257/10", {{0, 7, {}}, {1, 14, {}}, {2, 0, {13, 1, 18}}}}},
        {"<type>9</type>", {"257/10", {{0, 173, {}}, {1, 176, {}}, {2, 10, {}}}}},
        {"<type>7</type><row1>8</row1>", {"262/10", {{0, 65534, {}}}}},
        {"<type>x</type>", {"262/10", {{0, 65534, {}}}}},
        {"<type>4</type><row1>20</row1><requiresHRBelt>true</requiresHRBelt>", {"262/10", {{0, 1, {}}}}},
    };
    // One default watch serves every case, since each forward call makes its own converter.
    FakeWatch watch;
    for (const Case& c : cases)
        EXPECT_EQ(forward(watch, c.xml), c.expected) << c.xml;

    // With the halcotDisplays option, requiresHRBelt moves the display type from 10 to 33 while
    // the template stays 262.
    FakeWatch halcot("<custommodeconfig><halcotDisplays/></custommodeconfig>");
    EXPECT_EQ(forward(halcot, "<type>4</type><row1>20</row1><requiresHRBelt>true</requiresHRBelt>").setting,
              "262/33");
    // The legacy flag replaces "panel/type" with the template word, and the fields stay as on the
    // default watch.
    FakeWatch legacy("<legacy><no_exercise_display_type/></legacy>");
    EXPECT_EQ(forward(legacy, "<type>4</type><row1>20</row1>"),
              (Shape{"PID_RUNNER_GPS_TEMPLATE_6", {{0, 1, {}}}}));
}

// Reverse direction: device display nodes built leaf by leaf become service displays, flattened to
// short text.
TEST(CustomModeDisplays, NodesBackToServiceDisplays)
{
    struct Case {
        int panel;
        int type;
        std::vector<std::tuple<int, int, std::vector<int>>> fields;
        bool ok;
        const char* json; // the service display in short, "" for none
    };
    // Every case succeeds, including those that produce nothing. The reverse is not always the
    // exact inverse. The first case, 262/10 with field type 1, returns type=4 row1=20. But 260/10
    // with shortcuts {1, 65534} returns views=20,23, while the forward case made those shortcuts
    // from views 20,18. Field type 65534, no fields, a missing shortcut field or an unhandled
    // display type such as 260/50 all give empty output.
    const std::vector<Case> cases = {
        {262, 10, {{0, 1, {}}}, true, "type=4 row1=20"},
        {262, 10, {{0, 65534, {}}}, true, ""},
        {262, 10, {}, true, ""},
        // The heart-rate-belt display type: no "requiresHRBelt" comes back, and the two-row
        // shortcut display not at all.
        {262, 33, {{0, 9, {}}}, true, "type=4 row1=2"},
        {260, 33, {{0, 10, {}}, {1, 5, {}}, {2, 0, {1}}}, true, ""},
        {261, 33, {{0, 11, {}}, {1, 0, {10}}}, true, "type=6 row1=17 views=8"},
        {257, 33, {{0, 21, {}}, {1, 22, {}}, {2, 5, {}}}, true, "type=1 row1=11"},
        {260, 10, {{0, 10, {}}, {1, 5, {}}, {2, 0, {1, 65534}}}, true, "type=5 row1=8 row2=7 views=20,23"},
        {260, 10, {{0, 10, {}}, {1, 5, {}}}, true, ""},
        {260, 50, {{0, 62, {}}, {1, 61, {}}, {2, 0, {5}}}, true, ""},
        {261, 7, {{0, 10, {}}, {1, 0, {}}}, true, ""},
        {261, 10, {{0, 11, {}}, {1, 0, {10, 0, 5}}}, true, "type=6 row1=17 views=8,7"},
        {257, 10, {{0, 7, {}}, {1, 14, {}}, {2, 0, {13, 1, 18}}}, true, "type=8"},
        {257, 10, {{0, 21, {}}, {1, 22, {}}, {2, 5, {}}}, true, "type=1 row1=11"},
        {257, 10, {{0, 173, {}}, {1, 176, {}}, {2, 10, {}}}, true, "type=9"},
        {257, 10, {{2, 5, {}}}, true, ""},
        {257, 18, {{1, 184, {}}}, true, ""},
        {257, 65, {{1, 195, {}}, {2, 196, {}}, {3, 197, {}}}, true, ""},
        {262, 10, {{0, 109, {}}}, true, ""},
        {336, 7, {}, true, ""},
    };
    FakeWatch watch;
    for (const Case& c : cases) {
        pt::ptree node;
        pt::ptree setting;
        // Template at position 0 and type at position 1: the positional layout that shape() reads
        // back.
        addDataLeaf(setting, 0, "TEMPLATE", "uint16", std::to_string(c.panel));
        addDataLeaf(setting, 1, "TYPE", "uint16", std::to_string(c.type));
        node.add_child("EXERCISE_MODES_DISP_SETTING", setting);
        for (const auto& [i, t, sc] : c.fields) {
            pt::ptree field, fs;
            addDataLeaf(fs, 0, "INDEX", "uint16", std::to_string(i));
            addDataLeaf(fs, 1, "TYPE", "uint16", std::to_string(t));
            field.add_child("EXERCISE_MODES_DISP_FIELD_SETTING", fs);
            // Each shortcut is its own child holding a single TYPE leaf, added in the case's
            // order.
            for (int s : sc) {
                pt::ptree shortcut;
                addDataLeaf(shortcut, 0, "TYPE", "uint16", std::to_string(s));
                field.add_child("EXERCISE_MODES_DISP_FIELD_SHORTCUT", shortcut);
            }
            node.add_child("EXERCISE_MODES_DISP_FIELD", field);
        }
        // A new converter per case, so the output tree starts empty.
        OstrelCustomModeConverter conv(&watch, "");
        pt::ptree out;
        EXPECT_EQ(conv.convertDeviceCustomModeDisplayToTree(node, out), c.ok);
        std::string text;
        // Flattens the output in its own order as space-separated key=value pairs, with the views
        // children joined by commas. A reordered key fails the comparison.
        for (const auto& [k, v] : out) {
            text += (text.empty() ? "" : " ") + k + "=";
            if (k == "views") {
                std::string views;
                for (const auto& [vk, vv] : v)
                    views += (views.empty() ? "" : ",") + vv.data();
                text += views;
            } else {
                text += v.data();
            }
        }
        // The panel/type pair identifies the failing case.
        EXPECT_EQ(text, c.json) << c.panel << "/" << c.type;
    }

    // The legacy display setting as the decoder gives it, the template word alone: no display
    // type, so nothing comes back, also on the device that writes that form.
    FakeWatch legacy("<legacy><no_exercise_display_type/></legacy>");
    // Each of these four templates is tried with a setting that has only the template leaf and
    // three fields of type 1.
    for (int panel : {262, 260, 261, 257}) {
        pt::ptree legacyNode, setting;
        addDataLeaf(setting, 0, "TEMPLATE", "uint16", std::to_string(panel));
        legacyNode.add_child("EXERCISE_MODES_DISP_SETTING", setting);
        for (int i = 0; i < 3; ++i) {
            pt::ptree f, fsetting;
            addDataLeaf(fsetting, 0, "INDEX", "uint16", std::to_string(i));
            addDataLeaf(fsetting, 1, "TYPE", "uint16", "1");
            f.add_child("EXERCISE_MODES_DISP_FIELD_SETTING", fsetting);
            legacyNode.add_child("EXERCISE_MODES_DISP_FIELD", f);
        }
        OstrelCustomModeConverter conv(&legacy, "");
        pt::ptree out;
        // The conversion still reports success, but an empty output is expected for every panel.
        EXPECT_TRUE(conv.convertDeviceCustomModeDisplayToTree(legacyNode, out)) << panel;
        EXPECT_TRUE(out.empty()) << panel;
    }

    // An element the parser does not know fails the display.
    pt::ptree node;
    // The dotted path makes a field node holding an unknown SOMETHING child, and there is no
    // setting at all.
    node.add_child("EXERCISE_MODES_DISP_FIELD.SOMETHING", pt::ptree());
    pt::ptree out;
    OstrelCustomModeConverter conv(&watch, "");
    EXPECT_FALSE(conv.convertDeviceCustomModeDisplayToTree(node, out));
    // Two fields carrying five and two shortcuts. The shortcut count expected is 2, not the total
    // 7, and the field count is also 2.
    OstrelCustomModeConverter::ExerciseModeDisplay d;
    d.fields.resize(2);
    d.fields[0].shortcuts.resize(5);
    d.fields[1].shortcuts.resize(2);
    EXPECT_EQ(OstrelCustomModeConverter::getDisplayFieldShortcutCount(d), 2);
    EXPECT_EQ(OstrelCustomModeConverter::getDisplayFieldCount(d), 2);
}

// Each fixed builder checked on a normal watch and a legacy watch, then its legacy setting encoded
// through the OXML converter.
TEST(CustomModeDisplays, FixedBuilders)
{
    using Builder = bool (OstrelCustomModeConverter::*)(pt::ptree&);
    // The builder under test, its Shape on a normal watch, and the legacy word that replaces its
    // setting on a legacy watch.
    struct Case {
        const char* name;
        Builder build;
        Shape normal;
        const char* legacy;
    };
    // Several builders share a legacy word. For example, interval, baro, hunt, catch and devengine
    // all use PID_RUNNER_GPS_TEMPLATE_4, while their normal settings all differ.
    const std::vector<Case> cases = {
        {"interval",
         &OstrelCustomModeConverter::createCustomModeIntervalDisplay,
         {"260/50", {{0, 62, {}}, {1, 61, {}}, {2, 0, {5, 10, 21, 11, 28}}}},
         "PID_RUNNER_GPS_TEMPLATE_4"},
        {"drill",
         &OstrelCustomModeConverter::createCustomModeSwimmingDrillDisplay,
         {"292/70", {{0, 66, {}}, {1, 83, {}}, {2, 81, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_23_DRILL"},
        {"guidance",
         &OstrelCustomModeConverter::createCustomModeGuidanceDisplay,
         {"295/15", {{0, 162, {}}, {1, 161, {}}, {2, 160, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_GUIDANCE"},
        {"map",
         &OstrelCustomModeConverter::createCustomModeMapDisplay,
         {"336/7", {}},
         "PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW"},
        {"navi",
         &OstrelCustomModeConverter::createCustomModeNaviDisplay,
         {"290/6", {{0, 24, {}}, {1, 25, {}}, {2, 0, {50, 26, 16}}}},
         "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION"},
        {"altigraph",
         &OstrelCustomModeConverter::createCustomModeAltigraphDisplay,
         {"257/65", {{1, 195, {}}, {2, 196, {}}, {3, 197, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH"},
        {"clock",
         &OstrelCustomModeConverter::createCustomModesClockOBDisplay,
         {"305/19", {{1, 189, {}}, {2, 1, {}}, {3, 0, {132, 2, 6, 133, 167, 68, 27, 156}}}},
         "PID_RUNNER_GPS_TEMPLATE_OB_T"},
        {"baro",
         &OstrelCustomModeConverter::createCustomModesBaroOBDisplay,
         {"260/32", {{1, 184, {}}, {2, 7, {}}, {3, 0, {13, 132, 18}}}},
         "PID_RUNNER_GPS_TEMPLATE_4"},
        {"barograph",
         &OstrelCustomModeConverter::createCustomModeBaroGraphOBDisplay,
         {"257/18", {{1, 184, {}}, {2, 14, {}}, {3, 7, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH"},
        {"alti",
         &OstrelCustomModeConverter::createCustomModesAltiOBDisplay,
         {"260/31", {{1, 183, {}}, {2, 6, {}}, {3, 0, {13, 132, 134}}}},
         "PID_RUNNER_GPS_TEMPLATE_4"},
        {"altigraphob",
         &OstrelCustomModeConverter::createCustomModeAltiGraphOBDisplay,
         {"257/17", {{1, 183, {}}, {2, 15, {}}, {3, 6, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH"},
        {"hunt",
         &OstrelCustomModeConverter::createCustomModeHuntDisplay,
         {"260/46", {{1, 222, {}}, {2, 218, {}}, {3, 221, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_4"},
        {"catch",
         &OstrelCustomModeConverter::createCustomModeCatchDisplay,
         {"260/47", {{1, 219, {}}, {2, 220, {}}, {3, 221, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_4"},
        {"moonphase",
         &OstrelCustomModeConverter::createCustomModeMoonPhaseDisplay,
         {"307/39", {{1, 214, {}}, {2, 215, {}}, {3, 132, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE"},
        {"moonshape",
         &OstrelCustomModeConverter::createCustomModeMoonShapeDisplay,
         {"308/45", {{1, 214, {}}, {2, 216, {}}, {3, 217, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE"},
        {"developer",
         &OstrelCustomModeConverter::createCustomModeDeveloperDisplay,
         {"512/9", {{0, 2, {}}, {1, 1, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_100_DEBUG"},
        {"devengine",
         &OstrelCustomModeConverter::createCustomModeDevEngineDisplay1,
         {"260/10", {{0, 82, {}}, {1, 95, {}}, {2, 0, {84, 1, 5, 10, 11}}}},
         "PID_RUNNER_GPS_TEMPLATE_4"},
        {"swimstyle",
         &OstrelCustomModeConverter::createCustomModeSwimmingStyleDisplay,
         {"272/60", {{0, 64, {}}, {1, 65, {}}, {2, 82, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_10_INPUT"},
        {"naviinfo",
         &OstrelCustomModeConverter::createCustomModesNaviInfoDisplay,
         {"306/25", {{1, 50, {}}, {2, 25, {}}, {3, 193, {}}}},
         "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO"},
    };
    // A default-constructed tag mapping and id mapping back the binary encoder; the id mapping
    // decides which legacy words are known below.
    FakeWatch normal;
    FakeWatch legacy("<legacy><no_exercise_display_type/></legacy>");
    OXmlTagMapping tags;
    OXmlIdMapping ids;
    OXmlConverter oxml(tags, ids);
    for (const Case& c : cases) {
        OstrelCustomModeConverter n(&normal, "");
        pt::ptree node;
        // Calls the builder through the member pointer; every fixed builder must report success.
        EXPECT_TRUE((n.*c.build)(node));
        EXPECT_EQ(shape(node), c.normal) << c.name;
        OstrelCustomModeConverter l(&legacy, "");
        pt::ptree legacyNode;
        EXPECT_TRUE((l.*c.build)(legacyNode));
        // On the legacy watch only the setting changes; the fields must equal the normal ones
        // exactly.
        Shape expected = c.normal;
        expected.setting = c.legacy;
        EXPECT_EQ(shape(legacyNode), expected) << c.name;
        // Legacy words the value-id table lacks encode with an empty body.
        pt::ptree setting;
        // Copies the setting alone under a fresh root, so only the setting is encoded.
        setting.add_child("EXERCISE_MODES_DISP_SETTING", legacyNode.get_child("EXERCISE_MODES_DISP_SETTING"));
        // Sixteen zeroed bytes, enough room for the encoded setting.
        std::uint8_t buffer[16] = {};
        // The result is compared as a byte count: six bytes for a word the id table knows, and
        // four bytes for an unknown word with its empty body.
        EXPECT_EQ(oxml.convertTreeToBinary(setting, buffer, sizeof buffer, false),
                  ids.nameExists(c.legacy) ? 6u : 4u)
            << c.name;
    }

    // The compass builder takes a variant. Its return value is not checked here; only the node it
    // writes is.
    struct Compass {
        CompassDisplayType type;
        Shape expected;
    };
    // The mils variant adds shortcut 8 ahead of 1 and 65534, and its Halcot form leaves that 8
    // out. The cardinal variant keeps template 273 but uses display type 34.
    for (const Compass& c :
         {Compass{COMPASS, {"273/4", {{0, 8, {}}, {1, 8, {}}, {2, 0, {16, 1, 65534}}}}},
          Compass{COMPASS_MILS, {"291/5", {{0, 8, {}}, {1, 40, {}}, {2, 0, {16, 8, 1, 65534}}}}},
          Compass{COMPASS_MILS_HALCOT, {"291/5", {{0, 8, {}}, {1, 40, {}}, {2, 0, {16, 1, 65534}}}}},
          Compass{COMPASS_CARDINAL, {"273/34", {{0, 8, {}}, {1, 16, {}}, {2, 0, {8, 1, 65534}}}}}}) {
        OstrelCustomModeConverter n(&normal, "");
        pt::ptree node;
        n.createCustomModeCompassDisplay(node, c.type);
        EXPECT_EQ(shape(node), c.expected) << c.type;
    }
}

TEST(CustomModeDisplays, GeneralAndSwimmingSets)
{
    // Captures log output for the whole test, so the messages can be checked after every case has
    // run.
    TestSupport::LogCapture log;
    struct Case {
        const char* options;
        const char* model;
        bool swimming;
        std::vector<std::string> expected;
    };
    // The model check is case-sensitive: "Nirko" adds the altigraph 257/65 before the map, while
    // "nirko" does not. no_exercise_compass drops 273/4, 291/5 and 290/6 together. no_exercise_map
    // drops 336/7, and intervaltimer and guidance append 260/50 and 295/15 after navigation. In
    // the swimming set, the drill 292/70 sits between interval and guidance, and no_swimming
    // leaves the set empty.
    const std::vector<Case> cases = {
        {"", "Ostrel", false, {"273/4", "291/5", "290/6", "336/7"}},
        {"", "Nirko", false, {"273/4", "291/5", "290/6", "257/65", "336/7"}},
        {"", "nirko", false, {"273/4", "291/5", "290/6", "336/7"}},
        {"<legacy><no_exercise_compass/></legacy>", "Sarkel", false, {"336/7"}},
        {"<legacy><no_exercise_map/></legacy><custommodeconfig><intervaltimer/><guidance/></"
         "custommodeconfig>",
         "Ostrel",
         false,
         {"273/4", "291/5", "290/6", "260/50", "295/15"}},
        {"", "Ostrel", true, {"292/70"}},
        {"<custommodeconfig><intervaltimer/><guidance/></custommodeconfig>",
         "Ostrel",
         true,
         {"260/50", "292/70", "295/15"}},
        {"<legacy><no_swimming/></legacy>", "Ostrel", true, {}},
    };
    for (const Case& c : cases) {
        // Each case builds a watch from its own options and model name.
        FakeWatch watch(c.options, c.model);
        EXPECT_EQ(fixedSet(watch, c.swimming), c.expected) << c.options << " " << c.model;
    }
    // Checked after the loop, so these messages may come from any of the cases above.
    EXPECT_TRUE(
        log.contains("OstrelCustomModeConverter::addCustomModeFixedDisplays: did not add interval display "
                     "for legacy support (FakeWatch)"));
    EXPECT_TRUE(log.contains("did not add exercise compass for legacy support (FakeWatch)"));
}

TEST(CustomModeDisplays, HalcotSetAndVersionRules)
{
    // The nine displays a bare halcotDisplays option always gives, map first and navigation last.
    const std::vector<std::string> always = {"336/7",  "273/4",  "291/5",  "305/19", "260/32",
                                             "257/18", "260/31", "257/17", "290/6"};
    // With halcotDisplays present, intervaltimer, guidance, no_exercise_compass and
    // no_exercise_map change nothing: the same nine displays come back.
    FakeWatch plain("<custommodeconfig><halcotDisplays/><intervaltimer/><guidance/></custommodeconfig>"
                    "<legacy><no_exercise_compass/><no_exercise_map/></legacy>");
    EXPECT_EQ(fixedSet(plain), always);

    // Each sub-option adds its displays in a fixed place. Hunting and fishing put 260/46 and
    // 260/47 first, the cardinal compass 273/34 comes after 291/5, and the altigraph and both moon
    // displays follow navigation. That makes fifteen in all.
    FakeWatch full("<custommodeconfig><halcotDisplays><huntingFishing/><cardinalCompass/><altiGraph/>"
                   "<moonCalendar/></halcotDisplays></custommodeconfig>");
    EXPECT_EQ(fixedSet(full), (std::vector<std::string>{"260/46", "260/47", "336/7", "273/4", "291/5",
                                                        "273/34", "305/19", "260/32", "257/18", "260/31",
                                                        "257/17", "290/6", "257/65", "307/39", "308/45"}));

    struct Rule {
        const char* match;
        NspVersion version;
        bool holds;
    };
    // An empty match always holds, and a bare swVersion means equality, so 2.1.1 fails against
    // 2.1.0. Several swVersion elements must all hold: 1.9.9 lies within [1.5.0, 2.0.0) but 2.0.0
    // does not. An unknown element, an unknown op, a non-numeric part or a two-part version all
    // make the rule fail.
    const std::vector<Rule> rules = {
        {"", NspVersion(1, 0, 0), true},
        {"<swVersion>2.1.0</swVersion>", NspVersion(2, 1, 0), true},
        {"<swVersion>2.1.0</swVersion>", NspVersion(2, 1, 1), false},
        {"<swVersion op=\"gte\">2.1.0</swVersion>", NspVersion(3, 0, 0), true},
        {"<swVersion op=\"gte\">1.5.0</swVersion><swVersion op=\"lt\">2.0.0</swVersion>", NspVersion(1, 9, 9),
         true},
        {"<swVersion op=\"gte\">1.5.0</swVersion><swVersion op=\"lt\">2.0.0</swVersion>", NspVersion(2, 0, 0),
         false},
        {"<swVersion op=\"ne\">1.0.0</swVersion>", NspVersion(1, 0, 0), false},
        {"<swVersion op=\"lte\">1.0.0</swVersion>", NspVersion(0, 9, 0), true},
        {"<swVersion op=\"gt\">1.0.0</swVersion>", NspVersion(1, 0, 0), false},
        {"<other>1.0.0</other>", NspVersion(1, 0, 0), false},
        {"<swVersion op=\"about\">1.0.0</swVersion>", NspVersion(1, 0, 0), false},
        {"<swVersion>1.x.0</swVersion>", NspVersion(1, 0, 0), false},
        {"<swVersion>1.0</swVersion>", NspVersion(1, 0, 0), false},
    };
    for (const Rule& r : rules) {
        // The rule sits inside moonCalendar on a Halcot watch whose software version is the case's
        // version.
        FakeWatch watch(std::string("<custommodeconfig><halcotDisplays><moonCalendar><match>") + r.match +
                            "</match></moonCalendar></halcotDisplays></custommodeconfig>",
                        "Halcot", r.version);
        OstrelCustomModeConverter c(&watch, "");
        EXPECT_EQ(c.matchCustomModeConfig("custommodeconfig.halcotDisplays.moonCalendar"), r.holds)
            << r.match;
        // altiGraph is not configured here, so it never matches, whatever the version.
        EXPECT_FALSE(c.matchCustomModeConfig("custommodeconfig.halcotDisplays.altiGraph"));
    }
}

TEST(CustomModeDisplays, ModesGetTheirSetsInOrder)
{
    FakeWatch halcot("<custommodeconfig><halcotDisplays/></custommodeconfig>", "Halcot");
    // Three modes: one with settings and one configured display, one with an empty displays
    // element, and one with settings but no displays element.
    const pt::ptree service = parseXml(
        "<custom_modes><custom_mode><settings><activityid>6</activityid></settings><displays>"
        "<display><type>4</type><row1>20</row1></display></displays></custom_mode>"
        "<custom_mode><displays/></custom_mode><custom_mode><settings/></custom_mode></custom_modes>");
    // Enabled before conversion, so the developer display 512/9 leads each mode that gets
    // displays.
    activateDeveloperDebugDisplays();
    OstrelCustomModeConverter c(&halcot, "");
    ASSERT_TRUE(c.convertTreeToDevice(service));
    std::vector<std::vector<std::string>> modes;
    // Only mode children are collected, so other keys under EXERCISE_MODES are skipped.
    for (const auto& [k, mode] : c.getDeviceTree().get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (k != "EXERCISE_MODES_MODE")
            continue;
        std::vector<std::string> settings;
        // A mode without a displays child records an empty list.
        if (auto displays = mode.get_child_optional("EXERCISE_MODES_DISPLAYS"))
            for (const auto& [dk, d] : *displays)
                settings.push_back(shape(d).setting);
        modes.push_back(settings);
    }
    // One device mode for each service mode, including the mode that has no displays.
    ASSERT_EQ(modes.size(), 3u);
    // Developer display, the configured display, then the swimming set (a Halcot device too).
    EXPECT_EQ(modes[0], (std::vector<std::string>{"512/9", "262/10", "292/70"}));
    // An empty displays element still gets the developer display and the Halcot fixed set.
    EXPECT_EQ(modes[1].size(), 10u) << "developer display and the nine Halcot displays";
    // A mode with no displays element gets nothing, not even the developer display.
    EXPECT_TRUE(modes[2].empty());
}
