// The library's own version, build date and revision.
//
// The version text comes from the build: "<major>.<minor>.<patch>-<commits>-g<hash>" when the
// build knows the source revision (ZIB_VERSION_GENERATED), else the project version alone.
//
// Threading: getVersionString writes the revision store on every call (always the same value);
// the other functions hold no state.
#pragma once

#include <cstdint>
#include <string>

extern const char* const kVermilaVersionNumberGenerated;

namespace Util
{

// Normalises a version text: blanks removed, everything before the first digit dropped, the
// text from the first character that is neither a digit nor "." on moved into `revision`
// (emptied first), and the rest reformatted as "%d.%d.%d" (8-bit major and minor, 16-bit
// patch; a fourth number is ignored). Throws std::out_of_range for a text without a digit and
// std::invalid_argument for a numeric part without three numbers or a number above 65535.
std::string rescueVermilaVersionString(std::string version, std::string& revision);

} // namespace Util

namespace Vermila
{

// The normalised library version ("2.7.35"); stores the revision suffix for getRevision.
std::string getVersionString();
// "" until getVersionString has run once, the revision suffix ("-21-gd8a53b0") afterwards.
std::string getRevision();
// The compiler's build date and time, "Feb 21 2017 10:03:48".
std::string getBuildDate();
std::uint16_t getBuildNumber();
std::uint8_t getVersionMajor();
std::uint8_t getVersionMinor();
std::uint16_t getVersionPatch();

// The namespace URI ("xmlns") that every TML document of the system carries: the log files and
// the device's TML answers alike.
inline constexpr const char* kTmlNamespace = "http://www.vermila.example/schemas/tml";

} // namespace Vermila
