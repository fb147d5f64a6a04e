// The simulated watch's configuration answer: the TML path query "<tml.DeviceConfiguration/>"
// answered with one "Memory" {Type, Bytes} per memory area, as a watch that reports its own
// memory sizes does. Installs the path descriptors (18/2) and the answer blob (18/0) on the
// device's NspSimFiles; the blobs are built with the codec (libtbem).
#pragma once

#include "tests/sim/NspSimDevice.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Sim
{

// (type, bytes): "RAM", "ROM", "NORFLASH", "NANDFLASH", "EEPROM".
using SimMemoryList = std::vector<std::pair<std::string, std::uint32_t>>;

// The device's own areas: RAM, ROM (flash), NORFLASH (external flash), EEPROM.
SimMemoryList simMemoriesOf(const NspSimDevice& device);

// Installs the descriptors and the answer for `memories`.
void installWatchConfiguration(NspSimDevice& device, const SimMemoryList& memories);

// The configuration answer as TML text.
std::string watchConfigurationXml(const SimMemoryList& memories);

} // namespace Sim
