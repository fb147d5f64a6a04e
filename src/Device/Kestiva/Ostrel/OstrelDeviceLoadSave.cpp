// OstrelDevice: whole-device load and save, and the writers of the custom-mode, rule,
// training-program and satellite-data areas.
#include "Device/Kestiva/Ostrel/OstrelDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Device/Kestiva/CustomMode/OstrelCustomMode.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Kestiva/Ostrel/OstrelDeviceLink.h"
#include "Device/Kestiva/Ostrel/OstrelLogStore.h"
#include "Device/Kestiva/Ostrel/OstrelRules.h"
#include "Device/Kestiva/Ostrel/OstrelTrainingProgram.h"
#include "Device/Kestiva/Ostrel/OstrelVersionRules.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>

namespace pt = boost::property_tree;
using namespace Duraridev::Ostrel;

// The device tree is cleared first, so nothing from an earlier load survives. A settings failure
// returns before any exercise log is read, leaving the tree with only "device" and whatever
// settings were loaded.
DeviceResult OstrelDevice::loadDevice()
{
    pt::ptree& tree = getDeviceTree();
    tree.clear();
    tree.put_child("device", getDeviceInfoTree());
    const DeviceResult settings = loadSettings(tree);
    if (settings != DEVICE_RESULT_OK)
        return settings;
    // The index saver is created before the try, and index.save() is called only after the logs
    // have been stored without an exception.
    Kestiva::LogIndexSaver index;
    try {
        pt::ptree logs;
        // The option only chooses which dump reader fills `logs`; both readers fill the same tree
        // and the same storing step follows.
        if (hasOption("legacy.use_dump_read")) {
            DBG_DEBUG("loadDevice: use old dump, found option legacy.use_dump_read");
            loadExerciseLogsDump(logs);
        } else {
            DBG_DEBUG("loadDevice: use fast dump, no option legacy.use_dump_read found");
            loadExerciseLogsDumpFast(logs);
        }
        Kestiva::storeWatchLogs(*this, logs, false);
        index.save();
        // Logs are marked synced only when ostrelMarksLogsSynced accepts this hardware major
        // number; otherwise they stay unmarked on the watch.
        if (!ostrelMarksLogsSynced(hardwareMajor()))
            DBG_DEBUG("loadExerciseLogs: Legacy device, skipping mark logs synced");
        else
            markLogsSynced();
    } catch (const DeviceException& e) {
        // Only DeviceException is caught. The tree already holds "device" and "settings", but the
        // call as a whole reports DEVICE_RESULT_ERROR.
        DBG_ERROR("loadExerciseLogs: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult OstrelDevice::saveDevice()
{
    // The conversion check runs on the copy before the erase. A tree that fails it returns
    // NOT_VALID_DATA with nothing changed on the watch.
    const pt::ptree tree = getDeviceTree();
    if (!saveTreeConverts(tree))
        return DEVICE_RESULT_NOT_VALID_DATA;
    {
        // The erase is scoped to its own link, and a failure is only logged: the save goes on, and
        // settings then rewrite the waypoints from the tree.
        OstrelDeviceLink link(*this);
        const Task::TaskResult erased = link.eraseWaypoints();
        if (erased != Task::TASK_RESULT_OK)
            DBG_ERROR("Waypoints failed with code %d (%s)", static_cast<int>(erased),
                      Task::DeviceTask::taskResultStr(erased));
    }
    // Each section is written only when present. The first failure returns at once, so, for
    // example, a failing custom-mode write leaves the rules and the training program unwritten.
    if (tree.get_child_optional("settings")) {
        const DeviceResult result = saveSettings(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        DBG_DEBUG("OstrelDevice: saveDevice: Not saving settings to device because they are not available.");
    }
    if (tree.get_child_optional("custom_modes")) {
        const DeviceResult result = saveCustomModes(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        DBG_INFO(
            "OstrelDevice: saveDevice: Not saving custom modes to device because they are not available (no "
            "changes in Qovelo)");
    }
    // Rules receive only their own subtree, while settings and custom modes receive the whole
    // tree.
    if (const auto rules = tree.get_child_optional("rules")) {
        const DeviceResult result = saveRules(*rules);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        DBG_INFO(
            "OstrelDevice: saveDevice: Not saving rules to device because they are not available (no changes "
            "in Qovelo)");
    }
    // The training program needs both the option and a "tml.Plans" subtree, and its result becomes
    // the result of the whole save.
    if (hasOption("trainingprogram") && tree.get_child_optional("tml.Plans"))
        return saveTrainingProgram(tree);
    return DEVICE_RESULT_OK;
}

// ---- area writers ----

DeviceResult OstrelDevice::saveCustomModes(const pt::ptree& tree)
{
    // A conversion failure returns DEVICE_RESULT_ERROR before anything is sent to the watch.
    Duraridev::Ostrel::OstrelCustomModeConverter converter(this, "");
    if (!converter.convertTreeToDevice(tree))
        return DEVICE_RESULT_ERROR;
    return writeCustomModeImage(converter.getBinaryDeviceData(), converter.getBinaryDeviceDataLength());
}

// The length check comes before the link is made, so an oversized image sends nothing: 10240 bytes
// is accepted and 10241 is refused.
DeviceResult OstrelDevice::writeCustomModeImage(const std::uint8_t* image, std::uint32_t length)
{
    const std::string name = getClassName();
    if (length > kCustomModesMaxLength) {
        DBG_ERROR("%s::saveCustomModes: too long exercise config %d bytes, max %d bytes", name.c_str(),
                  static_cast<int>(length), static_cast<int>(kCustomModesMaxLength));
        return DEVICE_RESULT_ERROR;
    }
    OstrelDeviceLink link(*this);
    // The finalize at the same address runs only after the raw write succeeded; either failure is
    // mapped through taskResultToDeviceResult.
    Task::TaskResult result = link.writePmemRaw(kCustomModesAddress, image, length);
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::saveCustomModes: write failed: %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    result = link.writePmemRawFinalize(kCustomModesAddress);
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::saveCustomModes: finalize failed: %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    DBG_DEBUG("%s::saveCustomModes: succeeded", name.c_str());
    return DEVICE_RESULT_OK;
}

// The converter writes through this link. A ptree_error leaves `saved` false, so a malformed tree
// and a refused rule list both return NOT_VALID_DATA.
DeviceResult OstrelDevice::saveRules(const pt::ptree& rules)
{
    OstrelDeviceLink link(*this);
    OstrelRulesConverter converter(this, &link);
    bool saved = false;
    try {
        saved = converter.saveRuleTreeToDevice(rules);
    } catch (const pt::ptree_error& e) {
        DBG_ERROR("OstrelDevice::saveRules: rule list refused: %s", e.what());
    }
    if (!saved)
        return DEVICE_RESULT_NOT_VALID_DATA;
    DBG_DEBUG("OstrelDevice::saveRules: Validation ok, saving rule list done.");
    return DEVICE_RESULT_OK;
}

DeviceResult OstrelDevice::saveTrainingProgram(const pt::ptree& tree)
{
    const std::string name = getClassName();
    std::unique_ptr<OstrelTrainingProgram> program;
    try {
        // If construction throws, `program` stays null and is caught by the same check as an
        // invalid program.
        program = std::make_unique<OstrelTrainingProgram>(tree);
    } catch (const pt::ptree_error& e) {
        DBG_ERROR("%s::saveTrainingProgram: plans refused: %s", name.c_str(), e.what());
    }
    if (!program || !program->isValid() || !program->binaryData()) {
        DBG_ERROR("%s::saveTrainingProgram: invalid training program contents", name.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // An empty program sends only the header bytes; otherwise the full binary data is sent.
    const std::uint32_t length =
        program->isEmpty() ? OstrelTrainingProgram::headerSize() : program->binaryDataSize();
    OstrelDeviceLink link(*this);
    // The write and finalize address comes from the program object, not from a constant of this
    // class.
    Task::TaskResult result = link.writePmemRaw(program->binaryDataAddr(), program->binaryData(), length);
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::saveTrainingProgram: write failed: %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    result = link.writePmemRawFinalize(program->binaryDataAddr());
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::saveTrainingProgram: finalize failed: %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult OstrelDevice::updateSgee(const std::uint8_t* data, std::size_t length)
{
    const std::string name = getClassName();
    // Longer data is truncated rather than refused. For example, 200000 bytes writes only the
    // first 160000.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, kSgeeMaxLength));
    Task::NSP::NspTaskWritePmemRaw write(kSgeeAddress, data, n, this);
    // The retry count and wait apply to this write task only; the finalize task below runs without
    // them.
    write.setRetryFlagMaxCount(kSgeeRetryCount);
    write.setRetryFlagWaitTime(kSgeeRetryWait);
    Task::TaskResult result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::updateSgee: write failed: %s", name.c_str(), Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    // The write and the finalize run as tasks on this device directly, not through
    // OstrelDeviceLink.
    Task::NSP::NspTaskWritePmemRawFinalize finalize(kSgeeAddress, this);
    result = finalize.runTask();
    if (result != Task::TASK_RESULT_OK) {
        DBG_ERROR("%s::updateSgee: finalize failed: %s", name.c_str(),
                  Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    DBG_DEBUG("%s::updateSgee: succeeded", name.c_str());
    return DEVICE_RESULT_OK;
}
