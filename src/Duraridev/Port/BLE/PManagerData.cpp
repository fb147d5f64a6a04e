// The peripheral manager: what accepted centrals write, and notifications to them with flow
// control.
#include "Common/debug.h"
#include "Duraridev/Port/BLE/PManager.h"

namespace Duraridev
{

namespace
{
// ATT result codes for the answers: success; request not supported when no request in a batch came
// from an accepted central; insufficient resources when a write overflowed.
constexpr int kAttSuccess = 0;
constexpr int kAttRequestNotSupported = 6;
constexpr int kAttInsufficientResources = 0x11;
} // namespace

// One answer, sent against the first request, covers the whole batch. Any refused write makes the
// whole batch insufficient resources, although the writes that fit were kept.
void PManager::didReceiveWriteRequests(const std::vector<Ble::AttRequest>& requests)
{
    if (requests.empty())
        return;
    int answer = kAttRequestNotSupported;
    bool refused = false;
    for (const auto& request : requests) {
        if (request.charUuid.empty())
            continue;
        const int handle = getHandleForCentral(request.central);
        if (handle == -1)
            continue;
        {
            RLock lock(mDataFromClientDict.mutex);
            std::optional<std::string> key;
            {
                std::lock_guard<std::mutex> charLock(mCharacteristicsMutex);
                for (const auto& entry : mCharacteristicsDict)
                    if (Ble::uuidEquals(entry.second.uuid, request.charUuid)) {
                        key = entry.first;
                        break;
                    }
            }
            if (key) {
                // The buffer is keyed by the text given to setService, which getData must use. A
                // UUID missing from the table stores nothing yet still answers success. Example:
                // with 262,000 bytes unread, a 200-byte write is refused whole, while a 144-byte
                // one fits exactly.
                auto& buffer = mDataFromClientDict.value[handle][*key];
                // A central that writes faster than the port reads cannot grow the buffer
                // without end: what does not fit is refused.
                if (buffer.size() + request.value.size() > kMaxBufferedBytes) {
                    DBG_ERROR("PeripheralManager: %zu unread bytes for handle %d, write of %zu bytes refused",
                              buffer.size(), handle, request.value.size());
                    refused = true;
                } else {
                    buffer.insert(buffer.end(), request.value.begin(), request.value.end());
                }
            }
        }
        {
            // Called after each request from an accepted central, whether or not its bytes were
            // stored.
            RLock lock(mDataCallbacks.mutex);
            auto it = mDataCallbacks.value.find(handle);
            if (it != mDataCallbacks.value.end() && it->second.isValid())
                it->second.callback()(it->second.udata());
        }
        answer = kAttSuccess;
    }
    if (refused)
        answer = kAttInsufficientResources;
    if (auto* p = platform())
        p->respondToRequest(requests.front(), answer);
}

// An unmatched UUID is answered with the request as it came; the result is always success.
void PManager::didReceiveReadRequest(const Ble::AttRequest& request)
{
    Ble::AttRequest answer = request;
    if (auto c = getCharacteristicByCBUUID(request.charUuid))
        answer.value = c->value;
    if (auto* p = platform())
        p->respondToRequest(answer, kAttSuccess);
}

// Example: with 10 bytes unread and maxLen 4, calls return 4, 4, then 2 bytes, that last call
// removing the entry, and then nullopt. maxLen 0 returns an empty block and consumes nothing.
std::optional<std::vector<std::uint8_t>> PManager::getData(int handle, const std::string& charUuid,
                                                           std::uint64_t maxLen)
{
    RLock lock(mDataFromClientDict.mutex);
    auto inner = mDataFromClientDict.value.find(handle);
    if (inner == mDataFromClientDict.value.end())
        return std::nullopt;
    auto it = inner->second.find(charUuid);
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

// The sendingData lock, held throughout, lets only one transfer run at a time. If the first
// attempt is refused for want of room, the call waits until isReadyToUpdateSubscribers hands the
// same data over, or until kSendWait seconds pass, which gives 14.
std::int64_t PManager::sendData(int handle, const std::string& charUuid,
                                const std::vector<std::uint8_t>& data)
{
    if (!getCentralByHandle(handle))
        return 14;
    auto* p = platform();
    if (!p || p->state() != Ble::kStatePoweredOn)
        return 14;
    RLock sending(mSendingData.mutex);
    {
        // A ready report that came while no transfer waited says nothing about this one; left
        // set, it would pass a transfer that the full queue refused as sent.
        std::lock_guard<std::mutex> lock(mSendLock);
        mSendReady = false;
    }
    {
        std::lock_guard<std::mutex> lock(mSendCopyMutex);
        mSendingData.value.setDeviceHandle(handle);
        mSendingData.value.setCharUUID(charUuid);
        mSendingData.value.setData(data);
    }
    std::int64_t result = 0;
    if (!sendData()) {
        const bool ready = clock().waitFor(kSendWait, [this] {
            std::lock_guard<std::mutex> lock(mSendLock);
            return mSendReady;
        });
        if (!ready)
            result = 14;
        // Cleared again so that this transfer's ready report cannot pass the next one.
        std::lock_guard<std::mutex> lock(mSendLock);
        mSendReady = false;
    }
    // Once reset, a later ready callback finds no transfer and only sets the flag.
    std::lock_guard<std::mutex> lock(mSendCopyMutex);
    mSendingData.value.reset();
    return result;
}

// Also returns true when there is nothing to hand over: no valid transfer, no accepted central, or
// no backend. False means the platform had no room. The table key picks the canonical UUID; an
// unknown text is canonicalised itself.
bool PManager::sendData()
{
    std::vector<std::uint8_t> bytes;
    std::string charUuid;
    int handle;
    {
        // The ready callback reads the transfer while the sender waits holding this lock; the
        // fields are copied under a lock of their own so that the two never race.
        std::lock_guard<std::mutex> lock(mSendCopyMutex);
        if (!mSendingData.value.isValid())
            return true;
        bytes = mSendingData.value.data();
        charUuid = mSendingData.value.charUUID();
        handle = mSendingData.value.deviceHandle();
    }
    std::optional<std::string> uuid;
    {
        std::lock_guard<std::mutex> lock(mCharacteristicsMutex);
        auto it = mCharacteristicsDict.find(charUuid);
        if (it != mCharacteristicsDict.end())
            uuid = it->second.uuid;
    }
    auto central = getCentralByHandle(handle);
    if (!central)
        return true;
    auto* p = platform();
    if (!p)
        return true;
    return p->updateValue(bytes, uuid.value_or(Ble::canonicalUuid(charUuid).value_or(charUuid)), {central});
}

// While the retry is refused, the flag stays clear and the sender waits for the next report.
void PManager::isReadyToUpdateSubscribers()
{
    if (!sendData())
        return;
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        mSendReady = true;
    }
    clock().notify();
}

// A null callback unregisters the handle; a new one replaces the old.
void PManager::setDataAvailableCallback(int handle, CallbackData::Callback callback, void* userData)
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

// Keyed by the text given to setService; unknown texts are ignored. Read requests are answered
// with the stored value.
void PManager::setData(const std::string& charUuid, const std::vector<std::uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mCharacteristicsMutex);
    auto it = mCharacteristicsDict.find(charUuid);
    if (it != mCharacteristicsDict.end() && !(it->second.properties & Ble::kPropRead))
        it->second.value = data;
}

} // namespace Duraridev
