/*
 * Builds the User-Agent text from the library version, the host's operating-system version and the
 * protocol tag.
 */
#include "REST/UserAgent.h"

#include "Common/version.h"
#include "platform/hostinfo/HostInfo.h"

namespace Vivoda
{

const std::string vivodaVersion = "ViVODA/1.0";

namespace
{

// The library's normalised version text ("2.7.35").
std::string libraryVersion()
{
    return Vermila::getVersionString();
}

} // namespace

std::string composeUserAgent(const std::string& osVersion)
{
    std::string version = osVersion;
    // Blanks become underscores, so an osVersion of "Version 14" appears as "(OSX=Version_14)".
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
    // Only osVersion is used; model and cpu are filled in but ignored.
    platform::hostinfo::hostInfo().getSystemInfo(model, osVersion, cpu);
    return composeUserAgent(osVersion);
}

} // namespace Vivoda
