/*
 * Forwards each query about the host to the function of the same name in Vermila's system
 * information code, handing the caller's output strings straight through and returning its boolean
 * result unchanged.
 */
#include "REST/HostInfo.h"

#include "Common/SystemInfo.h"

namespace Vivoda::HostInfo {

void getSystemInfo(std::string& hardwareModel, std::string& osVersion, std::string& processorName)
{
    Vermila::getSystemInfo(hardwareModel, osVersion, processorName);
}

bool readOsReleaseVersion(const std::string& path, std::string& version)
{
    return Vermila::SystemInfo::readOsReleaseVersion(path, version);
}

bool readCpuModelName(const std::string& path, std::string& name)
{
    return Vermila::SystemInfo::readCpuModelName(path, name);
}

bool readFirstLine(const std::string& path, std::string& line)
{
    return Vermila::SystemInfo::readFirstLine(path, line);
}

} // namespace Vivoda::HostInfo
