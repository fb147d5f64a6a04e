#include "REST/UserAgent.h"

#include "REST/HostInfo.h"

namespace Vivoda {

const std::string vivodaVersion = "ViVODA/1.0";

namespace {

// The library's version text. ZIB_VERSION comes from the build (the project version).
std::string libraryVersion()
{
    return ZIB_VERSION;
}

} // namespace

std::string composeUserAgent(const std::string& osVersion)
{
    std::string version = osVersion;
    for (char& c : version)
        if (c == ' ')
            c = '_';
    return "Vermila/" + libraryVersion() + " (OSX=" + version + ") " + vivodaVersion;
}

std::string getUserAgent()
{
    std::string model;
    std::string osVersion;
    std::string cpu;
    HostInfo::getSystemInfo(model, osVersion, cpu);
    return composeUserAgent(osVersion);
}

} // namespace Vivoda
