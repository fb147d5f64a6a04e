// The central manager: connecting, the check of a connected device (GATT discovery of the NSP
// service), disconnection, release, and the lookups between handles and devices.
#include "Common/debug.h"
#include "Duraridev/Port/BLE/CManager.h"
#include "Duraridev/Port/BLE/PManager.h"

#include <algorithm>

namespace Duraridev
{

namespace
{
// Wait between two readiness checks in pollDiscovery, in the units clock().pollUntil takes;
// together with kDiscoveryPolls it bounds each single discovery request.
constexpr double kPollStep = 0.2;
constexpr int kDiscoveryPolls = 25; // 5 s
} // namespace

// Connects one device by id and returns 0 on success, 3 for an empty id or a failed connect, and 1
// when the platform reports powered off. The id is put into mFilter before connecting, because
// checkConnectedPeripheral later treats a device that no longer matches the filter as unwanted.
int CManager::connectDevice(const std::string& deviceId)
{
    if (deviceId.empty())
        return 3;
    createPlatformManager();
    if (managerState() == Ble::kStatePoweredOff)
        return 1;
    // Waits up to 5 for any other state; if the platform is still not powered on afterwards,
    // directConnect returns false and the call ends with 3.
    if (managerState() != Ble::kStatePoweredOn)
        waitUntilManagerReady(5);
    mFilter.set(deviceId, std::nullopt);
    const auto id = Ble::canonicalUuid(deviceId);
    if (directConnect(id))
        return 0;
    mFilter.remove(id);
    return 3;
}

// Fails when the id could not be made canonical, when there is no platform, or when it is not
// powered on. Only the first peripheral the platform retrieves for the id is tried, and the
// connect is synchronous.
bool CManager::directConnect(const std::optional<std::string>& identifier)
{
    auto* p = platform();
    if (!identifier || !p || p->state() != Ble::kStatePoweredOn)
        return false;
    const auto found = p->retrievePeripherals({*identifier});
    if (found.empty())
        return false;
    return handleConnect(found.front(), false);
}

// Returns true without a new connect while an async connect for this peripheral is still pending.
// GATT server users need PManager consent, while other peripherals connect only when no client
// device is connected and this one is not already registered. Every failed path calls
// releasePeripheral, which clears its delegate, its pending entry and its handles.
bool CManager::handleConnect(const Ble::PeripheralPtr& peripheral, bool async)
{
    if (!peripheral)
        return false;
    if (isPending(peripheral))
        return true;
    if (isGattServerUser(peripheral)) {
        if (connectGattServerUser(peripheral, async))
            return true;
    } else if (connectionAllowed() && !holds(mGattClientUsersDict, peripheral) &&
               connectPeripheral(peripheral, async) == 0) {
        return true;
    }
    releasePeripheral(peripheral);
    return false;
}

// Refuses when there is no PManager, when PManager rejects this identifier, or when the peripheral
// already holds a server-user handle. Success is logged only for synchronous connects, since an
// async connect has only been started at this point.
bool CManager::connectGattServerUser(const Ble::PeripheralPtr& peripheral, bool async)
{
    PManager* pm = mPManager;
    if (!pm || !pm->connectionAllowed(peripheral->identifier()))
        return false;
    if (holds(mGattServerUsersDict, peripheral))
        return false;
    if (connectPeripheral(peripheral, async) == 0) {
        if (!async)
            DBG_DEBUG("CentralManager::connectGattServerUser: gatt server user connected %s",
                      peripheral->identifier().c_str());
        return true;
    }
    DBG_DEBUG("CentralManager::connectGattServerUser: Failed to connect to retrieved GATT server device %s",
              peripheral->name().value_or("").c_str());
    return false;
}

// A null peripheral or a platform that is not powered on gives 5. A peripheral that already has a
// client handle and is connected or connecting gives 0 at once. Async connects are queued in
// mPendingAsyncConnections and return 0 right away, and their outcome is handled later in
// checkConnectedPeripheral. Sync connects block until didConnectPeripheral,
// didFailToConnectPeripheral or didDisconnectPeripheral sets the command state, or until the wait
// of 10 runs out.
int CManager::connectPeripheral(const Ble::PeripheralPtr& peripheral, bool async)
{
    if (!peripheral) {
        DBG_DEBUG("CentralManager: Not a valid peripheral, UUID = %s", "");
        return 5;
    }
    auto* p = platform();
    if (!p || p->state() != Ble::kStatePoweredOn) {
        DBG_DEBUG("CentralManager Not powered on");
        return 5;
    }
    const int linkState = peripheral->state();
    if (getHandleForPeripheral(peripheral) != -1 &&
        (linkState == Ble::kPeripheralConnected || linkState == Ble::kPeripheralConnecting))
        return 0;
    const std::string id = peripheral->identifier();
    DBG_DEBUG("Connecting to peripheral with UUID : %s", id.c_str());
    peripheral->setDelegate(true);
    if (async) {
        RLock lock(mPendingAsyncConnections.mutex);
        mPendingAsyncConnections.value.push_back(peripheral);
    } else {
        // Must come before p->connectPeripheral, or a fast callback's answer would be overwritten.
        // The 16 stays only if no callback answers, which is how a timeout is recognised below.
        setCommandState(id, false, 16);
    }
    p->connectPeripheral(peripheral);
    if (async)
        return 0;
    waitUntilManagerReady(id, 10, "connectPeripheral");
    const auto status = getCommandStatus(id);
    // On timeout the id leaves the filter and the connect is cancelled, so a late connection would
    // not be taken as wanted.
    if (!isCommandReady(id) || status == 16) {
        DBG_DEBUG("CentralManager::connectPeripheral: Connection timeout");
        mFilter.remove(id);
        p->cancelPeripheralConnection(peripheral);
        return 16;
    }
    return static_cast<int>(status);
}

// The check sleeps and polls for discovery, so it runs through postGlobal and not inside this
// callback. Its result becomes the command status, 0 or 8, which releases a waiting synchronous
// connectPeripheral.
void CManager::didConnectPeripheral(const Ble::PeripheralPtr& peripheral)
{
    DBG_DEBUG("CentralManager: didConnectPeripheral %s", peripheral->identifier().c_str());
    postGlobal([this, peripheral] {
        bool unusable = false;
        const bool ok = checkConnectedPeripheral(peripheral, unusable);
        setCommandState(peripheral->identifier(), true, ok ? 0 : 8);
        // Dropped only after the waiting connect has its answer.
        if (unusable)
            dropUnusable(peripheral);
    });
}

// Runs the same check inline and drops an unusable device at once; unlike didConnectPeripheral, no
// command state is set.
bool CManager::handleConnectedPeripheral(const Ble::PeripheralPtr& peripheral)
{
    bool unusable = false;
    const bool ok = checkConnectedPeripheral(peripheral, unusable);
    if (unusable)
        dropUnusable(peripheral);
    return ok;
}

void CManager::dropUnusable(const Ble::PeripheralPtr& peripheral)
{
    // A device without the NSP service and both characteristics stays unusable: it is let go
    // and no longer wanted, so that retrieval does not connect it again and again.
    DBG_DEBUG("CentralManager: disconnecting unusable peripheral (UUID %s)",
              peripheral->identifier().c_str());
    mFilter.remove(peripheral->identifier());
    if (auto* p = platform())
        p->cancelPeripheralConnection(peripheral);
}

// Registers a freshly connected peripheral under a device handle and returns true, or returns
// false and sometimes disconnects it. Removing the id from the pending list first tells whether
// the connect came from the async path. GATT client devices need the NSP service with both
// characteristics. GATT server users need PManager consent and are announced to the device event
// delegate.
bool CManager::checkConnectedPeripheral(const Ble::PeripheralPtr& peripheral, bool& unusable)
{
    unusable = false;
    const std::string id = peripheral->identifier();
    bool wasPending;
    {
        RLock lock(mPendingAsyncConnections.mutex);
        auto& list = mPendingAsyncConnections.value;
        const auto before = list.size();
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p->identifier() == id; }),
            list.end());
        wasPending = list.size() != before;
    }
    if (!isGattServerUser(peripheral)) {
        if (wasPending && !mFilter.isMatch(peripheral)) {
            // Connected by itself (scan or retrieval) but forgotten meanwhile: let it go.
            DBG_DEBUG("CentralManager: peripheral %s is no longer wanted", id.c_str());
            if (auto* p = platform())
                p->cancelPeripheralConnection(peripheral);
            return false;
        }
        {
            // Being a client device now, the id must no longer count as a detected GATT server
            // user.
            RLock lock(mDetectedGattServerUsers.mutex);
            auto& ids = mDetectedGattServerUsers.value;
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        }
        // Only one client device may be connected at a time; this one is let go without being
        // removed from the filter.
        if (!connectionAllowed()) {
            disconnectPeripheral(peripheral, false);
            bleDeviceLost();
            return false;
        }
        clock().sleepFor(1.0);
        // 18 is what didDisconnectPeripheral stores when the disconnect error has code 10, so a
        // device lost during the one-second pause is not discovered.
        if (getCommandStatus(id) == 18 || peripheral->state() == Ble::kPeripheralDisconnected)
            return false;
        const auto chars = fetchCharacteristics(peripheral, NspGatt::kServiceUuid);
        if (peripheral->state() != Ble::kPeripheralConnected)
            return false; // a discovery step timed out and let the device go
        auto has = [&chars](const char* uuid) {
            return std::any_of(chars.begin(), chars.end(),
                               [&](const std::string& c) { return Ble::uuidEquals(c, uuid); });
        };
        // Sets unusable instead of disconnecting here, so that didConnectPeripheral can publish
        // status 8 before dropUnusable cancels the link.
        if (chars.empty() || !has(NspGatt::kWriteCharUuid) || !has(NspGatt::kNotifyCharUuid)) {
            unusable = true;
            return false;
        }
        if (wasPending && !mFilter.isMatch(peripheral)) {
            // Forgotten during the check.
            DBG_DEBUG("CentralManager: peripheral %s is no longer wanted", id.c_str());
            if (auto* p = platform())
                p->cancelPeripheralConnection(peripheral);
            return false;
        }
        // Once this entry exists and the device is connected, isConnected turns true and
        // connectionAllowed false. That is why the remaining pending async connects are cancelled
        // just below.
        const int handle = generateDeviceHandle();
        {
            RLock lock(mGattClientUsersDict.mutex);
            mGattClientUsersDict.value[handle] = peripheral;
        }
        {
            RLock lock(mPendingAsyncConnections.mutex);
            if (!mPendingAsyncConnections.value.empty() && !connectionAllowed())
                if (auto* p = platform())
                    for (const auto& pending : mPendingAsyncConnections.value)
                        p->cancelPeripheralConnection(pending);
        }
        bleDeviceFound();
        return true;
    }

    PManager* pm = mPManager;
    if (!pm || !pm->connectionAllowed(id)) {
        disconnectPeripheral(peripheral, false);
        bleDeviceLost();
        return false;
    }
    // Reuses the handle of a matching prospect, so a server user keeps the handle it was already
    // known by; otherwise it gets a fresh one.
    int handle = -1;
    {
        RLock lock(mGattServerUserProspects.mutex);
        for (const auto& entry : mGattServerUserProspects.value)
            if (entry.second == id) {
                handle = entry.first;
                break;
            }
    }
    if (handle == -1)
        handle = generateDeviceHandle();
    {
        RLock lock(mGattServerUsersDict.mutex);
        mGattServerUsersDict.value[handle] = peripheral;
    }
    if (DeviceEventDelegate* delegate = mDeviceEventDelegate)
        delegate->deviceFound(handle, id);
    {
        RLock lock(mDetectedGattServerUsers.mutex);
        auto& ids = mDetectedGattServerUsers.value;
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    {
        RLock lock(mPendingAsyncConnections.mutex);
        // Asking PManager with no identifier decides whether any further connection is allowed; if
        // not, every connect still pending is cancelled.
        if (!mPendingAsyncConnections.value.empty() && !pm->connectionAllowed(std::nullopt))
            if (auto* p = platform())
                for (const auto& pending : mPendingAsyncConnections.value)
                    p->cancelPeripheralConnection(pending);
    }
    bleDeviceFound();
    return true;
}

// True as soon as the discover command for key is ready, checked at most 25 times, kPollStep
// apart. A ready state with error status 99 also ends the wait.
bool CManager::pollDiscovery(const std::string& key)
{
    return clock().pollUntil(kDiscoveryPolls, kPollStep, [&] { return isDiscoverCommandReady(key); });
}

// Returns the characteristic UUIDs of every service on the peripheral that matches servUuid. The
// list is empty for a null or unconnected peripheral, an empty UUID, or a discovery timeout. A
// UUID that cannot be made canonical is used as given.
std::vector<std::string> CManager::fetchCharacteristics(const Ble::PeripheralPtr& peripheral,
                                                        const std::string& servUuid)
{
    std::vector<std::string> list;
    if (!peripheral || peripheral->state() != Ble::kPeripheralConnected || servUuid.empty())
        return list;
    const std::string id = peripheral->identifier();
    const std::string service = Ble::canonicalUuid(servUuid).value_or(servUuid);
    DBG_DEBUG("CentralManager: discoverService %s from peripheral %s", service.c_str(), id.c_str());
    // The discover state is reset before each request, so only the answer to this request can make
    // pollDiscovery succeed.
    setDiscoverCommandState(id, false, 16);
    peripheral->discoverServices({service});
    if (!pollDiscovery(id)) {
        DBG_DEBUG("BLE Central operation discoverServices timeout");
        // A timeout disconnects without forgetting, and the caller notices this from the
        // peripheral's state.
        disconnectPeripheral(peripheral, false);
        return list;
    }
    for (const auto& s : peripheral->services()) {
        if (!Ble::uuidEquals(s.uuid, service))
            continue;
        DBG_DEBUG("fetch characteristics of %s", service.c_str());
        setDiscoverCommandState(id, false, 16);
        peripheral->discoverCharacteristics(s.uuid);
        if (!pollDiscovery(id)) {
            DBG_DEBUG("BLE Central operation discoverCharacteristics timeout");
            disconnectPeripheral(peripheral, false);
            return list;
        }
        // The services are read again after discovery, so the characteristics that have just been
        // found are included; here the match is an exact string match on the discovered UUID.
        for (const auto& current : peripheral->services())
            if (current.uuid == s.uuid)
                for (const auto& c : current.characteristics)
                    list.push_back(c.uuid);
    }
    return list;
}

void CManager::didDiscoverServices(const Ble::PeripheralPtr& peripheral, const Ble::OptError& error)
{
    if (error) {
        DBG_ERROR("CentralManager: didDiscoverServices error: %s", error->description.c_str());
        // Marks discovery ready with 99; pollDiscovery looks only at readiness, so
        // fetchCharacteristics goes on with whatever services the peripheral lists.
        setDiscoverCommandState(peripheral->identifier(), true, 99);
        return;
    }
    for (const auto& s : peripheral->services())
        DBG_DEBUG("CentralManager: Service found UUID: %s", s.uuid.c_str());
    setDiscoverCommandState(peripheral->identifier(), true, 0);
}

void CManager::didDiscoverCharacteristics(const Ble::PeripheralPtr& peripheral,
                                          const std::string& serviceUuid, const Ble::OptError& error)
{
    if (error) {
        DBG_ERROR("CentralManager: didDiscoverCharacteristicsForService error: %s",
                  error->description.c_str());
        setDiscoverCommandState(peripheral->identifier(), true, 99);
        return;
    }
    for (const auto& s : peripheral->services())
        if (Ble::uuidEquals(s.uuid, serviceUuid))
            for (const auto& c : s.characteristics)
                DBG_DEBUG("CentralManager: Characteristic found UUID: %s", c.uuid.c_str());
    setDiscoverCommandState(peripheral->identifier(), true, 0);
}

// Looks only in the first service that matches servUuid and returns the first matching
// characteristic as a value. An unconnected peripheral gives nullopt without a log entry.
std::optional<Ble::Characteristic> CManager::getCharacteristic(const Ble::PeripheralPtr& peripheral,
                                                               const std::string& servUuid,
                                                               const std::string& charUuid)
{
    if (!peripheral || peripheral->state() != Ble::kPeripheralConnected)
        return std::nullopt;
    const auto services = peripheral->services();
    auto service = std::find_if(services.begin(), services.end(),
                                [&](const Ble::Service& s) { return Ble::uuidEquals(s.uuid, servUuid); });
    if (service == services.end()) {
        DBG_ERROR("CentralManager: Could not find service with UUID %s on peripheral with UUID %s",
                  servUuid.c_str(), peripheral->identifier().c_str());
        return std::nullopt;
    }
    for (const auto& c : service->characteristics)
        if (Ble::uuidEquals(c.uuid, charUuid))
            return c;
    DBG_ERROR(
        "CentralManager: Could not find characteristic with UUID %s on service with UUID %s on peripheral "
        "with UUID %s",
        charUuid.c_str(), servUuid.c_str(), peripheral->identifier().c_str());
    return std::nullopt;
}

void CManager::didFailToConnectPeripheral(const Ble::PeripheralPtr& peripheral,
                                          const Ble::OptError& /*error*/)
{
    DBG_DEBUG("CentralManager: didFailToConnectPeripheral %s", peripheral->identifier().c_str());
    // Answers a waiting synchronous connect with 5 at once; the cleanup and the new retrieval run
    // later on the global queue.
    setCommandState(peripheral->identifier(), true, 5);
    postGlobal([this, peripheral] {
        releasePeripheral(peripheral);
        retrieveDevices();
    });
}

void CManager::didDisconnectPeripheral(const Ble::PeripheralPtr& peripheral, const Ble::OptError& error)
{
    const std::string id = peripheral->identifier();
    DBG_DEBUG("CentralManager: didDisconnectPeripheral %s", id.c_str());
    {
        // Completes only a command of this device that still waits; an answer already given
        // (a connect found unusable, say) stays.
        RLock lock(mCommandStateDict.mutex);
        auto it = mCommandStateDict.value.find(id);
        if (it != mCommandStateDict.value.end() && !it->second.ready)
            it->second = CommandState{true, error && error->code == 10 ? 18 : 0};
    }
    postGlobal([this, peripheral] {
        releasePeripheral(peripheral);
        retrieveDevices();
    });
}

// Returns 3 for a null peripheral and 0 otherwise, whether or not a disconnect took place. With
// forget the id also leaves the filter, so the device is no longer wanted. The link is cancelled
// only when the device is connected and the platform is powered on, with a wait of up to 2 for the
// callback's answer.
int CManager::disconnectPeripheral(const Ble::PeripheralPtr& peripheral, bool forget)
{
    if (!peripheral)
        return 3;
    const std::string id = peripheral->identifier();
    if (forget && mFilter.isMatch(peripheral)) {
        DBG_DEBUG("CentralManager: disconnecting our peripheral (UUID %s)", id.c_str());
        mFilter.remove(id);
    } else {
        DBG_DEBUG("CentralManager: disconnecting peripheral with UUID %s", id.c_str());
    }
    auto* p = platform();
    if (peripheral->state() == Ble::kPeripheralConnected && p && p->state() == Ble::kStatePoweredOn) {
        setCommandState(id, false, 16);
        p->cancelPeripheralConnection(peripheral);
        waitUntilManagerReady(id, 2, "disconnectPeripheral");
    }
    return 0;
}

// Undoes all registration of a peripheral. Its receive buffers are dropped by client handle. A
// server user loses its handles and the delegate gets deviceLost for each one, and the function
// returns before the client dictionary is checked. A client device loses its handles and data
// callbacks. bleDeviceLost runs only when at least one handle was removed.
void CManager::releasePeripheral(const Ble::PeripheralPtr& peripheral)
{
    if (!peripheral)
        return;
    const std::string id = peripheral->identifier();
    peripheral->setDelegate(false);
    {
        RLock lock(mPendingAsyncConnections.mutex);
        auto& list = mPendingAsyncConnections.value;
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p->identifier() == id; }),
            list.end());
    }
    {
        RLock lock(mDataFromGattClientUserDict.mutex);
        const int handle = getHandleForPeripheral(peripheral);
        if (handle != -1)
            mDataFromGattClientUserDict.value.erase(handle);
    }
    {
        RLock lock(mGattServerUsersDict.mutex);
        std::vector<int> handles;
        for (const auto& entry : mGattServerUsersDict.value)
            if (entry.second->identifier() == id)
                handles.push_back(entry.first);
        if (!handles.empty()) {
            DeviceEventDelegate* delegate = mDeviceEventDelegate;
            for (int h : handles) {
                if (delegate)
                    delegate->deviceLost(h, id);
                mGattServerUsersDict.value.erase(h);
            }
            bleDeviceLost();
            return;
        }
    }
    RLock lock(mGattClientUsersDict.mutex);
    std::vector<int> handles;
    for (const auto& entry : mGattClientUsersDict.value)
        if (entry.second->identifier() == id)
            handles.push_back(entry.first);
    if (handles.empty())
        return;
    for (int h : handles)
        mGattClientUsersDict.value.erase(h);
    {
        RLock callbackLock(mDataCallbacks.mutex);
        for (int h : handles)
            mDataCallbacks.value.erase(h);
    }
    bleDeviceLost();
}

// Matches by identifier, not by pointer, and returns the first client handle found, or -1 for null
// or no match.
int CManager::getHandleForPeripheral(const Ble::PeripheralPtr& peripheral) const
{
    if (!peripheral)
        return -1;
    const std::string id = peripheral->identifier();
    RLock lock(mGattClientUsersDict.mutex);
    for (const auto& entry : mGattClientUsersDict.value)
        if (entry.second->identifier() == id)
            return entry.first;
    return -1;
}

// Client handles come first, then server-user handles.
std::vector<int> CManager::getPeripheralHandles() const
{
    std::vector<int> out = getGattClientUserHandles();
    RLock lock(mGattServerUsersDict.mutex);
    for (const auto& entry : mGattServerUsersDict.value)
        out.push_back(entry.first);
    return out;
}

std::vector<int> CManager::getGattClientUserHandles() const
{
    std::vector<int> out;
    RLock lock(mGattClientUsersDict.mutex);
    for (const auto& entry : mGattClientUsersDict.value)
        out.push_back(entry.first);
    return out;
}

Ble::PeripheralPtr CManager::getPeripheralUsingGattClient(int handle) const
{
    RLock lock(mGattClientUsersDict.mutex);
    auto it = mGattClientUsersDict.value.find(handle);
    return it == mGattClientUsersDict.value.end() ? nullptr : it->second;
}

Ble::PeripheralPtr CManager::getPeripheralUsingGattServer(int handle) const
{
    RLock lock(mGattServerUsersDict.mutex);
    auto it = mGattServerUsersDict.value.find(handle);
    return it == mGattServerUsersDict.value.end() ? nullptr : it->second;
}

// Only client devices whose link is in the connected state count; GATT server users are not
// considered.
bool CManager::isConnected() const
{
    RLock lock(mGattClientUsersDict.mutex);
    return std::any_of(mGattClientUsersDict.value.begin(), mGattClientUsersDict.value.end(),
                       [](const auto& entry) { return entry.second->state() == Ble::kPeripheralConnected; });
}

bool CManager::connectionAllowed() const
{
    return !isConnected();
}

} // namespace Duraridev
