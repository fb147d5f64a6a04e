// The log library as the NSP devices' descriptor cache ("descr+<serial>+<version>" files in
// the data directory; the library makes the serial and version safe file-name components and
// keeps the file inside the data directory).
#pragma once

#include "Device/DescriptorCache.h"

namespace Vermila
{

class LogLibrary;

class LibraryDescriptorCache : public DescriptorCache
{
  public:
    explicit LibraryDescriptorCache(LogLibrary& library) : mLibrary(library) {}

    std::optional<std::vector<std::uint8_t>> getDeviceDescriptors(const std::string& serial,
                                                                  const std::string& version) override;
    void storeDeviceDescriptors(const boost::property_tree::ptree& deviceInfo, const std::string& serial,
                                const std::string& version, const std::vector<std::uint8_t>& blob) override;

  private:
    LogLibrary& mLibrary;
};

} // namespace Vermila
