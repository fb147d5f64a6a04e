/*
 * Keeps one process-wide time-out provider behind a mutex. Readers copy the shared pointer under
 * the lock and call the provider outside it, so replacing the provider never waits for a provider
 * call to finish.
 */
#include "Tasks/TaskSettings.h"

#include <memory>
#include <mutex>

namespace Task
{

namespace
{

std::mutex s_providerLock;
std::shared_ptr<const TimeoutProvider> s_provider; // guarded by s_providerLock

} // namespace

void setDefaultTimeoutProvider(TimeoutProvider provider)
{
    std::shared_ptr<const TimeoutProvider> next;
    if (provider)
        next = std::make_shared<const TimeoutProvider>(std::move(provider));
    std::lock_guard<std::mutex> lock(s_providerLock);
    s_provider = std::move(next);
}

std::optional<std::uint32_t> configuredDefaultTimeout()
{
    // The local copy keeps the current provider alive while it runs, even if another thread
    // installs a new one meanwhile.
    std::shared_ptr<const TimeoutProvider> provider;
    {
        std::lock_guard<std::mutex> lock(s_providerLock);
        provider = s_provider;
    }
    if (!provider)
        return std::nullopt;
    return (*provider)();
}

std::uint32_t defaultTimeout(std::uint32_t fallback)
{
    return configuredDefaultTimeout().value_or(fallback);
}

} // namespace Task
