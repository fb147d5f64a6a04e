// The process-wide manager of the Bluetooth LE central role. It finds devices (scan, filter,
// retrieval), connects them, checks that they offer the NSP GATT service, gives each usable
// device a handle, and buffers the bytes the device notifies. It knows two kinds of connected
// device: GATT client users (this computer uses their NSP service; at most one at a time) and
// GATT server users (devices that use the service this computer offers in GATT-server mode;
// the manager only holds and watches their link, their data goes through PManager).
//
// Status codes (int): 0 done; 1 powered off (connectDevice only); 3 nothing to act on or
// unknown id; 5 cannot connect; 8 connected but not usable; 9 characteristic not found;
// 11 not writable without response; 14 write failed; 15 cannot notify or indicate; 16 pending,
// or a wait that timed out; 18 disconnected with the connection-failed error; 99 an error
// reported for discovery or notification, and ConnectFilter::remove of an unknown identifier.
//
// Threading:
// - Platform callbacks run on the manager queue ("..._ble_central_manager_queue"), one at a
//   time; steps that wait (connection handling, release, retrieval) run on the radio's global
//   concurrent queue; callers' operations run on their own threads and wait there (polling
//   every 0.2 s through the radio's clock). Nothing waits on the manager queue.
// - Every collection has its own recursive lock. Order where two are held: receive buffers,
//   then gattClientUsersDict, then dataCallbacks; pendingAsyncConnections before
//   gattClientUsersDict. The data-available callback runs with the dataCallbacks lock held.
// - One command state per device (connect, disconnect, write and notification share it); a
//   disconnection report completes only a command of that device that is still pending.
#pragma once

#include "Duraridev/Port/BLE/BleHandles.h"
#include "platform/ble/BleRadio.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Duraridev
{

class PManager;

// A collection and the recursive lock that guards it.
template <class T> struct Locked {
    mutable std::recursive_mutex mutex;
    T value;
};
using RLock = std::lock_guard<std::recursive_mutex>;

// Which devices the central manager connects by itself: by identifier (with the service to scan
// for per identifier), else by exact name.
class ConnectFilter
{
  public:
    void reset();
    bool isSet() const;
    bool isIdFiltering() const;
    // Empty text: reset. A UUID: wanted by identifier (name cleared). Other text: the name.
    void set(const std::string& device, const std::optional<std::string>& serviceId);
    // 0 removed; 99 not in the filter (or no identifier).
    int remove(const std::optional<std::string>& identifier);
    bool isMatch(const Ble::PeripheralPtr& peripheral) const;
    // Service UUIDs to scan for; empty (scan for all) as soon as one wanted device names none.
    std::vector<std::string> getServicesToScan() const;

    std::vector<std::string> identifiers() const;
    std::string name() const;

  private:
    Locked<std::vector<std::string>> mIdentifiers;
    mutable std::mutex mNameMutex;
    std::string mName;
    Locked<std::map<std::string, std::string>> mServiceByDevice;
};

struct ConnectConfig {
    std::string nameMatch;
    bool gattServerOption = false;
};

struct CommandState {
    bool ready = false;
    std::int64_t status = 0;
};

// "self LIKE pattern": the whole text must match; '*' any run (also empty), '?' one character;
// case-sensitive.
bool likeMatch(const std::string& text, const std::string& pattern);

class CManager : public Ble::CentralDelegate, public DeviceEventDelegate
{
  public:
    static CManager* sharedManager();

    // --- state, handles and queue
    void setCommandState(const std::string& key, bool ready, std::int64_t status);
    bool isCommandReady(const std::string& key) const;
    std::int64_t getCommandStatus(const std::string& key) const;
    void setDiscoverCommandState(const std::string& key, bool ready, std::int64_t status);
    bool isDiscoverCommandReady(const std::string& key) const;
    // Waits (polls of 0.2 s) for the platform manager to be powered on.
    void waitUntilManagerReady(int seconds);
    // Waits for the key's command state to become ready.
    void waitUntilManagerReady(const std::string& key, int seconds, const std::string& message);
    int generateDeviceHandle();
    void setupGattServerMode();
    // Power state of the platform manager; 0 when there is none yet.
    int managerState() const;
    bool hasPlatformManager() const;

    // --- scanning, filters and discovery
    void startScan(const std::optional<std::string>& service);
    void startScanningService();
    void stopScan();
    bool isScanning() const;
    void retrieveDevices();
    int removeFilter(const std::string& deviceId);
    void addConnectConfig(const std::string& nameMatch, bool gattServerMode);
    bool hasGattServerOption(const Ble::PeripheralPtr& peripheral) const;
    bool isGattServerUser(const Ble::PeripheralPtr& peripheral) const;
    void setDeviceDiscoveredCallback(BleDeviceFoundCallback callback, void* userData);
    ConnectFilter& filter() { return mFilter; }

    // --- connection and GATT discovery
    int connectDevice(const std::string& deviceId);
    bool directConnect(const std::optional<std::string>& identifier);
    bool handleConnect(const Ble::PeripheralPtr& peripheral, bool async);
    bool connectGattServerUser(const Ble::PeripheralPtr& peripheral, bool async);
    int connectPeripheral(const Ble::PeripheralPtr& peripheral, bool async);
    bool handleConnectedPeripheral(const Ble::PeripheralPtr& peripheral);
    int disconnectPeripheral(const Ble::PeripheralPtr& peripheral, bool forget);
    void releasePeripheral(const Ble::PeripheralPtr& peripheral);
    std::vector<std::string> fetchCharacteristics(const Ble::PeripheralPtr& peripheral,
                                                  const std::string& servUuid);
    std::optional<Ble::Characteristic> getCharacteristic(const Ble::PeripheralPtr& peripheral,
                                                         const std::string& servUuid,
                                                         const std::string& charUuid);
    int getHandleForPeripheral(const Ble::PeripheralPtr& peripheral) const;
    std::vector<int> getPeripheralHandles() const;
    std::vector<int> getGattClientUserHandles() const;
    Ble::PeripheralPtr getPeripheralUsingGattClient(int handle) const;
    Ble::PeripheralPtr getPeripheralUsingGattServer(int handle) const;
    bool isConnected() const;
    bool connectionAllowed() const;
    std::vector<int> gattServerUserProspectHandles() const;

    // --- data and notifications
    int writeValue(const std::string& servUuid, const std::string& charUuid,
                   const Ble::PeripheralPtr& peripheral, const std::vector<std::uint8_t>& data);
    int notification(const std::string& servUuid, const std::string& charUuid,
                     const Ble::PeripheralPtr& peripheral, bool on);
    int isNotifying(const std::string& servUuid, const std::string& charUuid,
                    const Ble::PeripheralPtr& peripheral);
    std::optional<std::vector<std::uint8_t>> getData(int handle, const std::string& charUuid,
                                                     std::uint64_t maxLen);
    void setDataAvailableCallback(int handle, CallbackData::Callback callback, void* userData);

    // --- platform callbacks (manager queue)
    void centralManagerDidUpdateState(int state) override;
    void didDiscoverPeripheral(const Ble::PeripheralPtr& peripheral, int rssi) override;
    void didConnectPeripheral(const Ble::PeripheralPtr& peripheral) override;
    void didFailToConnectPeripheral(const Ble::PeripheralPtr& peripheral,
                                    const Ble::OptError& error) override;
    void didDisconnectPeripheral(const Ble::PeripheralPtr& peripheral, const Ble::OptError& error) override;
    void didDiscoverServices(const Ble::PeripheralPtr& peripheral, const Ble::OptError& error) override;
    void didDiscoverCharacteristics(const Ble::PeripheralPtr& peripheral, const std::string& serviceUuid,
                                    const Ble::OptError& error) override;
    void didUpdateValue(const Ble::PeripheralPtr& peripheral, const std::string& charUuid,
                        const std::vector<std::uint8_t>& value, const Ble::OptError& error) override;
    void didWriteValue(const Ble::PeripheralPtr& peripheral, const std::string& charUuid,
                       const Ble::OptError& error) override;
    void didUpdateNotificationState(const Ble::PeripheralPtr& peripheral, const std::string& charUuid,
                                    bool isNotifying, const Ble::OptError& error) override;
    void didInvalidateServices(const Ble::PeripheralPtr& peripheral) override;

    // --- DeviceEventDelegate (the peripheral manager's reports, on its queue)
    void deviceFound(int handle, const std::string& deviceId) override;
    void deviceLost(int handle, const std::string& deviceId) override;
    bool implementsDeviceDiscarded() const override { return true; }
    void deviceDiscarded(int handle, const std::string& deviceId) override;

    Ble::Clock& clock() { return mRadio->clock(); }
    PManager* pManager() const { return mPManager; }
    DeviceEventDelegate* deviceEventDelegate() const { return mDeviceEventDelegate; }

  private:
    CManager();
    void createPlatformManager();
    Ble::CentralBackend* platform() const;
    void postGlobal(std::function<void()> fn);
    void cleanupA();
    bool isPending(const Ble::PeripheralPtr& peripheral) const;
    static bool holds(const Locked<std::map<int, Ble::PeripheralPtr>>& map,
                      const Ble::PeripheralPtr& peripheral);
    // The GATT check without the final store of the command state; `unusable` tells that the
    // device lacks the service or a characteristic.
    bool checkConnectedPeripheral(const Ble::PeripheralPtr& peripheral, bool& unusable);
    void dropUnusable(const Ble::PeripheralPtr& peripheral);
    bool pollDiscovery(const std::string& key);

    std::shared_ptr<Ble::Radio> mRadio;
    mutable std::mutex mPlatformMutex; // guards creation of the two below
    std::unique_ptr<Ble::CentralBackend> mBleCManager;
    std::shared_ptr<Ble::DispatchQueue> mCManagerQueue;

    Locked<std::map<int, Ble::PeripheralPtr>> mGattClientUsersDict;
    Locked<std::map<int, Ble::PeripheralPtr>> mGattServerUsersDict;
    ConnectFilter mFilter;
    std::atomic<bool> mScanRequested{false};
    std::atomic<bool> mScanning{false};
    Locked<std::map<int, std::map<std::string, std::vector<std::uint8_t>>>> mDataFromGattClientUserDict;
    Locked<std::map<int, CallbackData>> mDataCallbacks;
    Locked<std::optional<CallbackDevice>> mDeviceDiscoveredCallback;
    Locked<std::vector<ConnectConfig>> mConnectConfig;
    HandleGenerator& mHandleGenerator;
    std::mutex mLock;
    Locked<std::map<std::string, CommandState>> mCommandStateDict;
    Locked<std::map<std::string, CommandState>> mCommandDiscoverStateDict;
    Locked<std::vector<std::string>> mDetectedGattServerUsers;
    Locked<std::map<int, std::string>> mGattServerUserProspects;
    Locked<std::vector<Ble::PeripheralPtr>> mPendingAsyncConnections;
    std::atomic<PManager*> mPManager{nullptr};
    std::atomic<DeviceEventDelegate*> mDeviceEventDelegate{nullptr};
};

} // namespace Duraridev
