// One dive log of a ZAR dive computer model: the first input byte picks the model (0 Vk8,
// 1 Vk2e, 2 Vk5e, 3 Vk7m, 4 Vk2, 5 Vk5, 6 Vk7, 7 Brenth3, 8 Zantro; the value modulo 9), the
// rest is the log body (header, alarm, gas-change and bookmark blocks of every generation),
// placed so that it wraps from the end of the model's log area to its start.
#include "Common/debug.h"
#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/Zantro/Zantro.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace
{
template <class T> std::unique_ptr<DiveModelBase> make()
{
    return std::make_unique<T>(NspExtendedDeviceInfo(), std::shared_ptr<Duraridev::ZarHost>());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::array<std::unique_ptr<DiveModelBase>, 9> models = {
        make<Vk8Device>(), make<Vk2eDevice>(), make<Vk5eDevice>(), make<Vk7mDevice>(), make<Vk2>(),
        make<Vk5>(),       make<Vk7>(),        make<Brenth3>(),    make<Zantro>()};
    if (size < 1)
        return 0;
    DiveModelBase& model = *models[data[0] % models.size()];
    ++data;
    --size;
    const DiveDeviceConfig* config = model.GetDeviceConfig();
    const unsigned start = config->fartAddress + 10;
    const unsigned end = config->fartAddress + config->logAreaLength;
    if (size > end - start)
        size = end - start;
    std::uint8_t* image = model.GetMemoryPointer();
    const unsigned first = end - 101;
    unsigned at = first;
    for (std::size_t i = 0; i < size; ++i) {
        image[at] = data[i];
        if (++at == end)
            at = start;
    }
    boost::property_tree::ptree log;
    model.ParseLog(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(size), log);
    return 0;
}
