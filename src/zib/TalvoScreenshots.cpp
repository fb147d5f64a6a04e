/*
 * Turns the device's PXB screen images into PNG files on the host. One command has the device
 * capture its screen to a file, another converts one named device file, and a third converts every
 * file in the screenshot directory into the data directory. All three fetch the whole file through
 * the Talvo device's file loading, then decode the pixels and write the PNG through the shared
 * savePng step.
 */
#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"
#include "zib/PxbImage.h"
#include "zib/TalvoCommands.h"

#include "Common/SafePath.h"
#include "Common/debug.h"
#include "Device/Talvo/TalvoDevice.h"
#include "Main/Vermila.h"
#include "Tasks/NspTaskDisplay.h"

#include <iostream>
#include <memory>

namespace
{

// The whole device file; empty optional after "Failed." was printed.
std::optional<std::vector<std::uint8_t>> loadDeviceFile(const std::string& name)
{
    // A current device that is not a Talvo device gives the same "Failed." as a failed load.
    const auto device = std::dynamic_pointer_cast<TalvoDevice>(currentDevice());
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    const DeviceResult result = device ? device->loadFile(name.c_str(), &buffer, &size) : DEVICE_RESULT_ERROR;
    // The loaded buffer is freed on every return; on success its bytes are first copied into the
    // returned vector.
    const std::unique_ptr<std::uint8_t[]> owned(buffer);
    if (result != DEVICE_RESULT_OK) {
        std::cout << "Failed." << std::endl;
        return std::nullopt;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return std::vector<std::uint8_t>(buffer, buffer + size);
}

// Decodes and saves; 0 or -1 with the messages of both commands.
int savePng(const std::vector<std::uint8_t>& file, bool bigEndianPixels, const std::string& pngFile)
{
    std::string reason;
    const std::optional<Zib::RgbImage> image = Zib::decodePxb(file, bigEndianPixels, &reason);
    if (!image) {
        std::cout << "Error: invalid PXB image: " << reason << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Saving image to " << pngFile << "..." << std::flush;
    const std::vector<std::uint8_t> png = Zib::encodePng(*image);
    // An empty encoding, an empty target name and a failed write all give one message.
    if (png.empty() || pngFile.empty() || !FrontEnd::writeBytes(pngFile, png)) {
        std::cout << "Failed to open file" << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

} // namespace

int convPxbtoPng(const std::string& deviceFile, const std::string& pngFile)
{
    if (!quiet)
        std::cout << "Reading " << deviceFile << " from device." << std::endl;
    const auto file = loadDeviceFile(deviceFile);
    if (!file)
        return -1;
    // Device files converted here are decoded with big-endian pixels; a freshly taken screenshot
    // below is decoded without them.
    return savePng(*file, true, pngFile);
}

int talvo_take_screenshot()
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "talvo_take_screenshot"))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    if (!quiet)
        std::cout << "Taking screenshot..." << std::flush;
    Task::NSP::ScreenshotToFile shot(device.get());
    if (shot.runTask() != Task::TASK_RESULT_OK || !shot.getFilename()) {
        std::cout << "Failed: " << Task::DeviceTask::taskResultStr(shot.taskResult()) << std::endl;
        return -1;
    }
    const std::string deviceName = shot.getFilename();
    if (!quiet) {
        std::cout << "Done. device image name is: " << deviceName << std::endl;
        std::cout << "Downloading image from device..." << std::flush;
    }
    const auto file = loadDeviceFile(deviceName);
    if (!file)
        return -1;
    // The PNG is written to the path in the screenshotFilename option.
    return savePng(*file, false, screenshotFilename);
}

int talvo_get_screenshots()
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "talvo_get_screenshots"))
        return -1;
    std::vector<Task::NSP::DirectoryRead::DirEntry> entries;
    if (!talvoGetDirectory("0:/scrshots", entries))
        return -1;
    const std::filesystem::path dataDirectory(Vermila::getDataDirectory().generic_string());
    for (const auto& entry : entries) {
        // Only the last extension is replaced before the name is made safe: "SCR001.PXB" gives
        // stem SCR001, "a.b.c" gives a.b, and a name with no dot is kept whole.
        const std::size_t dot = entry.name.rfind('.');
        const std::string stem = dot == std::string::npos ? entry.name : entry.name.substr(0, dot);
        // The name comes from the device: one safe component, kept inside the data directory.
        std::filesystem::path png;
        try {
            png = Util::confinedPath(dataDirectory, Util::safeFileName(stem) + ".PNG");
        } catch (const std::exception& e) {
            DBG_ERROR("talvo_get_screenshots: %s", e.what());
            // A name that cannot be confined is logged and skipped while the other files are still
            // converted. The command returns 0 whatever each conversion returned.
            continue;
        }
        convPxbtoPng("0:/scrshots/" + entry.name, png.generic_string());
    }
    return 0;
}
