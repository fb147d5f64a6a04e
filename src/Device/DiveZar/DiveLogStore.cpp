/*
 * Keeps the single process-wide log store behind a mutex, so installing it and fetching it from
 * different threads never races on the shared pointer.
 */
#include "Device/DiveZar/DiveLogStore.h"

#include <mutex>

namespace
{
std::mutex s_mutex;
std::shared_ptr<DiveLogStore> s_store;
} // namespace

void setDiveLogStore(std::shared_ptr<DiveLogStore> store)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_store = std::move(store);
}

std::shared_ptr<DiveLogStore> diveLogStore()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_store;
}
