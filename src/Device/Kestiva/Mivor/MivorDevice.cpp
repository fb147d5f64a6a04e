/*
 * Builds Mivor watch devices and reports their memory sizes, which it learns from the watch's
 * device-configuration answer. The first size lookup queries the watch, parses the XML into a
 * type-to-bytes map and caches it in mMemorySizes; later lookups read the map. start derives the
 * persistent-memory area length from the external flash size. Settings and device load and save
 * report DEVICE_RESULT_NOT_IMPLEMENTED.
 */
#include "Device/Kestiva/Mivor/MivorDevice.h"

#include "Common/XmlRead.h"
#include "Common/debug.h"
#include "Duraridev/Protocol/NspHost.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <limits>
#include <sstream>

namespace pt = boost::property_tree;

EndDevice* MivorDevice::create(void* host)
{
    // The shared_ptr takes ownership of `host`, which must point to an NspHost.
    return new MivorDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)));
}

EndDevice* MivorDevice::create(void* host, DeviceInfoCache& cache)
{
    return new MivorDevice(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)),
                           cache);
}

MivorDevice::MivorDevice(std::shared_ptr<Duraridev::NspHost> host) : KestivaDevice(std::move(host)) {}

MivorDevice::MivorDevice(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
    : KestivaDevice(std::move(host), cache)
{
}

MivorDevice::~MivorDevice()
{
    DBG_DEBUG("~MivorDevice()");
    mMemorySizes.clear();
}

void MivorDevice::start()
{
    // The size is checked before the subtraction: a flash of at most 262144 bytes has no area.
    const std::uint32_t size = getExtFlashSize();
    // For an area start S, a flash of S + 100 bytes gives a 100-byte area.
    mPMemAreaLength = size > mPMemAreaStart ? size - mPMemAreaStart : 0;
}

std::uint32_t MivorDevice::getRamSize()
{
    return static_cast<std::uint32_t>(getMemorySize("RAM"));
}

std::uint32_t MivorDevice::getFlashSize()
{
    return static_cast<std::uint32_t>(getMemorySize("ROM"));
}

std::uint32_t MivorDevice::getExtFlashSize()
{
    const int nor = getMemorySize("NORFLASH");
    // A NOR size is preferred; the NAND size is used only when NOR is absent or reports 0.
    return static_cast<std::uint32_t>(nor != 0 ? nor : getMemorySize("NANDFLASH"));
}

std::uint32_t MivorDevice::getEepromSize()
{
    return static_cast<std::uint32_t>(getMemorySize("EEPROM"));
}

DeviceResult MivorDevice::loadSettings(pt::ptree&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult MivorDevice::saveSettings(const pt::ptree&)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult MivorDevice::loadDevice()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult MivorDevice::saveDevice()
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

int MivorDevice::getMemorySize(const std::string& type)
{
    // The watch is queried only while the map is empty and the firmware.upload option is absent.
    // An empty result is queried again on the next call.
    if (mMemorySizes.empty() && !hasOption("firmware.upload"))
        readMemorySizesFromDevice();
    const auto it = mMemorySizes.find(type);
    return it == mMemorySizes.end() ? 0 : it->second;
}

void MivorDevice::readMemorySizesFromDevice()
{
    // Clearing first means a failed query leaves the map empty, so every lookup returns 0.
    mMemorySizes.clear();
    std::string answer;
    if (getTmlData("<tml.DeviceConfiguration/>", answer) != DEVICE_RESULT_OK)
        return;
    mMemorySizes = parseMemorySizes(answer);
}

std::map<std::string, int> MivorDevice::parseMemorySizes(const std::string& answer)
{
    // The answer is the watch's text: a malformed document or a size that is no number
    // leaves the entry (or the whole map) out instead of escaping as an exception.
    std::map<std::string, int> sizes;
    pt::ptree tree;
    try {
        std::istringstream in(answer);
        Util::readXml(in, tree, pt::xml_parser::trim_whitespace);
    } catch (const std::exception& e) {
        DBG_ERROR("MivorDevice: unreadable configuration answer (%s)", e.what());
        return sizes;
    }
    // Without a SubdeviceConfiguration element the map stays empty.
    const auto config = tree.get_child_optional("tml.DeviceConfiguration.SubdeviceConfiguration");
    if (!config)
        return sizes;
    for (const auto& [key, memory] : *config) {
        // Only Memory children are read; any other element is skipped.
        if (key != "Memory")
            continue;
        const std::string type = memory.get<std::string>("Type", "");
        if (type.empty())
            continue;
        const auto bytes = memory.get_optional<long long>("Bytes");
        // A Bytes element that is not a number skips the entry. A missing Bytes element counts as
        // size 0.
        if (!bytes && memory.count("Bytes") != 0) {
            DBG_ERROR("MivorDevice: memory %s has no usable size", type.c_str());
            continue;
        }
        const long long value = bytes.value_or(0);
        // The size must fit an int, so 3000000000 is skipped.
        if (value < 0 || value > std::numeric_limits<int>::max()) {
            DBG_ERROR("MivorDevice: memory %s size %lld out of range", type.c_str(), value);
            continue;
        }
        // When a type repeats, the later entry overwrites the earlier one.
        sizes[type] = static_cast<int>(value);
    }
    return sizes;
}
