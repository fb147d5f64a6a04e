// Satellite-data files: the scheduled download, the download on request and the writing of the
// files to the current device.
#include "SyncService/SyncServiceImplementation.h"

#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "REST/WebService.h"
#include "SGEE/Sgee.h"
#include "SyncService/SatelliteData.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/scoped_array.hpp>

namespace Vermila
{

namespace
{

constexpr const char* kGpsOrbitPath = "/devices/gpsorbit/binary";
constexpr const char* kGlonassOrbitPath = "/devices/glonassorbit/binary";

} // namespace

SyncResultCode SyncServiceImplementation::downloadSgee()
{
    const int gps = downloadSgeeFile(kGpsOrbitPath, Util::getGpsSgeeFilename());
    if (gps != SyncResultOk)
        return static_cast<SyncResultCode>(gps);
    const std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device || !device->hasOption("glonass.download"))
        return SyncResultOk;
    return static_cast<SyncResultCode>(downloadSgeeFile(kGlonassOrbitPath, Util::getGlonassSgeeFilename()));
}

SyncResultCode SyncServiceImplementation::updateSgeeToDevice()
{
    const int gps =
        updateSgeeFileToDevice(kGpsOrbitPath, Util::getGpsSgeeFilename(), LogLibrary::SYNC_GROUP_SGEE);
    if (gps != SyncResultOk)
        return static_cast<SyncResultCode>(gps);
    const std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device || !device->hasOption("glonass.download"))
        return SyncResultOk;
    return static_cast<SyncResultCode>(updateSgeeFileToDevice(
        kGlonassOrbitPath, Util::getGlonassSgeeFilename(), LogLibrary::SYNC_GROUP_GLONASS));
}

void SyncServiceImplementation::checkSgeeDownload(const std::string& path,
                                                  const boost::filesystem::path& file,
                                                  boost::posix_time::ptime& nextCheck, int& retryMinutes)
{
    const boost::posix_time::ptime now = mTiming.localNow();
    if (!nextCheck.is_not_a_date_time() && now < nextCheck)
        return;
    const int result = downloadSgeeFile(path, file);
    const SatelliteSchedule schedule{mTiming.sgeeSuccessMinMinutes, mTiming.sgeeSuccessMaxMinutes,
                                     mTiming.sgeeRetryStartMinutes, mTiming.sgeeRetryMaxMinutes};
    const SatelliteWindow window = nextSatelliteWindow(result == SyncResultOk, retryMinutes, schedule);
    const int minutes = mTiming.drawUniform(window.low, window.high);
    DBG_DEBUG("SyncServiceImplementation::checkSgeeDownload: next SGEE download in %d minutes (%d..%d)",
              minutes, window.low, window.high);
    nextCheck = now + boost::posix_time::minutes(minutes);
}

int SyncServiceImplementation::downloadSgeeFile(const std::string& path, const boost::filesystem::path& file)
{
    std::lock_guard<std::mutex> lock(mSgeeMutex);
    // The service's base address, the path and the application key, as the facade's createUrl
    // builds it.
    const std::string url =
        (mpWebService ? mpWebService->getServerUrl() : std::string()) + path + "?appkey=" + mAppKey;
    DBG_INFO("SyncServiceImplementation::downloadSgeeFile %s", file.string().c_str());
    if (downloadSatelliteFile(url, std::filesystem::path(file.string()),
                              std::chrono::duration_cast<std::chrono::milliseconds>(mTiming.downloadStall))) {
        DBG_INFO("SyncServiceImplementation::downloadSgeeFile done");
        return SyncResultOk;
    }
    DBG_ERROR("SyncServiceImplementation::downloadSgeeFile failed, will try again soon");
    return SyncResultFailed;
}

int SyncServiceImplementation::updateSgeeFileToDevice(const std::string& path,
                                                      const boost::filesystem::path& file,
                                                      LogLibrary::SyncGroup group)
{
    // The download takes mSgeeMutex itself, so it runs before the lock below.
    try {
        if (!boost::filesystem::exists(file) && downloadSgeeFile(path, file) != SyncResultOk)
            return SyncResultFailed;
    } catch (const boost::filesystem::filesystem_error& e) {
        DBG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice '%s' : Exception %s",
                  file.string().c_str(), e.what());
    }
    DBG_INFO("SyncServiceImplementation::updateSgeeFileToDevice %s starting", file.string().c_str());
    std::lock_guard<std::mutex> lock(mSgeeMutex);

    boost::scoped_array<unsigned char> data;
    unsigned int size = 0;
    if (!Util::readSGEEFile(file, data, size)) {
        DBG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice failed. cannot open file '%s'",
                  file.string().c_str());
        return SyncResultFailed;
    }
    // A file too short for its date, or with a date off the calendar, is not written.
    const std::optional<boost::gregorian::date> fileDate = satelliteFileDate(data.get(), size);
    if (size == 0 || !fileDate) {
        DBG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice failed. file '%s' is not valid",
                  file.string().c_str());
        return SyncResultFailed;
    }
    DBG_INFO("SyncServiceImplementation::updateSgeeFileToDevice size: %d bytes, date: %s",
             static_cast<int>(size), boost::gregorian::to_simple_string(*fileDate).c_str());

    const std::shared_ptr<EndDevice> device = getCurrentDevice();
    if (!device) {
        DBG_ERROR("SyncServiceImplementation::updateSgeeFileToDevice: device missing.");
        return SyncResultNoDevice;
    }
    const auto watch = std::dynamic_pointer_cast<KestivaDevice>(device);
    if (!watch) {
        DBG_ERROR(
            "SyncServiceImplementation::updateSgeeFileToDevice: device class type %s does not support sgee "
            "writing.",
            device->getClassName().c_str());
        return SyncResultFailed;
    }

    sirfSgeeAge age;
    DeviceResult result = DEVICE_RESULT_ERROR;
    if (group == LogLibrary::SYNC_GROUP_SGEE)
        result = watch->getSgeeAge(&age);
    else if (group == LogLibrary::SYNC_GROUP_GLONASS)
        result = watch->getGlonassAge(&age);
    if (result == DEVICE_RESULT_OK) {
        // A record whose date is off the calendar counts as no valid data.
        const std::optional<boost::gregorian::date> deviceDate = satelliteAgeDate(age);
        if (deviceDate && *deviceDate >= *fileDate) {
            DBG_INFO("SyncServiceImplementation::updateSgeeFileToDevice found current sgee in device, "
                     "skipping update");
            return SyncResultOk;
        }
        if (!deviceDate)
            DBG_INFO("SyncServiceImplementation::updateSgeeFileToDevice did not find valid old sgee, update");
    } else {
        DBG_INFO(
            "SyncServiceImplementation::updateSgeeFileToDevice could not check SGEE age (%s), continuing to "
            "update anyway",
            EndDevice::getResultStr(result));
    }

    if (group == LogLibrary::SYNC_GROUP_SGEE) {
        result = watch->updateSgee(data.get(), size);
    } else if (group == LogLibrary::SYNC_GROUP_GLONASS) {
        result = watch->updateGlonass(data.get(), size);
    } else {
        DBG_ERROR("SyncServiceImplementation:updateSgeeFileToDevice Incompatible sgee file");
        return SyncResultFailed;
    }
    if (result != DEVICE_RESULT_OK) {
        DBG_ERROR("SyncServiceImplementation:updateSgeeFileToDevice failed");
        return SyncResultFailed;
    }
    DBG_INFO("SyncServiceImplementation::updateSgeeFileToDevice done");
    LogLibrary::appInstance()->setLastSyncStatus(watch->getSerialNumber(), group, true, std::string());
    return SyncResultOk;
}

} // namespace Vermila
