#include "tests/sim/NspSimWatchConfig.h"

#include "libtbem/src/BTML.h"
#include "libtbem/src/TmlDescriptor.h"

#include <memory>
#include <stdexcept>

namespace Sim
{

namespace
{

constexpr const char* kQuery = "<tml.DeviceConfiguration/>";

// The path descriptors as the watch sends them: a TBEM message with one descriptor chunk per
// entry (chunk id 0, one-byte length, then {u8 id, u8 0} and the descriptor text).
SimBytes descriptorBlob()
{
    SimBytes blob = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    // Each "Memory" is a block (opened by 1, closed by 5) holding one record of the group 4.
    const std::pair<std::uint8_t, std::string> entries[] = {
        {1, "<PTH>tml.DeviceConfiguration.SubdeviceConfiguration+Memory{M\n"},
        {2, "<PTH>M.Type\n<FRM>utf8\n"},
        {3, "<PTH>M.Bytes\n<FRM>uint32\n"},
        {4, "<GRP>2,3\n"},
        {5, "<PTH>}\n<FRM>uint8\n"},
        // The query of the whole configuration names this one.
        {6, "<PTH>tml.DeviceConfiguration\n<QRY>\n"},
    };
    for (const auto& [id, text] : entries) {
        SimBytes payload{id, 0};
        payload.insert(payload.end(), text.begin(), text.end());
        blob.push_back(0);
        blob.push_back(static_cast<std::uint8_t>(payload.size()));
        blob.insert(blob.end(), payload.begin(), payload.end());
    }
    return blob;
}

SimBytes encode(BTML::TmlParser& parser, const std::string& text)
{
    if (parser.encode(text, "", 0) <= 8)
        throw std::runtime_error("the simulated watch's configuration does not encode");
    return SimBytes(parser.getEncodedData(), parser.getEncodedData() + parser.getEncodedSize());
}

} // namespace

SimMemoryList simMemoriesOf(const NspSimDevice& device)
{
    return {{"RAM", device.areaSize(SimArea::Ram)},
            {"ROM", device.areaSize(SimArea::Flash)},
            {"NORFLASH", device.areaSize(SimArea::ExtFlash)},
            {"EEPROM", device.areaSize(SimArea::Eeprom)}};
}

std::string watchConfigurationXml(const SimMemoryList& memories)
{
    std::string xml = "<tml><DeviceConfiguration><SubdeviceConfiguration>";
    for (const auto& [type, bytes] : memories)
        xml += "<Memory><Type>" + type + "</Type><Bytes>" + std::to_string(bytes) + "</Bytes></Memory>";
    return xml + "</SubdeviceConfiguration></DeviceConfiguration></tml>";
}

void installWatchConfiguration(NspSimDevice& device, const SimMemoryList& memories)
{
    const SimBytes descriptors = descriptorBlob();
    BTML::TmlParser parser;
    parser.decode(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));
    const SimBytes query = encode(parser, kQuery);
    const SimBytes answer = encode(parser, watchConfigurationXml(memories));
    device.files().setStream(SimStream::PathDescriptor, descriptors);
    device.files().setPathAnswer(query, answer);
}

} // namespace Sim
