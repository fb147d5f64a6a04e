// A host description for tests: fixed texts, or nothing for a fact left empty (the caller's
// text then stays as it was, as when a Linux file cannot be read). Install it with
// platform::hostinfo::setHostInfo.
#pragma once

#include "platform/hostinfo/HostInfo.h"

#include <optional>
#include <string>

namespace platform::hostinfo
{

class FakeHostInfo : public HostInfo
{
  public:
    std::optional<std::string> hardwareModel;
    std::optional<std::string> osVersion;
    std::optional<std::string> processorName;

    void getSystemInfo(std::string& model, std::string& os, std::string& processor) const override
    {
        if (hardwareModel)
            model = *hardwareModel;
        if (osVersion)
            os = *osVersion;
        if (processorName)
            processor = *processorName;
    }
};

} // namespace platform::hostinfo
