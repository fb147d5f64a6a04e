/*
 * Keeps one process-wide timing provider behind a mutex. diveTimeout and acwPacketPause ask it for
 * their key and fall back to the nominal value when there is no provider or it answers nothing.
 */
#include "Duraridev/Protocol/DiveTiming.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace Duraridev
{

namespace
{

std::mutex s_providerLock;
std::shared_ptr<const DiveTimingProvider> s_provider; // guarded by s_providerLock

std::optional<std::uint32_t> setting(const std::string& key)
{
    std::shared_ptr<const DiveTimingProvider> provider;
    {
        std::lock_guard<std::mutex> lock(s_providerLock);
        // Only the pointer is copied under the lock and the provider runs outside it, so
        // replacement is never blocked by a running provider, and the copy keeps the old provider
        // alive while it runs.
        provider = s_provider;
    }
    if (!provider)
        return std::nullopt;
    return (*provider)(key);
}

} // namespace

void setDiveTimingProvider(DiveTimingProvider provider)
{
    std::shared_ptr<const DiveTimingProvider> next;
    if (provider)
        next = std::make_shared<const DiveTimingProvider>(std::move(provider));
    std::lock_guard<std::mutex> lock(s_providerLock);
    s_provider = std::move(next);
}

std::uint32_t diveTimeout(std::uint32_t nominal)
{
    const std::uint64_t percent = setting(kDiveTimeoutPercentKey).value_or(100);
    // Uses 64 bits so the product cannot overflow. 5000 ms at 10 percent gives 500; 5 ms at 10
    // percent gives 0, which is clamped up to 1.
    const std::uint64_t scaled = static_cast<std::uint64_t>(nominal) * percent / 100;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, 1, UINT32_MAX));
}

std::uint32_t acwPacketPause()
{
    return setting(kAcwPacketPauseKey).value_or(kAcwPacketPause);
}

} // namespace Duraridev
