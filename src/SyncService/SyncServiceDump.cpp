// The device dump: the current device's external flash read in update mode into a file or a
// zip archive.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "SyncService/DeviceDumpFile.h"
#include "Tasks/NspTaskSession.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <vector>

namespace Vermila
{

// Reads all of the current device's external flash into memory, restarts the device, and then
// writes the bytes with the current time through writeDeviceDump. It returns SyncResultOk only
// when every step succeeds; any failure or caught exception gives SyncResultFailed. Progress goes
// to the client as 5 at the start, 10 after update mode, up to 80 over the read, 85 after the
// restart and 100 at the end.
SyncResultCode SyncServiceImplementation::takeDeviceDump(const std::string& fileName, bool compress)
{
    if (onWorkerThread()) {
        // The worker is the thread that would bring the device back after each restart.
        DBG_ERROR("SyncServiceImplementation::takeDeviceDump: refused on the worker thread");
        return SyncResultFailed;
    }
    // A snapshot of the current device. Null means nothing is connected, so nothing is contacted.
    std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device) {
        DBG_ERROR("SyncServiceImplementation: device not connected.");
        return SyncResultFailed;
    }
    // Progress reaches the client only when one is set; without a client the dump still runs
    // silently.
    const auto progress = [this](int percent) {
        if (mpClient)
            mpClient->firmwareUpdateProgress(percent);
    };
    try {
        progress(5);
        // A device that offers firmware.bootupdate is switched into update mode first. A device
        // without that option goes straight to the firmware.upload check below.
        if (device->hasOption("firmware.bootupdate")) {
            DBG_INFO("SyncServiceImplementation: preparing device for firmware update");
            Task::NSP::SystemUpdateMode updateMode(device.get());
            // The wait is registered before the command is sent. A device that reappears under
            // this serial while the task still runs is then held by the worker as the boot device
            // instead of being handled as a new connection.
            beginRestartWait(getCurrentSerial());
            const Task::TaskResult result = updateMode.runTask();
            if (result != Task::TASK_RESULT_OK) {
                DBG_ERROR("SyncServiceImplementation: failed to put device into update mode: %s",
                          Task::DeviceTask::taskResultStr(result));
                // No restart will follow a failed switch, so the registration is withdrawn here.
                cancelRestartWait();
                return SyncResultFailed;
            }
            // This returns false on a timeout or while the engine is stopping; it clears the
            // registration itself in both cases.
            if (!waitForDeviceRestart()) {
                DBG_ERROR("SyncServiceImplementation: timeout while waiting for device restart");
                return SyncResultFailed;
            }
            progress(10);
        }

        // After a restart the promoted boot device is the current one, so the pointer is fetched
        // again.
        device = getCurrentDevice();
        if (!device || !device->hasOption("firmware.upload")) {
            DBG_ERROR("SyncServiceImplementation: device does not support firmware update");
            return SyncResultFailed;
        }
        const std::uint32_t size = device->getExtFlashSize();
        if (size == 0) {
            std::cout << "Error: device does not have external flash" << std::endl;
            return SyncResultFailed;
        }

        DBG_DEBUG("Reading %d bytes from device.", static_cast<int>(size));
        std::vector<std::uint8_t> dump;
        dump.reserve(size);
        // Each read takes min(remaining, 512) bytes. A size of 1300 is read as 512, 512 and 276.
        std::vector<std::uint8_t> buffer(512);
        std::uint32_t address = 0;
        while (address < size) {
            const std::uint32_t n = std::min<std::uint32_t>(size - address, 512);
            // deviceLost clears the current device, so a disconnect ends the loop at the next
            // block instead of reading from a lost device.
            if (!getCurrentDevice()) {
                DBG_ERROR("Error: device lost while taking dump");
                return SyncResultFailed;
            }
            const DeviceResult result = device->readExtFlash(address, buffer.data(), n);
            if (result != DEVICE_RESULT_OK) {
                DBG_ERROR("Error: %s", EndDevice::getResultStr(result));
                return SyncResultFailed;
            }
            address += n;
            // Only the n bytes actually read are appended, so the last, shorter block adds no
            // stale buffer bytes.
            dump.insert(dump.end(), buffer.begin(), buffer.begin() + n);
            // Progress is address/size scaled to 0..80, plus 0.1 before truncation. With a size of
            // 1024, the first block gives 512/1024*80+0.1 = 40.1 → 40 and the second gives 80.
            progress(static_cast<int>(static_cast<double>(address) / size * 0.8 * 100 + 0.1));
        }

        DBG_INFO("SyncServiceImplementation: Resetting device...");
        // The data is already in memory, but a failed reset still ends the dump without writing a
        // file.
        if (!resetForRestart(device))
            return SyncResultFailed;
        if (!waitForDeviceRestart())
            return SyncResultFailed;
        progress(85);

        const DeviceDumpWrite written = writeDeviceDump(fileName, compress, dump, std::time(nullptr));
        if (written.fileFailed) {
            DBG_ERROR("SyncServiceImplementation: cannot write device dump: %s", written.reason.c_str());
            return SyncResultFailed;
        }
        // Any nonzero compression status counts as a failure, even though the file step itself
        // succeeded.
        if (written.zipStatus != 0) {
            DBG_ERROR("SyncServiceImplementation: error while compressing device dump: %d",
                      written.zipStatus);
            return SyncResultFailed;
        }
        progress(100);
        return SyncResultOk;
    } catch (const std::exception& e) {
        // Exceptions from the tasks, the device or the writer end up here and fall through to
        // SyncResultFailed.
        DBG_ERROR("SyncServiceImplementation: exception catched while dumping: %s", e.what());
    } catch (...) {
        DBG_ERROR("SyncServiceImplementation: exception catched while dumping: %s", "unknown");
    }
    return SyncResultFailed;
}

} // namespace Vermila
