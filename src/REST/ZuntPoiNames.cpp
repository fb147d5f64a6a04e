/*
 * The name buffer is 16 bytes whatever the software version, so short names keep at most 15
 * characters.
 */
#include "REST/ZuntPoiNames.h"

namespace Vivoda
{
namespace ZuntPoiNames
{

std::size_t poiBufferSize(const std::string&)
{
    return 16;
}

std::string getShortPoiName(const std::string& softwareVersion, const std::string& name)
{
    return name.substr(0, poiBufferSize(softwareVersion) - 1);
}

} // namespace ZuntPoiNames
} // namespace Vivoda
