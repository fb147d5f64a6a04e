// Description of the computer the library runs on, for the web-service user agent.
//
// Linux sources: the hardware model from /sys/class/dmi/id/product_name, the operating-system
// version from VERSION_ID of /etc/os-release, the processor from the first "model name" of
// /proc/cpuinfo. A source that cannot be read leaves its text as it was.
//
// Threading: no state; any thread.
#pragma once

#include <string>

namespace Vermila {

// Fills, in this order, the hardware model, the operating-system version and the processor
// name. Reports nothing; never throws except std::bad_alloc.
void getSystemInfo(std::string& hardwareModel, std::string& osVersion, std::string& processorName);

namespace SystemInfo {
// The unquoted VERSION_ID value of an os-release file; false when the file or key is missing.
bool readOsReleaseVersion(const std::string& path, std::string& version);
// The first "model name" value of a cpuinfo file; false when missing.
bool readCpuModelName(const std::string& path, std::string& name);
// The first line of a file, trimmed; false when the file cannot be read.
bool readFirstLine(const std::string& path, std::string& line);
} // namespace SystemInfo

} // namespace Vermila
