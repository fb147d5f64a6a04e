// Satellite-orbit prediction (SGEE) files: "sgee.7d" (GPS) and "glonass.7d" in the library's
// data directory, their download addresses, the buffer form the device commands take and the
// file's issue date. The file content is passed through unchanged.
//
// Device buffer: u32 little-endian file length, then the file's bytes.
// Issue date, at buffer offsets: 10 u16 big-endian year, 12 u8 month, 13 u8 day.
#pragma once

#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/scoped_array.hpp>

#include <cstddef>
#include <string>

namespace Util
{

boost::filesystem::path getGpsSgeeFilename();
boost::filesystem::path getGlonassSgeeFilename();

// serverUrl is the web-service base URL of the chosen environment; the key is appended as
// given.
std::string getSgeeUrl(const std::string& serverUrl, const std::string& appKey);
std::string getGlonassUrl(const std::string& serverUrl, const std::string& appKey);

// Fills buffer with the device buffer of the file and size with its length. False with size 0
// (buffer untouched) when the file cannot be opened, is too large for a 32-bit length, or
// yields fewer bytes than its measured length.
bool readSGEEFile(const boost::filesystem::path& path, boost::scoped_array<unsigned char>& buffer,
                  unsigned int& size);

// The issue date of a device buffer of size bytes. Throws std::out_of_range for a buffer of
// fewer than 14 bytes and the calendar's range exception for an impossible date.
boost::gregorian::date getSgeeDate(const unsigned char* buffer, std::size_t size);

} // namespace Util
