/*
 * Adapts the log library to the descriptor-cache interface. A lookup copies the library's returned
 * array into a vector, and a store replaces the device record before attaching the blob.
 */
#include "Main/LibraryDescriptorCache.h"

#include "Storage/LogLibrary.h"

#include <boost/property_tree/ptree.hpp>

namespace Vermila
{

std::optional<std::vector<std::uint8_t>>
LibraryDescriptorCache::getDeviceDescriptors(const std::string& serial, const std::string& version)
{
    std::size_t size = 0;
    std::unique_ptr<unsigned char[]> data;
    // A failed lookup or a null array gives nullopt; a non-null array with size 0 gives an empty
    // vector.
    if (!mLibrary.getDeviceDescriptors(serial, version, size, data) || !data)
        return std::nullopt;
    return std::vector<std::uint8_t>(data.get(), data.get() + size);
}

void LibraryDescriptorCache::storeDeviceDescriptors(const boost::property_tree::ptree& deviceInfo,
                                                    const std::string& serial, const std::string& version,
                                                    const std::vector<std::uint8_t>& blob)
{
    // Removing and re-adding the device lets the given deviceInfo replace any older record before
    // the descriptors are attached under that serial.
    mLibrary.removeDevice(serial);
    mLibrary.addDevice(deviceInfo);
    mLibrary.setDeviceDescriptors(serial, version, blob.size(), blob.data());
}

} // namespace Vermila
