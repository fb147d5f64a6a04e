/*
 * Withholds traffic dumps per thread: each scope raises a thread-local depth, so scopes nest and a
 * scope on one thread never hides the dumps of another thread.
 */
#include "Duraridev/Port/TrafficLog.h"

#include "Common/StringConv.h"

namespace Duraridev
{

namespace
{
thread_local int t_sensitiveDepth = 0;
}

SensitiveTrafficScope::SensitiveTrafficScope()
{
    ++t_sensitiveDepth;
}

SensitiveTrafficScope::~SensitiveTrafficScope()
{
    --t_sensitiveDepth;
}

bool SensitiveTrafficScope::active()
{
    return t_sensitiveDepth > 0;
}

std::string trafficDump(const std::uint8_t* data, std::uint32_t length)
{
    if (SensitiveTrafficScope::active())
        return "<" + std::to_string(length) + " bytes withheld>";
    return Util::BufferToHexString(data, length);
}

} // namespace Duraridev
