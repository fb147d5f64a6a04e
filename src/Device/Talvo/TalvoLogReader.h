// Reading one log file of the file-system device: a TBEM message that carries its own
// descriptors and decodes to "tml.<log name>" with "Header.DateTime" (ISO-8601 text) and
// "Device.SerialNumber". The stored copy is the decoded tree as XML text (UTF-8, one tab per
// level) named "<type>-<serial>-<base name>-<time>.tml", where the base name is the device file
// name up to its last '.', the time is the log time without milliseconds with '_' for ':', and
// serial and base name are made safe file-name components.
//
// Threading: stateless; every call stands alone on the caller's thread.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace Talvo
{

struct DecodedLog {
    boost::property_tree::ptree tree;
    std::string dateTime; // as the log has it
    std::string serial;   // "Device.SerialNumber", as the log has it
    boost::posix_time::ptime logTime;
};

// Decodes a log file read from the device file `fileName`. Nothing (and an ERROR line naming
// the reason) for bytes that do not decode, a log without "Header", without "Header.DateTime"
// or "Device.SerialNumber", or with a DateTime that is no date and time.
std::optional<DecodedLog> decodeLog(const std::uint8_t* data, std::uint32_t size, const std::string& logName,
                                    const std::string& fileName);

// The stored file's name (one path component); empty when `deviceFileName` has no '.'.
std::string storedFileName(const std::string& type, const std::string& serial,
                           const std::string& deviceFileName, const boost::posix_time::ptime& logTime);

// The decoded tree as the stored file's text. Throws std::runtime_error for a tree nested
// deeper than an XML file may be, and what the XML writer throws.
void writeLogXml(std::ostream& out, const boost::property_tree::ptree& tree);

} // namespace Talvo
