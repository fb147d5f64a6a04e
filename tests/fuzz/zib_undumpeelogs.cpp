// The file of "undumpeelogs" as the dive computer reads it back: the command copies the file's
// history area (kDiveHistoryAddress, kDiveHistoryLength) and dive-log area (kDiveLogAddress,
// kDiveLogLength) into the EEPROM of an upgrade-generation model. Here those two areas of the
// input (missing bytes 0xFF, as an erased memory) go into the memory of the model that byte 0
// picks (0 Vk8, 1 Vk2e, 2 Vk5e, 3 Vk7m; the value modulo 4; byte 0 lies outside both areas),
// whose dive logs are then parsed and whose history and free-dive history are read from it.
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "zib/MemoryDump.h"

#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

// A model whose memory reads answer from the undumped image.
template <class M> class Undumped : public M
{
  public:
    Undumped() : M(NspExtendedDeviceInfo(), std::shared_ptr<Duraridev::ZarHost>()) {}
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(65536, 0xFF);
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) override
    {
        if (address > memory.size() || length > memory.size() - address)
            return DEVICE_RESULT_ERROR;
        std::copy_n(memory.begin() + address, length, buffer);
        return DEVICE_RESULT_OK;
    }
};

template <class M> void readBack(Undumped<M>& model, const std::uint8_t* data, std::size_t size)
{
    std::fill(model.memory.begin(), model.memory.end(), 0xFF);
    for (const auto& [address, length] :
         {std::pair{kDiveHistoryAddress, kDiveHistoryLength}, std::pair{kDiveLogAddress, kDiveLogLength}}) {
        if (size > address)
            std::copy_n(data + address, std::min<std::size_t>(length, size - address),
                        model.memory.begin() + address);
    }
    model.setExtFlash(model.memory.data(), std::uint32_t(model.memory.size()));
    model.loadEeprom();
    boost::property_tree::ptree logs;
    model.ParseLogs(logs);
    boost::property_tree::ptree history;
    model.loadHistory(history);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Undumped<Vk8Device> vk8;
    static Undumped<Vk2eDevice> vk2e;
    static Undumped<Vk5eDevice> vk5e;
    static Undumped<Vk7mDevice> vk7m;
    if (size < 1)
        return 0;
    switch (data[0] % 4) {
    case 0:
        readBack(vk8, data, size);
        break;
    case 1:
        readBack(vk2e, data, size);
        break;
    case 2:
        readBack(vk5e, data, size);
        break;
    default:
        readBack(vk7m, data, size);
        break;
    }
    return 0;
}
