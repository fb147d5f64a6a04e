/*
 * Drives the GPS pod over its NSP host. Settings go through the app-settings read and write tasks
 * on the Ostrel 1.8 record, custom modes through the Ostrel converter and the erase, write and
 * validate tasks, and exercise logs through the shared Kestiva log store. loadDevice fills the
 * device tree in a fixed order: device info, then settings, then logs. saveDevice works on a copy
 * of that tree and writes settings before custom modes, stopping at the first failure. Every task
 * run here passes its result through logTask, so each failure is logged once before it is mapped
 * to a device result.
 */
#include "Device/Kestiva/Ostrel/RanvitDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Kestiva/Ostrel/OstrelDeviceLink.h"
#include "Device/Kestiva/Ostrel/OstrelLogStore.h"
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"
#include "Device/Kestiva/Ostrel/OstrelTasks.h"
#include "Device/Kestiva/Ostrel/OstrelVersionRules.h"
#include "Duraridev/Protocol/NspHost.h"

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cmath>

namespace pt = boost::property_tree;
using namespace Duraridev::Ostrel;

namespace
{

using RanvitSet = Legacy_1_8_SettingsSet;

// The settings subtree carries this path, so the full path in the device tree is
// "settings.device.audio.tones.tonesmode".
const char* const kTonesKey = "device.audio.tones.tonesmode";
// Read from the whole device tree. A path with repeated "custom_mode" children resolves to the
// first one.
const char* const kCustomModeTones = "custom_modes.custom_mode.settings.tonesmode";

// The tones mode of the custom modes: an integer 0..255, else 1.
std::uint8_t customModeTones(const std::string& text)
{
    int value = -1;
    const char* end = text.data() + text.size();
    // from_chars reads decimal only. "7" gives 7, while "", "7a", "-3" and "256" all fall to the 1
    // below, either through ec, a short parse (ptr != end) or the range test.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0 || value > 255)
        return 1;
    return static_cast<std::uint8_t>(value);
}

// A settings number read as the Ostrel block reads it: text that is no number reads 0, halves
// round away from zero. False when the result does not fit a byte.
bool settingsByte(const pt::ptree& settings, std::uint8_t& out)
{
    double value = 0;
    try {
        // A missing key gives the 0.0 default. A value that cannot be parsed as a number throws
        // ptree_bad_data, which is caught below and also gives 0.
        value = settings.get<double>(kTonesKey, 0.0);
    } catch (const pt::ptree_bad_data&) {
        value = 0;
    }
    // Halves round away from zero, so 2.5 becomes 3 and 255.5 becomes 256, which is rejected. -0.4
    // rounds to -0, which passes the test as 0.
    const double rounded = std::round(value);
    // Written as a negated range test so that NaN, which fails every comparison, is also rejected.
    if (!(rounded >= 0 && rounded <= 255)) {
        DBG_ERROR("RanvitDevice::saveSettings: %s does not fit its byte", kTonesKey);
        return false;
    }
    out = static_cast<std::uint8_t>(rounded);
    return true;
}

// Passes the result through unchanged, so callers can wrap runTask() and still branch on the
// value.
Task::TaskResult logTask(const char* name, Task::TaskResult result)
{
    if (result != Task::TASK_RESULT_OK)
        DBG_ERROR("%s failed with result %d (%s)", name, static_cast<int>(result),
                  Task::DeviceTask::taskResultStr(result));
    return result;
}

} // namespace

EndDevice* RanvitDevice::create(void* host, DeviceInfoCache& cache)
{
    // The shared_ptr takes ownership of the raw host pointer from here on.
    return new RanvitDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)),
                            cache);
}

EndDevice* RanvitDevice::create(void* host)
{
    return new RanvitDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)));
}

RanvitDevice::RanvitDevice(std::shared_ptr<Duraridev::NspHost> host) : KestivaDevice(std::move(host))
{
    // The persistent-memory area runs from mPMemAreaStart to the end of the 4194304-byte external
    // flash.
    mPMemAreaLength = getExtFlashSize() - mPMemAreaStart;
}

RanvitDevice::RanvitDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
    : KestivaDevice(std::move(host), cache)
{
    mPMemAreaLength = getExtFlashSize() - mPMemAreaStart;
}

RanvitDevice::~RanvitDevice() = default;

DeviceResult RanvitDevice::loadSettings(pt::ptree& tree)
{
    Task::NSP::NspTaskAppReadSettings<RanvitSet> task(this);
    const Task::TaskResult result = logTask(task.getName(), task.runTask());
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    RanvitSet set;
    // Copies the whole record (every byte of set.bytes), although only the tones byte at offset 26
    // is used afterwards.
    task.getData(set.bytes.data(), static_cast<std::uint32_t>(set.bytes.size()));
    pt::ptree settings;
    settings.put(kTonesKey, static_cast<double>(set.bytes[kTonesModeOffset]));
    // put_child replaces any existing "settings" child, so reloading does not duplicate it.
    tree.put_child("settings", settings);
    return DEVICE_RESULT_OK;
}

DeviceResult RanvitDevice::saveSettings(const pt::ptree& tree)
{
    RanvitSet set;
    // get_child throws when "settings" is absent, so this depends on the check in saveDevice. A
    // tones value that does not fit a byte stops the save before the custom-mode lookup.
    if (!settingsByte(tree.get_child("settings"), set.bytes[kTonesModeOffset]))
        return DEVICE_RESULT_ERROR;
    // Without a custom-mode tones value nothing is sent to the pod, whatever the settings subtree
    // holds.
    const auto tones = tree.get_optional<std::string>(kCustomModeTones);
    if (!tones) {
        DBG_DEBUG(
            "RanvitDevice::saveSettings: custom modes including tone setting not changed, not writing device "
            "settings");
        return DEVICE_RESULT_OK;
    }
    // Overwrites the byte checked above: the custom-mode value is what gets written. Every other
    // byte of the record stays at its initial value.
    set.bytes[kTonesModeOffset] = customModeTones(*tones);
    DBG_DEBUG("RanvitDevice::saveSettings: saving settings with tone setting (%d) taken from custom modes",
              set.bytes[kTonesModeOffset]);
    Task::NSP::NspTaskAppWriteSettings<RanvitSet> task(set, this);
    const Task::TaskResult result = logTask(task.getName(), task.runTask());
    return result == Task::TASK_RESULT_OK ? DEVICE_RESULT_OK : taskResultToDeviceResult(result);
}

DeviceResult RanvitDevice::saveCustomModes(const pt::ptree& tree)
{
    // Converting first means a tree the converter rejects never reaches the erase, so the pod
    // keeps its old custom modes.
    OstrelCustomModeConverter converter(this, "");
    if (!converter.convertTreeToDevice(tree))
        return DEVICE_RESULT_ERROR;
    // The tasks run strictly as erase, write, validate. A failed write leaves the modes erased,
    // and validate runs only after a complete write.
    Task::NSP::NspTaskEraseCustomModes erase(this);
    Task::TaskResult result = logTask(erase.getName(), erase.runTask());
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    Task::NSP::NspTaskWriteCustomModes write(converter.getBinaryDeviceData(),
                                             converter.getBinaryDeviceDataLength(), this);
    result = logTask(write.getName(), write.runTask());
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    Task::NSP::NspTaskValidateCustomModes validate(this);
    result = logTask(validate.getName(), validate.runTask());
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    return DEVICE_RESULT_OK;
}

DeviceResult RanvitDevice::loadDevice()
{
    pt::ptree& tree = getDeviceTree();
    // Cleared first so that nothing left from an earlier load stays in the tree if a later step
    // fails.
    tree.clear();
    tree.put_child("device", getDeviceInfoTree());
    const DeviceResult settings = loadSettings(tree);
    if (settings != DEVICE_RESULT_OK)
        return settings;
    // The index is saved only after storeWatchLogs returns. When it throws, the DeviceException
    // branch skips index.save().
    Kestiva::LogIndexSaver index;
    try {
        pt::ptree logs;
        loadExerciseLogsDump(logs);
        Kestiva::storeWatchLogs(*this, logs, true);
        index.save();
    } catch (const DeviceException& e) {
        // Only DeviceException is caught here; any other exception leaves this method.
        DBG_ERROR("RanvitDevice: loadExerciseLogs failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult RanvitDevice::saveDevice()
{
    // Taken as a local value, so this method works on its own copy of the device tree.
    const pt::ptree tree = getDeviceTree();
    if (tree.get_child_optional("settings")) {
        const DeviceResult result = saveSettings(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        DBG_DEBUG("RanvitDevice: saveDevice: Not saving settings to device because they are not available.");
    }
    // Custom modes are written only after the settings step has succeeded or been skipped.
    if (tree.get_child_optional("custom_modes"))
        return saveCustomModes(tree);
    DBG_INFO(
        "RanvitDevice: saveDevice: Not saving exercise settings to device because they are not available (no "
        "changes in Qovelo)");
    return DEVICE_RESULT_OK;
}

DeviceResult RanvitDevice::updateSgee(const std::uint8_t* data, std::size_t length)
{
    // All SGEE data is sent through the command path in one call.
    return writeSgeeByCommand(data, length);
}
