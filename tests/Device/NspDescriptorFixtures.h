// Descriptor blobs and TML answers for the NSP device's descriptor and TML-data tests.
#pragma once

#include "Device/DescriptorCache.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace DeviceTest
{

using Bytes = std::vector<std::uint8_t>;

inline Bytes tbemHeader()
{
    return {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
}

// A chunk with a one-byte id and length.
inline void addChunk(Bytes& out, std::uint8_t id, const Bytes& payload)
{
    out.push_back(id);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

// Descriptors 1 "tml.DeviceSettings.Volume" (uint8) and 2 "tml.DeviceSettings.Name" (utf8).
inline Bytes settingsDescriptors()
{
    Bytes blob = tbemHeader();
    for (const auto& [id, text] : std::vector<std::pair<std::uint8_t, std::string>>{
             {1, "<PTH>tml.DeviceSettings.Volume\n<FRM>uint8\n"},
             {2, "<PTH>tml.DeviceSettings.Name\n<FRM>utf8\n"}}) {
        Bytes payload{id, 0};
        payload.insert(payload.end(), text.begin(), text.end());
        addChunk(blob, 0, payload);
    }
    return blob;
}

// Volume and name as the device sends them.
inline Bytes settingsData(std::uint8_t volume, const std::string& name)
{
    Bytes blob = tbemHeader();
    addChunk(blob, 1, Bytes{volume});
    Bytes text(name.begin(), name.end());
    text.push_back(0);
    addChunk(blob, 2, text);
    return blob;
}

// The encoded query "<tml.DeviceSettings.Volume/>": descriptor 1 with no data.
inline Bytes volumeQuery()
{
    Bytes q = tbemHeader();
    q.push_back(1);
    q.push_back(0);
    return q;
}

// A descriptor cache in memory that notes its calls.
class MemoryDescriptorCache : public DescriptorCache
{
  public:
    std::optional<std::vector<std::uint8_t>> getDeviceDescriptors(const std::string& serial,
                                                                  const std::string& version) override
    {
        calls.push_back("get " + serial + " " + version);
        const auto it = blobs.find({serial, version});
        if (it == blobs.end())
            return std::nullopt;
        return it->second;
    }
    void storeDeviceDescriptors(const boost::property_tree::ptree& deviceInfo, const std::string& serial,
                                const std::string& version, const std::vector<std::uint8_t>& blob) override
    {
        calls.push_back("store " + serial + " " + version + " " + deviceInfo.get<std::string>("serial", ""));
        blobs[{serial, version}] = blob;
    }

    std::map<std::pair<std::string, std::string>, Bytes> blobs;
    std::vector<std::string> calls;
};

} // namespace DeviceTest
