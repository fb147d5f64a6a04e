/*
 * Shows a 2048-byte picture read from standard input on the device. Without a notification id, the
 * current NSP device's display is captured, then locked, then filled buffer by buffer, each step a
 * display task run on the calling thread. With an id, the picture becomes a TML notification
 * document handed to screentestTmlService. screentest_clear runs only the capture and lock steps.
 * Every chain stops at the first failed task, whose message is already printed.
 */
#include "zib/ScreenTest.h"

#include "zib/DeviceWait.h"
#include "zib/Options.h"

#include "Common/XmlEscape.h"
#include "Device/NspEndDevice.h"
#include "Tasks/NspTaskDisplay.h"

#include <array>
#include <iostream>
#include <memory>

std::function<int(const std::string& tml)> screentestTmlService;

namespace
{

// Integer division: with 128-byte buffers, 2048 / 128 = 16 writes; any remainder of the picture
// would be left out of the loop.
constexpr std::size_t kDisplayBuffers = kScreenTestPictureSize / Task::NSP::WriteBuffer::kBufferSize;

bool runDisplayTask(Task::DeviceTask& task)
{
    if (task.runTask() == Task::TASK_RESULT_OK)
        return true;
    if (!quiet)
        std::cout << std::endl
                  << "Error: " << Task::DeviceTask::taskResultStr(task.taskResult()) << std::endl
                  << std::endl;
    return false;
}

bool captureAndLock(EndDevice& device)
{
    // The display tasks need an NSP host; any other device is refused as the tasks would be.
    if (!dynamic_cast<NspEndDevice*>(&device) || !dynamic_cast<NspEndDevice&>(device).getHost()) {
        if (!quiet)
            std::cout << std::endl
                      << "Error: " << Task::DeviceTask::taskResultStr(Task::TASK_RESULT_NOT_SUPPORTED)
                      << std::endl
                      << std::endl;
        return false;
    }
    Task::NSP::CaptureDisplay capture(&device);
    // Lock runs only after a successful capture; the first failure ends the chain, and
    // runDisplayTask has already printed its result.
    if (!runDisplayTask(capture))
        return false;
    Task::NSP::LockScreen lock(&device);
    return runDisplayTask(lock);
}

} // namespace

std::string screentestNotification(const std::string& notificationId, const unsigned char* picture)
{
    std::string tml = "<tml><UserNotification><Id>" + Util::xmlEscaped(notificationId) +
                      "</Id><Bitmap><Size>" + std::to_string(kScreenTestPictureSize) + "</Size>";
    // Each byte becomes its own decimal element, e.g. bytes 0x00 and 0xFF give
    // <Data>0</Data><Data>255</Data>. The picture must hold at least kScreenTestPictureSize bytes.
    for (std::size_t i = 0; i < kScreenTestPictureSize; ++i)
        tml += "<Data>" + std::to_string(static_cast<unsigned>(picture[i])) + "</Data>";
    tml += "</Bitmap></UserNotification></tml>";
    return tml;
}

int screentest()
{
    if (!waitForEndDevice(0))
        return -1;
    if (!quiet)
        std::cout << std::endl;
    return screentest_sendimage() != 0 ? -1 : 0;
}

int screentest_sendimage()
{
    std::array<unsigned char, kScreenTestPictureSize> picture{};
    if (!quiet)
        std::cout << "Reading from stdin.." << std::flush;
    // Short input leaves the rest of the value-initialised array as zeros. clear() resets the eof
    // and fail state so later reads of standard input still work.
    std::cin.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    std::cin.clear();
    int result = 0;
    if (!notificationID.empty()) {
        if (!quiet)
            std::cout << "Creating tml..." << std::flush;
        const std::string tml = screentestNotification(notificationID, picture.data());
        // With no service registered this path yields -1, and "Done." is still printed below.
        result = screentestTmlService ? screentestTmlService(tml) : -1;
    } else {
        const std::shared_ptr<EndDevice> device = currentDevice();
        if (!device)
            return -1;
        if (!captureAndLock(*device))
            return -1;
        if (!quiet)
            std::cout << "Sending display data..." << std::flush;
        for (std::size_t i = 0; i < kDisplayBuffers; ++i) {
            // Buffer index i selects the slice starting at i * kBufferSize, e.g. buffer 3 covers
            // bytes 384 to 511 with 128-byte buffers.
            Task::NSP::WriteBuffer write(static_cast<unsigned char>(i),
                                         picture.data() + i * Task::NSP::WriteBuffer::kBufferSize,
                                         device.get());
            if (!runDisplayTask(write))
                return -1;
        }
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return result;
}

int screentest_clear()
{
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    // Unlike screentest there is no device wait here: with no current device it fails at once.
    return captureAndLock(*device) ? 0 : -1;
}
