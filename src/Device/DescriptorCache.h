// Where an NSP device keeps the descriptor blobs it read, between runs: the log library's
// descriptor cache. The device layer sits below the library, so library start-up installs an
// implementation (Main); without one, descriptors are always read from the device.
//
// Threading: install before devices load descriptors; the calls run on the device's thread and
// the implementation locks what it shares.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DescriptorCache
{
  public:
    virtual ~DescriptorCache() = default;

    // The blob cached for the serial number and software version ("major.minor.patch"), or
    // nothing when there is none for that version.
    virtual std::optional<std::vector<std::uint8_t>> getDeviceDescriptors(const std::string& serial,
                                                                          const std::string& version) = 0;
    // Renews the device's record (removed, then added from `deviceInfo`) and caches `blob`
    // for the serial number and version, in that order.
    virtual void storeDeviceDescriptors(const boost::property_tree::ptree& deviceInfo,
                                        const std::string& serial, const std::string& version,
                                        const std::vector<std::uint8_t>& blob) = 0;
};

// Installs the cache every NSP device uses; an empty pointer removes it.
void setDescriptorCache(std::shared_ptr<DescriptorCache> cache);
std::shared_ptr<DescriptorCache> getDescriptorCache();
