/*
 * Checks the dates of satellite-prediction data from a device file or age record, plans the next
 * background download, and fetches one file over HTTP. The date checks turn date-library
 * exceptions into an empty result. The scheduler keeps its only state in the caller's retry
 * counter. The download streams the body into an atomic file that is committed only after every
 * check passes.
 */
#include "SyncService/SatelliteData.h"

#include "Common/AtomicFile.h"
#include "Common/debug.h"
#include "Device/Kestiva/KestivaDevice.h"
#include "REST/WebConnection.h"
#include "SGEE/Sgee.h"
#include "platform/http/HttpTransport.h"

#include <algorithm>
#include <memory>

namespace Vermila
{

namespace
{

// A calendar date, or nothing (the calendar's range is 1400..9999).
std::optional<boost::gregorian::date> calendarDate(unsigned year, unsigned month, unsigned day)
{
    // The date constructor throws for a year, month or day outside its range; that becomes an
    // empty result here.
    try {
        return boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                      static_cast<unsigned short>(day));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<boost::gregorian::date> satelliteFileDate(const unsigned char* buffer, std::size_t size)
{
    // The buffer is {u32 length, file}; the file itself must hold 14 bytes.
    if (!buffer || size < 4 + kMinSatelliteFileBytes)
        return std::nullopt;
    try {
        // Any exception from reading the date, a day outside the calendar included, gives an empty
        // result instead of reaching the caller.
        return Util::getSgeeDate(buffer, size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<boost::gregorian::date> satelliteAgeDate(const sirfSgeeAge& age)
{
    if (!age.valid)
        return std::nullopt;
    return calendarDate(age.year, age.month, age.day);
}

SatelliteWindow nextSatelliteWindow(bool downloaded, int& retryMinutes, const SatelliteSchedule& schedule)
{
    if (downloaded) {
        retryMinutes = schedule.retryStart;
        return {schedule.successLow, schedule.successHigh};
    }
    // The window comes from the retry value before it grows: with retry 15, a failure gives 15..30
    // and sets retry to min(45, 30) = 30.
    const SatelliteWindow window{retryMinutes, 2 * retryMinutes};
    retryMinutes = std::min(3 * retryMinutes, schedule.retryMax);
    return window;
}

bool downloadSatelliteFile(const std::string& url, const std::filesystem::path& path,
                           std::chrono::milliseconds stall, std::uint64_t maxBytes)
{
    // Log lines use only this masked form of the address.
    const std::string shownUrl = platform::http::maskUrlSecrets(url);
    auto request = platform::http::createRequest(url, "GET");
    if (!request) {
        DBG_ERROR("downloadSatelliteFile: unusable address %s", shownUrl.c_str());
        return false;
    }
    // The CA file from the web connection's global options is applied only when one is set.
    const auto caFile = Vivoda::WebConnection::mGlobalOptions.get_option<urdl::ssl::ca_file>();
    if (!caFile.empty())
        request->caFile = caFile.value();
    try {
        Util::AtomicFile file(path);
        std::uint64_t received = 0;
        platform::http::TransferPlan plan;
        plan.useProxy = false;
        plan.silenceLimit = stall;
        plan.maxBodyBytes = maxBytes;
        plan.sink = [&file, &received](const std::uint8_t* bytes, std::size_t n) {
            file.write(bytes, n);
            received += n;
        };
        const platform::http::TransferResult result = platform::http::transport().perform(*request, plan);
        // A missing status counts as 0, so it fails like any status other than 200.
        if (result.error || !result.completed || result.status.value_or(0) != 200) {
            DBG_ERROR("downloadSatelliteFile: %s: status %d, %s%s", shownUrl.c_str(),
                      result.status.value_or(0),
                      result.error ? result.error.message().c_str() : "incomplete body",
                      result.timedOut ? " (stalled)" : "");
            return false;
        }
        // An empty body returns before commit, so the previous file is not replaced by an empty
        // one.
        if (received == 0) {
            DBG_ERROR("downloadSatelliteFile: %s: empty body, file kept", shownUrl.c_str());
            return false;
        }
        file.commit();
        DBG_DEBUG("downloadSatelliteFile: %llu bytes into %s", static_cast<unsigned long long>(received),
                  path.string().c_str());
        return true;
    } catch (const std::exception& e) {
        DBG_ERROR("downloadSatelliteFile: %s: %s", shownUrl.c_str(), e.what());
        return false;
    }
}

} // namespace Vermila
