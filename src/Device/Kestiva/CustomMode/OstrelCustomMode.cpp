// The converter object, the walks over custom and sport modes, and the image encoding.
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"

#include "Common/AtomicFile.h"
#include "Common/DebugUtil.h"
#include "Common/SportTypes.h"
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OXmlConverter.h"
#include "Device/NspEndDevice.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <exception>
#include <ostream>

namespace pt = boost::property_tree;

namespace Duraridev::Ostrel
{

// Process-wide switches shared by every converter. They start off, the activate functions only set
// them, and nothing here clears them.
bool addDeveloperDebugDisplays = false;
bool exportVuelithXml = false;

void activateDeveloperDebugDisplays()
{
    addDeveloperDebugDisplays = true;
}

void activateExportVuelith()
{
    exportVuelithXml = true;
}

// Decides whether names go out as 64-byte UTF-8 fields. An empty model or version, and the five
// listed models, give false. Sarkel, Trovel and Zunt need version 1.4.0 or later, so "1.3.9" gives
// false, "1.4.0" gives true, and text that fromString rejects with an exception gives false. Every
// other model gives true.
bool supportsUtf8Encoding(const std::string& model, const std::string& version)
{
    if (model.empty() || version.empty())
        return false;
    for (const char* m : {"Ostrel", "Pelmo", "Vondo", "Fulmor", "Ranvit"})
        if (model == m)
            return false;
    if (model == "Sarkel" || model == "Trovel" || model == "Zunt") {
        NspVersion v;
        try {
            v.fromString(version);
        } catch (const std::exception&) {
            return false;
        }
        return !(v < NspVersion(1, 4, 0));
    }
    return true;
}

// The trailing () zero-initialises the kBufferSize-byte image buffer. The device pointer is
// dereferenced by the custom-mode walk and by convertDeviceToTree, so it must be valid for those
// calls.
OstrelCustomModeConverter::OstrelCustomModeConverter(NspEndDevice* device, std::string logPrefix)
    : mpDeviceTree(std::make_unique<pt::ptree>()), mpBinaryDeviceData(new std::uint8_t[kBufferSize]()),
      mpDevice(device), mLogPrefix(std::move(logPrefix))
{
}

OstrelCustomModeConverter::~OstrelCustomModeConverter() = default;

const pt::ptree& OstrelCustomModeConverter::getDeviceTree() const
{
    return *mpDeviceTree;
}

// The hex dump covers mBinaryDeviceDataLength bytes, which equals kBufferSize after an overflow.
std::ostream& operator<<(std::ostream& out, const OstrelCustomModeConverter& converter)
{
    out << "CUSTOM MODE TREE IN DEVICE FORMAT: ------------------------------" << '\n';
    Util::streamDumpTree(out, *converter.mpDeviceTree);
    out << "CUSTOM MODE TREE IN BINARY XML FORMAT: --------------------------" << '\n';
    Util::streamDumpHex(out, converter.mpBinaryDeviceData.get(), converter.mBinaryDeviceDataLength, 0);
    out << "-----------------------------------------------------------------" << '\n';
    return out;
}

// On overflow the stored length is kBufferSize and the image holds only what fitted. The call then
// returns false, but the export still runs and shows the whole tree.
bool OstrelCustomModeConverter::convertDeviceTreeToBinary()
{
    OXmlTagMapping tags;
    OXmlIdMapping ids;
    OXmlConverter converter(tags, ids);
    bool overflow = false;
    mBinaryDeviceDataLength = converter.convertTreeToBinary(*mpDeviceTree, mpBinaryDeviceData.get(),
                                                            kBufferSize, mUtf8Encoding, &overflow);
    if (overflow)
        DBG_ERROR("[%s] %s: the custom modes need more than %u bytes", mLogPrefix.c_str(),
                  "convertDeviceTreeToBinary", kBufferSize);
    if (exportVuelithXml)
        exportVuelith();
    return !overflow;
}

// "vuelith.xml" beside the image; a failure to write it is logged and leaves the image good.
void OstrelCustomModeConverter::exportVuelith()
{
    // The rewrite works on a copy, so mpDeviceTree keeps its tag structure for dumps and later
    // encodes. The log names its caller, convertDeviceTreeToBinary.
    try {
        OXmlTagMapping tags;
        OXmlIdMapping ids;
        OXmlConverter converter(tags, ids);
        pt::ptree copy = *mpDeviceTree;
        converter.convertTreeToVuelithXml(copy, mUtf8Encoding);
        Util::writeFileAtomically("vuelith.xml", Util::dumpTree(copy));
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] %s: could not write vuelith.xml: %s", mLogPrefix.c_str(), "convertDeviceTreeToBinary",
                  e.what());
    }
}

bool OstrelCustomModeConverter::convertTreeToDevice(const pt::ptree& serviceTree)
{
    try {
        // Clears the previous conversion's state, so mode indices start from 0 again and stale ids
        // cannot match.
        mCustomModeIndexById.clear();
        mpDeviceTree->clear();
        mNextModeIndex = 0;
        // The mode type goes in first because the encoder writes children in order, so its record
        // comes before every mode. put also creates the DEVICE_CUSTOM.EXERCISE_MODES path that
        // modes are appended under.
        mpDeviceTree->put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
        const std::string model = serviceTree.get<std::string>("device.model", "");
        const std::string version = serviceTree.get<std::string>("device.version.software", "0.0.0");
        // Must be set before the walks, which pick name tags and widths from it. A missing version
        // defaults to 0.0.0, which is below 1.4.0.
        mUtf8Encoding = supportsUtf8Encoding(model, version);
        // custom_modes is required: get_child throws when it is absent, and the catch returns
        // false. Custom modes are walked first because the sport-mode walk looks up the indices
        // they record.
        convertSubTreeCustomMode(serviceTree.get_child("custom_modes"), *mpDeviceTree, nullptr);
        if (auto sportModes = serviceTree.get_child_optional("sport_modes"))
            convertSubTreeSportMode(*sportModes, *mpDeviceTree);
        return convertDeviceTreeToBinary();
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] %s: %s", mLogPrefix.c_str(), "convertTreeToDevice", e.what());
        return false;
    }
}

// Walks one level of the service tree, recursing into custom_mode and displays nodes. settings is
// the enclosing mode's settings node, passed down so the displays branch can read its activity.
// Modes are appended under DEVICE_CUSTOM.EXERCISE_MODES of output, which is the device-tree root
// when called from convertTreeToDevice.
bool OstrelCustomModeConverter::convertSubTreeCustomMode(const pt::ptree& input, pt::ptree& output,
                                                         const pt::ptree* settings)
{
    for (const auto& [key, child] : input) {
        pt::ptree tree;
        if (key == "custom_mode") {
            const auto modeSettings = child.get_child_optional("settings");
            convertSubTreeCustomMode(child, tree, modeSettings ? &*modeSettings : nullptr);
            if (mpDevice->hasOption("custommodeconfig.ruleconfig")) {
                DBG_DEBUG("[%s] %s Adding custommodeconfig.ruleconfig", mLogPrefix.c_str(),
                          "convertSubTreeCustomMode");
                // A mode without "rulelist" has no rules.
                if (auto rules = child.get_child_optional("rulelist")) {
                    for (const auto& [ruleKey, rule] : *rules) {
                        if (ruleKey != "rule")
                            continue;
                        pt::ptree conf;
                        // "shown" wins over "displayed", and both default to true. The reverse
                        // conversion writes "displayed", so a round trip relies on the fallback.
                        const bool shown = rule.get<bool>("shown", rule.get<bool>("displayed", true));
                        // A missing index passes -1, which createCustomModeRuleConf writes as an
                        // all-zero rule.
                        createCustomModeRuleConf(conf, rule.get<int>("index", -1),
                                                 rule.get<bool>("logged", true), shown);
                        tree.add_child("EXERCISE_MODES_RULES.EXERCISE_MODES_RULE", conf);
                    }
                }
            }
            // The mode's position among the exercise modes; a repeated id keeps the last one.
            const std::uint32_t id = child.get<std::uint32_t>("settings.custommodeid", 0);
            // Example: modes with custommodeid 17 and 42 get indices 0 and 1, so a sport mode
            // whose exercise is 42 writes 1. A missing id counts as 0.
            mCustomModeIndexById[id] = mNextModeIndex++;
            output.add_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE", tree);
        } else if (key == "settings") {
            convertSubTreeCustomModeSettings(child, tree);
            // UTF-8 devices get the LEN64 record tag, matching the 64-byte name fields the
            // sport-mode walk uses for them.
            output.add_child(mUtf8Encoding ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING",
                             tree);
        } else if (key == "displays") {
            // The developer display is added before the service's displays, so it comes first in
            // the mode's display list.
            if (addDeveloperDebugDisplays) {
                pt::ptree developer;
                createCustomModeDeveloperDisplay(developer);
                tree.add_child("EXERCISE_MODES_DISPLAY", developer);
            }
            convertSubTreeCustomMode(child, tree, settings);
            bool swimming = false;
            if (settings) {
                const int activity = settings->get<std::uint16_t>("activityid", 0);
                swimming = activity == Sports::SportType().getActivityIdByStr("Swimming");
                DBG_TRACE("[%s] %s mode %s is activity type %d", mLogPrefix.c_str(),
                          "convertSubTreeCustomMode", settings->get<std::string>("name", "").c_str(),
                          activity);
            }
            // The fixed displays follow the service's own. Swimming modes get the swimming set
            // unless the device has the legacy.no_swimming option.
            if (swimming && !mpDevice->hasOption("legacy.no_swimming"))
                addCustomModeFixedDisplaysForSwimming(tree);
            else
                addCustomModeFixedDisplays(tree);
            output.add_child("EXERCISE_MODES_DISPLAYS", tree);
        } else if (key == "display") {
            convertSubTreeCustomModeDisplaysDisplay(child, tree);
            output.add_child("EXERCISE_MODES_DISPLAY", tree);
        }
    }
    return true;
}

// Recursive like the custom-mode walk. Each sport_mode becomes a SPORT_MODE block, and each known
// leaf becomes a tag block around one DATA leaf with index 0.
bool OstrelCustomModeConverter::convertSubTreeSportMode(const pt::ptree& input, pt::ptree& output)
{
    for (const auto& [key, child] : input) {
        pt::ptree tree;
        if (key == "sport_mode") {
            convertSubTreeSportMode(child, tree);
            output.add_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE", tree);
        } else if (key == "name") {
            const char* name = mUtf8Encoding ? "SPORT_MODE_SETTING_NAME_LEN64" : "SPORT_MODE_SETTING_NAME";
            // UTF-8 devices get a 64-byte name field; others get 24 bytes.
            addDataLeaf(tree, 0, name, mUtf8Encoding ? "string64" : "string24",
                        child.get_value<std::string>());
            output.add_child(name, tree);
        } else if (key == "activityid") {
            const auto activity = child.get_value<std::uint16_t>();
            addDataLeaf(tree, 0, "SPORT_MODE_ACTIVITY_ID", "uint16", std::to_string(activity));
            output.add_child("SPORT_MODE_ACTIVITY_ID", tree);
        } else if (key == "exercise") {
            const auto id = child.get_value<std::uint32_t>();
            auto it = mCustomModeIndexById.find(id);
            // An unknown id drops only this element and logs an error. The sport mode is still
            // written, without an exercise.
            if (it == mCustomModeIndexById.end()) {
                DBG_ERROR("[%s] %s: CustomModeId %u not found", mLogPrefix.c_str(), "convertSubTreeSportMode",
                          id);
                continue;
            }
            addDataLeaf(tree, 0, "SPORT_MODE_EXERCISE", "uint16", std::to_string(it->second));
            output.add_child("SPORT_MODE_EXERCISE", tree);
        }
    }
    return true;
}

// A negative index writes index, use and log as 0 whatever the flags say. Otherwise the index
// keeps its low 16 bits, so 70000 becomes 4464. The three leaves are numbered 0 to 2 in write
// order.
bool OstrelCustomModeConverter::createCustomModeRuleConf(pt::ptree& rule, int index, bool logged, bool shown)
{
    int ruleIndex = 0, use = 0, log = 0;
    if (index >= 0) {
        ruleIndex = index & 0xFFFF;
        use = shown ? 1 : 0;
        log = logged ? 1 : 0;
    }
    addDataLeaf(rule, 0, "RULEIDX", "uint16", std::to_string(ruleIndex));
    addDataLeaf(rule, 1, "USERULE", "uint16", std::to_string(use));
    addDataLeaf(rule, 2, "LOGRULE", "uint16", std::to_string(log));
    return true;
}

bool OstrelCustomModeConverter::convertDeviceToTree(const std::uint8_t* image, std::uint32_t length,
                                                    pt::ptree& serviceTree)
{
    try {
        DBG_DEBUG("OstrelCustomModeConverter::convertDeviceToTree start.");
        OXmlTagMapping tags;
        OXmlIdMapping ids;
        OXmlConverter converter(tags, ids);
        pt::ptree decoded;
        // The name encoding here comes from the connected device's model and software version, not
        // from a service tree.
        mUtf8Encoding = supportsUtf8Encoding(mpDevice->getModel(), mpDevice->getESWVersion().toString());
        // The record layout this device's options give; the name row follows the record's tag.
        converter.setSettingRows(settingRows(SettingOptions::fromDevice(*mpDevice), mUtf8Encoding));
        // The length is clamped to the buffer size, and a zero result counts as failure. Custom
        // modes are read before sport modes because the sport-mode step maps indices through
        // mCustomModeIdByIndex, which the custom-mode step refills.
        if (converter.convertBinaryToTree(image, decoded, std::min(length, kBufferSize), mUtf8Encoding) ==
            0) {
            DBG_ERROR("OXmlConverter::convertBinaryToTree failed");
            return false;
        }
        if (!convertDeviceCustomModeToTree(decoded, serviceTree)) {
            DBG_ERROR("OstrelCustomModeConverter::convertDeviceCustomModeToTree failed");
            return false;
        }
        if (!convertDeviceSportModeToTree(decoded, serviceTree)) {
            DBG_ERROR("OstrelCustomModeConverter::convertDeviceSportModeToTree failed");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] %s: %s", mLogPrefix.c_str(), "convertDeviceToTree", e.what());
        return false;
    }
}

bool OstrelCustomModeConverter::convertDeviceCustomModeToTree(pt::ptree& deviceTree, pt::ptree& serviceTree)
{
    auto modes = deviceTree.get_child_optional("DEVICE_CUSTOM.EXERCISE_MODES");
    if (!modes)
        return false;
    mCustomModeIdByIndex.clear();
    // index counts EXERCISE_MODES_MODE blocks in order, matching the positions the encoder gave
    // the modes. Other children, such as the mode-type record, are skipped.
    std::uint16_t index = 0;
    for (auto& [key, child] : *modes) {
        if (key != "EXERCISE_MODES_MODE")
            continue;
        pt::ptree mode;
        bool rulesSeen = false;
        bool settingsSeen = false;
        for (auto& [modeKey, element] : child) {
            // Either setting record: the tag tells the name's encoding.
            if (modeKey == "EXERCISE_MODES_SETTING" || modeKey == "EXERCISE_MODES_SETTING_NAME_LEN64") {
                // Only the first setting record of a mode is converted; any later one is ignored.
                if (settingsSeen)
                    continue;
                settingsSeen = true;
                if (!convertDeviceCustomModeSettingToTree(element, mode, index))
                    return false;
            } else if (modeKey == "EXERCISE_MODES_DISPLAYS") {
                // The display and rule converters take non-const trees, so each gets a copy and
                // the decoded tree stays unchanged.
                pt::ptree copy = element;
                if (!convertDeviceCustomModeDisplaysToTree(copy, mode))
                    return false;
            } else if (modeKey == "EXERCISE_MODES_RULES") {
                rulesSeen = true;
                pt::ptree copy = element;
                if (!convertDeviceCustomModeRulesToTree(copy, mode))
                    return false;
            }
        }
        // A mode without a setting record records no custom-mode id: a sport mode that names
        // its index ends the sport-mode walk.
        if (!rulesSeen)
            mode.add("rulelist", "");
        // Every mode block is appended and advances index, whether or not it had a setting record.
        serviceTree.add_child("custom_modes.custom_mode", mode);
        ++index;
    }
    return true;
}

bool OstrelCustomModeConverter::convertDeviceCustomModeDisplaysToTree(pt::ptree& displays, pt::ptree& mode)
{
    pt::ptree out;
    for (auto& [key, child] : displays) {
        if (key != "EXERCISE_MODES_DISPLAY")
            continue;
        pt::ptree display;
        if (!convertDeviceCustomModeDisplayToTree(child, display))
            return false;
        // Displays that convert to an empty tree are dropped. The displays node is added even when
        // none remain.
        if (!display.empty())
            out.add_child("display", display);
    }
    mode.add_child("displays", out);
    return true;
}

bool OstrelCustomModeConverter::convertDeviceCustomModeRulesToTree(pt::ptree& rules, pt::ptree& mode)
{
    pt::ptree list;
    for (auto& [key, child] : rules) {
        if (key != "EXERCISE_MODES_RULE")
            continue;
        pt::ptree rule;
        for (auto& [leafKey, leaf] : child) {
            if (leafKey != "DATA")
                continue;
            const std::string name = leaf.get<std::string>("NAME", "");
            // USERULE and LOGRULE map 1 to true and every other value to false, and a missing
            // VALUE reads as 0. A rule block without DATA still adds an empty rule.
            if (name == "RULEIDX")
                rule.add("index", leaf.get<std::uint16_t>("VALUE", 0));
            else if (name == "USERULE")
                rule.add("displayed", leaf.get<std::uint16_t>("VALUE", 0) == 1 ? "true" : "false");
            else if (name == "LOGRULE")
                rule.add("logged", leaf.get<std::uint16_t>("VALUE", 0) == 1 ? "true" : "false");
        }
        list.add_child("rule", rule);
    }
    mode.add_child("rulelist", list);
    return true;
}

bool OstrelCustomModeConverter::convertDeviceSportModeToTree(pt::ptree& deviceTree, pt::ptree& serviceTree)
{
    auto sportModes = deviceTree.get_child_optional("DEVICE_CUSTOM.SPORT_MODES");
    // An image of custom modes without sport modes has no section.
    if (!sportModes)
        return true;
    // Every child of SPORT_MODES is treated as a sport mode whatever its key, and within each
    // element tag only leaves with a VALUE are read.
    for (auto& [key, child] : *sportModes) {
        pt::ptree sport;
        for (auto& [elementKey, element] : child) {
            for (auto& [leafKey, leaf] : element) {
                (void)leafKey;
                const auto value = leaf.get_child_optional("VALUE");
                if (!value)
                    continue;
                if (elementKey == "SPORT_MODE_SETTING_NAME" ||
                    elementKey == "SPORT_MODE_SETTING_NAME_LEN64") {
                    sport.add("name", value->data());
                } else if (elementKey == "SPORT_MODE_ACTIVITY_ID") {
                    sport.add("activityid", value->data());
                } else if (elementKey == "SPORT_MODE_EXERCISE") {
                    const auto index = value->get_value<std::uint16_t>();
                    auto it = mCustomModeIdByIndex.find(index);
                    if (it == mCustomModeIdByIndex.end()) {
                        DBG_ERROR("[%s] %s: CustomModeId %d not found", mLogPrefix.c_str(),
                                  "convertDeviceSportModeToTree", index);
                        // An encode skips an unknown id, but an index with no recorded id here
                        // fails the whole device-to-service conversion.
                        return false;
                    }
                    sport.add("exercise", it->second);
                }
            }
        }
        (void)key;
        // Every sport mode read from the device is marked visible, whatever the image holds.
        sport.put("isvisible", "1");
        serviceTree.add_child("sport_modes.sport_mode", sport);
    }
    return true;
}

} // namespace Duraridev::Ostrel
