/*
 * Builds the ordered row list of an exercise mode's setting record and its byte size. The device's
 * option flags are gathered into SettingOptions, and settingRows turns them and the name encoding
 * into names and field kinds. fieldWidth and typeWord give each kind its byte count and type word,
 * so settingRowsSize is the sum of those widths.
 */
#include "Device/Kestiva/CustomMode/CustomModeSettingRows.h"

#include "Device/EndDevice.h"

namespace Duraridev::Ostrel
{

const char* typeWord(FieldKind kind)
{
    switch (kind) {
    case FieldKind::UInt8:
        return "uint8";
    case FieldKind::UInt16:
        return "uint16";
    case FieldKind::UInt32:
        return "uint32";
    case FieldKind::String16:
        return "string16";
    case FieldKind::String24:
        return "string24";
    case FieldKind::String64:
        return "string64";
    }
    // Reached only for a value outside the six kinds, which gets an empty word; fieldWidth gives
    // such a value 0 bytes.
    return "";
}

std::uint32_t fieldWidth(FieldKind kind)
{
    switch (kind) {
    case FieldKind::UInt8:
        return 1;
    case FieldKind::UInt16:
        return 2;
    case FieldKind::UInt32:
        return 4;
    case FieldKind::String16:
        return 16;
    case FieldKind::String24:
        return 24;
    case FieldKind::String64:
        return 64;
    }
    return 0;
}

SettingOptions SettingOptions::fromDevice(EndDevice& device)
{
    SettingOptions o;
    // Each flag records only whether the device has the option, never its value.
    o.custommodeid = device.hasOption("custommodeconfig.custommodeid");
    o.usehrlimits = device.hasOption("custommodeconfig.usehrlimits");
    o.intervaltimer = device.hasOption("custommodeconfig.intervaltimer");
    o.autoscrolling = device.hasOption("custommodeconfig.autoscrolling");
    o.autostart = device.hasOption("custommodeconfig.autostart");
    o.autopause = device.hasOption("custommodeconfig.autopause");
    o.displaymode = device.hasOption("custommodeconfig.displaymode");
    o.navigationselection = device.hasOption("custommodeconfig.navigationselection");
    return o;
}

SettingOptions SettingOptions::all()
{
    SettingOptions o;
    // With every flag set and a one-byte name the rows take 90 bytes; with the UTF-8 name they
    // take 138.
    o.custommodeid = o.usehrlimits = o.intervaltimer = o.autoscrolling = true;
    o.autostart = o.autopause = o.displaymode = o.navigationselection = true;
    return o;
}

std::vector<SettingRow> settingRows(const SettingOptions& o, bool utf8Name)
{
    using K = FieldKind;
    std::vector<SettingRow> rows;
    // The name field is 64 bytes for UTF-8 names and 16 otherwise; the decoder overrides this
    // row's kind from the element tag.
    rows.push_back({"EXERCISENAME", utf8Name ? K::String64 : K::String16});
    rows.push_back({"ACTIVITYID", K::UInt16});
    if (o.custommodeid) {
        rows.push_back({"CMIDLOW", K::UInt16});
        rows.push_back({"CMIDHIGH", K::UInt16});
    }
    // These seven rows appear under every option set, so with no option set the record has twelve
    // rows: the name, ACTIVITYID, these seven and INTERVALTIMER1 to 3, 38 bytes with the 16-byte
    // name.
    for (const char* name :
         {"USEHW", "ALTIBAROMODE", "GPSPOWERMODE", "RECORDINGINTERVAL", "AUTOLAP", "HRHIGH", "HRLOW"})
        rows.push_back({name, K::UInt16});
    if (o.usehrlimits)
        rows.push_back({"HRLIMITSUSE", K::UInt16});
    if (o.intervaltimer) {
        // In the interval-timer layout AUTOSTART and AUTOPAUSE are always written, whatever the
        // autostart and autopause options say; AUTOSCROLLING appears only in this layout.
        rows.push_back({"AUTOSTART", K::UInt16});
        rows.push_back({"AUTOPAUSE", K::UInt16});
        if (o.autoscrolling)
            rows.push_back({"AUTOSCROLLING", K::UInt16});
        rows.push_back({"INT_TIMER_FLAGS", K::UInt16});
        rows.push_back({"INT_TIMER_COUNT", K::UInt16});
        // Three interval records; all three use the names of the first.
        for (int n = 0; n < 3; ++n) {
            // Each pass adds 12 bytes (1 + 1 + 2 + 2 + 2 + 4), so the three records take 36.
            rows.push_back({"INT_TIMER_1_FLAGS", K::UInt8});
            rows.push_back({"INT_TIMER_1_TYPE", K::UInt8});
            rows.push_back({"INT_TIMER_1_MAXLIMIT", K::UInt16});
            rows.push_back({"INT_TIMER_1_MINLIMIT", K::UInt16});
            rows.push_back({"INT_TIMER_1_PADDING", K::UInt16});
            rows.push_back({"INT_TIMER_1_LEN", K::UInt32});
        }
    } else {
        rows.push_back({"INTERVALTIMER1", K::UInt16});
        rows.push_back({"INTERVALTIMER2", K::UInt16});
        rows.push_back({"INTERVALTIMER3", K::UInt16});
        if (o.autostart)
            rows.push_back({"AUTOSTART", K::UInt16});
        if (o.autopause)
            rows.push_back({"AUTOPAUSE", K::UInt16});
    }
    if (o.displaymode) {
        rows.push_back({"BACKLIGHT_MODE", K::UInt16});
        rows.push_back({"DISPLAY_INVERT", K::UInt16});
    }
    if (o.navigationselection)
        rows.push_back({"NAVIGATION_SELECTION", K::UInt16});
    return rows;
}

std::uint32_t settingRowsSize(const std::vector<SettingRow>& rows)
{
    std::uint32_t n = 0;
    // Sums the widths in row order; the record has no padding, so this is its exact length, which
    // the decoder compares against the setting element's length.
    for (const SettingRow& r : rows)
        n += fieldWidth(r.kind);
    return n;
}

} // namespace Duraridev::Ostrel
