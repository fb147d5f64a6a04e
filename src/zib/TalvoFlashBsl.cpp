/*
 * Writes the boot-loader image named by the bslFile option into the device's flash from address 0,
 * after checking that it fits within kTalvoMaxBootloaderSize. The file is read whole into memory.
 * Each 512-byte block is then erased and written in turn, and the progress bar advances by the
 * bytes written.
 */
#include "zib/DeviceWait.h"
#include "zib/Options.h"
#include "zib/TalvoCommands.h"

#include "Device/EndDevice.h"
#include "Tasks/NspTaskReadMemory.h"

#include <boost/progress.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

int talvoFlashBsl()
{
    if (!waitForEndDevice(0) || !requireDeviceFamily("Talvo", "talvoFlashBsl"))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    if (!device)
        return -1;
    std::ifstream in(bslFile, std::ios::binary);
    if (!in) {
        std::cout << "Error: failed to read file '" << bslFile << "'" << std::endl;
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) {
        std::cout << "Error: failed to read file '" << bslFile << "'" << std::endl;
        return -1;
    }
    if (static_cast<std::uint64_t>(size) > kTalvoMaxBootloaderSize) {
        std::cout << "Error: bootloader is too big" << std::endl;
        return -1;
    }
    in.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
    // The read is skipped for an empty file; the loop below then flashes nothing and reports
    // success.
    if (!image.empty() && !in.read(reinterpret_cast<char*>(image.data()), size)) {
        std::cout << "Error: failed to read file '" << bslFile << "'" << std::endl;
        return -1;
    }
    in.close();

    constexpr std::uint32_t kBlock = 512;
    boost::progress_display progress(static_cast<unsigned long>(image.size()), std::cout, "\n", "", "");
    std::uint32_t address = 0;
    std::uint32_t remaining = static_cast<std::uint32_t>(image.size());
    while (remaining != 0) {
        // Example: 1300 bytes are flashed as blocks at 0, 512 and 1024, the last one 276 bytes
        // long. Each block is erased just before it is written.
        const std::uint32_t n = std::min(remaining, kBlock);
        Task::NSP::EraseFlash erase(address, n, device.get());
        if (erase.runTask() != Task::TASK_RESULT_OK) {
            std::cout << "Flash erase failed" << std::endl;
            return -1;
        }
        Task::NSP::WriteFlash write(address, image.data() + address, n, device.get());
        if (write.runTask() != Task::TASK_RESULT_OK) {
            if (!quiet)
                std::cout << "Error." << Task::DeviceTask::taskResultStr(write.taskResult());
            return -1;
        }
        address += n;
        remaining -= n;
        progress += n;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}
