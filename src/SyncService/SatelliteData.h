// Satellite-prediction files of the sync engine: the checks that decide whether a file or a
// device's age record holds a usable date, the schedule of the background downloads and the
// download of one file.
//
// File: the device buffer that Util::readSGEEFile makes ({u32 length, the file's bytes}); the
// issue date sits at buffer offsets 10..13 (Util::getSgeeDate). A file of fewer than 14 bytes,
// or one whose year, month and day are not a calendar date, is not valid.
// Age record (sirfSgeeAge, 9 bytes): valid flag, year, month, day, time stamp; a record whose
// flag is clear or whose date is not a calendar date means that the device holds no valid data.
//
// Threading: the free functions keep no state; downloadSatelliteFile blocks its caller for the
// whole transfer.
#pragma once

#include <boost/date_time/gregorian/greg_date.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct sirfSgeeAge;

namespace Vermila
{

// Shortest satellite-prediction file that holds its issue date.
constexpr std::size_t kMinSatelliteFileBytes = 14;

// The issue date of the file held in a device buffer of `size` bytes; nothing when the file is
// shorter than kMinSatelliteFileBytes or its date is not a calendar date.
std::optional<boost::gregorian::date> satelliteFileDate(const unsigned char* buffer, std::size_t size);
// The date of the data on the device; nothing when the record says the device holds none or its
// date is not a calendar date.
std::optional<boost::gregorian::date> satelliteAgeDate(const sirfSgeeAge& age);

// The window (minutes, both ends included) from which the next scheduled download is drawn.
struct SatelliteWindow {
    int low = 0;
    int high = 0;
};
// The schedule's constants, in minutes.
struct SatelliteSchedule {
    int successLow = 180;
    int successHigh = 195;
    int retryStart = 5;
    int retryMax = 30;
};
// After a download: successLow..successHigh and the retry window back to retryStart when it
// succeeded; otherwise retry..2*retry, and the retry window becomes min(3*retry, retryMax).
// From 5, failures give 5..10, 15..30, 30..60, 30..60 ...
SatelliteWindow nextSatelliteWindow(bool downloaded, int& retryMinutes,
                                    const SatelliteSchedule& schedule = {});

// Largest satellite-prediction file taken from the web service.
constexpr std::uint64_t kMaxSatelliteDownload = 4u * 1024 * 1024;

// Fetches the URL into `path`: the body goes to a temporary file beside it, which replaces the
// file only when the whole body arrived with HTTP 200 and is not empty. A failed transfer, a
// silence on the connection longer than `stall`, a body over `maxBytes`, another status or an
// unwritable directory leaves the old file as it was and no temporary file behind; false then,
// with the reason logged (the address with its key masked).
bool downloadSatelliteFile(const std::string& url, const std::filesystem::path& path,
                           std::chrono::milliseconds stall, std::uint64_t maxBytes = kMaxSatelliteDownload);

} // namespace Vermila
