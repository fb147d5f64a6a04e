// Configured displays to display nodes and back, and the fixed display sets.
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/CustomModeDisplayLayout.h"
#include "Device/Kestiva/CustomMode/FieldMapping.h"
#include "Device/NspEndDevice.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <optional>

namespace pt = boost::property_tree;

namespace Duraridev::Ostrel
{

namespace
{

// Panel ids of the four templates this converter writes and reads back. They double as the
// EXERCISE_MODES_DISP_SETTING TEMPLATE value that convertDeviceCustomModeDisplayToTree switches
// on.
constexpr int kTemplate1GGraph = 257;
constexpr int kTemplate4 = 260;
constexpr int kTemplate5 = 261;
constexpr int kTemplate6 = 262;
// Field type given to the field that carries a display's shortcuts. The row fields get their types
// from FieldMapping instead.
constexpr int kFieldShortcut = 0;

// Gives the template name for a panel id. Any id other than 257, 260 or 261 gets template 6's
// name, so the default single display (panel 262) lands in the default branch.
const char* templateName(int panelId)
{
    switch (panelId) {
    case kTemplate1GGraph:
        return "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH";
    case kTemplate4:
        return "PID_RUNNER_GPS_TEMPLATE_4";
    case kTemplate5:
        return "PID_RUNNER_GPS_TEMPLATE_5";
    default:
        return "PID_RUNNER_GPS_TEMPLATE_6";
    }
}

// Graph partners of the service's graph display: d(row1) -> second field.
std::optional<int> graphPartner(int deviceType)
{
    // Only these seven device types have a partner. A graph display whose row1 maps to any other
    // type gets no row fields (see the REST_DISPLAY_GRAPH case below).
    switch (deviceType) {
    case 6:
        return 32;
    case 21:
        return 22;
    case 51:
        return 109;
    case 52:
        return 110;
    case 53:
        return 111;
    case 107:
        return 112;
    case 108:
        return 113;
    default:
        return std::nullopt;
    }
}

// The service number of a device field type, none when the table has no row for it.
std::optional<int> restType(const FieldMapping& mapping, int deviceType)
{
    // Checks that the row exists before asking for the service number. An unmapped device type
    // then gives nullopt, and callers skip the field or the whole display.
    if (!mapping.deviceTypeExists(deviceType))
        return std::nullopt;
    return mapping.getRestType(deviceType);
}

// "views" with one "view" per shortcut that has a service number, when the field has shortcuts.
void addViews(const FieldMapping& mapping, const OstrelCustomModeConverter::ExerciseModeDispField& field,
              pt::ptree& out)
{
    // A field without shortcuts adds no "views" key at all. A field whose shortcuts all lack
    // service numbers still adds an empty "views" child. For example, shortcut types {13, 999},
    // where only 13 maps, give "views" with one "view".
    if (field.shortcuts.empty())
        return;
    // Views are collected in shortcut order, so the service order matches the device's shortcut
    // order.
    pt::ptree views;
    for (const auto& s : field.shortcuts)
        if (auto r = restType(mapping, s.type))
            views.add("view", *r);
    out.add_child("views", views);
}

} // namespace

// ---- service display to display node ----

bool OstrelCustomModeConverter::convertSubTreeCustomModeDisplaysDisplay(const pt::ptree& display,
                                                                        pt::ptree& node)
{
    // Always succeeds and always writes a node. An unknown service type still becomes a template-6
    // display whose single field is FieldMapping::kNone.
    FieldMapping mapping;
    // Display type 10 is the plain variant. 33 is used only on Halcot devices for displays flagged
    // requiresHRBelt. Template 4 reads back only type 10, so a double-shortcut display with the
    // belt flag does not return to the service.
    int displayType = 10;
    if (mpDevice->hasOption("custommodeconfig.halcotDisplays") && display.get<bool>("requiresHRBelt", false))
        displayType = 33;

    // Each service row number is mapped to a device field type through
    // FieldMapping::getDeviceType. Views are converted the same way, one device type per "views"
    // child, in the order they appear, whatever their keys are.
    auto d = [&mapping](int restType) { return mapping.getDeviceType(restType); };
    auto views = [&display, &d]() {
        std::vector<int> shortcuts;
        if (auto v = display.get_child_optional("views"))
            for (const auto& [key, child] : *v) {
                (void)key;
                shortcuts.push_back(d(child.get_value<int>()));
            }
        return shortcuts;
    };

    // Starts as a single display on template 6. Each case below changes the panel and fills the
    // fields in index order.
    FixedDisplay layout{nullptr, kTemplate6, displayType, {}};
    switch (display.get<int>("type", 0)) {
    // For example, if row1 maps to device type 21, the fields become {0,21}, {1,22}, {2,5}.
    // Without a partner only {2,5} is written, and that one-field graph is not read back.
    case REST_DISPLAY_GRAPH: {
        layout.panelId = kTemplate1GGraph;
        const int first = d(display.get<int>("row1", 0));
        if (auto partner = graphPartner(first)) {
            layout.fields.push_back({0, first, {}});
            layout.fields.push_back({1, *partner, {}});
        }
        layout.fields.push_back({2, 5, {}});
        break;
    }
    case REST_DISPLAY_SINGLE:
        layout.fields.push_back({0, d(display.get<int>("row1", 0)), {}});
        break;
    case REST_DISPLAY_DOUBLE_SHORTCUT:
        layout.panelId = kTemplate4;
        layout.fields.push_back({0, d(display.get<int>("row1", 0)), {}});
        layout.fields.push_back({1, d(display.get<int>("row2", 0)), {}});
        layout.fields.push_back({2, kFieldShortcut, views()});
        break;
    case REST_DISPLAY_SINGLE_SHORTCUT:
        layout.panelId = kTemplate5;
        layout.fields.push_back({0, d(display.get<int>("row1", 0)), {}});
        layout.fields.push_back({1, kFieldShortcut, views()});
        break;
    case REST_DISPLAY_BARO:
        layout.panelId = kTemplate1GGraph;
        // The barometer display is fixed. Its last field has three shortcuts, and that is how the
        // reverse path recognises it (three fields, three shortcuts).
        layout.fields = {{0, 7, {}}, {1, 14, {}}, {2, kFieldShortcut, {13, 1, 18}}};
        break;
    case REST_DISPLAY_INTERVAL:
        layout.panelId = kTemplate1GGraph;
        // Field type 173 in the first slot is what the reverse path checks to recognise the
        // interval display.
        layout.fields = {{0, 173, {}}, {1, 176, {}}, {2, 10, {}}};
        break;
    default:
        layout.fields.push_back({0, FieldMapping::kNone, {}});
        break;
    }
    // The name is set after the switch so that it follows whichever panel the case chose.
    layout.templateName = templateName(layout.panelId);
    buildDisplay(node, layout);
    return true;
}

// ---- display node to service display ----

std::int32_t OstrelCustomModeConverter::getDisplayFieldCount(const ExerciseModeDisplay& display)
{
    return static_cast<std::int32_t>(display.fields.size());
}

// Counts only the shortcuts of the last field, because the shortcut field is placed last in every
// layout built above. An empty display gives 0.
std::int32_t OstrelCustomModeConverter::getDisplayFieldShortcutCount(const ExerciseModeDisplay& display)
{
    return display.fields.empty() ? 0 : static_cast<std::int32_t>(display.fields.back().shortcuts.size());
}

// Fills `display` in node order and returns false on the first unknown child key. Anything parsed
// up to that point stays in `display`. Fields are appended in the order they appear, not sorted by
// their INDEX value.
bool OstrelCustomModeConverter::parseDeviceCustomModeDisplay(const pt::ptree& node,
                                                             ExerciseModeDisplay& display)
{
    // A DATA node is the setting of a name when one of its leaves holds that name.
    auto named = [](const pt::ptree& data, const char* name) {
        // A DATA node is matched by any leaf whose text equals the name, whatever the leaf's key.
        // Its value is read from "VALUE", and a missing VALUE gives 0.
        for (const auto& [key, leaf] : data) {
            (void)key;
            if (leaf.data() == name)
                return true;
        }
        return false;
    };
    auto value = [](const pt::ptree& data) { return data.get<std::uint16_t>("VALUE", 0); };

    for (const auto& [key, child] : node) {
        if (key == "EXERCISE_MODES_DISP_SETTING") {
            // Reset for each setting block. If the node holds several, the last one wins, and a
            // block without TEMPLATE or TYPE leaves that value at 0.
            std::uint16_t templateId = 0, displayType = 0;
            for (const auto& [dataKey, data] : child) {
                (void)dataKey;
                if (named(data, "TEMPLATE"))
                    templateId = value(data);
                else if (named(data, "TYPE"))
                    displayType = value(data);
            }
            display.templateId = templateId;
            display.displayType = displayType;
        } else if (key == "EXERCISE_MODES_DISP_FIELD") {
            ExerciseModeDispField field;
            for (const auto& [fieldKey, fieldChild] : child) {
                if (fieldKey == "EXERCISE_MODES_DISP_FIELD_SETTING") {
                    for (const auto& [dataKey, data] : fieldChild) {
                        (void)dataKey;
                        if (named(data, "INDEX"))
                            field.index = value(data);
                        else if (named(data, "TYPE"))
                            field.type = value(data);
                    }
                } else if (fieldKey == "EXERCISE_MODES_DISP_FIELD_SHORTCUT") {
                    ExerciseModeDispFieldShotcut shortcut;
                    for (const auto& [dataKey, data] : fieldChild) {
                        (void)dataKey;
                        if (named(data, "TYPE"))
                            shortcut.type = value(data);
                    }
                    // Each shortcut block adds one shortcut even when it has no TYPE, in which
                    // case its type is 0.
                    field.shortcuts.push_back(shortcut);
                } else {
                    return false;
                }
            }
            display.fields.push_back(std::move(field));
        } else {
            return false;
        }
    }
    return true;
}

// Returns false only when parsing fails. An unknown template id leaves `out` empty and returns
// true, as do the four template converters.
bool OstrelCustomModeConverter::convertDeviceCustomModeDisplayToTree(const pt::ptree& node, pt::ptree& out)
{
    ExerciseModeDisplay display;
    // The legacy display setting carries the template alone, so its display type reads 0,
    // which no template converts.
    if (!parseDeviceCustomModeDisplay(node, display))
        return false;
    bool ok = true;
    switch (display.templateId) {
    case kTemplate1GGraph:
        ok = convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_1G_GRAPH(display, out);
        break;
    case kTemplate4:
        ok = convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_4(display, out);
        break;
    case kTemplate5:
        ok = convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_5(display, out);
        break;
    case kTemplate6:
        ok = convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_6(display, out);
        break;
    default:
        break;
    }
    return ok;
}

// Each converter writes nothing for a display it cannot take back (a fixed display, too few
// fields, or a row field without a service number) and still succeeds. The heart-rate-belt
// variant (display type 33) of template 260 does not come back.
bool OstrelCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_4(
    const ExerciseModeDisplay& display, pt::ptree& out)
{
    // Needs the plain type 10 and at least three fields: row1, row2 and the shortcut field at
    // position 2. Row fields without a service number make the whole display drop out.
    if (display.displayType != 10 || display.fields.size() < 3)
        return true;
    FieldMapping mapping;
    auto row1 = restType(mapping, display.fields[0].type);
    auto row2 = restType(mapping, display.fields[1].type);
    if (!row1 || !row2)
        return true;
    out.put("type", static_cast<int>(REST_DISPLAY_DOUBLE_SHORTCUT));
    out.put("row1", *row1);
    out.put("row2", *row2);
    addViews(mapping, display.fields[2], out);
    return true;
}

bool OstrelCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_5(
    const ExerciseModeDisplay& display, pt::ptree& out)
{
    // Accepts both display types, 10 and 33, unlike template 4. Field 1 must be present, because
    // the views are taken from it.
    if ((display.displayType != 10 && display.displayType != 33) || display.fields.size() < 2)
        return true;
    FieldMapping mapping;
    auto row1 = restType(mapping, display.fields[0].type);
    if (!row1)
        return true;
    out.put("type", static_cast<int>(REST_DISPLAY_SINGLE_SHORTCUT));
    out.put("row1", *row1);
    addViews(mapping, display.fields[1], out);
    return true;
}

bool OstrelCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_6(
    const ExerciseModeDisplay& display, pt::ptree& out)
{
    if ((display.displayType != 10 && display.displayType != 33) || display.fields.empty())
        return true;
    // The default case of convertSubTreeCustomModeDisplaysDisplay writes a kNone field. This check
    // keeps such a display from coming back as a single display.
    if (display.fields[0].type == FieldMapping::kNone)
        return true;
    FieldMapping mapping;
    auto row1 = restType(mapping, display.fields[0].type);
    if (!row1)
        return true;
    out.put("type", static_cast<int>(REST_DISPLAY_SINGLE));
    out.put("row1", *row1);
    return true;
}

bool OstrelCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_1G_GRAPH(
    const ExerciseModeDisplay& display, pt::ptree& out)
{
    // The branch depends on the number of fields and the shortcuts on the last field. Three fields
    // with three shortcuts is the barometer display, with no rows. Three fields and no shortcuts
    // is either the interval display (first field 173) or a graph whose row1 is the first field's
    // service number. Any other shape writes nothing.
    if (display.displayType != 10 && display.displayType != 33)
        return true;
    const int n = getDisplayFieldCount(display);
    const int k = getDisplayFieldShortcutCount(display);
    if (n == 3 && k == 3) {
        out.put("type", static_cast<int>(REST_DISPLAY_BARO));
    } else if (n == 3 && k == 0) {
        if (display.fields[0].type == 173) {
            out.put("type", static_cast<int>(REST_DISPLAY_INTERVAL));
        } else {
            FieldMapping mapping;
            if (auto row1 = restType(mapping, display.fields[0].type)) {
                out.put("type", static_cast<int>(REST_DISPLAY_GRAPH));
                out.put("row1", *row1);
            }
        }
    }
    // A graph display whose first field has no graph partner was sent as its timer field alone
    // and cannot come back; it is left out like the fixed displays.
    return true;
}

// ---- fixed display sets ----

bool OstrelCustomModeConverter::addCustomModeFixedDisplays(pt::ptree& displays)
{
    // A Halcot device gets only the Halcot set. Otherwise the order is compass, mils compass,
    // navigation and, on four models, the altitude graph; then map, interval timer and guidance,
    // each gated by its option. The builders' results are not checked, and the method returns
    // true.
    if (mpDevice->hasOption("custommodeconfig.halcotDisplays"))
        return addCustomModeFixedDisplaysForHalcot(displays);
    // Each display is built in a fresh tree and added with add_child, so every display becomes its
    // own EXERCISE_MODES_DISPLAY sibling, appended in call order.
    auto append = [&displays](auto&& build) {
        pt::ptree d;
        build(d);
        displays.add_child("EXERCISE_MODES_DISPLAY", d);
    };
    if (!mpDevice->hasOption("legacy.no_exercise_compass")) {
        append([this](pt::ptree& d) { createCustomModeCompassDisplay(d, COMPASS); });
        append([this](pt::ptree& d) { createCustomModeCompassDisplay(d, COMPASS_MILS); });
        append([this](pt::ptree& d) { createCustomModeNaviDisplay(d); });
        // Read once, then compared by exact string, so any other model name gets no altitude
        // graph.
        const std::string model = mpDevice->getModel();
        if (model == "Nirko" || model == "Sarkel" || model == "Trovel" || model == "Zunt")
            append([this](pt::ptree& d) { createCustomModeAltigraphDisplay(d); });
    } else {
        DBG_TRACE(
            "OstrelCustomModeConverter::addCustomModeFixedDisplays: did not add exercise compass for legacy "
            "support (%s)",
            mpDevice->getClassName().c_str());
    }
    if (!mpDevice->hasOption("legacy.no_exercise_map"))
        append([this](pt::ptree& d) { createCustomModeMapDisplay(d); });
    else
        DBG_TRACE(
            "OstrelCustomModeConverter::addCustomModeFixedDisplays: did not add exercise map for legacy "
            "support (%s)",
            mpDevice->getClassName().c_str());
    if (mpDevice->hasOption("custommodeconfig.intervaltimer"))
        append([this](pt::ptree& d) { createCustomModeIntervalDisplay(d); });
    else
        DBG_TRACE(
            "OstrelCustomModeConverter::addCustomModeFixedDisplays: did not add interval display for legacy "
            "support (%s)",
            mpDevice->getClassName().c_str());
    if (mpDevice->hasOption("custommodeconfig.guidance"))
        append([this](pt::ptree& d) { createCustomModeGuidanceDisplay(d); });
    return true;
}

// Swimming gets the interval timer, the drill display (unless legacy.no_swimming is set) and
// guidance, in that order. The compass, map and Halcot sets are not used.
bool OstrelCustomModeConverter::addCustomModeFixedDisplaysForSwimming(pt::ptree& displays)
{
    auto append = [&displays](auto&& build) {
        pt::ptree d;
        build(d);
        displays.add_child("EXERCISE_MODES_DISPLAY", d);
    };
    if (mpDevice->hasOption("custommodeconfig.intervaltimer"))
        append([this](pt::ptree& d) { createCustomModeIntervalDisplay(d); });
    else
        DBG_TRACE(
            "OstrelCustomModeConverter::addCustomModeFixedDisplays: did not add interval display for legacy "
            "support (%s)",
            mpDevice->getClassName().c_str());
    if (!mpDevice->hasOption("legacy.no_swimming"))
        append([this](pt::ptree& d) { createCustomModeSwimmingDrillDisplay(d); });
    if (mpDevice->hasOption("custommodeconfig.guidance"))
        append([this](pt::ptree& d) { createCustomModeGuidanceDisplay(d); });
    return true;
}

// The order here is the order of the displays on the watch. Hunting and catch come first when
// enabled. Map, both compasses, the outdoor clock, barometer and altitude displays and navigation
// are always added. The cardinal compass, altitude graph and moon displays depend on their option
// and its firmware rule.
bool OstrelCustomModeConverter::addCustomModeFixedDisplaysForHalcot(pt::ptree& displays)
{
    auto append = [&displays](auto&& build) {
        pt::ptree d;
        build(d);
        displays.add_child("EXERCISE_MODES_DISPLAY", d);
    };
    const bool huntingFishing = matchCustomModeConfig("custommodeconfig.halcotDisplays.huntingFishing");
    if (huntingFishing) {
        append([this](pt::ptree& d) { createCustomModeHuntDisplay(d); });
        append([this](pt::ptree& d) { createCustomModeCatchDisplay(d); });
    }
    append([this](pt::ptree& d) { createCustomModeMapDisplay(d); });
    append([this](pt::ptree& d) { createCustomModeCompassDisplay(d, COMPASS); });
    append([this](pt::ptree& d) { createCustomModeCompassDisplay(d, COMPASS_MILS_HALCOT); });
    if (matchCustomModeConfig("custommodeconfig.halcotDisplays.cardinalCompass"))
        append([this](pt::ptree& d) { createCustomModeCompassDisplay(d, COMPASS_CARDINAL); });
    append([this](pt::ptree& d) { createCustomModesClockOBDisplay(d); });
    append([this](pt::ptree& d) { createCustomModesBaroOBDisplay(d); });
    append([this](pt::ptree& d) { createCustomModeBaroGraphOBDisplay(d); });
    append([this](pt::ptree& d) { createCustomModesAltiOBDisplay(d); });
    append([this](pt::ptree& d) { createCustomModeAltiGraphOBDisplay(d); });
    append([this](pt::ptree& d) { createCustomModeNaviDisplay(d); });
    if (matchCustomModeConfig("custommodeconfig.halcotDisplays.altiGraph"))
        append([this](pt::ptree& d) { createCustomModeAltigraphDisplay(d); });
    if (matchCustomModeConfig("custommodeconfig.halcotDisplays.moonCalendar")) {
        append([this](pt::ptree& d) { createCustomModeMoonPhaseDisplay(d); });
        append([this](pt::ptree& d) { createCustomModeMoonShapeDisplay(d); });
    }
    return true;
}

// The option, and every "swVersion" of its ".match" rule, must hold for the device's firmware.
// A rule child of another name, an unknown operator or a version that is not three numbers
// makes the rule fail.
bool OstrelCustomModeConverter::matchCustomModeConfig(const std::string& optionKey)
{
    if (!mpDevice->hasOption(optionKey))
        return false;
    const std::string matchKey = optionKey + ".match";
    if (!mpDevice->hasOption(matchKey))
        return true;
    // The path is built with '.' as separator, so the dotted key walks nested children of the
    // option block rather than naming one child.
    const auto rule = mpDevice->getOptionBlock().get_child_optional(pt::ptree::path_type(matchKey, '.'));
    if (!rule)
        return true;
    const NspVersion subject = mpDevice->getESWVersion();
    // The rules are combined with AND: the first one that fails, or cannot be evaluated, returns
    // false.
    for (const auto& [key, child] : *rule) {
        if (key == "<xmlattr>" || key == "<xmlcomment>")
            continue;
        if (key != "swVersion")
            return false;
        NspVersion version;
        try {
            version.fromString(child.get_value<std::string>());
        } catch (const std::exception&) {
            DBG_ERROR("[%s] %s: version rule '%s' of %s is not a version", mLogPrefix.c_str(),
                      "matchCustomModeConfig", child.get_value<std::string>().c_str(), optionKey.c_str());
            return false;
        }
        // A missing op attribute means equality. "lte" is computed as not greater than, so it
        // needs only the > and >= comparisons besides ==, < and !=.
        const std::string op = child.get<std::string>("<xmlattr>.op", "eq");
        bool holds;
        if (op == "lte")
            holds = !(subject > version);
        else if (op == "gte")
            holds = subject >= version;
        else if (op == "eq")
            holds = subject == version;
        else if (op == "lt")
            holds = subject < version;
        else if (op == "gt")
            holds = subject > version;
        else if (op == "ne")
            holds = subject != version;
        else {
            DBG_ERROR("MatchPort::doesntMatch: unknown operand '%s'", op.c_str());
            return false;
        }
        if (!holds)
            return false;
    }
    return true;
}

} // namespace Duraridev::Ostrel
