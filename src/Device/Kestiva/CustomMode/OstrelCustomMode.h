// Custom sport modes between the web service's tree and the watch's binary custom-mode image.
//
// The service side is a property tree with "custom_modes.custom_mode" (each with "settings",
// "displays" and "rulelist") and "sport_modes.sport_mode" (name, activity id and the custom-mode
// ids of its exercises). Between it and the image lies the OXML device tree (OXmlConverter.h):
// one EXERCISE_MODES_MODE per custom mode with its setting record, its displays (the developer
// display when switched on, the configured displays, then the fixed displays that the device's
// options and model call for) and its rules, and one SPORT_MODE per sport mode, which names its
// exercise modes by their position among the EXERCISE_MODES_MODE elements.
//
// Use: one converter per conversion, for one device, on the caller's thread; nothing here
// locks or starts a thread. The device must outlive the converter. The two public roads never
// throw: a failure is logged at ERROR and gives false.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

class NspEndDevice;

namespace Duraridev::Ostrel
{

// Process-wide switches, false at start; set once before conversions run (no lock).
extern bool addDeveloperDebugDisplays;
extern bool exportVuelithXml;
// Every exercise mode's displays begin with the developer display.
void activateDeveloperDebugDisplays();
// Every encoding also writes "vuelith.xml" in the current directory.
void activateExportVuelith();

// Whether a watch takes custom-mode names as UTF-8 (the watch family's rule): not for empty
// texts, never for "Ostrel", "Pelmo", "Vondo", "Fulmor" and "Ranvit", for "Sarkel", "Trovel"
// and "Zunt" from firmware 1.4.0 on, for every other model. A version that does not read as
// three numbers counts as below 1.4.0.
bool supportsUtf8Encoding(const std::string& model, const std::string& version);

// The service's display types.
enum RestDisplayTypes {
    REST_DISPLAY_GRAPH = 1,
    REST_DISPLAY_SINGLE = 4,
    REST_DISPLAY_DOUBLE_SHORTCUT = 5,
    REST_DISPLAY_SINGLE_SHORTCUT = 6,
    REST_DISPLAY_BARO = 8,
    REST_DISPLAY_INTERVAL = 9
};

// Variant of the compass display: 0 compass, 1 mils compass (general set), 2 mils compass
// (Halcot set), 3 cardinal compass.
enum CompassDisplayType { COMPASS = 0, COMPASS_MILS = 1, COMPASS_MILS_HALCOT = 2, COMPASS_CARDINAL = 3 };

class OstrelCustomModeConverter
{
  public:
    static constexpr std::uint32_t kBufferSize = 10240;

    struct ExerciseModeDispFieldShotcut {
        std::uint16_t type = 0;
    };
    struct ExerciseModeDispField {
        std::uint16_t index = 0;
        std::uint16_t type = 0;
        std::vector<ExerciseModeDispFieldShotcut> shortcuts;
    };
    struct ExerciseModeDisplay {
        std::uint16_t templateId = 0;
        std::uint16_t displayType = 0;
        std::vector<ExerciseModeDispField> fields;
    };

    OstrelCustomModeConverter(NspEndDevice* device, std::string logPrefix);
    ~OstrelCustomModeConverter();
    OstrelCustomModeConverter(const OstrelCustomModeConverter&) = delete;
    OstrelCustomModeConverter& operator=(const OstrelCustomModeConverter&) = delete;

    // Service tree to image: true when the image fits the 10240-byte buffer.
    bool convertTreeToDevice(const boost::property_tree::ptree& serviceTree);
    // Image (at most `length` bytes are read, and at most 10240) to service modes appended to
    // `serviceTree`; true when every step succeeded. Modes appended before a failure stay.
    bool convertDeviceToTree(const std::uint8_t* image, std::uint32_t length,
                             boost::property_tree::ptree& serviceTree);

    const boost::property_tree::ptree& getDeviceTree() const;
    const std::uint8_t* getBinaryDeviceData() const { return mpBinaryDeviceData.get(); }
    std::uint32_t getBinaryDeviceDataLength() const { return mBinaryDeviceDataLength; }

    friend std::ostream& operator<<(std::ostream& out, const OstrelCustomModeConverter& converter);

    // ---- display builders (also used by tests and by nothing else) ----
    bool convertSubTreeCustomModeDisplaysDisplay(const boost::property_tree::ptree& display,
                                                 boost::property_tree::ptree& node);
    bool convertDeviceCustomModeDisplayToTree(const boost::property_tree::ptree& node,
                                              boost::property_tree::ptree& display);
    bool parseDeviceCustomModeDisplay(const boost::property_tree::ptree& node, ExerciseModeDisplay& display);
    static std::int32_t getDisplayFieldCount(const ExerciseModeDisplay& display);
    static std::int32_t getDisplayFieldShortcutCount(const ExerciseModeDisplay& display);

    bool addCustomModeFixedDisplays(boost::property_tree::ptree& displays);
    bool addCustomModeFixedDisplaysForSwimming(boost::property_tree::ptree& displays);
    bool addCustomModeFixedDisplaysForHalcot(boost::property_tree::ptree& displays);
    bool matchCustomModeConfig(const std::string& optionKey);

    bool createCustomModeIntervalDisplay(boost::property_tree::ptree& display);
    bool createCustomModeSwimmingDrillDisplay(boost::property_tree::ptree& display);
    bool createCustomModeGuidanceDisplay(boost::property_tree::ptree& display);
    bool createCustomModeMapDisplay(boost::property_tree::ptree& display);
    bool createCustomModeCompassDisplay(boost::property_tree::ptree& display, CompassDisplayType compassType);
    bool createCustomModeNaviDisplay(boost::property_tree::ptree& display);
    bool createCustomModeAltigraphDisplay(boost::property_tree::ptree& display);
    bool createCustomModesClockOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModesBaroOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModeBaroGraphOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModesAltiOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModeAltiGraphOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModeHuntDisplay(boost::property_tree::ptree& display);
    bool createCustomModeCatchDisplay(boost::property_tree::ptree& display);
    bool createCustomModeMoonPhaseDisplay(boost::property_tree::ptree& display);
    bool createCustomModeMoonShapeDisplay(boost::property_tree::ptree& display);
    bool createCustomModeDeveloperDisplay(boost::property_tree::ptree& display);
    bool createCustomModeDevEngineDisplay1(boost::property_tree::ptree& display);
    bool createCustomModeSwimmingStyleDisplay(boost::property_tree::ptree& display);
    bool createCustomModesNaviInfoDisplay(boost::property_tree::ptree& display);

    // ---- settings (also used by tests) ----
    bool convertSubTreeCustomModeSettings(const boost::property_tree::ptree& settings,
                                          boost::property_tree::ptree& record);
    // Adds "settings" to `mode` and records the mode's id under the mode's position `index`.
    bool convertDeviceCustomModeSettingToTree(const boost::property_tree::ptree& record,
                                              boost::property_tree::ptree& mode, std::uint16_t index);
    const std::map<std::uint16_t, std::uint32_t>& getCustomModeIdByIndex() const
    {
        return mCustomModeIdByIndex;
    }
    void setUtf8Encoding(bool utf8) { mUtf8Encoding = utf8; }

    // The constants of one display node (CustomModeDisplayLayout.h).
    struct FixedDisplay;

  private:
    bool convertDeviceTreeToBinary();
    void exportVuelith();
    bool convertSubTreeCustomMode(const boost::property_tree::ptree& input,
                                  boost::property_tree::ptree& output,
                                  const boost::property_tree::ptree* settings);
    bool convertSubTreeSportMode(const boost::property_tree::ptree& input,
                                 boost::property_tree::ptree& output);
    bool createCustomModeRuleConf(boost::property_tree::ptree& rule, int index, bool logged, bool shown);
    bool convertDeviceCustomModeToTree(boost::property_tree::ptree& deviceTree,
                                       boost::property_tree::ptree& serviceTree);
    bool convertDeviceSportModeToTree(boost::property_tree::ptree& deviceTree,
                                      boost::property_tree::ptree& serviceTree);
    bool convertDeviceCustomModeDisplaysToTree(boost::property_tree::ptree& displays,
                                               boost::property_tree::ptree& mode);
    bool convertDeviceCustomModeRulesToTree(boost::property_tree::ptree& rules,
                                            boost::property_tree::ptree& mode);

    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_4(const ExerciseModeDisplay& display,
                                                                    boost::property_tree::ptree& out);
    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_5(const ExerciseModeDisplay& display,
                                                                    boost::property_tree::ptree& out);
    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_6(const ExerciseModeDisplay& display,
                                                                    boost::property_tree::ptree& out);
    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_1G_GRAPH(const ExerciseModeDisplay& display,
                                                                           boost::property_tree::ptree& out);
    // Writes a display node from its constants (display setting block, then the fields).
    void buildDisplay(boost::property_tree::ptree& display, const FixedDisplay& constants);

    std::map<std::uint32_t, std::uint16_t> mCustomModeIndexById;
    std::map<std::uint16_t, std::uint32_t> mCustomModeIdByIndex;
    std::unique_ptr<boost::property_tree::ptree> mpDeviceTree;
    // Value-initialised: bytes past an image are zero.
    std::unique_ptr<std::uint8_t[]> mpBinaryDeviceData;
    std::uint32_t mBinaryDeviceDataLength = 0;
    NspEndDevice* mpDevice;
    std::string mLogPrefix;
    bool mUtf8Encoding = false;
    // Position of the next EXERCISE_MODES_MODE on the way to the device.
    std::uint16_t mNextModeIndex = 0;
};

} // namespace Duraridev::Ostrel
