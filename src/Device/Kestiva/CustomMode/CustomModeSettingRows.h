// The setting record of one exercise mode: which rows it has, in which order and width.
//
// The watch reads the record by position only, so the same row list must drive the writer
// (service settings to the device tree) and the decoder (image to device tree). The list
// depends on the device options below and, for the first row, on the name encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class EndDevice;

namespace Duraridev::Ostrel
{

// Width and type word of a value field.
enum class FieldKind { UInt8, UInt16, UInt32, String16, String24, String64 };

const char* typeWord(FieldKind kind);
std::uint32_t fieldWidth(FieldKind kind);

struct SettingRow {
    const char* name;
    FieldKind kind;
};

// Presence of the "custommodeconfig." options that shape the record.
struct SettingOptions {
    bool custommodeid = false;
    bool usehrlimits = false;
    bool intervaltimer = false;
    bool autoscrolling = false;
    bool autostart = false;
    bool autopause = false;
    bool displaymode = false;
    bool navigationselection = false;

    // Asks the device for each option (presence only).
    static SettingOptions fromDevice(EndDevice& device);
    // Every option set: the 38-row layout.
    static SettingOptions all();
};

// The rows in record order. Rows 1..12, then either the interval-timer layout (AUTOSTART,
// AUTOPAUSE, [AUTOSCROLLING], INT_TIMER_FLAGS, INT_TIMER_COUNT, three times the six
// INT_TIMER_1_* rows) or the older one (INTERVALTIMER1..3, [AUTOSTART], [AUTOPAUSE]), then
// [BACKLIGHT_MODE, DISPLAY_INVERT], [NAVIGATION_SELECTION]. EXERCISENAME is "string64" when
// `utf8Name`, else "string16".
std::vector<SettingRow> settingRows(const SettingOptions& options, bool utf8Name);

// Bytes the rows take in the image.
std::uint32_t settingRowsSize(const std::vector<SettingRow>& rows);

} // namespace Duraridev::Ostrel
