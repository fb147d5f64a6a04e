/*
 * Simulates a BLE radio for tests: SimDevice acts as a remote GATT server for the central role,
 * SimCentral acts as a remote central for the peripheral role, and two backends turn manager calls
 * into changes of the radio's shared state. Every answer to a manager goes through postCentral or
 * postPeripheral, which post a closure to the queue and delegate registered by createCentral or
 * createPeripheral. Answers with a delay are first scheduled with VirtualClock::runAfter. Each
 * device keeps a link generation, raised on every connect and disconnect; a delayed closure
 * captures it and does nothing if it changed meanwhile. Device callbacks into a delegate run after
 * the device's own lock is released, and shutdown stops the clock and then closes every SimQueue.
 */
#include "tests/sim/SimRadio.h"

#include <algorithm>
#include <mutex>

namespace Ble
{

namespace
{
// Compares with uuidEquals rather than ==. An empty list gives false, so callers that treat an
// empty filter as "everything" test for emptiness first (discoverServices, advertise);
// retrievePeripherals with no identifiers returns nothing.
bool matchesAny(const std::string& uuid, const std::vector<std::string>& list)
{
    return std::any_of(list.begin(), list.end(), [&](const std::string& u) { return uuidEquals(u, uuid); });
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Queues

// A dispatch queue the radio can close: closing ends the queue's thread(s) after the closure that
// runs and drops the closures posted later, whoever still holds the queue.
class SimQueue : public DispatchQueue
{
  public:
    // mLabel is declared before mInner, so its initializer reads inner->label() before mInner's
    // initializer moves from inner; reordering the fields would read a moved-from pointer.
    explicit SimQueue(std::shared_ptr<DispatchQueue> inner) : mLabel(inner->label()), mInner(std::move(inner))
    {
    }
    // Holding mMutex across the inner post keeps close from taking the inner queue away mid-post;
    // after close mInner is null and the closure is dropped unrun.
    void post(std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mInner)
            mInner->post(std::move(fn));
    }
    const std::string& label() const override { return mLabel; }
    // The inner pointer is taken out under the lock but released after it, so the joining happens
    // without mMutex held and a still-running closure can call post without blocking on it.
    void close()
    {
        std::shared_ptr<DispatchQueue> inner;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            inner = std::move(mInner);
        }
        // The last reference: destroying it joins the threads. A closure that posts to this
        // queue meanwhile finds it closed.
        inner.reset();
    }

  private:
    // Kept apart from mInner so label() still answers after close.
    const std::string mLabel;
    std::mutex mMutex;
    std::shared_ptr<DispatchQueue> mInner;
};

// The first state report of a role: until the delegate has handled it, the role's state is
// unknown, and a thread that asks for the state while the delegate handles it waits until the
// delegate returns. So whoever sees the first state also sees what its handling did (a manager's
// retrieval of wanted devices at power-on, say), as if it had asked a moment later.
struct FirstReport {
    std::recursive_mutex mutex; // the delegate asks for the state too, on the reporting thread
    // Set only by the first-report closure of createCentral or createPeripheral, under mutex;
    // state() reads it under the same mutex, which is why a reader on another thread blocks while
    // the delegate handles that report.
    bool reported = false;
};

// ---------------------------------------------------------------------------------------------
// SimDevice

SimDevice::SimDevice(SimRadio& radio, SimDeviceConfig config) : mRadio(radio), mConfig(std::move(config)) {}

std::string SimDevice::identifier() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig.identifier;
}

std::optional<std::string> SimDevice::name() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig.name;
}

// One of disconnected, connecting or connected; changed by SimCentralBackend's connect and cancel
// and by disconnectLocked.
int SimDevice::state() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mState;
}

// mDelegated gates the callbacks for discovery, write confirmation, notification state and
// notifications; connects, failures and disconnects are reported whatever it holds.
void SimDevice::setDelegate(bool on)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDelegated = on;
}

bool SimDevice::isDelegated() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDelegated;
}

// Does nothing unless connected and a delay is configured; an empty delay models a device that
// never answers. Example: config services A and B, request {B}: after the delay B is appended with
// no characteristics; a later request with an empty list appends A and leaves B as it was.
void SimDevice::discoverServices(const std::vector<std::string>& serviceUuids)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mState != kPeripheralConnected || !mConfig.serviceDiscoveryDelay)
        return;
    const double delay = *mConfig.serviceDiscoveryDelay;
    const std::uint64_t link = mLinkGeneration;
    lock.unlock();
    auto me = self();
    // The delay passes in virtual time, then the answer moves to the central's queue, so the
    // delegate runs on the manager's queue, not the clock's thread.
    mRadio.mClock.runAfter(delay, [me, serviceUuids, link] {
        me->mRadio.postCentral([me, serviceUuids, link](CentralDelegate& d) {
            std::unique_lock<std::mutex> l(me->mMutex);
            // A disconnect or reconnect during the delay raises the generation, so a stale answer
            // is dropped instead of filling the discovery list of a newer link.
            if (me->mLinkGeneration != link || me->mState != kPeripheralConnected)
                return;
            for (const Service& s : me->mConfig.services) {
                const bool wanted = serviceUuids.empty() || matchesAny(s.uuid, serviceUuids);
                // A service counts as known by exact string match, while wanted uses uuidEquals.
                const bool known = std::any_of(me->mDiscovered.begin(), me->mDiscovered.end(),
                                               [&](const Service& k) { return k.uuid == s.uuid; });
                if (wanted && !known)
                    me->mDiscovered.push_back(Service{s.uuid, {}});
            }
            const bool delegated = me->mDelegated;
            // Released before the delegate call, so the delegate can call services() or other
            // device methods, which take mMutex, without blocking.
            l.unlock();
            if (delegated)
                d.didDiscoverServices(me, std::nullopt);
        });
    });
}

// Copies the configured characteristic list into the discovered service whose UUID matches,
// replacing what it held. If that service was not discovered yet nothing is copied, yet the
// delegate is still told of success.
void SimDevice::discoverCharacteristics(const std::string& serviceUuid)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mState != kPeripheralConnected || !mConfig.characteristicDiscoveryDelay)
        return;
    const double delay = *mConfig.characteristicDiscoveryDelay;
    const std::uint64_t link = mLinkGeneration;
    lock.unlock();
    auto me = self();
    mRadio.mClock.runAfter(delay, [me, serviceUuid, link] {
        me->mRadio.postCentral([me, serviceUuid, link](CentralDelegate& d) {
            std::unique_lock<std::mutex> l(me->mMutex);
            if (me->mLinkGeneration != link || me->mState != kPeripheralConnected)
                return;
            for (Service& k : me->mDiscovered)
                if (uuidEquals(k.uuid, serviceUuid))
                    for (const Service& s : me->mConfig.services)
                        if (s.uuid == k.uuid)
                            k.characteristics = s.characteristics;
            const bool delegated = me->mDelegated;
            l.unlock();
            if (delegated)
                d.didDiscoverCharacteristics(me, serviceUuid, std::nullopt);
        });
    });
}

// isNotifying is not stored in mDiscovered; it is set on the copy from mNotifying at each call, so
// the result shows the subscriptions current at the moment of the call.
std::vector<Service> SimDevice::services() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Service> out = mDiscovered;
    for (Service& s : out)
        for (Characteristic& c : s.characteristics)
            c.isNotifying = mNotifying.count(c.uuid) != 0;
    return out;
}

// A write while not connected is neither recorded nor passed on. A connected write is appended to
// mWrites, handed to onWrite on the calling thread outside the lock, and only type 0 gets a
// didWriteValue answer; other types get no confirmation.
void SimDevice::writeValue(const std::string& /*serviceUuid*/, const std::string& charUuid,
                           const std::vector<std::uint8_t>& data, int type)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mState != kPeripheralConnected)
        return;
    mWrites.push_back(data);
    auto onWrite = mOnWrite;
    lock.unlock();
    if (onWrite)
        onWrite(data);
    if (type == 0) {
        auto me = self();
        mRadio.postCentral([me, charUuid](CentralDelegate& d) {
            if (me->isDelegated())
                d.didWriteValue(me, charUuid, std::nullopt);
        });
    }
}

// Like discovery, an empty notifyConfirmDelay means no answer ever comes. With notifyFails the
// subscription set is left as it was and the delegate gets that unchanged state together with an
// error; e.g. enabling a characteristic reports notifying false with the error.
void SimDevice::setNotifyValue(bool on, const std::string& /*serviceUuid*/, const std::string& charUuid)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mState != kPeripheralConnected)
        return;
    const auto canonical = canonicalUuid(charUuid).value_or(charUuid);
    const bool fails = mConfig.notifyFails;
    const auto delay = mConfig.notifyConfirmDelay;
    const std::uint64_t link = mLinkGeneration;
    if (!delay)
        return;
    lock.unlock();
    auto me = self();
    mRadio.mClock.runAfter(*delay, [me, canonical, on, fails, link] {
        me->mRadio.postCentral([me, canonical, on, fails, link](CentralDelegate& d) {
            std::unique_lock<std::mutex> l(me->mMutex);
            // Only the generation is checked here; any disconnect raises it, so a confirmation
            // never outlives the link it was asked on.
            if (me->mLinkGeneration != link)
                return;
            if (!fails) {
                if (on)
                    me->mNotifying.insert(canonical);
                else
                    me->mNotifying.erase(canonical);
            }
            const bool notifying = me->mNotifying.count(canonical) != 0;
            const bool delegated = me->mDelegated;
            l.unlock();
            if (!delegated)
                return;
            if (fails)
                d.didUpdateNotificationState(me, canonical, notifying, Error{3, "Writing is not permitted."});
            else
                d.didUpdateNotificationState(me, canonical, notifying, std::nullopt);
        });
    });
}

// writeValue copies the function before calling it, so replacing it during a call affects only
// later writes.
void SimDevice::setOnWrite(std::function<void(const std::vector<std::uint8_t>&)> fn)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOnWrite = std::move(fn);
}

// The characteristic is matched in its canonical form, the form setNotifyValue stores. True means
// the notification was handed to postCentral; the delegate only sees it if the device is still
// delegated when the closure runs.
bool SimDevice::notify(const std::string& charUuid, const std::vector<std::uint8_t>& bytes)
{
    const auto canonical = canonicalUuid(charUuid).value_or(charUuid);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState != kPeripheralConnected || !mDelegated || !mNotifying.count(canonical))
            return false;
    }
    auto me = self();
    mRadio.postCentral([me, canonical, bytes](CentralDelegate& d) {
        if (me->isDelegated())
            d.didUpdateValue(me, canonical, bytes, std::nullopt);
    });
    return true;
}

// The caller holds mMutex. Raising the generation voids every pending delayed closure of this
// link, and clearing discovery and subscriptions makes a reconnect start from nothing.
void SimDevice::disconnectLocked()
{
    mState = kPeripheralDisconnected;
    ++mLinkGeneration;
    mDiscovered.clear();
    mNotifying.clear();
}

// A second call on a disconnected device does nothing. A drop during connecting is reported as a
// disconnect too, and any nonzero code gets the same error text.
void SimDevice::dropLink(long errorCode)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState == kPeripheralDisconnected)
            return;
        disconnectLocked();
    }
    auto me = self();
    mRadio.postCentral([me, errorCode](CentralDelegate& d) {
        if (errorCode != 0)
            d.didDisconnectPeripheral(me, Error{errorCode, "The connection has failed unexpectedly."});
        else
            d.didDisconnectPeripheral(me, std::nullopt);
    });
}

// Later calls use the new config; closures already scheduled keep the delay and failure flag they
// captured, while discovery closures read mConfig.services when they run.
void SimDevice::setConfig(const SimDeviceConfig& config)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfig = config;
}

SimDeviceConfig SimDevice::config() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig;
}

std::vector<std::vector<std::uint8_t>> SimDevice::writes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWrites;
}

int SimDevice::connectRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnectRequests;
}

int SimDevice::cancelRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelRequests;
}

// ---------------------------------------------------------------------------------------------
// SimCentral

SimCentral::SimCentral(SimRadio& radio, std::string identifier)
    : mRadio(radio), mIdentifier(std::move(identifier))
{
}

// Keeps no subscription state on the central; it only tells the peripheral delegate.
// shared_from_this needs the central to be owned by a shared_ptr, as addCentral does.
void SimCentral::subscribe(const std::string& charUuid)
{
    auto me = shared_from_this();
    mRadio.postPeripheral([me, charUuid](PeripheralDelegate& d) { d.didSubscribe(me, charUuid); });
}

void SimCentral::unsubscribe(const std::string& charUuid)
{
    auto me = shared_from_this();
    mRadio.postPeripheral([me, charUuid](PeripheralDelegate& d) { d.didUnsubscribe(me, charUuid); });
}

void SimCentral::write(const std::string& charUuid, const std::vector<std::uint8_t>& bytes)
{
    writeBatch({{charUuid, bytes}});
}

// Ids come from the radio's counter under its lock, so they rise across all centrals: a first
// batch of two gets 1 and 2, the next single write 3. An empty batch consumes no id and posts
// nothing, and a batch reaches the delegate in one didReceiveWriteRequests call.
void SimCentral::writeBatch(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& requests)
{
    if (requests.empty())
        return;
    std::vector<AttRequest> batch;
    {
        std::lock_guard<std::mutex> lock(mRadio.mMutex);
        for (const auto& r : requests)
            batch.push_back(AttRequest{shared_from_this(), r.first, r.second, mRadio.mNextRequestId++});
    }
    mRadio.postPeripheral([batch](PeripheralDelegate& d) { d.didReceiveWriteRequests(batch); });
}

void SimCentral::setOnNotify(std::function<void(const std::vector<std::uint8_t>&)> fn)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOnNotify = std::move(fn);
}

std::vector<std::vector<std::uint8_t>> SimCentral::notifications() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNotifications;
}

// Records first, then calls onNotify outside the lock on the thread that called updateValue.
void SimCentral::deliver(const std::vector<std::uint8_t>& bytes)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mNotifications.push_back(bytes);
    auto fn = mOnNotify;
    lock.unlock();
    if (fn)
        fn(bytes);
}

// ---------------------------------------------------------------------------------------------
// Backends

class SimCentralBackend : public CentralBackend
{
  public:
    explicit SimCentralBackend(SimRadio& radio) : mRadio(radio) {}
    // Clearing the delegate under the radio lock turns every later postCentral into a no-op, so no
    // new callback is aimed at the destroyed manager.
    ~SimCentralBackend() override
    {
        std::lock_guard<std::mutex> lock(mRadio.mMutex);
        mRadio.mCentralDelegate = nullptr;
    }
    // Unknown until the first state report has been handled (FirstReport).
    int state() const override
    {
        std::lock_guard<std::recursive_mutex> lock(firstReport->mutex);
        return firstReport->reported ? mRadio.centralState() : kStateUnknown;
    }

    // Held by shared_ptr because the first-report closure posted by createCentral captures it too.
    std::shared_ptr<FirstReport> firstReport = std::make_shared<FirstReport>();

    // Each scan start reports every device at once instead of on a timer; advertise applies the
    // service filter and the power check. A repeated call replaces the filter and counts again.
    void scanForPeripherals(const std::vector<std::string>& serviceUuids) override
    {
        std::vector<std::shared_ptr<SimDevice>> devices;
        {
            std::lock_guard<std::mutex> lock(mRadio.mMutex);
            mRadio.mScanning = true;
            mRadio.mScanServices = serviceUuids;
            ++mRadio.mScanStarts;
            devices = mRadio.mDevices;
        }
        for (const auto& d : devices)
            mRadio.advertise(d);
    }

    void stopScan() override
    {
        std::lock_guard<std::mutex> lock(mRadio.mMutex);
        mRadio.mScanning = false;
    }

    // Counts every call; returns the devices marked knownToSystem whose identifier matches, in the
    // order they were added.
    std::vector<PeripheralPtr> retrievePeripherals(const std::vector<std::string>& identifiers) override
    {
        std::vector<PeripheralPtr> out;
        std::vector<std::shared_ptr<SimDevice>> devices;
        {
            std::lock_guard<std::mutex> lock(mRadio.mMutex);
            ++mRadio.mRetrieveRequests;
            devices = mRadio.mDevices;
        }
        for (const auto& d : devices) {
            const auto cfg = d->config();
            if (cfg.knownToSystem && matchesAny(cfg.identifier, identifiers))
                out.push_back(d);
        }
        return out;
    }

    // Goes through state(), so a connect made before the first state report has been handled finds
    // the state unknown and is dropped.
    void connectPeripheral(const PeripheralPtr& peripheral) override
    {
        auto dev = std::dynamic_pointer_cast<SimDevice>(peripheral);
        if (!dev || state() != kStatePoweredOn)
            return;
        std::unique_lock<std::mutex> lock(dev->mMutex);
        // Counted even when the device is already connecting or connected and the call is ignored.
        ++dev->mConnectRequests;
        if (dev->mState != kPeripheralDisconnected)
            return;
        const auto mode = dev->mConfig.connect;
        const double delay = dev->mConfig.connectDelay;
        // The device stays disconnected and its generation is unchanged, so each further connect
        // schedules another failure.
        if (mode == SimDeviceConfig::Connect::Fail) {
            lock.unlock();
            mRadio.mClock.runAfter(delay, [dev] {
                dev->mRadio.postCentral([dev](CentralDelegate& d) {
                    d.didFailToConnectPeripheral(dev, Error{14, "Peer removed pairing information"});
                });
            });
            return;
        }
        dev->mState = kPeripheralConnecting;
        // Raised as connecting starts, so a cancel before the delay ends (which raises it again)
        // voids the pending completion.
        const std::uint64_t link = ++dev->mLinkGeneration;
        lock.unlock();
        // Never leaves the device connecting until a cancel or a power loss.
        if (mode == SimDeviceConfig::Connect::Never)
            return;
        mRadio.mClock.runAfter(delay, [dev, link] {
            {
                std::lock_guard<std::mutex> l(dev->mMutex);
                if (dev->mLinkGeneration != link || dev->mState != kPeripheralConnecting)
                    return;
                dev->mState = kPeripheralConnected;
            }
            dev->mRadio.postCentral([dev](CentralDelegate& d) { d.didConnectPeripheral(dev); });
        });
    }

    // Every call is counted. Cancelling while connecting returns the device to disconnected with
    // no callback; only a connected device gets didDisconnectPeripheral.
    void cancelPeripheralConnection(const PeripheralPtr& peripheral) override
    {
        auto dev = std::dynamic_pointer_cast<SimDevice>(peripheral);
        if (!dev)
            return;
        std::unique_lock<std::mutex> lock(dev->mMutex);
        ++dev->mCancelRequests;
        const int was = dev->mState;
        if (was == kPeripheralDisconnected)
            return;
        dev->disconnectLocked();
        lock.unlock();
        if (was == kPeripheralConnected)
            mRadio.postCentral([dev](CentralDelegate& d) { d.didDisconnectPeripheral(dev, std::nullopt); });
    }

  private:
    SimRadio& mRadio;
};

class SimPeripheralBackend : public PeripheralBackend
{
  public:
    explicit SimPeripheralBackend(SimRadio& radio) : mRadio(radio) {}
    ~SimPeripheralBackend() override
    {
        std::lock_guard<std::mutex> lock(mRadio.mMutex);
        mRadio.mPeripheralDelegate = nullptr;
    }
    // As the central role's.
    int state() const override
    {
        std::lock_guard<std::recursive_mutex> lock(firstReport->mutex);
        return firstReport->reported ? mRadio.peripheralState() : kStateUnknown;
    }

    std::shared_ptr<FirstReport> firstReport = std::make_shared<FirstReport>();

    // Each service is appended as given, with no check for duplicates, and addition is always
    // reported as successful on the peripheral queue.
    void addService(const ServiceDefinition& service) override
    {
        {
            std::lock_guard<std::mutex> lock(mRadio.mMutex);
            mRadio.mServices.push_back(service);
        }
        mRadio.postPeripheral([](PeripheralDelegate& d) { d.didAddService(std::nullopt); });
    }
    void removeAllServices() override
    {
        std::lock_guard<std::mutex> lock(mRadio.mMutex);
        mRadio.mServices.clear();
    }
    // Reads mPeripheralState directly, not state(), so it works before the first report; when not
    // powered on it returns with no callback at all.
    void startAdvertising(const std::vector<std::string>& serviceUuids, const std::string& localName) override
    {
        {
            std::lock_guard<std::mutex> lock(mRadio.mMutex);
            if (mRadio.mPeripheralState != kStatePoweredOn)
                return;
            mRadio.mAdvertising = true;
            mRadio.mAdvertisedName = localName;
            mRadio.mAdvertisedServices = serviceUuids;
        }
        mRadio.postPeripheral([](PeripheralDelegate& d) { d.didStartAdvertising(std::nullopt); });
    }
    void stopAdvertising() override
    {
        std::lock_guard<std::mutex> lock(mRadio.mMutex);
        mRadio.mAdvertising = false;
    }
    bool isAdvertising() const override { return mRadio.peripheralAdvertising(); }

    // An empty mTransmitRoom means unlimited room. Each accepted update uses one unit whatever the
    // number of centrals: with room 2, two updates succeed, the third returns false and
    // rejectedUpdates becomes 1. Delivery is synchronous on the caller's thread, and centrals that
    // are not SimCentral are skipped.
    bool updateValue(const std::vector<std::uint8_t>& value, const std::string& /*charUuid*/,
                     const std::vector<CentralPtr>& centrals) override
    {
        {
            std::lock_guard<std::mutex> lock(mRadio.mMutex);
            if (mRadio.mTransmitRoom) {
                if (*mRadio.mTransmitRoom <= 0) {
                    ++mRadio.mRejectedUpdates;
                    return false;
                }
                --*mRadio.mTransmitRoom;
            }
        }
        for (const auto& c : centrals)
            if (auto sc = std::dynamic_pointer_cast<SimCentral>(c))
                sc->deliver(value);
        return true;
    }

    // Recorded in call order; nothing is sent back to the central.
    void respondToRequest(const AttRequest& request, int result) override
    {
        std::lock_guard<std::mutex> lock(mRadio.mMutex);
        mRadio.mResponses.emplace_back(request.id, result);
    }

  private:
    SimRadio& mRadio;
};

// ---------------------------------------------------------------------------------------------
// SimRadio

SimRadio::SimRadio() : mGlobal(std::make_shared<SimQueue>(makeConcurrentQueue("sim.global", mClock)))
{
    // Registered in mQueues so shutdown closes the global queue along with the managers' queues.
    mQueues.push_back(mGlobal);
}

SimRadio::~SimRadio() = default;

std::shared_ptr<DispatchQueue> SimRadio::globalQueue()
{
    return mGlobal;
}

// Queues are only ever added to mQueues, so shutdown reaches each one ever created.
std::shared_ptr<DispatchQueue> SimRadio::createSerialQueue(std::string label)
{
    auto queue = std::make_shared<SimQueue>(makeSerialQueue(std::move(label), mClock));
    std::lock_guard<std::mutex> lock(mMutex);
    mQueues.push_back(queue);
    return queue;
}

// Stopping the clock first keeps new timed closures from firing, settle waits for those under way,
// then queues close. The list is copied so close, which joins threads whose closures may take
// mMutex through postCentral, runs without mMutex held.
void SimRadio::shutdown()
{
    mClock.stop();
    mClock.settle();
    std::vector<std::shared_ptr<SimQueue>> queues;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queues = mQueues;
    }
    for (const auto& queue : queues)
        queue->close();
}

// A second call replaces the registered delegate and queue for every later post.
std::unique_ptr<CentralBackend> SimRadio::createCentral(CentralDelegate& delegate,
                                                        std::shared_ptr<DispatchQueue> queue)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCentralDelegate = &delegate;
        mCentralQueue = queue;
    }
    auto backend = std::make_unique<SimCentralBackend>(*this);
    postCentral([this, first = backend->firstReport](CentralDelegate& d) {
        std::lock_guard<std::recursive_mutex> lock(first->mutex);
        // Set before the delegate runs, so the delegate's own state() calls on this thread see the
        // real state through the recursive mutex, while other threads wait until it returns.
        first->reported = true;
        // Read when the closure runs, so a setCentralState made earlier is reported here and again
        // by its own closure.
        d.centralManagerDidUpdateState(centralState());
    });
    return backend;
}

std::unique_ptr<PeripheralBackend> SimRadio::createPeripheral(PeripheralDelegate& delegate,
                                                              std::shared_ptr<DispatchQueue> queue)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPeripheralDelegate = &delegate;
        mPeripheralQueue = queue;
    }
    auto backend = std::make_unique<SimPeripheralBackend>(*this);
    postPeripheral([this, first = backend->firstReport](PeripheralDelegate& d) {
        std::lock_guard<std::recursive_mutex> lock(first->mutex);
        first->reported = true;
        d.peripheralManagerDidUpdateState(peripheralState());
    });
    return backend;
}

// Queue and delegate are read together under the lock and posted to outside it; with no manager
// registered the closure is dropped unrun.
void SimRadio::postCentral(std::function<void(CentralDelegate&)> fn)
{
    std::shared_ptr<DispatchQueue> queue;
    CentralDelegate* delegate;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue = mCentralQueue;
        delegate = mCentralDelegate;
    }
    if (queue && delegate)
        queue->post([delegate, fn = std::move(fn)] { fn(*delegate); });
}

void SimRadio::postPeripheral(std::function<void(PeripheralDelegate&)> fn)
{
    std::shared_ptr<DispatchQueue> queue;
    PeripheralDelegate* delegate;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue = mPeripheralQueue;
        delegate = mPeripheralDelegate;
    }
    if (queue && delegate)
        queue->post([delegate, fn = std::move(fn)] { fn(*delegate); });
}

// The identifier is replaced by its canonical form when canonicalUuid parses it and kept as given
// otherwise; the device is advertised at once, which reports it only if a scan is running.
std::shared_ptr<SimDevice> SimRadio::addDevice(SimDeviceConfig config)
{
    if (auto c = canonicalUuid(config.identifier))
        config.identifier = *c;
    auto dev = std::make_shared<SimDevice>(*this, std::move(config));
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDevices.push_back(dev);
    }
    advertise(dev);
    return dev;
}

std::shared_ptr<SimCentral> SimRadio::addCentral(std::string identifier)
{
    if (auto c = canonicalUuid(identifier))
        identifier = *c;
    auto central = std::make_shared<SimCentral>(*this, std::move(identifier));
    std::lock_guard<std::mutex> lock(mMutex);
    mCentrals.push_back(central);
    return central;
}

// One call yields at most one didDiscoverPeripheral: only while scanning with the central powered
// on, only for an advertising device, and with a filter only if one of its services matches it.
// The RSSI is the config's at call time.
void SimRadio::advertise(const std::shared_ptr<SimDevice>& device)
{
    std::vector<std::string> filter;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mScanning || mCentralState != kStatePoweredOn)
            return;
        filter = mScanServices;
    }
    const auto cfg = device->config();
    if (!cfg.advertising)
        return;
    if (!filter.empty()) {
        const bool offers = std::any_of(cfg.services.begin(), cfg.services.end(),
                                        [&](const Service& s) { return matchesAny(s.uuid, filter); });
        if (!offers)
            return;
    }
    const int rssi = cfg.rssi;
    postCentral([device, rssi](CentralDelegate& d) { d.didDiscoverPeripheral(device, rssi); });
}

// Leaving powered on stops scanning and disconnects every device without a per-device
// didDisconnectPeripheral; the raised generations void pending connects and discoveries. Returning
// to powered on does not restart the scan.
void SimRadio::setCentralState(int state)
{
    std::vector<std::shared_ptr<SimDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCentralState = state;
        if (state != kStatePoweredOn)
            mScanning = false;
        devices = mDevices;
    }
    if (state != kStatePoweredOn)
        for (const auto& d : devices) {
            std::lock_guard<std::mutex> lock(d->mMutex);
            if (d->mState != kPeripheralDisconnected)
                d->disconnectLocked();
        }
    postCentral([state](CentralDelegate& d) { d.centralManagerDidUpdateState(state); });
}

// Stops advertising when not powered on; published services stay in mServices.
void SimRadio::setPeripheralState(int state)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPeripheralState = state;
        if (state != kStatePoweredOn)
            mAdvertising = false;
    }
    postPeripheral([state](PeripheralDelegate& d) { d.peripheralManagerDidUpdateState(state); });
}

int SimRadio::centralState() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCentralState;
}

int SimRadio::peripheralState() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeripheralState;
}

bool SimRadio::isScanning() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mScanning;
}

std::vector<std::string> SimRadio::scanServices() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mScanServices;
}

int SimRadio::scanStarts() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mScanStarts;
}

int SimRadio::retrieveRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRetrieveRequests;
}

void SimRadio::setTransmitRoom(std::optional<int> room)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mTransmitRoom = room;
}

// Room becomes unlimited rather than the earlier count, so every update succeeds until
// setTransmitRoom limits it again.
void SimRadio::readyToUpdate()
{
    setTransmitRoom(std::nullopt);
    postPeripheral([](PeripheralDelegate& d) { d.isReadyToUpdateSubscribers(); });
}

int SimRadio::rejectedUpdates() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRejectedUpdates;
}

bool SimRadio::peripheralAdvertising() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAdvertising;
}

std::string SimRadio::advertisedName() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAdvertisedName;
}

std::vector<std::string> SimRadio::advertisedServices() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAdvertisedServices;
}

std::vector<ServiceDefinition> SimRadio::publishedServices() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mServices;
}

std::vector<std::pair<std::uint64_t, int>> SimRadio::responses() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mResponses;
}

} // namespace Ble
