// The Zunt watch's TML answers as they arrive. Byte 0 picks the answer, the rest is its body:
//   even: the settings stream, a TBEM message (it may carry descriptor chunks of its own)
//         decoded with the watch's settings descriptors into a settings tree;
//   odd:  the text of a status answer as the path read hands it on, read by every status
//         getter and the log-book count.
// Nothing is sent to a watch: the device answers every path read with the body.
#include "Common/debug.h"
#include "Device/Kestiva/Zunt/ZuntDevice.h"
#include "libtbem/src/BTML.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::vector<std::uint8_t> settingsDescriptors()
{
    std::vector<std::uint8_t> blob = {'T', 'B', 'E', 'M', '0', '1', '0', '2'};
    const std::pair<std::uint8_t, std::string> entries[] = {
        {1, "<PTH>tml.DeviceSettings.Name\n<FRM>utf8\n"},
        {2, "<PTH>tml.DeviceSettings.Volume\n<FRM>uint8\n"},
        {3, "<PTH>tml.DeviceSettings.Customizations.Enabled\n<FRM>uint8\n"},
        {4, "<PTH>tml.DeviceSettings.Rules+Id\n<FRM>uint32\n"},
        {5, "<PTH>tml.DeviceSettings.Status.IsQvSynced\n<FRM>bool\n"},
        {6, "<PTH>tml.DeviceSettings.Status.Timestamp\n<FRM>utf8\n"},
        {7, "<PTH>tml.DeviceSettings.Personal.QoveloCredentials.UserName\n<FRM>utf8\n"},
        {8, "<PTH>tml.DeviceSettings.Personal.QoveloCredentials.UserKey\n<FRM>utf8\n"},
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

// A watch whose every path read answers with the text given.
class AnsweringZunt : public ZuntDevice
{
  public:
    AnsweringZunt() : ZuntDevice(NspExtendedDeviceInfo{}, nullptr) {}
    DeviceResult getTmlData(const std::string&, std::string& response) override
    {
        response = answer;
        return DEVICE_RESULT_OK;
    }
    std::string answer;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        static const std::vector<std::uint8_t> blob = settingsDescriptors();
        auto set = std::make_shared<BTML::TmlDescriptor>();
        {
            BTML::TmlParser parser(set);
            parser.decode(blob.data(), static_cast<std::uint32_t>(blob.size()));
        }
        boost::property_tree::ptree tree;
        bool customizations = false;
        if (ZuntDevice::decodeTmlSettings(set, body, length, tree, customizations) == DEVICE_RESULT_OK &&
            tree.get_child_optional(
                boost::property_tree::ptree::path_type("tml.DeviceSettings.Personal.QoveloCredentials", '.')))
            __builtin_trap(); // the credentials never enter a settings tree
        return 0;
    }
    static AnsweringZunt device;
    device.answer.assign(reinterpret_cast<const char*>(body), length);
    std::string timestamp;
    device.getSettingsSyncTimestamp(timestamp);
    device.getPoisSyncTimestamp(timestamp);
    bool synced = false;
    device.getSettingsQvSyncedStatus(synced);
    device.getPoisQvSyncedStatus(synced);
    (void)device.getLogBookInfoUnSyncedQvLogCount();
    return 0;
}
