/*
 * Keeps the installed store in one mutex-guarded pointer; getDeviceLogStore hands out a shared
 * copy that stays valid when the store is replaced.
 */
#include "Device/DeviceLogStore.h"

#include <mutex>

namespace
{

std::mutex s_storeMutex;
std::shared_ptr<DeviceLogStore> s_store;

} // namespace

void setDeviceLogStore(std::shared_ptr<DeviceLogStore> store)
{
    std::lock_guard<std::mutex> lock(s_storeMutex);
    s_store = std::move(store);
}

std::shared_ptr<DeviceLogStore> getDeviceLogStore()
{
    std::lock_guard<std::mutex> lock(s_storeMutex);
    return s_store;
}
