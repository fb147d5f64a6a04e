// The constants of one display node: template, display type and fields (internal to the
// custom-mode converter).
#pragma once

#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"

#include <cstdint>
#include <vector>

namespace Duraridev::Ostrel
{

struct DisplayFieldLayout {
    int index;
    int type;
    std::vector<int> shortcuts;
};

struct OstrelCustomModeConverter::FixedDisplay {
    // Written as the display setting's text on devices with "legacy.no_exercise_display_type".
    const char* templateName;
    int panelId;
    int displayType;
    std::vector<DisplayFieldLayout> fields;
};

} // namespace Duraridev::Ostrel
