#include "Common/ByteReader.h"

namespace Util::detail
{

void throwRange(const char* who, const char* what, std::size_t offset, std::size_t need, std::size_t size)
{
    // Built with std::to_string only: offsets and sizes are unsigned integers, which never
    // depend on the locale.
    std::string msg = std::string(who) + ": " + what + " at offset " + std::to_string(offset) + " needs " +
                      std::to_string(need) + " bytes, " + std::to_string(size) + " available";
    throw ByteRangeError(msg);
}

} // namespace Util::detail
