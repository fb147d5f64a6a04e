// The peripheral manager: the service, advertising, subscriptions, handles and the reports
// exchanged with the central manager.
#include "Duraridev/Port/BLE/PManager.h"

#include "Common/debug.h"

#include <algorithm>

namespace Duraridev
{

// The radio and handle generator are fixed here; the platform backend is made later, by the first
// setService.
PManager::PManager() : mRadio(Ble::radio()), mHandleGenerator(HandleGenerator::sharedInstance()) {}

PManager* PManager::sharedManager()
{
    // Lives until the process ends: platform callbacks may arrive at any time.
    static PManager* instance = new PManager;
    return instance;
}

// Null until the first setService; the lock covers only reading the pointer, and the backend is
// used after the lock is released.
Ble::PeripheralBackend* PManager::platform() const
{
    std::lock_guard<std::mutex> lock(mPlatformMutex);
    return mPManager.get();
}

// The description is only stored here and read again by setupService and advertise, so a change
// shows on the next start or power-on. The backend and its serial queue are made on the first call
// only, with this object as their delegate.
void PManager::setService(const std::string& name, const std::string& serviceUuid,
                          const std::optional<std::vector<std::string>>& notifyCharUuids,
                          const std::optional<std::vector<std::string>>& writeCharUuids,
                          const std::optional<std::vector<std::string>>& readCharUuids)
{
    {
        std::lock_guard<std::mutex> lock(mServiceMutex);
        mServiceName = name;
        mServiceUUID = serviceUuid;
        mNotifyCharacteristicUUIDs = notifyCharUuids;
        mWriteCharacteristicUUIDs = writeCharUuids;
        mReadCharacteristicUUIDs = readCharUuids;
    }
    std::lock_guard<std::mutex> lock(mPlatformMutex);
    if (!mPManager) {
        mPManagerQueue = mRadio->createSerialQueue("com.tuvaro.zib_ble_peripheral_manager_queue");
        mPManager = mRadio->createPeripheral(*this, mPManagerQueue);
    }
}

// When the radio is not powered on yet, nothing is published; the flag lets the power-on report do
// it later. Always returns 0.
std::int64_t PManager::startService()
{
    auto* p = platform();
    if (p && p->state() == Ble::kStatePoweredOn) {
        setupService();
        advertise();
    }
    mStartRequested = true;
    return 0;
}

// Clearing the flag keeps a later power-on from publishing again. Always returns 0.
std::int64_t PManager::stopService()
{
    cleanup();
    mStartRequested = false;
    return 0;
}

bool PManager::isServicing() const
{
    auto* p = platform();
    return p && p->isAdvertising();
}

void PManager::setupService()
{
    // The old service and every connection, buffer and pending transfer are dropped before the new
    // service is built.
    cleanup();
    auto* p = platform();
    if (!p)
        return;
    Ble::ServiceDefinition service;
    std::map<std::string, LocalCharacteristic> characteristics;
    {
        std::lock_guard<std::mutex> lock(mServiceMutex);
        service.uuid = Ble::canonicalUuid(mServiceUUID).value_or(mServiceUUID);
        service.primary = true;
        // Each listed UUID becomes one characteristic of the service and one table entry, keyed by
        // the text as given and holding the canonical form. sendData and setData look entries up
        // by that text, while read and write requests use the canonical UUID. A text in two lists
        // adds two characteristics but keeps one entry, from the later list below.
        auto add = [&](const std::optional<std::vector<std::string>>& list, std::uint8_t properties,
                       std::uint8_t permissions) {
            if (!list)
                return;
            for (const auto& text : *list) {
                const std::string uuid = Ble::canonicalUuid(text).value_or(text);
                service.characteristics.push_back(
                    Ble::CharacteristicDefinition{uuid, properties, permissions});
                characteristics[text] = LocalCharacteristic{uuid, properties, {}};
            }
        };
        add(mNotifyCharacteristicUUIDs, Ble::kPropNotify, Ble::kPermReadable);
        add(mWriteCharacteristicUUIDs, Ble::kPropWriteWithoutResponse, Ble::kPermWriteable);
        add(mReadCharacteristicUUIDs, Ble::kPropRead, Ble::kPermReadable);
    }
    {
        std::lock_guard<std::mutex> lock(mCharacteristicsMutex);
        // The table is swapped in whole, so the request paths never see a half-built one.
        mCharacteristicsDict = std::move(characteristics);
    }
    p->addService(service);
}

void PManager::advertise()
{
    auto* p = platform();
    if (!p)
        return;
    std::string uuid, name;
    {
        std::lock_guard<std::mutex> lock(mServiceMutex);
        uuid = Ble::canonicalUuid(mServiceUUID).value_or(mServiceUUID);
        name = mServiceName;
    }
    // Only the service UUID and the name are advertised; didStartAdvertising only logs the
    // outcome.
    p->startAdvertising({uuid}, name);
}

void PManager::cleanup()
{
    if (auto* p = platform()) {
        p->stopAdvertising();
        p->removeAllServices();
    }
    {
        std::lock_guard<std::mutex> lock(mCharacteristicsMutex);
        mCharacteristicsDict.clear();
    }
    cleanupConnections();
}

// Nothing is reported lost here; callers that need the reports send them first.
void PManager::cleanupConnections()
{
    {
        RLock lock(mConnectedCentrals.mutex);
        mConnectedCentrals.value.clear();
    }
    {
        RLock lock(mDataCallbacks.mutex);
        mDataCallbacks.value.clear();
    }
    {
        RLock lock(mDataFromClientDict.mutex);
        mDataFromClientDict.value.clear();
    }
    {
        RLock lock(mSendingData.mutex);
        // This uses the same lock order as sendData: sendingData first, then the copy mutex, which
        // the ready callback takes alone. Getting sendingData waits out any transfer under way,
        // for up to kSendWait seconds.
        std::lock_guard<std::mutex> copyLock(mSendCopyMutex);
        mSendingData.value.reset();
    }
    {
        RLock lock(mPeripheralConnectionProspects.mutex);
        mPeripheralConnectionProspects.value.clear();
    }
    {
        RLock lock(mConnectedPeripherals.mutex);
        mConnectedPeripherals.value.clear();
    }
    RLock lock(mPendingSubscriptions.mutex);
    mPendingSubscriptions.value.clear();
}

// Pending subscriptions and the pending transfer stay. sendData then finds the central gone and
// ends that transfer as if it were done.
void PManager::clean(int handle)
{
    {
        RLock lock(mConnectedCentrals.mutex);
        mConnectedCentrals.value.erase(handle);
    }
    {
        RLock lock(mDataCallbacks.mutex);
        mDataCallbacks.value.erase(handle);
    }
    {
        RLock lock(mDataFromClientDict.mutex);
        mDataFromClientDict.value.erase(handle);
    }
    {
        RLock lock(mConnectedPeripherals.mutex);
        mConnectedPeripherals.value.erase(handle);
    }
    RLock lock(mPeripheralConnectionProspects.mutex);
    mPeripheralConnectionProspects.value.erase(handle);
}

void PManager::peripheralManagerDidUpdateState(int state)
{
    // Each accepted central with a real handle is reported lost before all connection state goes.
    // The service then waits for a power-on report that finds a start requested.
    if (state == Ble::kStatePoweredOff) {
        DBG_DEBUG("PeripheralManager is powered off");
        {
            RLock lock(mConnectedCentrals.mutex);
            for (const auto& entry : mConnectedCentrals.value)
                if (entry.first != -1 && entry.second)
                    sendDeviceLost(entry.first, entry.second->identifier());
        }
        // Only after the connectedCentrals lock is released: a transfer holds sendingData and
        // may wait for connectedCentrals.
        cleanupConnections();
        {
            RLock lock(mPeripheralConnectionProspects.mutex);
            mPeripheralConnectionProspects.value.clear();
        }
        RLock lock(mConnectedPeripherals.mutex);
        mConnectedPeripherals.value.clear();
    } else if (state == Ble::kStatePoweredOn) {
        DBG_DEBUG("PeripheralManager is powered on");
        // The flag survives a power cycle, so a start made while the radio was off, or before a
        // power cycle, is carried out here.
        if (mStartRequested) {
            setupService();
            advertise();
        }
    }
}

void PManager::didStartAdvertising(const Ble::OptError& error)
{
    if (error)
        DBG_ERROR("PeripheralManager: peripheralManagerDidStartAdvertising error: %s",
                  error->description.c_str());
    else
        DBG_DEBUG("PeripheralManager: peripheralManagerDidStartAdvertising");
}

void PManager::didAddService(const Ble::OptError& error)
{
    if (error)
        DBG_ERROR("PeripheralManager: didAddService error: %s", error->description.c_str());
    else
        DBG_DEBUG("PeripheralManager: didAddService");
}

// Every caller here passes no identifier, which allows a central only while none is accepted, so
// one central is served at a time. Example: with {4: X} accepted, X's identifier gives true, while
// std::nullopt or any other identifier gives false.
bool PManager::connectionAllowed(const std::optional<std::string>& identifier) const
{
    RLock lock(mConnectedCentrals.mutex);
    if (identifier)
        for (const auto& entry : mConnectedCentrals.value)
            if (entry.second && entry.second->identifier() == *identifier)
                return true;
    return mConnectedCentrals.value.empty();
}

// mLock keeps two subscriptions from both finding the table empty and both being accepted.
void PManager::didSubscribe(const Ble::CentralPtr& central, const std::string& /*charUuid*/)
{
    DBG_DEBUG("peripheralManager: Central subscribed to characteristic");
    std::lock_guard<std::mutex> guard(mLock);
    if (connectionAllowed(std::nullopt)) {
        auto* p = platform();
        std::size_t connected;
        {
            RLock lock(mConnectedCentrals.mutex);
            connected = mConnectedCentrals.value.size();
        }
        // Advertising stops once a central is accepted; didUnsubscribe restarts it.
        if (p && p->isAdvertising() && connected + 1 >= 1)
            p->stopAdvertising();
        initCentralConnection(central);
        return;
    }
    DBG_DEBUG("peripheralManager: No more connections allowed");
    // A refused device that the central manager holds under a real handle is given up and reported
    // discarded. Any other refused central waits in the pending list.
    bool discarded = false;
    {
        RLock lock(mPeripheralConnectionProspects.mutex);
        auto& prospects = mPeripheralConnectionProspects.value;
        for (auto it = prospects.begin(); it != prospects.end(); ++it)
            if (it->second == central->identifier()) {
                const int handle = it->first;
                if (handle != -1) {
                    prospects.erase(it);
                    DeviceEventDelegate* delegate = mDeviceEventDelegate;
                    if (delegate && delegate->implementsDeviceDiscarded())
                        delegate->deviceDiscarded(handle, central->identifier());
                    discarded = true;
                }
                break;
            }
    }
    if (!discarded) {
        RLock lock(mPendingSubscriptions.mutex);
        mPendingSubscriptions.value.push_back(central);
    }
}

// A prospect with the same identifier lends its handle, and the device is recorded as connected in
// both roles; otherwise a fresh handle is drawn. Example: with prospects {7: "D"}, D subscribes
// and gets handle 7, prospects empties, and connectedPeripherals gains {7: "D"}. Returns false
// only for a null central.
bool PManager::initCentralConnection(const Ble::CentralPtr& central)
{
    if (!central)
        return false;
    const std::string id = central->identifier();
    int handle = -1;
    {
        RLock lock(mPeripheralConnectionProspects.mutex);
        auto& prospects = mPeripheralConnectionProspects.value;
        auto it =
            std::find_if(prospects.begin(), prospects.end(), [&](const auto& e) { return e.second == id; });
        if (it != prospects.end() && it->first != -1) {
            handle = it->first;
            prospects.erase(it);
            RLock peripheralsLock(mConnectedPeripherals.mutex);
            mConnectedPeripherals.value[handle] = id;
        }
    }
    if (handle == -1)
        handle = mHandleGenerator.generate();
    RLock lock(mConnectedCentrals.mutex);
    mConnectedCentrals.value[handle] = central;
    sendDeviceFound(handle, id);
    return true;
}

// Promotes the oldest pending central, and only while none is accepted.
void PManager::initPendingSubscription()
{
    if (!connectionAllowed(std::nullopt))
        return;
    Ble::CentralPtr central;
    {
        RLock lock(mPendingSubscriptions.mutex);
        auto& list = mPendingSubscriptions.value;
        if (list.empty())
            return;
        central = list.front();
        list.erase(list.begin());
    }
    initCentralConnection(central);
}

// A central that was never accepted has no handle and gets no lost report. Its pending entries are
// removed too, so it is never promoted after leaving. Advertising resumes only if no pending
// central took the place.
void PManager::didUnsubscribe(const Ble::CentralPtr& central, const std::string& /*charUuid*/)
{
    DBG_DEBUG("peripheralManager: Central unsubscribed from characteristic");
    const int handle = getHandleForCentral(central);
    if (handle != -1) {
        clean(handle);
        sendDeviceLost(handle, central->identifier());
    }
    {
        RLock lock(mPendingSubscriptions.mutex);
        auto& list = mPendingSubscriptions.value;
        const std::string id = central->identifier();
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c->identifier() == id; }),
            list.end());
    }
    initPendingSubscription();
    auto* p = platform();
    if (connectionAllowed(std::nullopt) && p && !p->isAdvertising())
        advertise();
}

bool PManager::isConnected(int handle) const
{
    RLock lock(mConnectedCentrals.mutex);
    return mConnectedCentrals.value.count(handle) != 0;
}

bool PManager::isConnected() const
{
    RLock lock(mConnectedCentrals.mutex);
    return !mConnectedCentrals.value.empty();
}

// Example: with centrals {1, 2} and connectedPeripherals {2}, true gives [2] and false gives [1].
std::vector<int> PManager::getHandles(bool alsoPeripheral) const
{
    std::vector<int> handles;
    {
        RLock lock(mConnectedCentrals.mutex);
        for (const auto& entry : mConnectedCentrals.value)
            handles.push_back(entry.first);
    }
    std::vector<int> out;
    RLock lock(mConnectedPeripherals.mutex);
    for (int h : handles)
        if ((mConnectedPeripherals.value.count(h) != 0) == alsoPeripheral)
            out.push_back(h);
    return out;
}

// Centrals are matched by identifier, so another object with the same identifier finds the handle;
// returns -1 for null or unknown.
int PManager::getHandleForCentral(const Ble::CentralPtr& central) const
{
    if (!central)
        return -1;
    const std::string id = central->identifier();
    RLock lock(mConnectedCentrals.mutex);
    for (const auto& entry : mConnectedCentrals.value)
        if (entry.second && entry.second->identifier() == id)
            return entry.first;
    return -1;
}

Ble::CentralPtr PManager::getCentralByHandle(int handle) const
{
    RLock lock(mConnectedCentrals.mutex);
    auto it = mConnectedCentrals.value.find(handle);
    return it == mConnectedCentrals.value.end() ? nullptr : it->second;
}

// Compares against the canonical UUID in each entry, not the key, and returns a copy of the first
// match in key order.
std::optional<LocalCharacteristic> PManager::getCharacteristicByCBUUID(const std::string& uuid) const
{
    std::lock_guard<std::mutex> lock(mCharacteristicsMutex);
    for (const auto& entry : mCharacteristicsDict)
        if (Ble::uuidEquals(entry.second.uuid, uuid))
            return entry.second;
    return std::nullopt;
}

std::vector<int> PManager::prospectHandles() const
{
    std::vector<int> out;
    RLock lock(mPeripheralConnectionProspects.mutex);
    for (const auto& entry : mPeripheralConnectionProspects.value)
        out.push_back(entry.first);
    return out;
}

std::vector<Ble::CentralPtr> PManager::pendingSubscriptions() const
{
    RLock lock(mPendingSubscriptions.mutex);
    return mPendingSubscriptions.value;
}

// When the handle is already an accepted central, lent in initCentralConnection, the device is
// marked connected in both roles. Otherwise it becomes the device's prospect, replacing older
// ones. Example: with prospects {3: "A"}, deviceFound(5, "A") leaves {5: "A"}.
void PManager::deviceFound(int handle, const std::string& deviceId)
{
    {
        RLock lock(mConnectedCentrals.mutex);
        if (mConnectedCentrals.value.count(handle)) {
            RLock peripheralsLock(mConnectedPeripherals.mutex);
            mConnectedPeripherals.value.emplace(handle, deviceId);
            return;
        }
    }
    RLock lock(mPeripheralConnectionProspects.mutex);
    auto& prospects = mPeripheralConnectionProspects.value;
    for (auto it = prospects.begin(); it != prospects.end();)
        it = it->second == deviceId ? prospects.erase(it) : std::next(it);
    prospects[handle] = deviceId;
}

// An accepted central keeps its handle; prospects are untouched.
void PManager::deviceLost(int handle, const std::string& /*deviceId*/)
{
    RLock lock(mConnectedPeripherals.mutex);
    mConnectedPeripherals.value.erase(handle);
}

void PManager::sendDeviceFound(int handle, const std::string& deviceId)
{
    DBG_DEBUG("peripheralManager: device %s found", deviceId.c_str());
    bleDeviceFound();
    // The delegate is read once, so a concurrent change cannot swap it between the test and the
    // call.
    if (DeviceEventDelegate* delegate = mDeviceEventDelegate)
        delegate->deviceFound(handle, deviceId);
}

void PManager::sendDeviceLost(int handle, const std::string& deviceId)
{
    DBG_DEBUG("peripheralManager: device %s lost", deviceId.c_str());
    bleDeviceLost();
    if (DeviceEventDelegate* delegate = mDeviceEventDelegate)
        delegate->deviceLost(handle, deviceId);
}

} // namespace Duraridev
