// The simulated radio: remote devices that offer GATT services to the central role
// (SimDevice), remote centrals that use the service the peripheral role offers (SimCentral),
// scripted power changes and transmit-queue pressure, all on a VirtualClock and real serial
// dispatch queues. A device of both roles is a SimDevice and a SimCentral with the same
// identifier.
//
// Typical use (before the first BLE manager is made):
//   auto sim = std::make_shared<Ble::SimRadio>();
//   Ble::setRadio(sim);
//   auto dev = sim->addDevice(config);       // advertises, connects, answers discovery
//   dev->setOnWrite([&](auto bytes) { ... }); // what the central writes
//   dev->notify(charUuid, bytes);             // a notification to the central
//   sim->clock().runFor(1.0);                 // let virtual time pass, then settle
//   sim->shutdown();                          // at the test's end: every thread ends
//
// A role's state is unknown until its first state report; while the manager handles that report,
// a thread asking for the state waits for the handling to end.
//
// Threading: every method may be called from any thread; device callbacks (onWrite,
// onNotify) run on the thread that made the platform call and must not call into the managers.
#pragma once

#include "platform/ble/BleRadio.h"
#include "tests/sim/VirtualClock.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Ble
{

class SimRadio;

struct SimDeviceConfig {
    std::string identifier;          // canonical UUID text
    std::optional<std::string> name; // advertised name
    int rssi = -60;
    bool advertising = true;
    bool knownToSystem = true;     // retrievePeripherals finds it
    std::vector<Service> services; // the full GATT database
    enum class Connect { Succeed, Fail, Never } connect = Connect::Succeed;
    double connectDelay = 0.05; // virtual seconds
    // Virtual seconds until each discovery step is answered; none: never answered.
    std::optional<double> serviceDiscoveryDelay = 0.05;
    std::optional<double> characteristicDiscoveryDelay = 0.05;
    // Virtual seconds until a notification change is confirmed; none: never answered.
    std::optional<double> notifyConfirmDelay = 0.05;
    bool notifyFails = false; // the change is answered with an error
};

// A remote GATT server as the central role sees it.
class SimDevice : public Peripheral, public std::enable_shared_from_this<SimDevice>
{
  public:
    SimDevice(SimRadio& radio, SimDeviceConfig config);

    std::string identifier() const override;
    std::optional<std::string> name() const override;
    int state() const override;
    void setDelegate(bool on) override;
    void discoverServices(const std::vector<std::string>& serviceUuids) override;
    void discoverCharacteristics(const std::string& serviceUuid) override;
    std::vector<Service> services() const override;
    void writeValue(const std::string& serviceUuid, const std::string& charUuid,
                    const std::vector<std::uint8_t>& data, int type) override;
    void setNotifyValue(bool on, const std::string& serviceUuid, const std::string& charUuid) override;

    // --- the device's side
    // Called with every write the central makes (on the writing thread).
    void setOnWrite(std::function<void(const std::vector<std::uint8_t>&)> fn);
    // One notification on the characteristic; dropped unless connected, delegated and notifying.
    // True when it was delivered.
    bool notify(const std::string& charUuid, const std::vector<std::uint8_t>& bytes);
    // The device drops the link (errorCode 10: connection failed; 0: no error).
    void dropLink(long errorCode = 0);
    void setConfig(const SimDeviceConfig& config);
    SimDeviceConfig config() const;
    // Every write the central made, in order.
    std::vector<std::vector<std::uint8_t>> writes() const;
    int connectRequests() const;
    int cancelRequests() const;
    bool isDelegated() const;

  private:
    friend class SimRadio;
    friend class SimCentralBackend;
    std::shared_ptr<SimDevice> self() { return shared_from_this(); }
    void disconnectLocked();

    SimRadio& mRadio;
    mutable std::mutex mMutex;
    SimDeviceConfig mConfig;
    int mState = kPeripheralDisconnected;
    bool mDelegated = false;
    std::uint64_t mLinkGeneration = 0; // changes on every connect and disconnect
    std::vector<Service> mDiscovered;
    std::set<std::string> mNotifying;
    std::vector<std::vector<std::uint8_t>> mWrites;
    std::function<void(const std::vector<std::uint8_t>&)> mOnWrite;
    int mConnectRequests = 0;
    int mCancelRequests = 0;
};

// A remote central that uses the service of the peripheral role.
class SimCentral : public Central, public std::enable_shared_from_this<SimCentral>
{
  public:
    SimCentral(SimRadio& radio, std::string identifier);
    std::string identifier() const override { return mIdentifier; }

    void subscribe(const std::string& charUuid);
    void unsubscribe(const std::string& charUuid);
    // One write request (a batch of one), or a batch.
    void write(const std::string& charUuid, const std::vector<std::uint8_t>& bytes);
    void writeBatch(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& requests);
    // Called with every notification sent to this central (on the sending thread).
    void setOnNotify(std::function<void(const std::vector<std::uint8_t>&)> fn);
    std::vector<std::vector<std::uint8_t>> notifications() const;

  private:
    friend class SimPeripheralBackend;
    void deliver(const std::vector<std::uint8_t>& bytes);

    SimRadio& mRadio;
    std::string mIdentifier;
    mutable std::mutex mMutex;
    std::vector<std::vector<std::uint8_t>> mNotifications;
    std::function<void(const std::vector<std::uint8_t>&)> mOnNotify;
};

class SimCentralBackend;
class SimPeripheralBackend;
class SimQueue;

class SimRadio : public Radio
{
  public:
    SimRadio();
    ~SimRadio() override;

    VirtualClock& clock() override { return mClock; }
    std::shared_ptr<DispatchQueue> globalQueue() override;
    // The managers' queues; shutdown() ends their threads.
    std::shared_ptr<DispatchQueue> createSerialQueue(std::string label) override;
    std::unique_ptr<CentralBackend> createCentral(CentralDelegate& delegate,
                                                  std::shared_ptr<DispatchQueue> queue) override;
    std::unique_ptr<PeripheralBackend> createPeripheral(PeripheralDelegate& delegate,
                                                        std::shared_ptr<DispatchQueue> queue) override;

    std::shared_ptr<SimDevice> addDevice(SimDeviceConfig config);
    std::shared_ptr<SimCentral> addCentral(std::string identifier);
    // Starts (or repeats) a device's advertisement; reported while the central role scans.
    void advertise(const std::shared_ptr<SimDevice>& device);

    // Power state of each role (reported to the manager; anything but 5 drops every link).
    void setCentralState(int state);
    void setPeripheralState(int state);
    int centralState() const;
    int peripheralState() const;

    bool isScanning() const;
    std::vector<std::string> scanServices() const;
    int scanStarts() const;
    int retrieveRequests() const;

    // Peripheral role: room left in the transmit queue (none: unlimited). With 0, updateValue
    // answers false until room is given back by readyToUpdate.
    void setTransmitRoom(std::optional<int> room);
    // Gives the transmit queue room (unlimited) and reports it to the peripheral manager.
    void readyToUpdate();
    int rejectedUpdates() const;
    bool peripheralAdvertising() const;
    std::string advertisedName() const;
    std::vector<std::string> advertisedServices() const;
    std::vector<ServiceDefinition> publishedServices() const;
    // Answers to write and read requests: {request id, result}.
    std::vector<std::pair<std::uint64_t, int>> responses() const;

    // For the end of a test, on a thread that runs no closure of the radio: stops the clock
    // (VirtualClock::stop), waits until every closure under way has ended, then closes the
    // global queue and every queue made by createSerialQueue: their threads are joined when this
    // returns, and whatever is posted later is dropped. The radio does nothing afterwards. The
    // caller first ends its own threads that call into the managers or the radio.
    void shutdown();

  private:
    friend class SimDevice;
    friend class SimCentral;
    friend class SimCentralBackend;
    friend class SimPeripheralBackend;

    void postCentral(std::function<void(CentralDelegate&)> fn);
    void postPeripheral(std::function<void(PeripheralDelegate&)> fn);

    VirtualClock mClock;
    std::shared_ptr<SimQueue> mGlobal;
    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<SimQueue>> mQueues; // mGlobal and the managers' queues
    std::vector<std::shared_ptr<SimDevice>> mDevices;
    std::vector<std::shared_ptr<SimCentral>> mCentrals;
    int mCentralState = kStatePoweredOn;
    int mPeripheralState = kStatePoweredOn;
    CentralDelegate* mCentralDelegate = nullptr;
    std::shared_ptr<DispatchQueue> mCentralQueue;
    PeripheralDelegate* mPeripheralDelegate = nullptr;
    std::shared_ptr<DispatchQueue> mPeripheralQueue;
    bool mScanning = false;
    std::vector<std::string> mScanServices;
    int mScanStarts = 0;
    int mRetrieveRequests = 0;
    std::optional<int> mTransmitRoom;
    int mRejectedUpdates = 0;
    bool mAdvertising = false;
    std::string mAdvertisedName;
    std::vector<std::string> mAdvertisedServices;
    std::vector<ServiceDefinition> mServices;
    std::vector<std::pair<std::uint64_t, int>> mResponses;
    std::uint64_t mNextRequestId = 1;
};

} // namespace Ble
