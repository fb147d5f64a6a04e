/*
 * Keeps the installed cache in one mutex-guarded pointer; getDescriptorCache hands out a shared
 * copy, so replacing it never frees one still in use.
 */
#include "Device/DescriptorCache.h"

#include <mutex>

namespace
{

std::mutex s_cacheMutex;
std::shared_ptr<DescriptorCache> s_cache;

} // namespace

void setDescriptorCache(std::shared_ptr<DescriptorCache> cache)
{
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    s_cache = std::move(cache);
}

std::shared_ptr<DescriptorCache> getDescriptorCache()
{
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    return s_cache;
}
