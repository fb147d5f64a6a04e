// Plans and gas mixtures of the dive computer models, over the ZAR settings accessors.
//
// Device records:
//   mixture    6 bytes: 0 state, 1 oxygen %, 2 helium %, 3 pO2 (tenths of a bar), 4 u16 LE spare
//              (open-circuit block: G records; Vk8 diluent block: 3 records)
//   set point  8 bytes: 0 low, 1 high (tenths of a bar), 2 switch-low on, 3 switch-high on (any
//              non-zero byte reads as on), 4 u16 LE switch-low depth (cm), 6 u16 LE switch-high
//   tissue     3 bytes: 0 index (0), 1 altitude setting, 2 conservatism + 2
//   alarm      4 bytes: 0 device alarm index, 1 enabled, 2 u16 BE value (cm or minutes)
//   dive mode  1 byte: 0 Air (and every unknown name), 1 EAN, 2 Gauge, 3 Free, 4 Mixed, 5 CCR
//
// Writing rounds to the nearest device unit, refuses values that do not fit their record with
// DEVICE_RESULT_NOT_VALID_DATA and checks the whole document before the first write. The document
// shows less than the records hold (the spare bytes, which non-zero flag byte, whole metres of a
// depth alarm, a mixture block's gaps and "Air" slots, no dive mode at all), so before each write
// the device's record is read and compared with the document as the load shows that record: a
// record the document leaves as it was is not written, and a field it leaves as it was keeps the
// device's bytes. A load followed by a save therefore leaves the device as it was.
#include "Common/debug.h"
#include "Common/version.h"
#include "Device/DiveZar/DiveModelBase.h"
#include "Device/DiveZar/DiveVocabulary.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace pt = boost::property_tree;

namespace
{
constexpr int kMaxDepthAlarm = 9;
constexpr int kDiveTimeAlarm = 8;
constexpr int kDiluents = 3;

struct Mix {
    std::uint8_t state = 0, oxygen = 21, helium = 0, po2 = 14;
};

// The device unit nearest to `value`, when it lies within [low, high].
std::optional<long> unitValue(double value, long low, long high)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double r = std::round(value);
    if (r < double(low) || r > double(high))
        return std::nullopt;
    return long(r);
}

struct Refused {
    std::string what;
};

long checked(double value, long low, long high, const char* what)
{
    const auto v = unitValue(value, low, high);
    if (!v)
        throw Refused{what};
    return *v;
}

// Reads the gases of a mixture list into open-circuit and diluent records.
void parseMixtures(const pt::ptree& list, int gases, bool diluents, bool stateNeeded,
                   std::array<Mix, 8>& open, std::array<Mix, kDiluents>& closed)
{
    int k = 0;
    int d = 0;
    for (const auto& [key, entry] : list) {
        (void)key;
        const std::string state =
            stateNeeded ? entry.get<std::string>("State") : entry.get<std::string>("State", "Off");
        Mix* slot = nullptr;
        if (diluents && state == "Diluent") {
            if (d >= kDiluents)
                throw Refused{"more diluents than the device holds"};
            slot = &closed[std::size_t(d++)];
            slot->state = 3;
        } else if (state == "Primary" || state == "Secondary") {
            if (k >= gases)
                throw Refused{"more gases than the device holds"};
            slot = &open[std::size_t(k++)];
            slot->state = state == "Primary" ? 1 : 2;
        } else {
            continue;
        }
        const long oxygen = checked(entry.get<double>("Oxygen") * 100.0, 0, 100, "Oxygen");
        const long helium = checked(entry.get<double>("Helium") * 100.0, 0, 100, "Helium");
        if (oxygen + helium > 100)
            throw Refused{"Oxygen and Helium above 100 %"};
        slot->oxygen = std::uint8_t(oxygen);
        slot->helium = std::uint8_t(helium);
        slot->po2 = std::uint8_t(checked(entry.get<double>("PO2", 0.0) / 10000.0, 0, 255, "PO2"));
    }
}

// Whether a gas entry shows the 6-byte record `r` the way the load shows it.
bool showsRecord(const pt::ptree& entry, const std::uint8_t* r, bool stateNeeded, const char* const* names)
{
    if (r[0] > 4)
        return false;
    const auto state = entry.get_optional<std::string>("State");
    if (state ? *state != names[r[0]] : (stateNeeded || std::string(names[r[0]]) != "Off"))
        return false;
    const auto same = [&](const char* key, double scale, std::uint8_t byte) {
        const auto v = entry.get_optional<double>(key);
        const auto unit = v ? unitValue(*v * scale, 0, 255) : std::nullopt;
        return unit && *unit == byte;
    };
    return same("Oxygen", 100.0, r[1]) && same("Helium", 100.0, r[2]) && same("PO2", 1 / 10000.0, r[3]);
}

// Whether `list` leaves the block of `count` records unchanged: its children from `first` on show
// the records one by one, and no child after the last block's entries (`shown` children in all)
// would take a slot of this block.
bool blockUnchanged(const pt::ptree& list, std::size_t first, std::size_t shown, const std::uint8_t* records,
                    int count, bool diluentBlock, bool stateNeeded, const char* const* names)
{
    if (list.size() < shown)
        return false;
    auto it = std::next(list.begin(), std::ptrdiff_t(first));
    for (int i = 0; i < count; ++i, ++it)
        if (!showsRecord(it->second, records + std::size_t(i) * 6, stateNeeded, names))
            return false;
    for (it = std::next(list.begin(), std::ptrdiff_t(shown)); it != list.end(); ++it) {
        const std::string state = it->second.get<std::string>("State", "Off");
        if (diluentBlock ? state == "Diluent" : (state == "Primary" || state == "Secondary"))
            return false;
    }
    return true;
}

template <std::size_t N> std::vector<std::uint8_t> mixBlock(const std::array<Mix, N>& mixes, int count)
{
    std::vector<std::uint8_t> block;
    for (int i = 0; i < count; ++i) {
        const Mix& m = mixes[std::size_t(i)];
        block.insert(block.end(), {m.state, m.oxygen, m.helium, m.po2, 0, 0});
    }
    return block;
}

int diveModeCode(const std::string& name, bool ccr)
{
    if (name == "EAN")
        return 1;
    if (name == "Gauge")
        return 2;
    if (name == "Free")
        return 3;
    if (name == "Mixed")
        return 4;
    if (ccr && name == "CCR")
        return 5;
    return 0;
}

std::string versionText(int major, int minor, int patch)
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}
} // namespace

DeviceResult DiveModelBase::loadMixtures(pt::ptree& list)
{
    const PlanTraits* traits = planTraits();
    if (!traits)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    DeviceResult result = DEVICE_RESULT_OK;
    const auto show = [&](const std::uint8_t* r) {
        if (r[0] > 4) {
            DBG_ERROR("loadMixtures: mixture state %d is unknown", int(r[0]));
            result = DEVICE_RESULT_NOT_VALID_DATA;
            return;
        }
        pt::ptree gas;
        gas.put("State", traits->stateNames[r[0]]);
        gas.put("Oxygen", r[1] / 100.0);
        gas.put("Helium", r[2] / 100.0);
        gas.put("PO2", unsigned(r[3]) * 10000u);
        list.add_child("Gas", gas);
    };
    std::vector<std::uint8_t> open(std::size_t(traits->gases) * 6);
    const DeviceResult read = readMixtures(open.data(), std::uint32_t(open.size()));
    if (read == DEVICE_RESULT_OK) {
        for (int i = 0; i < traits->gases; ++i)
            show(&open[std::size_t(i) * 6]);
    } else {
        result = read;
    }
    if (traits->diluents) {
        std::uint8_t closed[18];
        const DeviceResult dil = readDiluents(closed, sizeof(closed));
        if (dil == DEVICE_RESULT_OK) {
            for (int j = 0; j < kDiluents; ++j)
                show(&closed[j * 6]);
        } else if (result == DEVICE_RESULT_OK) {
            result = dil;
        }
    }
    if (traits->trailing == 1)
        list.add_child("Gas", pt::ptree());
    else if (traits->trailing == 2)
        list.add_child("settings.Mixtures", pt::ptree());
    return result;
}

DeviceResult DiveModelBase::saveMixtures(const pt::ptree& list)
{
    const PlanTraits* traits = planTraits();
    if (!traits)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    std::array<Mix, 8> open{};
    std::array<Mix, kDiluents> closed{};
    try {
        parseMixtures(list, traits->gases, traits->diluents, traits->stateNeeded, open, closed);
    } catch (const Refused& r) {
        DBG_ERROR("saveMixtures: refused: %s", r.what.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return writeGasBlocks(*traits, list, mixBlock(open, traits->gases), mixBlock(closed, kDiluents));
}

DeviceResult DiveModelBase::writeGasBlocks(const PlanTraits& traits, const pt::ptree& list,
                                           const std::vector<std::uint8_t>& open,
                                           const std::vector<std::uint8_t>& closed)
{
    const std::size_t shown = std::size_t(traits.gases) + (traits.diluents ? kDiluents : 0);
    std::vector<std::uint8_t> held(open.size());
    bool keep = readMixtures(held.data(), std::uint32_t(held.size())) == DEVICE_RESULT_OK &&
                (held == open || blockUnchanged(list, 0, shown, held.data(), traits.gases, false,
                                                traits.stateNeeded, traits.stateNames));
    DeviceResult result = keep ? DEVICE_RESULT_OK : writeMixtures(open.data(), std::uint32_t(open.size()));
    if (result != DEVICE_RESULT_OK || !traits.diluents)
        return result;
    held.assign(closed.size(), 0);
    keep = readDiluents(held.data(), std::uint32_t(held.size())) == DEVICE_RESULT_OK &&
           (held == closed || blockUnchanged(list, std::size_t(traits.gases), shown, held.data(), kDiluents,
                                             true, traits.stateNeeded, traits.stateNames));
    return keep ? DEVICE_RESULT_OK : writeDiluents(closed.data(), std::uint32_t(closed.size()));
}

DeviceResult DiveModelBase::loadPlans(pt::ptree& tree)
{
    const PlanTraits* traits = planTraits();
    if (!traits)
        return EndDevice::loadPlans(tree);
    DeviceResult result = DEVICE_RESULT_OK;
    const auto note = [&](DeviceResult r) {
        if (result == DEVICE_RESULT_OK && r != DEVICE_RESULT_OK)
            result = r;
    };
    tree.add("tml", "");

    pt::ptree gases;
    note(loadMixtures(gases));
    pt::ptree diving;
    diving.add_child("Gases", gases);
    diving.add("Algorithm", traits->algorithm);
    diving.add("DiveMode", "Air");
    if (traits->diluents) {
        std::uint8_t sp[8] = {};
        const DeviceResult r = readSetPoint(sp, sizeof(sp));
        note(r);
        if (r != DEVICE_RESULT_OK)
            std::memset(sp, 0, sizeof(sp));
        diving.add("LowSetPoint", sp[0] / 10.0 * 100000.0);
        diving.add("HighSetPoint", sp[1] / 10.0 * 100000.0);
        diving.add("SwitchLowSetPoint.Enabled", sp[2] != 0);
        diving.add("SwitchLowSetPoint.Depth", (sp[5] * 256 + sp[4]) / 100.0);
        diving.add("SwitchHighSetPoint.Enabled", sp[3] != 0);
        diving.add("SwitchHighSetPoint.Depth", (sp[7] * 256 + sp[6]) / 100.0);
    }
    std::uint8_t tissue[3] = {0, 0, 2};
    const DeviceResult tr = readTissueCalcSetting(0, tissue, sizeof(tissue));
    note(tr);
    if (tr != DEVICE_RESULT_OK) {
        tissue[1] = 0;
        tissue[2] = 2;
    }
    diving.add("Altitude", int(tissue[1]));
    diving.add("Conservatism", int(tissue[2]) - 2);

    pt::ptree plan;
    plan.add_child("Plans.Plan.Diving", diving);
    plan.add("Plans.Plan.Device.Name", historyModelText());
    plan.add("Plans.Plan.Device.SerialNumber", getSerialNumber());
    int major = 0, minor = 0, patch = 0;
    getSoftwareVersion(&major, &minor, &patch);
    plan.add("Plans.Plan.Device.Info.SW", versionText(major, minor, patch));

    const auto readAlarm = [&](int alarm) {
        std::uint8_t a[4] = {std::uint8_t(toDeviceAlarm(alarm)), 0, 0, 0};
        const DeviceResult r = readAlarms(std::uint8_t(alarm), a, sizeof(a));
        note(r);
        return r == DEVICE_RESULT_OK ? std::pair<bool, int>(a[1] != 0, a[2] * 256 + a[3])
                                     : std::pair<bool, int>(false, 0);
    };
    const auto [depthOn, depth] = readAlarm(kMaxDepthAlarm);
    const auto [timeOn, minutes] = readAlarm(kDiveTimeAlarm);
    pt::ptree alarms;
    alarms.add("MaxDepth.Enabled", depthOn);
    alarms.add("MaxDepth.Depth", depth / 100);
    alarms.add("DiveTime.Enabled", timeOn);
    alarms.add("DiveTime.Time", minutes * 60);
    plan.add_child("Plans.Plan.Alarms", alarms);

    pt::ptree& document = tree.put_child("tml", plan);
    document.put("<xmlattr>.Version", Vermila::getVersionString());
    document.put("<xmlattr>.Modified", "2013-11-26T10:39:51");
    document.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    document.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    document.put("<xmlattr>.xmlns", Vermila::kTmlNamespace);
    return result;
}

DeviceResult DiveModelBase::savePlans(const pt::ptree& tree)
{
    const PlanTraits* traits = planTraits();
    if (!traits)
        return EndDevice::savePlans(tree);
    const pt::ptree diving = tree.get_child("tml.Plans.Plan.Diving", tree);
    const pt::ptree device = tree.get_child("tml.Plans.Plan.Device", tree);
    const std::string model = historyModelText();
    if (device.get<std::string>("Name") != model)
        return DEVICE_RESULT_NOT_VALID_DATA;
    const std::string serial = device.get<std::string>("SerialNumber", "");
    if (!serial.empty() && serial != getSerialNumber())
        DBG_INFO("savePlans: warning: the plan's SerialNumber %s is not the device's %s", serial.c_str(),
                 getSerialNumber().c_str());

    // Everything is read and checked before the first write.
    std::array<Mix, 8> open{};
    std::array<Mix, kDiluents> closed{};
    std::array<std::uint8_t, 8> setPoint{};
    std::array<std::uint8_t, 3> tissue{};
    bool depthOn = false, timeOn = false;
    double depthShown = 0, timeShown = 0;
    long depth = 0, minutes = 0;
    int mode = 0;
    try {
        if (traits->writesMode)
            mode = diveModeCode(diving.get<std::string>("DiveMode"), traits->ccrMode);
        parseMixtures(diving.get_child("Gases", diving), traits->gases, traits->diluents, traits->stateNeeded,
                      open, closed);
        if (traits->diluents) {
            const long high =
                checked(diving.get<double>("HighSetPoint") * 10.0 / 100000.0, 0, 255, "HighSetPoint");
            const long low =
                checked(diving.get<double>("LowSetPoint") * 10.0 / 100000.0, 0, 255, "LowSetPoint");
            const long highDepth = checked(diving.get<double>("SwitchHighSetPoint.Depth") * 100.0, 0, 65535,
                                           "SwitchHighSetPoint");
            const long lowDepth =
                checked(diving.get<double>("SwitchLowSetPoint.Depth") * 100.0, 0, 65535, "SwitchLowSetPoint");
            const bool highOn = diving.get<bool>("SwitchHighSetPoint.Enabled");
            const bool lowOn = diving.get<bool>("SwitchLowSetPoint.Enabled");
            setPoint = {std::uint8_t(low),
                        std::uint8_t(high),
                        std::uint8_t(lowOn ? 1 : 0),
                        std::uint8_t(highOn ? 1 : 0),
                        std::uint8_t(lowDepth & 0xFF),
                        std::uint8_t(lowDepth >> 8),
                        std::uint8_t(highDepth & 0xFF),
                        std::uint8_t(highDepth >> 8)};
        }
        const long altitude = checked(diving.get<double>("Altitude"), 0, 2, "Altitude");
        const long conservatism = checked(diving.get<double>("Conservatism"), -2, 253, "Conservatism");
        tissue = {0, std::uint8_t(altitude), std::uint8_t(conservatism + 2)};

        const pt::ptree alarms = tree.get_child("tml.Plans.Plan.Alarms", tree);
        depthOn = alarms.get<bool>("MaxDepth.Enabled");
        timeOn = alarms.get<bool>("DiveTime.Enabled");
        depthShown = alarms.get<double>("MaxDepth.Depth");
        timeShown = alarms.get<double>("DiveTime.Time");
        depth = checked(depthShown * 100.0, 0, 65535, "MaxDepth.Depth");
        minutes = checked(timeShown / 60.0, 0, 65535, "DiveTime.Time");
    } catch (const Refused& r) {
        DBG_ERROR("savePlans: refused: %s", r.what.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }

    // No command reads the dive mode, and every loaded document shows "Air" (code 0) whatever the
    // device holds: a document whose mode gives code 0 leaves the device's mode as it is.
    DeviceResult result = DEVICE_RESULT_OK;
    if (traits->writesMode && mode != 0)
        result = writeDiveMode(std::uint8_t(mode));
    else if (traits->writesMode)
        DBG_INFO("savePlans: DiveMode gives code 0 (Air): the device's dive mode is left as it is");
    if (result == DEVICE_RESULT_OK)
        result = writeGasBlocks(*traits, diving.get_child("Gases", diving), mixBlock(open, traits->gases),
                                mixBlock(closed, kDiluents));
    if (result == DEVICE_RESULT_OK && traits->diluents) {
        std::array<std::uint8_t, 8> held{};
        const bool known = readSetPoint(held.data(), std::uint32_t(held.size())) == DEVICE_RESULT_OK;
        if (known && (held[2] != 0) == (setPoint[2] != 0))
            setPoint[2] = held[2];
        if (known && (held[3] != 0) == (setPoint[3] != 0))
            setPoint[3] = held[3];
        if (!known || held != setPoint)
            result = writeSetPoint(setPoint.data(), std::uint32_t(setPoint.size()));
    }
    if (result == DEVICE_RESULT_OK) {
        std::array<std::uint8_t, 3> held = {0, 0, 2};
        const bool known =
            readTissueCalcSetting(0, held.data(), std::uint32_t(held.size())) == DEVICE_RESULT_OK;
        if (!known || held[1] != tissue[1] || held[2] != tissue[2])
            result = writeTissueCalcSetting(0, tissue.data(), std::uint32_t(tissue.size()));
    }
    // An alarm field that shows the device's value (whole metres of the depth, seconds of the
    // minutes, any non-zero enabled byte) keeps the device's bytes.
    const auto writeAlarm = [&](int alarm, bool on, double shown, long value, long (*show)(long)) {
        const std::uint8_t index = std::uint8_t(toDeviceAlarm(alarm));
        std::array<std::uint8_t, 4> held = {index, 0, 0, 0};
        std::array<std::uint8_t, 4> record = {index, std::uint8_t(on ? 1 : 0), 0, 0};
        if (readAlarms(std::uint8_t(alarm), held.data(), std::uint32_t(held.size())) == DEVICE_RESULT_OK) {
            const long heldValue = held[2] * 256 + held[3];
            if ((held[1] != 0) == on)
                record[1] = held[1];
            if (shown == double(show(heldValue)))
                value = heldValue;
            if (record[1] == held[1] && value == heldValue)
                return DEVICE_RESULT_OK;
        }
        record[2] = std::uint8_t(value >> 8);
        record[3] = std::uint8_t(value & 0xFF);
        return writeAlarms(std::uint8_t(alarm), record.data(), std::uint32_t(record.size()));
    };
    if (result == DEVICE_RESULT_OK)
        result = writeAlarm(kMaxDepthAlarm, depthOn, depthShown, depth, [](long cm) { return cm / 100; });
    if (result == DEVICE_RESULT_OK)
        result = writeAlarm(kDiveTimeAlarm, timeOn, timeShown, minutes, [](long min) { return min * 60; });
    return result;
}
