// Description of the computer the library runs on (Linux sources). Kept small until the
// foundation library offers its own; only the operating-system version is used (user agent).
#pragma once

#include <string>

namespace Vivoda::HostInfo {

// Fills, in this order, the hardware model (/sys/class/dmi/id/product_name), the operating-system
// version (VERSION_ID of /etc/os-release) and the processor name ("model name" of /proc/cpuinfo).
// A source that cannot be read leaves its text as it was. Never throws except std::bad_alloc.
void getSystemInfo(std::string& hardwareModel, std::string& osVersion, std::string& processorName);

// The unquoted VERSION_ID value of an os-release file; false when the file or key is missing.
bool readOsReleaseVersion(const std::string& path, std::string& version);
// The first "model name" value of a cpuinfo file; false when missing.
bool readCpuModelName(const std::string& path, std::string& name);
// The first line of a file, without its line end; false when the file cannot be read.
bool readFirstLine(const std::string& path, std::string& line);

} // namespace Vivoda::HostInfo
