// The fixed displays: every builder writes one display node from its constants.
//
// Display node: "EXERCISE_MODES_DISP_SETTING" with the uint16 leaves TEMPLATE (panel id) and
// TYPE (display type), or on devices with "legacy.no_exercise_display_type" the template's
// name as its text; then one "EXERCISE_MODES_DISP_FIELD" per field with its
// "EXERCISE_MODES_DISP_FIELD_SETTING" (uint16 INDEX and TYPE) and one
// "EXERCISE_MODES_DISP_FIELD_SHORTCUT" (uint16 TYPE) per shortcut.
#include "Device/Kestiva/CustomMode/CustomModeDisplayLayout.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "Device/NspEndDevice.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace pt = boost::property_tree;

namespace Duraridev::Ostrel
{

namespace
{

using FD = OstrelCustomModeConverter::FixedDisplay;

// Field types without a name in the value-id table are plain numbers; 65534 is the NONE entry.
constexpr int kNone = 65534;

// Each constant gives the template name, then the two numbers written as TEMPLATE and TYPE, then
// its fields as {index, field type, shortcuts}. Here field 2 has type 0 and five shortcuts, so
// buildDisplay writes it as one field node with five shortcut children.
const FD kInterval{
    "PID_RUNNER_GPS_TEMPLATE_4", 260, 50, {{0, 62, {}}, {1, 61, {}}, {2, 0, {5, 10, 21, 11, 28}}}};
// All three fields have empty shortcut lists, so each field node holds only its setting child.
const FD kSwimmingDrill{"PID_RUNNER_GPS_TEMPLATE_23_DRILL", 292, 70, {{0, 66, {}}, {1, 83, {}}, {2, 81, {}}}};
const FD kGuidance{"PID_RUNNER_GPS_TEMPLATE_GUIDANCE", 295, 15, {{0, 162, {}}, {1, 161, {}}, {2, 160, {}}}};
// The field list is empty, so buildDisplay writes only the EXERCISE_MODES_DISP_SETTING node and no
// field nodes.
const FD kMap{"PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 336, 7, {}};
const FD kNavi{
    "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", 290, 6, {{0, 24, {}}, {1, 25, {}}, {2, 0, {50, 26, 16}}}};
// Field indexes here start at 1, not 0. buildDisplay writes each index as given and never
// renumbers.
const FD kAltigraph{"PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 257, 65, {{1, 195, {}}, {2, 196, {}}, {3, 197, {}}}};
// Fields 0 and 1 both use type 8. The shortcut list ends with the kNone entry, which is written as
// the number 65534 like any other shortcut.
const FD kCompass{
    "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE", 273, 4, {{0, 8, {}}, {1, 8, {}}, {2, 0, {16, 1, kNone}}}};
// Shares the template name, ids and first two fields with kCompassMilsHalcot. Only the shortcut
// list differs: this one holds four entries, including 8, and the Halcot one holds three.
const FD kCompassMils{"PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
                      291,
                      5,
                      {{0, 8, {}}, {1, 40, {}}, {2, 0, {16, 8, 1, kNone}}}};
const FD kCompassMilsHalcot{"PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
                            291,
                            5,
                            {{0, 8, {}}, {1, 40, {}}, {2, 0, {16, 1, kNone}}}};
// Same template name and 273 as kCompass. It differs only in the display type and the fields, so
// both write the same legacy text on devices that have the option.
const FD kCompassCardinal{
    "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE", 273, 34, {{0, 8, {}}, {1, 16, {}}, {2, 0, {8, 1, kNone}}}};

// Field 3 carries eight shortcuts. buildDisplay writes every entry of the list, with no cap on the
// count.
const FD kClockOB{"PID_RUNNER_GPS_TEMPLATE_OB_T",
                  305,
                  19,
                  {{1, 189, {}}, {2, 1, {}}, {3, 0, {132, 2, 6, 133, 167, 68, 27, 156}}}};
// Shares template name and 260 with kInterval and kAltiOB, so on legacy devices these displays
// write the same text. On other devices only TYPE and the fields tell them apart.
const FD kBaroOB{"PID_RUNNER_GPS_TEMPLATE_4", 260, 32, {{1, 184, {}}, {2, 7, {}}, {3, 0, {13, 132, 18}}}};
const FD kBaroGraphOB{"PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 257, 18, {{1, 184, {}}, {2, 14, {}}, {3, 7, {}}}};
const FD kAltiOB{"PID_RUNNER_GPS_TEMPLATE_4", 260, 31, {{1, 183, {}}, {2, 6, {}}, {3, 0, {13, 132, 134}}}};
const FD kAltiGraphOB{"PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 257, 17, {{1, 183, {}}, {2, 15, {}}, {3, 6, {}}}};
// kHunt and kCatch share template, panel and the type of field 3. They differ in display type and
// in the first two fields.
const FD kHunt{"PID_RUNNER_GPS_TEMPLATE_4", 260, 46, {{1, 222, {}}, {2, 218, {}}, {3, 221, {}}}};
const FD kCatch{"PID_RUNNER_GPS_TEMPLATE_4", 260, 47, {{1, 219, {}}, {2, 220, {}}, {3, 221, {}}}};
const FD kMoonPhase{
    "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE", 307, 39, {{1, 214, {}}, {2, 215, {}}, {3, 132, {}}}};
const FD kMoonShape{
    "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE", 308, 45, {{1, 214, {}}, {2, 216, {}}, {3, 217, {}}}};
// Only two fields, indexed 0 and 1.
const FD kDeveloper{"PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 512, 9, {{0, 2, {}}, {1, 1, {}}}};
const FD kDevEngine1{
    "PID_RUNNER_GPS_TEMPLATE_4", 260, 10, {{0, 82, {}}, {1, 95, {}}, {2, 0, {84, 1, 5, 10, 11}}}};
const FD kSwimmingStyle{"PID_RUNNER_GPS_TEMPLATE_10_INPUT", 272, 60, {{0, 64, {}}, {1, 65, {}}, {2, 82, {}}}};
const FD kNaviInfo{
    "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO", 306, 25, {{1, 50, {}}, {2, 25, {}}, {3, 193, {}}}};

} // namespace

// put_child replaces an existing EXERCISE_MODES_DISP_SETTING child, but add_child always appends.
// Calling this twice on the same tree therefore leaves one setting node and two copies of every
// field node.
void OstrelCustomModeConverter::buildDisplay(pt::ptree& display, const FixedDisplay& constants)
{
    // Devices with the legacy option get the template name as the setting node's own text. All
    // others get two numeric leaves, numbered 0 and 1 through addDataLeaf.
    if (!mpDevice->hasOption("legacy.no_exercise_display_type")) {
        pt::ptree setting;
        addDataLeaf(setting, 0, "TEMPLATE", "uint16", std::to_string(constants.panelId));
        addDataLeaf(setting, 1, "TYPE", "uint16", std::to_string(constants.displayType));
        display.put_child("EXERCISE_MODES_DISP_SETTING", setting);
    } else {
        display.put("EXERCISE_MODES_DISP_SETTING", constants.templateName);
    }
    // Fields are written in array order. Inside each field the setting comes first, then the
    // shortcuts in list order. Leaf indexes restart at 0 in every subtree.
    for (const DisplayFieldLayout& f : constants.fields) {
        pt::ptree field;
        pt::ptree setting;
        addDataLeaf(setting, 0, "INDEX", "uint16", std::to_string(f.index));
        addDataLeaf(setting, 1, "TYPE", "uint16", std::to_string(f.type));
        field.add_child("EXERCISE_MODES_DISP_FIELD_SETTING", setting);
        // An empty shortcut list writes no EXERCISE_MODES_DISP_FIELD_SHORTCUT children.
        for (int shortcut : f.shortcuts) {
            pt::ptree s;
            addDataLeaf(s, 0, "TYPE", "uint16", std::to_string(shortcut));
            field.add_child("EXERCISE_MODES_DISP_FIELD_SHORTCUT", s);
        }
        display.add_child("EXERCISE_MODES_DISP_FIELD", field);
    }
}

// Every builder returns true, since buildDisplay has no failure path.
bool OstrelCustomModeConverter::createCustomModeIntervalDisplay(pt::ptree& d)
{
    buildDisplay(d, kInterval);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeSwimmingDrillDisplay(pt::ptree& d)
{
    buildDisplay(d, kSwimmingDrill);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeGuidanceDisplay(pt::ptree& d)
{
    buildDisplay(d, kGuidance);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeMapDisplay(pt::ptree& d)
{
    buildDisplay(d, kMap);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeCompassDisplay(pt::ptree& d, CompassDisplayType compassType)
{
    // Any value other than the three named ones falls to the default branch and gets the plain
    // kCompass layout.
    switch (compassType) {
    case COMPASS_MILS:
        buildDisplay(d, kCompassMils);
        break;
    case COMPASS_MILS_HALCOT:
        buildDisplay(d, kCompassMilsHalcot);
        break;
    case COMPASS_CARDINAL:
        buildDisplay(d, kCompassCardinal);
        break;
    case COMPASS:
    default:
        buildDisplay(d, kCompass);
        break;
    }
    return true;
}
bool OstrelCustomModeConverter::createCustomModeNaviDisplay(pt::ptree& d)
{
    buildDisplay(d, kNavi);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeAltigraphDisplay(pt::ptree& d)
{
    buildDisplay(d, kAltigraph);
    return true;
}
bool OstrelCustomModeConverter::createCustomModesClockOBDisplay(pt::ptree& d)
{
    buildDisplay(d, kClockOB);
    return true;
}
bool OstrelCustomModeConverter::createCustomModesBaroOBDisplay(pt::ptree& d)
{
    buildDisplay(d, kBaroOB);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeBaroGraphOBDisplay(pt::ptree& d)
{
    buildDisplay(d, kBaroGraphOB);
    return true;
}
bool OstrelCustomModeConverter::createCustomModesAltiOBDisplay(pt::ptree& d)
{
    buildDisplay(d, kAltiOB);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeAltiGraphOBDisplay(pt::ptree& d)
{
    buildDisplay(d, kAltiGraphOB);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeHuntDisplay(pt::ptree& d)
{
    buildDisplay(d, kHunt);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeCatchDisplay(pt::ptree& d)
{
    buildDisplay(d, kCatch);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeMoonPhaseDisplay(pt::ptree& d)
{
    buildDisplay(d, kMoonPhase);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeMoonShapeDisplay(pt::ptree& d)
{
    buildDisplay(d, kMoonShape);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeDeveloperDisplay(pt::ptree& d)
{
    buildDisplay(d, kDeveloper);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeDevEngineDisplay1(pt::ptree& d)
{
    buildDisplay(d, kDevEngine1);
    return true;
}
bool OstrelCustomModeConverter::createCustomModeSwimmingStyleDisplay(pt::ptree& d)
{
    buildDisplay(d, kSwimmingStyle);
    return true;
}
bool OstrelCustomModeConverter::createCustomModesNaviInfoDisplay(pt::ptree& d)
{
    buildDisplay(d, kNaviInfo);
    return true;
}

} // namespace Duraridev::Ostrel
