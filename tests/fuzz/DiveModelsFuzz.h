// Shared by the dive-log fuzz targets of the ZAR dive computer models: one input is the body of
// one dive log (header, configuration and the blocks after it), placed so that it wraps from the
// end of the model's log area to its start, and parsed as one log.
#pragma once

#include "Common/debug.h"
#include "Device/DiveZar/FirstGenVk/FirstGenVk.h"
#include "Device/DiveZar/SecondGenBig/SecondGenBig.h"
#include "Device/DiveZar/VkUpgrade/CompactModels.h"
#include "Device/DiveZar/VkUpgrade/Vk8Device.h"
#include "Device/DiveZar/Zantro/Zantro.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace DiveModelsFuzz
{

template <class T> std::unique_ptr<DiveModelBase> make()
{
    return std::make_unique<T>(NspExtendedDeviceInfo(), std::shared_ptr<Duraridev::ZarHost>());
}

inline void quiet()
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
}

// Parses `data` as one log of `model`; the log starts 101 bytes before the end of the log area.
inline void parseOneLog(DiveModelBase& model, const std::uint8_t* data, std::size_t size)
{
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
}

} // namespace DiveModelsFuzz
