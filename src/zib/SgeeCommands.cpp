/*
 * Handles the watch's SGEE data. It prints the age of the data held by a KestivaDevice, downloads
 * the GPS file and optionally the Glonass file from the configured server, and writes a file to
 * the watch. It also fetches the files through the device service. write_sgee checks the file's
 * 14-byte head, then writes either through a binary-area commander, when one exists for the
 * device, or with the device's own updateSgee.
 */
#include "zib/SgeeCommands.h"

#include "zib/BinaryAreaCommands.h"
#include "zib/DeviceService.h"
#include "zib/DeviceWait.h"
#include "zib/FrontEndIo.h"
#include "zib/Options.h"
#include "zib/QoveloCommands.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "REST/FileDownloader.h"
#include "REST/ServiceType.h"
#include "SGEE/Sgee.h"

#include <boost/scoped_array.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

namespace
{

// The file's issue date (bytes 10 and 11 the year, big-endian, 12 the month, 13
// the day) is read for the size line: a shorter file is no ephemeris file.
constexpr std::uintmax_t kSgeeMinimumSize = 14;

void removeIfPresent(const std::string& path)
{
    std::error_code error;
    // Error-code form: a missing file or a failed removal is ignored.
    std::filesystem::remove(path, error);
}

// The first 14 bytes of the file; false when it is shorter or unreadable.
bool readSgeeHead(const std::string& file, unsigned char (&head)[kSgeeMinimumSize], std::uintmax_t& size)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return false;
    // Set before the length test, so the caller sees the size of a too-short file; a path that is
    // not a regular file leaves it untouched.
    size = std::filesystem::file_size(file, error);
    if (error || size < kSgeeMinimumSize)
        return false;
    std::ifstream in(file, std::ios::binary);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(head), kSgeeMinimumSize));
}

} // namespace

int printSgeeAge(int glonass)
{
    if (!waitForEndDevice(0))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    auto* watch = dynamic_cast<KestivaDevice*>(device.get());
    if (!watch)
        return -1;
    sirfSgeeAge age;
    // Any nonzero glonass selects the Glonass age; both calls fill the same struct.
    const DeviceResult result = glonass ? watch->getGlonassAge(&age) : watch->getSgeeAge(&age);
    if (result != DEVICE_RESULT_OK) {
        std::cout << std::endl << "Error: " << EndDevice::getResultStr(result) << std::endl;
        return -1;
    }
    // Valid 0 prints N/A; otherwise the output is day.month.year, with the date fields widened to
    // unsigned so each prints as a number.
    if (age.valid == 0)
        std::cout << "SGEE: N/A" << std::endl;
    else
        std::cout << "SGEE: " << unsigned{age.day} << "." << unsigned{age.month} << "." << age.year
                  << ", timestamp " << static_cast<std::int32_t>(age.timestamp) << std::endl;
    return 0;
}

int download_sgee(const std::string& gpsPath, const std::string& glonassPath)
{
    // Both URLs use the same server base and application key; every printed URL passes through
    // redactAppkey.
    const std::string base = Qovelo::getServerUrl(qvServer);
    // Any earlier file at the path is removed first; removal errors are ignored.
    removeIfPresent(gpsPath);
    const std::string gpsUrl = Util::getSgeeUrl(base, applicationKey());
    Vivoda::FileDownloader downloader(gpsUrl, gpsPath);
    std::cout << "Downloading GPS SGEE from " << redactAppkey(gpsUrl) << " to "
              << FrontEnd::quotedPath(gpsPath) << std::endl;
    // A GPS failure returns before Glonass is tried.
    if (!downloader.download()) {
        std::cerr << "Failed to download GPS SGEE from " << redactAppkey(gpsUrl) << std::endl;
        return -1;
    }
    // An empty Glonass path means GPS only.
    if (glonassPath.empty())
        return 0;
    removeIfPresent(glonassPath);
    const std::string glonassUrl = Util::getGlonassUrl(base, applicationKey());
    downloader = Vivoda::FileDownloader(glonassUrl, glonassPath);
    std::cout << "Downloading Glonass SGEE from " << redactAppkey(glonassUrl) << " to "
              << FrontEnd::quotedPath(glonassPath) << std::endl;
    if (!downloader.download()) {
        std::cerr << "Failed to download Glonass SGEE from " << redactAppkey(glonassUrl) << std::endl;
        return -1;
    }
    return 0;
}

int write_sgee(const std::string& file)
{
    if (!waitForEndDevice(0))
        return -1;
    if (!requireDeviceFamily("Kestiva", "write_sgee"))
        return -1;
    const std::shared_ptr<EndDevice> device = currentDevice();
    auto* watch = dynamic_cast<KestivaDevice*>(device.get());
    if (!watch)
        return -1;
    unsigned char head[kSgeeMinimumSize] = {};
    std::uintmax_t fileSize = 0;
    boost::scoped_array<unsigned char> data;
    unsigned int size = 0;
    // Both the head check and Util::readSGEEFile must succeed. fileSize stays 0 when the path is
    // not a regular file.
    if (!readSgeeHead(file, head, fileSize) || !Util::readSGEEFile(file, data, size)) {
        // The debug log names only a file of 1 to 13 bytes; other failures get just the console
        // message.
        if (fileSize > 0 && fileSize < kSgeeMinimumSize)
            DBG_ERROR("write_sgee: %s has %llu bytes, too short for an ephemeris file", file.c_str(),
                      static_cast<unsigned long long>(fileSize));
        if (!quiet)
            std::cout << "Error: cannot open file " << file << std::endl;
        return -1;
    }
    if (!quiet) {
        std::cout << "Writing SGEE data from file " << file << std::endl;
        // Bytes 10 and 11 form the year big-endian, e.g. 0x01 and 0x02 give 0x0102 = 258; day and
        // month come from bytes 13 and 12.
        std::cout << "SGEE size: " << fileSize - 4 << " bytes, date: " << unsigned{head[13]} << "."
                  << unsigned{head[12]} << "." << (unsigned{head[10]} << 8 | unsigned{head[11]}) << std::endl;
    }
    DeviceResult result;
    std::unique_ptr<Zib::BinaryAreaCommander> commander(
        Zib::BinaryAreaCommander::createForEndDevice(device.get()));
    if (commander) {
        const std::string copy = file + ".bin";
        const bool written =
            Zib::BinaryAreaCommander::addSize(file, copy) && commander->write("GpsSGEE", copy, true);
        result = written ? DEVICE_RESULT_OK : DEVICE_RESULT_ERROR;
        commander.reset();
    } else {
        result = watch->updateSgee(data.get(), size);
    }
    if (result != DEVICE_RESULT_OK) {
        if (!quiet)
            std::cout << "Error: " << EndDevice::getResultStr(result) << std::endl << std::endl;
        return -1;
    }
    if (!quiet)
        std::cout << "Done." << std::endl;
    return 0;
}

int do_download_sgee()
{
    std::string gps, glonass;
    // No device service: -1 at once.
    if (!deviceService)
        return -1;
    // The fetched file names are discarded; only success decides the result.
    return deviceService->fetchSgeeFiles(gps, glonass) ? 0 : -1;
}
