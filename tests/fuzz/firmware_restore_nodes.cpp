// The files a firmware update leaves in the data directory for its restore, read back through
// the log library and restored to a Zunt watch: the input up to its first zero byte is the saved
// settings file ("firmware_device_settings_<serial>.xml"), the rest the device-history node file
// ("firmware_DeviceHistory_node_settings_<serial>.bin"). The watch is one without a port: its
// descriptors are preloaded, its area list is fixed, and whatever it would send goes nowhere.
#include "Common/debug.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Firmware/FirmwareUpdate.h"
#include "Storage/LogLibrary.h"
#include "libtbem/src/BTML.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

const char* const kSerial = "FUZZ0001";

std::vector<std::uint8_t> watchDescriptors()
{
    std::vector<std::uint8_t> blob = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    const std::pair<std::uint8_t, std::string> entries[] = {
        {1, "<PTH>tml.DeviceSettings.Name\n<FRM>utf8\n"},
        {2, "<PTH>tml.DeviceSettings.Volume\n<FRM>uint8\n"},
        {20, "<PTH>tml.TimelinePart.Samples+Sample{S\n"},
        {21, "<PTH>S.TimeISO8601\n<FRM>utf8\n"},
        {22, "<PTH>S.Hr\n<FRM>uint8\n"},
        {23, "<PTH>tml.DeviceHistory.Summary.Distance\n<FRM>uint32\n"},
        {24, "<PTH>tml.DeviceHistory.Summary.Duration\n<FRM>uint32\n"},
    };
    for (const auto& [id, text] : entries) {
        std::vector<std::uint8_t> payload{id, 0};
        payload.insert(payload.end(), text.begin(), text.end());
        blob.push_back(0);
        blob.push_back(static_cast<std::uint8_t>(payload.size()));
        blob.insert(blob.end(), payload.begin(), payload.end());
    }
    return blob;
}

NspExtendedDeviceInfo watchInfo()
{
    NspExtendedDeviceInfo info;
    info.maxPacketDataLength = 1024;
    return info;
}

// A watch on a host without a port (every command ends at once, unanswered), whose descriptors
// are loaded and whose area list is fixed.
class PortlessZunt : public ZuntDevice
{
  public:
    PortlessZunt() : ZuntDevice(watchInfo(), std::make_shared<Duraridev::NspHost>())
    {
        const std::vector<std::uint8_t> blob = watchDescriptors();
        BTML::TmlParser parser(getDescriptors());
        parser.decode(blob.data(), static_cast<std::uint32_t>(blob.size()));
    }
    DeviceResult loadDescriptor(bool) override { return DEVICE_RESULT_OK; }
    DeviceResult getTmlBinaryAreas(boost::property_tree::ptree& tree) override
    {
        for (const auto& [name, address, size] :
             {std::tuple{"Apps", "24576", "4096"}, std::tuple{"Logo", "30000", "2048"}}) {
            boost::property_tree::ptree area;
            area.put("Name", name);
            area.put("Address", address);
            area.put("Size", size);
            tree.add_child("tml.BinaryDataAreas.BinaryDataArea", area);
        }
        return DEVICE_RESULT_OK;
    }
};

void writeFile(const boost::filesystem::path& file, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const boost::filesystem::path dir = [] {
        const boost::filesystem::path d = boost::filesystem::temp_directory_path() /
                                          boost::filesystem::unique_path("zib-fuzz-restore-%%%%%%%%");
        boost::filesystem::create_directories(d);
        Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();
        library->setDataPath(d);
        library->load();
        boost::property_tree::ptree info;
        info.put("serial", kSerial);
        library->addDevice(info);
        library->setFirmwareSettingsData(kSerial, boost::property_tree::ptree());
        library->setFirmwareSettingsNode(kSerial, "DeviceHistory", "<tml/>");
        return d;
    }();
    static const std::shared_ptr<EndDevice> device = std::make_shared<PortlessZunt>();
    Vermila::LogLibrary* library = Vermila::LogLibrary::appInstance();

    const std::uint8_t* split = std::find(data, data + size, 0);
    writeFile(dir / (std::string("firmware_device_settings_") + kSerial + ".xml"), data,
              static_cast<std::size_t>(split - data));
    const std::uint8_t* node = split == data + size ? split : split + 1;
    writeFile(dir / (std::string("firmware_DeviceHistory_node_settings_") + kSerial + ".bin"), node,
              static_cast<std::size_t>(data + size - node));

    boost::property_tree::ptree settings;
    library->getFirmwareSettingsData(kSerial, settings);
    std::string history;
    library->getFirmwareSettingsNode(kSerial, "DeviceHistory", history);
    Util::restoreBinaryAreas(device, settings);
    Util::restoreSettings(device, settings, history, history);
    return 0;
}
