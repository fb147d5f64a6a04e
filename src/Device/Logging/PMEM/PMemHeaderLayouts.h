// The three layouts of the exercise header record, as row tables.
#pragma once

#include "Device/Logging/PMEM/PMemTypes.h"

#include <span>

namespace Logging
{
namespace PMEM
{

// Current layout, 180 bytes.
std::span<const StructMap> logHeaderMap();
// 128 bytes.
std::span<const StructMap> Legacy_2_0_logHeaderMap();
// 70 bytes.
std::span<const StructMap> Legacy_1_8_logHeaderMap();
// Size in bytes of the record a layout describes.
unsigned headerLayoutSize(std::span<const StructMap> layout);

// The layout a schema version selects ("1.0" when the schema has none): compared as text,
// above "2.0" the current layout, above "1.0" the 2.0 layout, else the 1.8 layout.
std::span<const StructMap> headerLayoutForVersion(const std::string& version);

// The row of `key` in a layout, null when the layout has none.
const StructMap* headerRow(std::span<const StructMap> layout, const char* key);

} // namespace PMEM
} // namespace Logging
