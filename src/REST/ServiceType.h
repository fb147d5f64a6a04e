// The environments of the Qovelo web service and their base URLs, and the byte rule of
// point-of-interest names (the watches' rule, Device/WatchRules.h). Free functions without state (apart from
// the settings reader that library start-up installs); any thread.
#pragma once

#include "Device/WatchRules.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace Qovelo
{

enum ServiceType : std::int32_t {
    nightly = 0,
    testing = 1,
    production = 2,
    partner = 3,
    preprod = 4,
    localhost = 5,
    exttest = 6,
    dev = 7,
    cloudconnectivity = 8,
    fieldtest = 9,
    unknown = 10,
};

// Reads one setting by its key ("WebService.server.<name>"); nothing when it is absent. Library
// start-up installs one over the settings file; an empty function removes it.
using ServerSettingReader = std::function<std::optional<std::string>(const std::string& key)>;
void setServerSettingReader(ServerSettingReader reader);
// One setting through the installed reader; nothing when there is no reader or no such setting.
std::optional<std::string> readServiceSetting(const std::string& key);

// The base URL (scheme, host, port where not the default; no path) of the type: the setting
// "WebService.server.<name>" when it is present and not empty, else the built-in default on a
// reserved ".invalid" host ("localhost" is http://127.0.0.1:1417). The empty text outside 0..9.
std::string getServerUrl(ServiceType type);
// The name that operator<< writes ("unknown" outside 0..9).
std::string getServiceTypeStr(ServiceType type);
std::ostream& operator<<(std::ostream& out, ServiceType type);
// Reads one whitespace-delimited word; the exact name sets its type, anything else (and a failed
// read) sets `unknown`. The stream keeps the extraction's state.
std::istream& operator>>(std::istream& in, ServiceType& type);

using WatchRules::isValidPOIName;

} // namespace Qovelo
