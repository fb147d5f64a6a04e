// The process-wide manager of the Bluetooth LE peripheral role. It publishes the GATT service
// its user describes (the NSP GATT service), advertises it, accepts one subscribing central at
// a time, gives every accepted central a handle (the central manager's handle when that manager
// already holds the same device, so one device has one handle in both roles), keeps what the
// central writes, and sends notifications to it with flow control.
//
// Threading:
// - Platform callbacks run on the manager queue ("..._ble_peripheral_manager_queue"), one at
//   a time; the facade's operations and the central manager's reports come from other threads.
// - Every map and list has its own recursive lock; characteristicsDict changes only during set-up
//   and clean-up and has a plain mutex. `mLock` serialises subscriptions.
// - A transfer holds the sendingData lock for its whole length, waits included, and takes the
//   connectedCentrals lock inside it. No path waits for sendingData while it holds
//   connectedCentrals. A transfer must not be started on the manager queue (its wait for room
//   needs the ready callback, which runs there).
// - The data-available callback runs with the dataCallbacks lock held; it must only signal.
#pragma once

#include "Duraridev/Port/BLE/BleHandles.h"
#include "Duraridev/Port/BLE/CManager.h"
#include "platform/ble/BleRadio.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Duraridev
{

// The one transfer under way.
class SendingDataInfo
{
  public:
    void reset()
    {
        mDeviceHandle = -1;
        mCharUUID.clear();
        mData.clear();
    }
    bool isValid() const { return mDeviceHandle != -1 && !mCharUUID.empty() && !mData.empty(); }
    int deviceHandle() const { return mDeviceHandle; }
    void setDeviceHandle(int handle) { mDeviceHandle = handle; }
    const std::string& charUUID() const { return mCharUUID; }
    void setCharUUID(std::string uuid) { mCharUUID = std::move(uuid); }
    const std::vector<std::uint8_t>& data() const { return mData; }
    void setData(std::vector<std::uint8_t> data) { mData = std::move(data); }

  private:
    int mDeviceHandle = -1;
    std::string mCharUUID;
    std::vector<std::uint8_t> mData;
};

// A local characteristic of the published service.
struct LocalCharacteristic {
    std::string uuid;
    std::uint8_t properties = 0;
    std::vector<std::uint8_t> value;
};

class PManager : public Ble::PeripheralDelegate, public DeviceEventDelegate
{
  public:
    static PManager* sharedManager();

    // Most bytes a remote central may have waiting unread per handle and characteristic; writes
    // beyond it are refused (the central is answered with an error).
    static constexpr std::size_t kMaxBufferedBytes = 256 * 1024;
    // Most seconds a transfer waits for room in the transmit queue.
    static constexpr double kSendWait = 5.0;

    void setDeviceEventDelegate(DeviceEventDelegate* delegate) { mDeviceEventDelegate = delegate; }
    DeviceEventDelegate* deviceEventDelegate() const { return mDeviceEventDelegate; }

    // --- service, advertising and subscriptions
    void setService(const std::string& name, const std::string& serviceUuid,
                    const std::optional<std::vector<std::string>>& notifyCharUuids,
                    const std::optional<std::vector<std::string>>& writeCharUuids,
                    const std::optional<std::vector<std::string>>& readCharUuids);
    std::int64_t startService();
    std::int64_t stopService();
    bool isServicing() const;
    bool connectionAllowed(const std::optional<std::string>& identifier) const;
    bool isConnected(int handle) const;
    bool isConnected() const;
    std::vector<int> getHandles(bool alsoPeripheral) const;
    int getHandleForCentral(const Ble::CentralPtr& central) const;
    Ble::CentralPtr getCentralByHandle(int handle) const;
    std::optional<LocalCharacteristic> getCharacteristicByCBUUID(const std::string& uuid) const;
    std::vector<int> prospectHandles() const;
    std::vector<Ble::CentralPtr> pendingSubscriptions() const;

    // --- data exchange
    std::optional<std::vector<std::uint8_t>> getData(int handle, const std::string& charUuid,
                                                     std::uint64_t maxLen);
    // 0 sent, 14 not sent.
    std::int64_t sendData(int handle, const std::string& charUuid, const std::vector<std::uint8_t>& data);
    // Hands the pending transfer to the platform; true when handed over or nothing to hand over.
    bool sendData();
    void setData(const std::string& charUuid, const std::vector<std::uint8_t>& data);
    void setDataAvailableCallback(int handle, CallbackData::Callback callback, void* userData);

    // --- DeviceEventDelegate (the central manager's reports)
    void deviceFound(int handle, const std::string& deviceId) override;
    void deviceLost(int handle, const std::string& deviceId) override;

    // --- platform callbacks (manager queue)
    void peripheralManagerDidUpdateState(int state) override;
    void didSubscribe(const Ble::CentralPtr& central, const std::string& charUuid) override;
    void didUnsubscribe(const Ble::CentralPtr& central, const std::string& charUuid) override;
    void didStartAdvertising(const Ble::OptError& error) override;
    void didAddService(const Ble::OptError& error) override;
    void didReceiveWriteRequests(const std::vector<Ble::AttRequest>& requests) override;
    void didReceiveReadRequest(const Ble::AttRequest& request) override;
    void isReadyToUpdateSubscribers() override;

    Ble::Clock& clock() { return mRadio->clock(); }

  private:
    PManager();
    Ble::PeripheralBackend* platform() const;
    void setupService();
    void advertise();
    void cleanup();
    void cleanupConnections();
    void clean(int handle);
    bool initCentralConnection(const Ble::CentralPtr& central);
    void initPendingSubscription();
    void sendDeviceFound(int handle, const std::string& deviceId);
    void sendDeviceLost(int handle, const std::string& deviceId);

    std::shared_ptr<Ble::Radio> mRadio;
    std::atomic<DeviceEventDelegate*> mDeviceEventDelegate{nullptr};
    mutable std::mutex mPlatformMutex; // guards creation of the platform manager and its queue
    std::unique_ptr<Ble::PeripheralBackend> mPManager;
    std::shared_ptr<Ble::DispatchQueue> mPManagerQueue;

    mutable std::mutex mServiceMutex; // the service description
    std::string mServiceName;
    std::string mServiceUUID;
    std::optional<std::vector<std::string>> mNotifyCharacteristicUUIDs;
    std::optional<std::vector<std::string>> mWriteCharacteristicUUIDs;
    std::optional<std::vector<std::string>> mReadCharacteristicUUIDs;
    mutable std::mutex mCharacteristicsMutex;
    std::map<std::string, LocalCharacteristic> mCharacteristicsDict;

    Locked<std::map<int, Ble::CentralPtr>> mConnectedCentrals;
    Locked<std::map<int, std::map<std::string, std::vector<std::uint8_t>>>> mDataFromClientDict;
    Locked<std::map<int, CallbackData>> mDataCallbacks;
    std::atomic<bool> mStartRequested{false};
    Locked<SendingDataInfo> mSendingData;
    // Guards the fields of mSendingData, which the ready callback reads without its lock.
    std::mutex mSendCopyMutex;
    std::mutex mSendLock;
    bool mSendReady = false; // guarded by mSendLock
    Locked<std::map<int, std::string>> mPeripheralConnectionProspects;
    Locked<std::map<int, std::string>> mConnectedPeripherals;
    HandleGenerator& mHandleGenerator;
    std::mutex mLock;
    Locked<std::vector<Ble::CentralPtr>> mPendingSubscriptions;
};

} // namespace Duraridev
