/*
 * Keeps the connection timer as a start time in steady-clock milliseconds, so a time-out is
 * measured from the last restart and wall-clock changes cannot affect it.
 */
#include "Duraridev/ProtocolHost.h"

#include <chrono>

namespace Duraridev
{

namespace
{

std::int64_t nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ProtocolHost::ProtocolHost() : mTimerStart(nowMilliseconds()) {}

void ProtocolHost::resetConnectionTimeout()
{
    mTimerStart.store(nowMilliseconds());
}

bool ProtocolHost::isConnectionTimeout() const
{
    // With the default 60000, this turns true 60 s after the last restart.
    return nowMilliseconds() - mTimerStart.load() >= static_cast<std::int64_t>(mConnectionTimeout.load());
}

} // namespace Duraridev
