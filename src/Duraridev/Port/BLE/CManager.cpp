// The central manager: creation, power state, command states, the filter, scanning, retrieval
// and the peripheral manager's device reports.
#include "Duraridev/Port/BLE/CManager.h"

#include "Common/debug.h"
#include "Duraridev/Port/BLE/PManager.h"

#include <algorithm>

namespace Duraridev
{

namespace
{
// Seconds waited between two polls of a condition.
constexpr double kPollStep = 0.2;

// Turns a timeout in seconds into a count of 0.2 s polls; a zero or negative timeout gives 0
// polls.
int pollsFor(int seconds)
{
    // The loop runs while (float)counter < (float)seconds / 0.2: 25 polls for 5 s.
    int polls = 0;
    while (static_cast<float>(polls) < static_cast<float>(seconds) / 0.2f)
        ++polls;
    return polls;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// likeMatch and ConnectFilter

bool likeMatch(const std::string& text, const std::string& pattern)
{
    // Iterative wildcard match with back-tracking to the last '*'.
    std::size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
    // Example: text "abc" with pattern "a*c". 'a' matches. The '*' records starP=1 and starT=1.
    // 'b' fails against 'c', so it back-tracks with p=2 and t=2. 'c' then matches, p reaches the
    // pattern's end, and the result is true.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string::npos) {
            // Back-tracking lets the last '*' absorb one more text character and retries the rest
            // of the pattern from just after it.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // Pattern characters left over after the text ends match only if they are all '*', since a
    // star may be empty.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Each of the three locks is taken and released in turn, so no two are held together.
void ConnectFilter::reset()
{
    {
        RLock lock(mIdentifiers.mutex);
        mIdentifiers.value.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mNameMutex);
        mName.clear();
    }
    RLock lock(mServiceByDevice.mutex);
    mServiceByDevice.value.clear();
}

bool ConnectFilter::isSet() const
{
    RLock lock(mIdentifiers.mutex);
    if (!mIdentifiers.value.empty())
        return true;
    std::lock_guard<std::mutex> nameLock(mNameMutex);
    return !mName.empty();
}

bool ConnectFilter::isIdFiltering() const
{
    RLock lock(mIdentifiers.mutex);
    return !mIdentifiers.value.empty();
}

void ConnectFilter::set(const std::string& device, const std::optional<std::string>& serviceId)
{
    if (device.empty()) {
        reset();
        return;
    }
    // Text that canonicalUuid does not accept becomes the name filter and leaves the identifier
    // list as it is.
    const auto id = Ble::canonicalUuid(device);
    if (!id) {
        std::lock_guard<std::mutex> lock(mNameMutex);
        mName = device;
        return;
    }
    {
        RLock lock(mIdentifiers.mutex);
        auto& ids = mIdentifiers.value;
        // A repeated identifier is not added twice, but its service entry below is still
        // overwritten.
        if (std::find(ids.begin(), ids.end(), *id) == ids.end())
            ids.push_back(*id);
    }
    {
        std::lock_guard<std::mutex> lock(mNameMutex);
        mName.clear();
    }
    RLock lock(mServiceByDevice.mutex);
    // A missing service is stored as an empty string, which makes getServicesToScan return an
    // empty list, meaning scan for everything.
    mServiceByDevice.value[*id] = serviceId.value_or(std::string());
}

int ConnectFilter::remove(const std::optional<std::string>& identifier)
{
    // The same code, 99, reports both a missing identifier and one that is not in the list.
    if (!identifier)
        return 99;
    RLock lock(mIdentifiers.mutex);
    auto& ids = mIdentifiers.value;
    auto it = std::find(ids.begin(), ids.end(), *identifier);
    if (it == ids.end())
        return 99;
    ids.erase(it);
    // The service lock is taken while the identifier lock is still held.
    RLock serviceLock(mServiceByDevice.mutex);
    mServiceByDevice.value.erase(*identifier);
    return 0;
}

bool ConnectFilter::isMatch(const Ble::PeripheralPtr& peripheral) const
{
    if (!peripheral)
        return false;
    {
        RLock lock(mIdentifiers.mutex);
        const auto& ids = mIdentifiers.value;
        // A match by identifier wins. Otherwise only an exact, non-empty name match counts, so an
        // unnamed peripheral never matches by name.
        if (!ids.empty() && std::find(ids.begin(), ids.end(), peripheral->identifier()) != ids.end())
            return true;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mNameMutex);
        name = mName;
    }
    const auto peripheralName = peripheral->name();
    return !name.empty() && peripheralName && *peripheralName == name;
}

std::vector<std::string> ConnectFilter::getServicesToScan() const
{
    std::vector<std::string> out;
    RLock lock(mServiceByDevice.mutex);
    for (const auto& entry : mServiceByDevice.value) {
        // Example: {A:"", B:"180D"} gives an empty list whatever the order, because reaching A's
        // empty service clears the list and stops.
        if (entry.second.empty()) {
            out.clear();
            break;
        }
        const auto uuid = Ble::canonicalUuid(entry.second);
        // Service strings that canonicalUuid rejects are skipped, and duplicates are merged.
        if (uuid && std::find(out.begin(), out.end(), *uuid) == out.end())
            out.push_back(*uuid);
    }
    return out;
}

std::vector<std::string> ConnectFilter::identifiers() const
{
    RLock lock(mIdentifiers.mutex);
    return mIdentifiers.value;
}

std::string ConnectFilter::name() const
{
    std::lock_guard<std::mutex> lock(mNameMutex);
    return mName;
}

// ---------------------------------------------------------------------------------------------
// Creation, queue and state

CManager::CManager() : mRadio(Ble::radio()), mHandleGenerator(HandleGenerator::sharedInstance()) {}

CManager* CManager::sharedManager()
{
    // Lives until the process ends: platform callbacks may arrive at any time.
    static CManager* instance = new CManager;
    return instance;
}

void CManager::createPlatformManager()
{
    std::lock_guard<std::mutex> lock(mPlatformMutex);
    // Later calls do nothing, so the queue and the platform central are each created once.
    if (mBleCManager)
        return;
    mCManagerQueue = mRadio->createSerialQueue("com.tuvaro.zib_ble_central_manager_queue");
    mBleCManager = mRadio->createCentral(*this, mCManagerQueue);
}

Ble::CentralBackend* CManager::platform() const
{
    std::lock_guard<std::mutex> lock(mPlatformMutex);
    return mBleCManager.get();
}

bool CManager::hasPlatformManager() const
{
    return platform() != nullptr;
}

int CManager::managerState() const
{
    auto* p = platform();
    // Before createPlatformManager runs there is no platform object, so the state reads as
    // unknown.
    return p ? p->state() : Ble::kStateUnknown;
}

void CManager::postGlobal(std::function<void()> fn)
{
    mRadio->globalQueue()->post(std::move(fn));
}

void CManager::setCommandState(const std::string& key, bool ready, std::int64_t status)
{
    RLock lock(mCommandStateDict.mutex);
    mCommandStateDict.value[key] = CommandState{ready, status};
}

bool CManager::isCommandReady(const std::string& key) const
{
    RLock lock(mCommandStateDict.mutex);
    auto it = mCommandStateDict.value.find(key);
    // A key that was never set counts as ready, so a wait on it ends at once; getCommandStatus
    // gives 0 for such a key.
    return it == mCommandStateDict.value.end() || it->second.ready;
}

std::int64_t CManager::getCommandStatus(const std::string& key) const
{
    RLock lock(mCommandStateDict.mutex);
    auto it = mCommandStateDict.value.find(key);
    return it == mCommandStateDict.value.end() ? 0 : it->second.status;
}

void CManager::setDiscoverCommandState(const std::string& key, bool ready, std::int64_t status)
{
    RLock lock(mCommandDiscoverStateDict.mutex);
    mCommandDiscoverStateDict.value[key] = CommandState{ready, status};
}

bool CManager::isDiscoverCommandReady(const std::string& key) const
{
    RLock lock(mCommandDiscoverStateDict.mutex);
    auto it = mCommandDiscoverStateDict.value.find(key);
    return it == mCommandDiscoverStateDict.value.end() || it->second.ready;
}

void CManager::waitUntilManagerReady(int seconds)
{
    // For 5 s this polls 25 times, 0.2 s apart, until the platform reports powered on.
    const bool ready = clock().pollUntil(pollsFor(seconds), kPollStep,
                                         [this] { return managerState() == Ble::kStatePoweredOn; });
    if (!ready)
        DBG_DEBUG("BLE Central Manager not ready");
}

void CManager::waitUntilManagerReady(const std::string& key, int seconds, const std::string& message)
{
    const bool ready = clock().pollUntil(pollsFor(seconds), kPollStep, [&] { return isCommandReady(key); });
    if (!ready)
        DBG_DEBUG("BLE Central operation %s timeout", message.c_str());
}

int CManager::generateDeviceHandle()
{
    return mHandleGenerator.generate();
}

// Links the two managers both ways: the peripheral manager reports device events here, and this
// manager keeps it as its delegate. If there is no shared peripheral manager, nothing is linked.
void CManager::setupGattServerMode()
{
    PManager* pm = PManager::sharedManager();
    mPManager = pm;
    if (pm) {
        pm->setDeviceEventDelegate(this);
        mDeviceEventDelegate = pm;
    }
}

void CManager::didInvalidateServices(const Ble::PeripheralPtr& /*peripheral*/)
{
    DBG_DEBUG("Peripheral invalidate services");
}

// Callbacks and GATT server users are always cleared. bleDeviceLost runs only when there were GATT
// client users to clear.
void CManager::cleanupA()
{
    {
        RLock lock(mDataCallbacks.mutex);
        mDataCallbacks.value.clear();
    }
    {
        RLock lock(mGattServerUsersDict.mutex);
        mGattServerUsersDict.value.clear();
    }
    RLock lock(mGattClientUsersDict.mutex);
    if (!mGattClientUsersDict.value.empty()) {
        mGattClientUsersDict.value.clear();
        bleDeviceLost();
    }
}

void CManager::centralManagerDidUpdateState(int state)
{
    const char* text = "Unknown.";
    switch (state) {
    case Ble::kStateResetting:
        text = "Resetting.";
        // On a reset, pending connections are dropped too, but the GATT server user prospects are
        // kept.
        cleanupA();
        {
            RLock lock(mPendingAsyncConnections.mutex);
            mPendingAsyncConnections.value.clear();
        }
        break;
    case Ble::kStateUnsupported:
        text = "Not Supported.";
        break;
    case Ble::kStateUnauthorized:
        text = "Not Authorized.";
        break;
    case Ble::kStatePoweredOff:
        text = "Powered Off.";
        // Power-off clears the prospects in addition to what a reset clears.
        cleanupA();
        {
            RLock lock(mGattServerUserProspects.mutex);
            mGattServerUserProspects.value.clear();
        }
        {
            RLock lock(mPendingAsyncConnections.mutex);
            mPendingAsyncConnections.value.clear();
        }
        break;
    case Ble::kStatePoweredOn:
        text = "Powered On.";
        // A scan requested while the radio was not ready starts now. Retrieval of filtered
        // identifiers is tried on every power-on.
        if (mScanRequested)
            startScanningService();
        retrieveDevices();
        break;
    default:
        break;
    }
    DBG_DEBUG("CentralManager: Central manager state: %s", text);
}

// ---------------------------------------------------------------------------------------------
// Scanning

void CManager::startScan(const std::optional<std::string>& service)
{
    // The service argument only appears in the log; the services to scan come from the filter.
    DBG_DEBUG("CentralManager::startScan: with service %s", service.value_or("").c_str());
    createPlatformManager();
    if (managerState() == Ble::kStatePoweredOn)
        startScanningService();
    // The request is remembered even when the scan cannot start yet, so the power-on handler can
    // start it later.
    mScanRequested = true;
}

void CManager::startScanningService()
{
    auto* p = platform();
    if (!p || p->state() != Ble::kStatePoweredOn)
        return;
    // An empty list from the filter scans for all peripherals.
    p->scanForPeripherals(mFilter.getServicesToScan());
    DBG_DEBUG("CentralManager: Scanning started");
    mScanning = true;
}

void CManager::stopScan()
{
    {
        // mLock serializes stopScan calls. mScanning is cleared in every case, but the platform is
        // told to stop only when it is powered on and scanning.
        std::lock_guard<std::mutex> lock(mLock);
        auto* p = platform();
        if (p && p->state() == Ble::kStatePoweredOn && mScanning) {
            mScanning = false;
            p->stopScan();
        } else {
            mScanning = false;
        }
    }
    DBG_DEBUG("CentralManager: Scanning stopped");
}

bool CManager::isScanning() const
{
    return mScanning;
}

int CManager::removeFilter(const std::string& deviceId)
{
    // A pending connection to the device is cancelled before the device leaves the filter. A
    // deviceId that is not a UUID yields no id, so remove returns 99.
    const auto id = Ble::canonicalUuid(deviceId);
    if (id) {
        RLock lock(mPendingAsyncConnections.mutex);
        for (const auto& p : mPendingAsyncConnections.value)
            if (p->identifier() == *id) {
                if (auto* platformManager = platform())
                    platformManager->cancelPeripheralConnection(p);
                break;
            }
    }
    return mFilter.remove(id);
}

void CManager::addConnectConfig(const std::string& nameMatch, bool gattServerMode)
{
    RLock lock(mConnectConfig.mutex);
    mConnectConfig.value.push_back(ConnectConfig{nameMatch, gattServerMode});
}

bool CManager::hasGattServerOption(const Ble::PeripheralPtr& peripheral) const
{
    if (!peripheral)
        return false;
    const auto name = peripheral->name();
    RLock lock(mConnectConfig.mutex);
    for (const auto& config : mConnectConfig.value)
        if (name && likeMatch(*name, config.nameMatch) && config.gattServerOption)
            return true;
    return false;
}

bool CManager::isGattServerUser(const Ble::PeripheralPtr& peripheral) const
{
    if (!peripheral)
        return false;
    {
        RLock lock(mDetectedGattServerUsers.mutex);
        const auto& ids = mDetectedGattServerUsers.value;
        if (std::find(ids.begin(), ids.end(), peripheral->identifier()) != ids.end())
            return true;
    }
    // Devices already detected as GATT server users are found first; only then are the name
    // configs checked.
    return hasGattServerOption(peripheral);
}

void CManager::setDeviceDiscoveredCallback(BleDeviceFoundCallback callback, void* userData)
{
    RLock lock(mDeviceDiscoveredCallback.mutex);
    // A null callback removes the record, so discovery reports stop.
    if (callback) {
        CallbackDevice record;
        record.setCallback(callback);
        record.setUdata(userData);
        mDeviceDiscoveredCallback.value = record;
    } else {
        mDeviceDiscoveredCallback.value.reset();
    }
}

bool CManager::holds(const Locked<std::map<int, Ble::PeripheralPtr>>& map,
                     const Ble::PeripheralPtr& peripheral)
{
    // Peripherals are compared by identifier, not by pointer, so separate objects for one device
    // still match.
    const std::string id = peripheral->identifier();
    RLock lock(map.mutex);
    return std::any_of(map.value.begin(), map.value.end(),
                       [&](const auto& entry) { return entry.second->identifier() == id; });
}

bool CManager::isPending(const Ble::PeripheralPtr& peripheral) const
{
    const std::string id = peripheral->identifier();
    RLock lock(mPendingAsyncConnections.mutex);
    const auto& list = mPendingAsyncConnections.value;
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p->identifier() == id; });
}

void CManager::didDiscoverPeripheral(const Ble::PeripheralPtr& peripheral, int rssi)
{
    const auto name = peripheral->name();
    // Unnamed peripherals are ignored completely, including for the discovery callback.
    if (!name || name->empty())
        return;
    {
        RLock lock(mDeviceDiscoveredCallback.mutex);
        const auto& record = mDeviceDiscoveredCallback.value;
        if (record && record->isValid())
            record->callback()(record->udata(), -1, peripheral->identifier(), *name, rssi, {});
    }
    if (!mFilter.isMatch(peripheral))
        return;
    // Devices already pending or connected in either role are skipped, so no device is connected
    // twice.
    if (isPending(peripheral) || holds(mGattClientUsersDict, peripheral) ||
        holds(mGattServerUsersDict, peripheral))
        return;
    // handleConnect can wait, so it runs on the global queue and never blocks the manager queue.
    postGlobal([this, peripheral] { handleConnect(peripheral, true); });
}

void CManager::retrieveDevices()
{
    auto* p = platform();
    // Retrieval applies only to identifier filtering; a name filter relies on scanning.
    if (!p || p->state() != Ble::kStatePoweredOn || !mFilter.isIdFiltering())
        return;
    postGlobal([this] {
        auto ids = mFilter.identifiers();
        if (ids.empty())
            return;
        // Identifiers already pending or held are removed from the list, and the work ends as soon
        // as none remain.
        auto dropHeld = [&ids](const std::string& id) {
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        };
        {
            RLock lock(mPendingAsyncConnections.mutex);
            for (const auto& pending : mPendingAsyncConnections.value) {
                dropHeld(pending->identifier());
                if (ids.empty())
                    return;
            }
        }
        // The client map and the server map are searched one after the other, each under its own
        // lock only.
        for (auto* map : {&mGattClientUsersDict, &mGattServerUsersDict}) {
            RLock lock(map->mutex);
            for (const auto& entry : map->value) {
                dropHeld(entry.second->identifier());
                if (ids.empty())
                    return;
            }
        }
        auto* platformManager = platform();
        if (!platformManager)
            return;
        for (const auto& peripheral : platformManager->retrievePeripherals(ids)) {
            // Each retrieved peripheral is checked again, because a connection may have begun
            // since the list was trimmed.
            if (isPending(peripheral) || holds(mGattClientUsersDict, peripheral) ||
                holds(mGattServerUsersDict, peripheral))
                continue;
            DBG_DEBUG("CentralManager::retrieveFromSystem: Starting to handle retrieved %s",
                      peripheral->identifier().c_str());
            handleConnect(peripheral, true);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The peripheral manager's reports

void CManager::deviceFound(int handle, const std::string& deviceId)
{
    RLock lock(mGattServerUserProspects.mutex);
    auto& prospects = mGattServerUserProspects.value;
    // Each device id keeps one handle: older entries for the same id are dropped first. Example:
    // {3:"X"} followed by deviceFound(7,"X") leaves {7:"X"}.
    for (auto it = prospects.begin(); it != prospects.end();)
        it = it->second == deviceId ? prospects.erase(it) : std::next(it);
    prospects[handle] = deviceId;
}

void CManager::deviceLost(int handle, const std::string& /*deviceId*/)
{
    {
        RLock lock(mGattServerUserProspects.mutex);
        mGattServerUserProspects.value.erase(handle);
    }
    // Once a prospect is lost, retrieval is tried again so that filtered devices can reconnect.
    retrieveDevices();
}

void CManager::deviceDiscarded(int handle, const std::string& deviceId)
{
    Ble::PeripheralPtr peripheral;
    {
        RLock lock(mGattServerUsersDict.mutex);
        auto it = mGattServerUsersDict.value.find(handle);
        // Only a held server user whose handle and identifier both agree is disconnected. The
        // disconnect runs on the global queue with forget=false.
        if (it != mGattServerUsersDict.value.end() && it->second->identifier() == deviceId)
            peripheral = it->second;
    }
    if (peripheral)
        postGlobal([this, peripheral] { disconnectPeripheral(peripheral, false); });
}

std::vector<int> CManager::gattServerUserProspectHandles() const
{
    std::vector<int> out;
    RLock lock(mGattServerUserProspects.mutex);
    // The handles come out in ascending order because the prospects are kept in a std::map.
    for (const auto& entry : mGattServerUserProspects.value)
        out.push_back(entry.first);
    return out;
}

} // namespace Duraridev
