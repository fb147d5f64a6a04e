// The library's user-agent text, sent in the "User-Agent" header of web-service requests.
#pragma once

#include <string>

namespace Vivoda
{

// "ViVODA/1.0": the client's protocol layer and its version.
extern const std::string vivodaVersion;

// "Vermila/<library version> (OSX=<operating-system version>) ViVODA/1.0", every blank of the
// system version replaced by "_"; nothing between "(OSX=" and ")" when the version is unknown.
// Computed anew on every call (it reads the system description each time). Thread-safe.
std::string getUserAgent();

// The same text for a given operating-system version.
std::string composeUserAgent(const std::string& osVersion);

} // namespace Vivoda
