// Description of the computer the library runs on, as the web-service client asks for it. The
// one implementation is the foundation's (Common/SystemInfo.h); these names forward to it.
#pragma once

#include <string>

namespace Vivoda::HostInfo {

// Hardware model, operating-system version, processor name (Vermila::getSystemInfo).
void getSystemInfo(std::string& hardwareModel, std::string& osVersion, std::string& processorName);

bool readOsReleaseVersion(const std::string& path, std::string& version);
bool readCpuModelName(const std::string& path, std::string& name);
bool readFirstLine(const std::string& path, std::string& line);

} // namespace Vivoda::HostInfo
