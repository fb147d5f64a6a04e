// The firmware update job: settings backup, image download and check, update mode, upload,
// restart, restore and the post-update step.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/DebugUtil.h"
#include "Common/Timer.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Firmware/FirmwareUpdate.h"
#include "REST/QoveloService.h"
#include "REST/WebService.h"
#include "SyncService/FirmwareImageRule.h"
#include "Tasks/NspTaskFirmware.h"
#include "Tasks/NspTaskSession.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

namespace Vermila
{

namespace
{

using boost::property_tree::ptree;

// Tries of the upload start: the counter is lowered before each, so at most kUploadStartTries - 1.
constexpr int kUploadStartTries = 5;
// Counted attempts at update mode whose switch went unanswered.
constexpr int kUpdateModeAttempts = 3;
// Bytes per FirmwareUploadData task after the start block. The last block carries whatever
// remains.
constexpr std::uint32_t kDataBlock = 512;

} // namespace

// Reports its outcome to the client through firmwareUpdateFinished. The codes are 0 success, 1 no
// device, 2 no update, 3 settings backup or TML retrieval, 5 server, download or image, 6 worker
// thread, update mode or exception, 7 upload, and 8 restart or restore. A forced run skips the
// availability check and continues past settings failures.
SyncResultCode SyncServiceImplementation::updateFirmware(bool forced)
{
    const auto finished = [this](int code) {
        if (mpClient)
            mpClient->firmwareUpdateFinished(code);
    };
    if (onWorkerThread()) {
        // The worker is the thread that would bring the device back after each restart.
        DBG_ERROR("SyncServiceImplementation::updateFirmware: refused on the worker thread");
        finished(6);
        return SyncResultFailed;
    }
    std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device) {
        finished(1);
        return SyncResultNoDevice;
    }

    // Serialises whole update jobs, including their restart waits. It is taken after the device
    // check, so code 1 is returned without waiting for another job.
    std::lock_guard<std::mutex> updateLock(mFirmwareUpdateMutex);
    DBG_INFO("SyncServiceImplementation: firmwareUpdate %s", forced ? "forced" : "");
    const auto progress = [this](int percent) {
        if (mpClient)
            mpClient->firmwareUpdateProgress(percent);
    };
    try {
        // The job talks to the web service through a facade of its own: the user it sets never
        // reaches the engine's facade or another job's.
        std::unique_ptr<Vivoda::WebService> service = createWebService();

        std::string offered;
        std::vector<std::string> unusedList;
        // A version check that throws on an answer without a version lands in the outer catch and
        // reports 6, not 2.
        if (!forced && checkFirmwareUpdate(*service, offered, unusedList) == 0) {
            DBG_ERROR("SyncServiceImplementation: no firmware update available");
            finished(2);
            return SyncResultFailed;
        }

        // Backup. A device in update mode has lost its settings; a run that put it there saved
        // them in the log library.
        const bool updateMode = device->hasOption("firmware.upload");
        const std::string serial = device->getSerialNumber();
        LogLibrary* library = LogLibrary::appInstance();
        ptree settings;
        std::string timelinePart;
        std::string deviceHistory;
        bool serviceSynced = false;
        DBG_INFO("SyncServiceImplementation: firmwareUpdate: backup settings from device");
        if (updateMode) {
            // The settings are taken from the log library, where an earlier run stored them before
            // touching the firmware.
            library->getFirmwareSettingsData(serial, settings);
        } else if (Util::saveSettings(device, settings) != DEVICE_RESULT_OK) {
            if (!forced) {
                finished(3);
                return SyncResultFailed;
            }
            DBG_INFO("SyncServiceImplementation::firmwareUpdate: loading settings failed, but will continue "
                     "because "
                     "forced");
        }

        // Only Zunt devices carry TML areas. TimelinePart is read only for the Kindra model, and
        // DeviceHistory always. In update mode both come from the library; otherwise they come
        // from the device and are also stored in the library for a later run.
        if (const auto zunt = std::dynamic_pointer_cast<ZuntDevice>(device)) {
            const auto readArea = [&](const std::string& name, std::string& text) {
                DBG_INFO("SyncServiceImplementation::firmwareUpdate: read tml.%s", name.c_str());
                if (updateMode) {
                    library->getFirmwareSettingsNode(serial, name, text);
                    return;
                }
                ptree tree;
                // On a failed read the text is left empty and nothing is stored, so the restore
                // gets an empty area.
                if (zunt->loadTmlTree("<tml." + name + "/>", tree) != DEVICE_RESULT_OK) {
                    DBG_ERROR("SyncServiceImplementation::firmwareUpdate: failed to read tml.%s",
                              name.c_str());
                    text.clear();
                    return;
                }
                std::ostringstream xml;
                Util::streamDumpTree(xml, tree);
                text = xml.str();
                library->setFirmwareSettingsNode(serial, name, text);
            };
            if (device->getModel() == "Kindra")
                readArea("TimelinePart", timelinePart);
            readArea("DeviceHistory", deviceHistory);
        }

        // The service sync is skipped in update mode, where the device has no settings of its own,
        // and for Kindra.
        if (!updateMode && device->getModel() != "Kindra") {
            try {
                std::string user;
                std::string userkey;
                if (mpClient && mpClient->getUser(user, userkey, serial)) {
                    service->setUser(user);
                    service->setUserkey(userkey);
                    // The sync runs on a copy, so a partial failure leaves the backup exactly as
                    // it was read from the device. Both calls must return 200 with a non-empty
                    // user and key.
                    ptree copy = settings;
                    if (!user.empty() && !userkey.empty() && service->syncDeviceSettings(copy, true) == 200 &&
                        service->syncDeviceWaypoints(copy, true, true) == 200) {
                        settings = copy;
                        // This flag later decides between the post-update syncDevice and a plain
                        // SGEE update.
                        serviceSynced = true;
                    } else {
                        DBG_INFO("SyncServiceImplementation: failed to sync settings with Qovelo, custom "
                                 "modes/routes will be lost after update");
                    }
                }
            } catch (const std::exception& e) {
                // A failure here costs only the service-side settings; the update goes on.
                DBG_ERROR(
                    "SyncServiceImplementation: got exception during settings sync: %s. custom modes/routes "
                    "will be lost after update.",
                    e.what());
            }
        }
        // The backup is stored before any firmware change. A run that restarts with the device
        // already in update mode then finds it in the library.
        if (!updateMode)
            library->setFirmwareSettingsData(serial, settings);

        DBG_DEBUG("SyncServiceImplementation:starthere");
        ptree answer;
        ptree request;
        request.put_child("device", device->getDeviceInfoTree());
        if (service->getFirmwareVersion(answer, std::string(), request) != 200) {
            DBG_ERROR("SyncServiceImplementation: failed to contact server");
            finished(5);
            return SyncResultFailed;
        }
        ptree info;
        // A missing uri or binaryUri makes get throw, which ends the job with code 6.
        if (service->getFirmwareInfo(info, answer.get<std::string>("hardware.firmware.uri")) != 200) {
            DBG_ERROR("SyncServiceImplementation: failed to get firmare info");
            finished(5);
            return SyncResultFailed;
        }
        std::uint8_t* raw = nullptr;
        std::uint32_t size = 0;
        const int downloaded =
            service->downloadFile(info.get<std::string>("firmware.binaryUri"), &raw, &size);
        // image releases the downloaded buffer with delete[] on every return path from here,
        // including the error returns below.
        const std::unique_ptr<std::uint8_t[]> image(raw);
        if (downloaded != 200) {
            DBG_ERROR("SyncServiceImplementation: failed to download firmware update from server: %d",
                      downloaded);
            finished(5);
            return SyncResultFailed;
        }
        // Nothing reaches the device unless it is the image the firmware record describes.
        std::string reason;
        // A record without a sha256 entry passes an empty string; acceptFirmwareImage alone
        // decides what is accepted.
        if (!acceptFirmwareImage(image.get(), size, info.get<std::string>("firmware.sha256", ""), reason)) {
            DBG_ERROR("SyncServiceImplementation: firmware image refused: %s", reason.c_str());
            finished(5);
            return SyncResultFailed;
        }
        progress(5);

        const std::string newVersion = info.get<std::string>("firmware.version", "");
        // This is the same case in which checkFirmwareUpdate returns 2. The backup is tagged with
        // the new version and then refreshed from qovelo. A facade that is not a QoveloService
        // counts as a failed retrieval.
        if (doesFirmwareUpdateRequireQoveloConnection(device, newVersion)) {
            settings.put("device.version.software", newVersion);
            auto* qovelo = dynamic_cast<Vivoda::QoveloService*>(service.get());
            if (!qovelo || qovelo->getDeviceSettings(settings, true) != 200) {
                // A forced run keeps the settings that were already backed up.
                if (!forced) {
                    DBG_ERROR("SyncServiceImplementation: Failed to retrieve TML settings with new ESW "
                              "version (%s) "
                              "from qovelo.",
                              newVersion.c_str());
                    finished(3);
                    return SyncResultFailed;
                }
                DBG_INFO("SyncServiceImplementation: Failed to retrieve TML settings with new ESW version "
                         "(%s) from "
                         "qovelo.",
                         newVersion.c_str());
            }
        }

        // Update mode.
        int counted = 0;
        // Repeats only while the switch goes unanswered. For example, if each pass times out and
        // the device still lacks firmware.upload after the restart wait, the third pass makes
        // counted reach 3 and ends with code 6. A device already in update mode breaks out on the
        // first pass.
        for (;;) {
            bool unanswered = false;
            if (device && device->hasOption("firmware.bootupdate")) {
                DBG_INFO("SyncServiceImplementation: preparing device for firmware update");
                Task::NSP::SystemUpdateMode switchMode(device.get());
                // Besides the task's own retries, the switch is run a second time below if the
                // first run fails.
                switchMode.setRetryCount(2);
                beginRestartWait(getCurrentSerial());
                Task::TaskResult result = switchMode.runTask();
                if (result != Task::TASK_RESULT_OK) {
                    result = switchMode.runTask();
                    // No answer: the device is taken to be restarting already.
                    if (result == Task::TASK_RESULT_ERROR_TIMEOUT) {
                        unanswered = true;
                    } else if (result != Task::TASK_RESULT_OK) {
                        DBG_ERROR("SyncServiceImplementation: failed to put device into update mode: %s",
                                  Task::DeviceTask::taskResultStr(result));
                        cancelRestartWait();
                        finished(6);
                        return SyncResultFailed;
                    }
                }
                // The restart is awaited even after an unanswered switch, because the device may
                // already be on its way back.
                if (!waitForDeviceRestart()) {
                    DBG_ERROR("SyncServiceImplementation: timeout while waiting for device restart");
                    finished(6);
                    return SyncResultFailed;
                }
            }
            device = getCurrentDevice();
            if (device && device->hasOption("firmware.upload"))
                break;
            // An answered switch that still leaves no firmware.upload option means the device
            // cannot be updated, so no retry follows.
            if (!unanswered) {
                DBG_ERROR("SyncServiceImplementation: device does not support firmware update");
                finished(6);
                return SyncResultFailed;
            }
            if (++counted >= kUpdateModeAttempts) {
                DBG_ERROR("SyncServiceImplementation: failed to put device into update mode: Timeout");
                finished(6);
                return SyncResultFailed;
            }
        }

        // Upload: the start block, then the rest in blocks of at most 512 bytes.
        progress(10);
        Timer timer;
        timer.restart();
        DBG_INFO("SyncServiceImplementation: starting firmware update");
        bool started = false;
        int attempts = kUploadStartTries;
        // Each failed start waits mTiming.uploadStartRetry before the next try. The loop also ends
        // as soon as the current device is cleared.
        while (--attempts != 0 && getCurrentDevice()) {
            Task::NSP::FirmwareUploadStart start(image.get(), kFirmwareStartBlock, device.get());
            const Task::TaskResult result = start.runTask();
            if (result == Task::TASK_RESULT_OK) {
                started = true;
                break;
            }
            DBG_ERROR("SyncServiceImplementation: error during firmware update: %s",
                      Task::DeviceTask::taskResultStr(result));
            std::this_thread::sleep_for(mTiming.uploadStartRetry);
        }
        // A device lost after a successful start also ends the job here with code 7.
        if (!started || !getCurrentDevice()) {
            DBG_ERROR("SyncServiceImplementation: Giving up.");
            finished(7);
            return SyncResultFailed;
        }
        // The bytes after the start block, sent in kDataBlock pieces. For example, 1100 data bytes
        // go as 512, 512 and 76.
        const std::uint32_t dataBytes = size - static_cast<std::uint32_t>(kFirmwareStartBlock);
        std::uint32_t sent = 0;
        int reported = 10;
        while (sent < dataBytes) {
            const std::uint32_t n = std::min(dataBytes - sent, kDataBlock);
            Task::NSP::FirmwareUploadData block(image.get() + kFirmwareStartBlock + sent, n, device.get());
            const Task::TaskResult result = block.runTask();
            if (result != Task::TASK_RESULT_OK) {
                DBG_ERROR("SyncServiceImplementation: firmware update failed: %s",
                          Task::DeviceTask::taskResultStr(result));
                finished(7);
                return SyncResultFailed;
            }
            sent += n;
            // 10 to 40 over the data, never below a value already reported.
            reported = std::max(
                reported, 10 + static_cast<int>(static_cast<double>(sent) / dataBytes * 0.3 * 100 + 0.1));
            progress(reported);
        }

        // Restart into the new firmware.
        DBG_INFO(
            "SyncServiceImplementation: firmware update done, continuing to setting restore. (%f seconds)",
            timer.elapsed());
        progress(40);
        DBG_INFO("SyncServiceImplementation: Resetting device...");
        // From here on the firmware is already written, so every failure reports 8.
        if (!resetForRestart(device)) {
            finished(8);
            return SyncResultFailed;
        }
        if (!waitForDeviceRestart()) {
            finished(8);
            return SyncResultFailed;
        }

        // Restore.
        device = getCurrentDevice();
        progress(50);
        // The device fetched after the restart is the promoted boot device. Without one, the
        // restore cannot run.
        if (!device || Util::restoreBinaryAreas(device, settings) != DEVICE_RESULT_OK) {
            finished(8);
            return SyncResultFailed;
        }
        progress(60);
        // The time is forced even when automatic time sync is switched off.
        syncDeviceTime(true);
        progress(65);
        // A background updater takes over the progress from 0.65, paced by
        // mTiming.firmwareRestoreDuration, until the restore below ends.
        startProgressUpdate(0.65f, 0.3f, progress,
                            static_cast<float>(mTiming.firmwareRestoreDuration.count()));

        if (serviceSynced) {
            DBG_INFO("SyncServiceImplementation: starting post-update sync to tell Qovelo that the firmware "
                     "has been "
                     "updated and get SGEE");
            // A failed post-update sync is only logged; the job still reports success.
            if (syncDevice() != SyncResultOk)
                DBG_ERROR(
                    "SyncServiceImplementation: post-update sync failed. Firmware was still updated ok.");
        } else {
            DBG_INFO("SyncServiceImplementation: no post-update sync because Qovelo did not work with us");
            updateSgeeToDevice();
        }

        DBG_INFO("SyncServiceImplementation: restoring settings.");
        // The restore's result is not checked, so a partial restore still ends in code 0.
        Util::restoreSettings(device, settings, timelinePart, deviceHistory);
        stopProgressUpdate();
        DBG_INFO("SyncServiceImplementation: firmware update completed.");
        // Marks the forced-firmware recovery step as done; setCurrentDevice clears it again for
        // the next device.
        if (mpFirmwareRecoveryTask)
            mpFirmwareRecoveryTask->setDone(true);
        progress(100);
        finished(0);
        return SyncResultOk;
    } catch (const std::exception& e) {
        DBG_ERROR("SyncServiceImplementation: exception catched during firmware update: %s", e.what());
    } catch (...) {
        DBG_ERROR("SyncServiceImplementation: exception catched during firmware update: %s", "unknown");
    }
    // An exception may come after the progress updater was started, and it must not keep running
    // past the job.
    if (mProgressRunning)
        stopProgressUpdate();
    finished(6);
    return SyncResultFailed;
}

} // namespace Vermila
