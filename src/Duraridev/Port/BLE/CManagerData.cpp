// The central manager: writes, notification on and off, and the receive buffers per handle and
// characteristic.
#include "Common/debug.h"
#include "Duraridev/Port/BLE/CManager.h"

namespace Duraridev
{

// Returns 9 when the characteristic cannot be found, which includes an unconnected peripheral, and
// 11 when it does not allow write without response. The state is set ready with 0 right after the
// write rather than waiting for didWriteValue. The returned status is therefore whatever the state
// holds at that moment.
int CManager::writeValue(const std::string& servUuid, const std::string& charUuid,
                         const Ble::PeripheralPtr& peripheral, const std::vector<std::uint8_t>& data)
{
    const auto characteristic = getCharacteristic(peripheral, servUuid, charUuid);
    if (!characteristic)
        return 9;
    if (!(characteristic->properties & Ble::kPropWriteWithoutResponse))
        return 11;
    const std::string id = peripheral->identifier();
    setCommandState(id, false, 16);
    peripheral->writeValue(servUuid, characteristic->uuid, data, 1);
    setCommandState(id, true, 0);
    return static_cast<int>(getCommandStatus(id));
}

// Turning notification off returns 0 without waiting or checking properties. Turning it on needs
// notify or indicate, else 15, and waits up to 60 for didUpdateNotificationState to store 0 or 99.
int CManager::notification(const std::string& servUuid, const std::string& charUuid,
                           const Ble::PeripheralPtr& peripheral, bool on)
{
    const auto characteristic = getCharacteristic(peripheral, servUuid, charUuid);
    if (!characteristic)
        return 9;
    if (!on) {
        peripheral->setNotifyValue(false, servUuid, characteristic->uuid);
        return 0;
    }
    if (!(characteristic->properties & (Ble::kPropNotify | Ble::kPropIndicate)))
        return 15;
    const std::string id = peripheral->identifier();
    setCommandState(id, false, 16);
    peripheral->setNotifyValue(true, servUuid, characteristic->uuid);
    waitUntilManagerReady(id, 60, "notification");
    return static_cast<int>(getCommandStatus(id));
}

// Returns 1 or 0, and 0 also when the characteristic or a connected peripheral is missing.
int CManager::isNotifying(const std::string& servUuid, const std::string& charUuid,
                          const Ble::PeripheralPtr& peripheral)
{
    const auto characteristic = getCharacteristic(peripheral, servUuid, charUuid);
    return characteristic && characteristic->isNotifying ? 1 : 0;
}

// Values with an error, a UUID that cannot be made canonical or a peripheral without a client
// handle are dropped. Others are appended to the buffer for that handle and canonical
// characteristic, and then the data callback registered for the handle is invoked.
void CManager::didUpdateValue(const Ble::PeripheralPtr& peripheral, const std::string& charUuid,
                              const std::vector<std::uint8_t>& value, const Ble::OptError& error)
{
    if (error) {
        DBG_ERROR("CentralManager error: %s", error->description.c_str());
        return;
    }
    const auto key = Ble::canonicalUuid(charUuid);
    const int handle = getHandleForPeripheral(peripheral);
    if (!key || handle == -1)
        return;
    {
        RLock lock(mDataFromGattClientUserDict.mutex);
        auto& buffer = mDataFromGattClientUserDict.value[handle][*key];
        buffer.insert(buffer.end(), value.begin(), value.end());
    }
    RLock lock(mDataCallbacks.mutex);
    auto it = mDataCallbacks.value.find(handle);
    if (it != mDataCallbacks.value.end() && it->second.isValid())
        it->second.callback()(it->second.udata());
}

// Takes at most maxLen bytes from the front of the buffer. For example, with 10 bytes buffered,
// maxLen 4 returns 4 and leaves 6. A following call with maxLen 8 returns those 6 and removes the
// entry, so the next call gives nullopt until new data arrives. maxLen 0 returns an empty block
// and keeps the buffer.
std::optional<std::vector<std::uint8_t>> CManager::getData(int handle, const std::string& charUuid,
                                                           std::uint64_t maxLen)
{
    RLock lock(mDataFromGattClientUserDict.mutex);
    auto inner = mDataFromGattClientUserDict.value.find(handle);
    if (inner == mDataFromGattClientUserDict.value.end())
        return std::nullopt;
    const auto key = Ble::canonicalUuid(charUuid);
    if (!key)
        return std::nullopt;
    auto it = inner->second.find(*key);
    if (it == inner->second.end())
        return std::nullopt;
    auto& buffer = it->second;
    if (buffer.size() > maxLen) {
        const auto n = static_cast<std::ptrdiff_t>(maxLen);
        std::vector<std::uint8_t> block(buffer.begin(), buffer.begin() + n);
        buffer.erase(buffer.begin(), buffer.begin() + n);
        return block;
    }
    std::vector<std::uint8_t> block = std::move(buffer);
    inner->second.erase(it);
    return block;
}

// A null callback removes the handle's registration; any other callback replaces it together with
// its user data.
void CManager::setDataAvailableCallback(int handle, CallbackData::Callback callback, void* userData)
{
    RLock lock(mDataCallbacks.mutex);
    if (callback) {
        CallbackData record;
        record.setCallback(callback);
        record.setUdata(userData);
        mDataCallbacks.value[handle] = record;
    } else {
        mDataCallbacks.value.erase(handle);
    }
}

void CManager::didWriteValue(const Ble::PeripheralPtr& peripheral, const std::string& /*charUuid*/,
                             const Ble::OptError& error)
{
    // 14 answers a waiting command on write failure; writeValue itself does not wait for this
    // callback.
    if (error) {
        DBG_ERROR("CentralManager error: %s", error->description.c_str());
        setCommandState(peripheral->identifier(), true, 14);
        return;
    }
    setCommandState(peripheral->identifier(), true, 0);
}

void CManager::didUpdateNotificationState(const Ble::PeripheralPtr& peripheral, const std::string& charUuid,
                                          bool isNotifying, const Ble::OptError& error)
{
    if (error) {
        DBG_ERROR("Error changing notification state: %s", error->description.c_str());
        setCommandState(peripheral->identifier(), true, 99);
        return;
    }
    if (isNotifying)
        DBG_DEBUG("Notification began on %s", charUuid.c_str());
    else
        DBG_DEBUG("Notification stopped on %s", charUuid.c_str());
    setCommandState(peripheral->identifier(), true, 0);
}

} // namespace Duraridev
