/*
 * Uploads the loaded image to the device that waitForEndDevice finds, choosing by device family. A
 * Kestiva device, after an optional reboot into update mode, takes a ti or ti2 image through the
 * target's task list, or a TFI image through the boot-loader start, data and finish commands. A
 * Talvo device takes TFI3, and a bin image is first turned into TFI3 in tfiFirmwareData. Each step
 * holds the current device as a shared_ptr while it uses it. After a successful upload the device
 * is reset or its application started, unless --noreset.
 */
#include "zib/FirmwareCommands.h"

#include "zib/DeviceWait.h"
#include "zib/MemoryDump.h"
#include "zib/Options.h"

#include "Common/Timer.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/Mivor/MivorDevice.h"
#include "Duraridev/Protocol/ProtocolBase.h"
#include "Firmware/FirmwareTarget.h"
#include "Firmware/FirmwareTargetCortex.h"
#include "Firmware/TuvaroFirmware.h"
#include "Tasks/NspTaskFirmware.h"
#include "Tasks/NspTaskSession.h"
#include "Tasks/TaskList.h"

#include <boost/progress.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

namespace
{

// After each failed attempt, including the last, pause() runs; with the default sleep, four
// failures wait 8 seconds before giving up.
constexpr int kStartAttempts = 4;
std::function<void()> s_pause;

void pause()
{
    // s_pause is empty until setFirmwareRetryPause stores a function; then it replaces the sleep.
    if (s_pause)
        s_pause();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
}

std::string resultName(Task::TaskResult r)
{
    return Task::DeviceTask::taskResultStr(r);
}

// The console bar of a programming run (scale 100, a line end first); none when quiet, and
// the progress callback then stays silent too.
std::unique_ptr<boost::progress_display> progressBar()
{
    if (quiet)
        return nullptr;
    return std::make_unique<boost::progress_display>(100, std::cout, "\n", "", "");
}

Task::TaskResult runList(Task::TaskList& list, boost::progress_display* bar)
{
    // The bar is null when quiet, and flashProgressCB receives that null.
    list.setProgressCallback(&flashProgressCB, bar);
    return list.runTasks();
}

// Up to four start commands, each on the device that is current at the time; false when all
// failed or the device went away (reported).
bool startUpload(const std::uint8_t* header, std::uint32_t headerSize, bool v3Start)
{
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // The device is fetched afresh on each attempt, so a device that reconnects between
        // attempts is used; the loop stops as soon as none is present.
        const std::shared_ptr<EndDevice> device = currentDevice();
        if (!device)
            break;
        if (!quiet)
            std::cout << "Starting programming..." << std::flush;
        std::unique_ptr<Task::NSP::FirmwareUploadStart> start;
        // The header points into tfiFirmwareData, which must stay unchanged until the start task
        // has run.
        if (v3Start)
            start = std::make_unique<Task::NSP::FirmwareV3UploadStart>(header, headerSize, device.get());
        else
            start = std::make_unique<Task::NSP::FirmwareUploadStart>(header, headerSize, device.get());
        const Task::TaskResult r = start->runTask();
        if (r == Task::TASK_RESULT_OK)
            return true;
        if (!quiet)
            std::cout << "Error: " << resultName(r) << std::endl;
        pause();
    }
    if (!quiet) {
        std::cout << "Giving up.";
        // "(Device lost)" is added only when no device is current at the moment of giving up.
        if (!currentDevice())
            std::cout << " (Device lost)";
        std::cout << std::endl;
    }
    return false;
}

// The image after its header, in pieces of at most `piece` bytes.
int sendData(const std::shared_ptr<EndDevice>& device, std::uint32_t headerSize, std::uint32_t piece)
{
    if (!quiet)
        std::cout << "Done." << std::endl << "Programming" << std::endl;
    Task::TaskList list(device.get());
    const auto bar = progressBar();
    // The data is cut into pieces: a 1000-byte image with a 32-byte header and 512-byte pieces
    // gives tasks at offset 32 (512 bytes) and 544 (456 bytes). The tasks point into
    // tfiFirmwareData.
    for (std::size_t at = headerSize; at < tfiFirmwareData.size();) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(piece, tfiFirmwareData.size() - at));
        list.addTask(new Task::NSP::FirmwareUploadData(tfiFirmwareData.data() + at, n, device.get()));
        at += n;
    }
    const Task::TaskResult r = runList(list, bar.get());
    if (r != Task::TASK_RESULT_OK) {
        if (!quiet)
            std::cout << std::endl << "Error: " << resultName(r) << std::endl;
        return -1;
    }
    return 0;
}

void finishUpload(const std::shared_ptr<EndDevice>& device)
{
    if (!quiet)
        std::cout << "Finishing upload .." << std::flush;
    Task::NSP::FirmwareUploadFinished finish(device.get());
    const Task::TaskResult r = finish.runTask();
    // A failed finish is reported and paused on, but the upload still counts as successful.
    if (r != Task::TASK_RESULT_OK) {
        if (!quiet)
            std::cout << "Error: " << resultName(r) << std::endl;
        pause();
    }
}

void printDone(const Timer& timer)
{
    if (!quiet)
        std::cout << "Done. (" << timer.elapsed() << " seconds)" << std::endl;
}

// Boot-loader road: the whole TFI image, header first. Returns 0 or -1.
int uploadTfi(std::uint32_t headerSize, bool v3Start, std::uint32_t pieceCap, bool finishAlways)
{
    // An image shorter than its header is rejected before any command reaches the device.
    if (tfiFirmwareData.size() < headerSize) {
        std::cout << "Error: invalid TFI firmware " << std::endl;
        return -1;
    }
    Timer timer;
    if (!startUpload(tfiFirmwareData.data(), headerSize, v3Start))
        return -1;
    // The device current after the start commands is the one that receives the data.
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device) {
        if (!quiet)
            std::cout << "Giving up. (Device lost)" << std::endl;
        return -1;
    }
    // The piece size is the smaller of the device's packet data length and the cap: 512 for
    // Kestiva, no practical cap for Talvo.
    const std::uint32_t piece = std::min(device->getMaxPacketDataLength(), pieceCap);
    if (sendData(device, headerSize, piece) != 0)
        return -1;
    // Only the Mivor line of the watch family (the class and what derives from it) expects the
    // finishing command.
    if (finishAlways || dynamic_cast<MivorDevice*>(device.get()))
        finishUpload(device);
    printDone(timer);
    return 0;
}

int uploadKestiva(std::shared_ptr<EndDevice> device)
{
    // With "firmware.bootupdate", the device is switched to update mode and this reference is
    // dropped. The code then waits for a device with the same serial number and continues with the
    // one that is current then.
    if (device->hasOption("firmware.bootupdate")) {
        if (!quiet)
            std::cout << "Booting device to BSL mode..." << std::endl;
        Task::NSP::SystemUpdateMode update(device.get());
        const Task::TaskResult r = update.runTask();
        if (r != Task::TASK_RESULT_OK) {
            if (!quiet)
                std::cout << std::endl << "Error: " << resultName(r) << std::endl << std::endl;
            return -1;
        }
        if (!quiet)
            std::cout << "Done." << std::endl;
        const std::string serial = device->getSerialNumber();
        device.reset();
        if (!waitForEndDevice(serial))
            return -1;
        device = currentDevice();
        if (!device)
            return -1;
    }
    if (!device->hasOption("firmware.upload")) {
        std::cout << "Error: Device does not support firmware uploading" << std::endl << std::endl;
        return -1;
    }
    const std::string& type = firmwareType;
    if (type == "ti" || type == "ti2") {
        if (!pFirmware) {
            std::cout << "Error: no firmware loaded" << std::endl;
            return -1;
        }
        // ti2 images use the OstrelV2 target and ti images the Ostrel target; the target builds
        // the whole task list itself.
        auto target = getFirmwareTargetFromName(type == "ti2" ? "OstrelV2" : "Ostrel");
        target->optimize(*pFirmware);
        if (!target->validate(*pFirmware)) {
            std::cout << "Error: firmware is invalid for device " << device->getName() << std::endl;
            return -1;
        }
        Task::TaskList list(device.get());
        target->getTasks(list, *pFirmware);
        Timer timer;
        if (!quiet)
            std::cout << "Programming" << std::endl;
        const auto bar = progressBar();
        // The timer is restarted right before the run, so setup time is not counted.
        timer.restart();
        const Task::TaskResult r = runList(list, bar.get());
        if (r != Task::TASK_RESULT_OK) {
            if (!quiet)
                std::cout << std::endl << "Error: " << resultName(r) << std::endl << std::endl;
            return -1;
        }
        if (!quiet)
            std::cout << std::endl << "Done. (" << timer.elapsed() << " seconds)" << std::endl;
        if (pFirmware->getSize("ext") != 0 && handle_extflash(pFirmware->getSegment("ext")) != 0)
            return -1;
        return 0;
    }
    // For TFI, the header size and v3 start follow the type, pieces are capped at 512 bytes, and
    // only a Mivor device gets the finish command.
    if (type == "tfi" || type == "tfi2" || type == "tfi3")
        return uploadTfi(type == "tfi3" ? DDR::kTfiV3HeaderSize : DDR::kTfiHeaderSize, type == "tfi3", 512,
                         false);
    // Binary and HEX images fit neither road; success must not be reported for them.
    std::cout << "Error: firmware type '" << type << "' cannot be uploaded to this device; use ti, ti2 or tfi"
              << std::endl;
    return -1;
}

int uploadTalvo(const std::shared_ptr<EndDevice>& device)
{
    // A bin image is wrapped as TFI3 with version 0.0.0 and the any-device and any-hardware flags.
    // It then replaces tfiFirmwareData, and firmwareType becomes "tfi3" for the rest of the run.
    if (firmwareType == "bin") {
        if (!pFirmware) {
            std::cout << "Error: no firmware loaded" << std::endl;
            return -1;
        }
        if (!quiet)
            std::cout << "Preparing firmware for update..." << std::flush;
        DDR::FirmwareTargetTalvo target(device->getDeviceFamily());
        target.setBlockSize(4096);
        target.optimize(*pFirmware);
        if (!target.validate(*pFirmware)) {
            std::cout << "Error: firmware is invalid for device " << device->getName() << std::endl;
            return -1;
        }
        DDR::TuvaroFirmware image(*pFirmware);
        DDR::TFIVersionInternal version(0, 0, 0);
        std::uint16_t flags = DDR::TFI_FLAG_ALLOW_ANY_DEVICE | DDR::TFI_FLAG_ALLOW_ANY_HARDWARE;
        int format = 3;
        image.setProperty("version", &version);
        image.setProperty("flags", &flags);
        image.setProperty("fileformat", &format);
        if (!talvoSdRootPath.empty())
            image.appendFileSystem(talvoSdRootPath);
        unsigned char* data = nullptr;
        unsigned int size = 0;
        if (!image.serialize(target, &data, &size)) {
            if (!quiet)
                std::cout << "Failed" << std::endl << std::endl;
            return -1;
        }
        std::unique_ptr<unsigned char[]> owned(data);
        if (!quiet)
            std::cout << "Done. (" << size << " bytes)" << std::endl;
        tfiFirmwareData.assign(data, data + size);
        tfiFirmwareSize = size;
        firmwareType = "tfi3";
    }
    if (firmwareType != "tfi3") {
        if (!quiet)
            std::cout << "Use TFI3 for talvo." << std::endl;
        return -1;
    }
    // No piece cap and an unconditional finish command for Talvo.
    return uploadTfi(DDR::kTfiV3HeaderSize, false, 0xFFFFFFFFu, true);
}

int finalStep()
{
    // --noreset skips the final command and reports success.
    if (firmwareNoReset)
        return 0;
    // The device is fetched again, because the upload may have rebooted or replaced it.
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device) {
        std::cout << std::endl << "Error: device lost" << std::endl;
        return -1;
    }
    Task::TaskResult r;
    if (firmwareStartApp) {
        if (!quiet)
            std::cout << std::endl << "Starting application..." << std::flush;
        r = Task::NSP::SystemStartApp(device.get()).runTask();
    } else {
        if (!quiet)
            std::cout << std::endl << "Resetting device..." << std::flush;
        r = Task::NSP::SystemReset(device.get()).runTask();
    }
    if (r != Task::TASK_RESULT_OK) {
        if (!quiet)
            std::cout << std::endl << "Error: " << resultName(r) << std::endl << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

} // namespace

void setFirmwareRetryPause(std::function<void()> pause)
{
    // An empty function brings back the 2000-millisecond sleep.
    s_pause = std::move(pause);
}

int upload_firmware()
{
    try {
        if (!waitForEndDevice(Duraridev::PROTOCOL_TYPE_NSP))
            return -1;
        // Held while used: the lost callback may clear the current device at any time.
        const std::shared_ptr<EndDevice> device = currentDevice();
        if (!device)
            return -1;
        if (!quiet)
            std::cout << std::endl;
        const std::string family = device->getDeviceFamily();
        int result;
        if (family == "Kestiva")
            result = uploadKestiva(device);
        else if (family == "Talvo")
            result = uploadTalvo(device);
        else {
            std::cout << "Error: unsupported device family " << family << std::endl;
            return -1;
        }
        // The reset or application start runs only after an upload that returned 0.
        return result == 0 ? finalStep() : result;
    } catch (const std::exception& e) {
        std::cout << "Exception caught: " << e.what() << std::endl;
        return -1;
    }
}
