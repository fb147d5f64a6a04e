// The Bluetooth LE service beneath the BLE port hosts: the calls the central and peripheral
// managers make into the platform, the callbacks the platform makes back, the serial and
// concurrent dispatch queues those callbacks run on, and the clock every wait of the managers
// goes through. Linux has no radio here: the default radio reports Bluetooth as unsupported, and
// tests install the simulated radio (tests/sim/SimRadio.h), whose clock is virtual so that the
// managers' 5-, 10- and 60-second waits pass in moments and in the same order on every run.
//
// Conventions of this seam:
// - UUIDs are texts. Service and characteristic UUIDs, and the identifiers of remote devices,
//   travel in their canonical form: 32 upper-case hexadecimal digits in groups 8-4-4-4-12
//   (canonicalUuid). The managers compare them as texts after canonicalisation.
// - Remote objects (Peripheral, Central) are shared: the platform keeps one object per remote
//   device for the life of the radio, so two lookups of the same device give the same object.
// - Every delegate call runs on the queue given when the backend was made, one at a time,
//   never on the thread that called into the backend. Backend methods may be called from any
//   thread and never call a delegate method directly.
// - No method throws. Failures come back as delegate calls with an Error, or as false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Ble
{

// "98ae7120-e62e-11e3-badd-0002a5d5c51b" -> "98AE7120-E62E-11E3-BADD-0002A5D5C51B"; none for
// any text that is not exactly a 128-bit UUID in that grouping.
std::optional<std::string> canonicalUuid(std::string_view text);
// True when both texts are UUIDs of the same value (case ignored); false when either is not one.
bool uuidEquals(std::string_view a, std::string_view b);

// The platform manager's power state, as both roles report it.
enum ManagerState : int {
    kStateUnknown = 0,
    kStateResetting = 1,
    kStateUnsupported = 2,
    kStateUnauthorized = 3,
    kStatePoweredOff = 4,
    kStatePoweredOn = 5,
};

// A remote device's link state as the central role sees it.
enum PeripheralState : int {
    kPeripheralDisconnected = 0,
    kPeripheralConnecting = 1,
    kPeripheralConnected = 2
};

// Characteristic property bits (the GATT values).
enum : std::uint8_t {
    kPropRead = 0x02,
    kPropWriteWithoutResponse = 0x04,
    kPropWrite = 0x08,
    kPropNotify = 0x10,
    kPropIndicate = 0x20,
};
// Characteristic permission bits of a local (peripheral-role) characteristic.
enum : std::uint8_t { kPermReadable = 0x01, kPermWriteable = 0x02 };

// A failure reported by the platform; code 10 on a disconnection means the link failed.
struct Error {
    long code = 0;
    std::string description;
};
using OptError = std::optional<Error>;

// ---------------------------------------------------------------------------------------------
// Clock and queues

// Time as the managers see it. Every wait of the managers goes through here, so that a
// simulated radio can run them on virtual time.
//
// Threading: any thread. A clock outlives every queue and backend made with it.
class Clock
{
  public:
    virtual ~Clock() = default;
    // Blocks the calling thread for `seconds`.
    virtual void sleepFor(double seconds) = 0;
    // Calls `ready` (without any clock lock held) and, while it is false and fewer than
    // `maxPolls` sleeps were made, sleeps `step` seconds and asks again. Returns the last
    // answer of `ready`. This is the managers' "poll every 0.2 seconds" loop.
    virtual bool pollUntil(int maxPolls, double step, const std::function<bool()>& ready) = 0;
    // Blocks until `ready` is true or `seconds` passed; `ready` is asked again after every
    // notify() and at the end. Returns its last answer.
    virtual bool waitFor(double seconds, const std::function<bool()>& ready) = 0;
    // Wakes every waitFor caller to ask its predicate again.
    virtual void notify() = 0;
    // Runs `fn` once after `seconds`, on a thread of the clock's choosing; `fn` must only post.
    virtual void runAfter(double seconds, std::function<void()> fn) = 0;

    // Work accounting for virtual clocks: a queue calls workQueued() when it accepts a closure
    // and workDone() when the closure has returned (on the thread that ran it). Time stands still while work
    // is queued or running (but not while its thread sleeps through this clock). workStarted() runs on the
    // thread that runs the closure, just before it.
    virtual void workQueued() {}
    virtual void workStarted() {}
    virtual void workDone() {}
};

// A dispatch queue: a serial queue runs its closures one at a time in posting order on a thread
// of its own; the global concurrent queue runs each closure at once on a free thread (it starts
// a thread when none is free), so closures that wait never hold up others.
//
// Life: destroying a queue waits for the closure that runs and drops those not yet started.
class DispatchQueue
{
  public:
    virtual ~DispatchQueue() = default;
    virtual void post(std::function<void()> fn) = 0;
    virtual const std::string& label() const = 0;
};

std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label, Clock& clock);
std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label, Clock& clock);

// The wall clock: real sleeps, real condition waits, a thread per timer.
Clock& realClock();

// ---------------------------------------------------------------------------------------------
// Central role

struct Characteristic {
    std::string uuid;
    std::uint8_t properties = 0;
    bool isNotifying = false;
};

struct Service {
    std::string uuid;
    std::vector<Characteristic> characteristics; // what characteristic discovery found
};

// A remote device as the central role sees it (the platform's peripheral object).
class Peripheral
{
  public:
    virtual ~Peripheral() = default;
    // Canonical UUID text; stable for one remote device.
    virtual std::string identifier() const = 0;
    // The advertised name; none when the device has none.
    virtual std::optional<std::string> name() const = 0;
    virtual int state() const = 0;
    // The central delegate receives the peripheral callbacks of this device only while it is
    // the device's delegate (true from setDelegate(true) to setDelegate(false)).
    virtual void setDelegate(bool on) = 0;
    // Discovers the listed services (all when empty); answered by didDiscoverServices. Only on a
    // connected peripheral; otherwise nothing is answered.
    virtual void discoverServices(const std::vector<std::string>& serviceUuids) = 0;
    // Discovers every characteristic of the discovered service; answered by
    // didDiscoverCharacteristics.
    virtual void discoverCharacteristics(const std::string& serviceUuid) = 0;
    // What discovery has found so far, in the device's order; empty when disconnected.
    virtual std::vector<Service> services() const = 0;
    // Type 1: without response (queued, nothing reported); type 0: with response (answered by
    // didWriteValue). The bytes are taken as they are.
    virtual void writeValue(const std::string& serviceUuid, const std::string& charUuid,
                            const std::vector<std::uint8_t>& data, int type) = 0;
    // Answered by didUpdateNotificationState.
    virtual void setNotifyValue(bool on, const std::string& serviceUuid, const std::string& charUuid) = 0;
};
using PeripheralPtr = std::shared_ptr<Peripheral>;

// The central manager's delegate and the peripheral delegate of its devices in one; every call
// on the manager queue.
class CentralDelegate
{
  public:
    virtual ~CentralDelegate() = default;
    virtual void centralManagerDidUpdateState(int state) = 0;
    virtual void didDiscoverPeripheral(const PeripheralPtr& peripheral, int rssi) = 0;
    virtual void didConnectPeripheral(const PeripheralPtr& peripheral) = 0;
    virtual void didFailToConnectPeripheral(const PeripheralPtr& peripheral, const OptError& error) = 0;
    virtual void didDisconnectPeripheral(const PeripheralPtr& peripheral, const OptError& error) = 0;
    virtual void didDiscoverServices(const PeripheralPtr& peripheral, const OptError& error) = 0;
    virtual void didDiscoverCharacteristics(const PeripheralPtr& peripheral, const std::string& serviceUuid,
                                            const OptError& error) = 0;
    // `value` holds the bytes of this one notification.
    virtual void didUpdateValue(const PeripheralPtr& peripheral, const std::string& charUuid,
                                const std::vector<std::uint8_t>& value, const OptError& error) = 0;
    virtual void didWriteValue(const PeripheralPtr& peripheral, const std::string& charUuid,
                               const OptError& error) = 0;
    virtual void didUpdateNotificationState(const PeripheralPtr& peripheral, const std::string& charUuid,
                                            bool isNotifying, const OptError& error) = 0;
    virtual void didInvalidateServices(const PeripheralPtr& peripheral) = 0;
};

// The platform central manager. A state report follows creation.
class CentralBackend
{
  public:
    virtual ~CentralBackend() = default;
    virtual int state() const = 0;
    // Reports advertising devices offering any of the services (every device when empty)
    // through didDiscoverPeripheral until stopScan.
    virtual void scanForPeripherals(const std::vector<std::string>& serviceUuids) = 0;
    virtual void stopScan() = 0;
    // The platform's objects of the identifiers it knows, possibly fewer than asked.
    virtual std::vector<PeripheralPtr> retrievePeripherals(const std::vector<std::string>& identifiers) = 0;
    // Answered by didConnectPeripheral or didFailToConnectPeripheral (or never).
    virtual void connectPeripheral(const PeripheralPtr& peripheral) = 0;
    // A connected device: answered by didDisconnectPeripheral. A connecting one: the attempt ends
    // without a report.
    virtual void cancelPeripheralConnection(const PeripheralPtr& peripheral) = 0;
};

// ---------------------------------------------------------------------------------------------
// Peripheral role

// A remote central as the peripheral role sees it.
class Central
{
  public:
    virtual ~Central() = default;
    virtual std::string identifier() const = 0;
};
using CentralPtr = std::shared_ptr<Central>;

// A read or write request of a remote central. For a read, the answer's bytes are put into
// `value` before respondToRequest.
struct AttRequest {
    CentralPtr central;
    std::string charUuid;
    std::vector<std::uint8_t> value;
    std::uint64_t id = 0;
};

struct CharacteristicDefinition {
    std::string uuid;
    std::uint8_t properties = 0;
    std::uint8_t permissions = 0;
};

struct ServiceDefinition {
    std::string uuid;
    bool primary = true;
    std::vector<CharacteristicDefinition> characteristics;
};

// Every call on the peripheral manager's queue.
class PeripheralDelegate
{
  public:
    virtual ~PeripheralDelegate() = default;
    virtual void peripheralManagerDidUpdateState(int state) = 0;
    virtual void didSubscribe(const CentralPtr& central, const std::string& charUuid) = 0;
    virtual void didUnsubscribe(const CentralPtr& central, const std::string& charUuid) = 0;
    virtual void didStartAdvertising(const OptError& error) = 0;
    virtual void didAddService(const OptError& error) = 0;
    // Never an empty batch.
    virtual void didReceiveWriteRequests(const std::vector<AttRequest>& requests) = 0;
    virtual void didReceiveReadRequest(const AttRequest& request) = 0;
    // Room in the transmit queue again after updateValue answered false.
    virtual void isReadyToUpdateSubscribers() = 0;
};

// The platform peripheral manager. A state report follows creation.
class PeripheralBackend
{
  public:
    virtual ~PeripheralBackend() = default;
    virtual int state() const = 0;
    // Answered by didAddService.
    virtual void addService(const ServiceDefinition& service) = 0;
    virtual void removeAllServices() = 0;
    // Answered by didStartAdvertising.
    virtual void startAdvertising(const std::vector<std::string>& serviceUuids,
                                  const std::string& localName) = 0;
    virtual void stopAdvertising() = 0;
    virtual bool isAdvertising() const = 0;
    // One notification of `value` to the listed centrals. True: queued for sending. False: the
    // transmit queue is full; isReadyToUpdateSubscribers follows when there is room.
    virtual bool updateValue(const std::vector<std::uint8_t>& value, const std::string& charUuid,
                             const std::vector<CentralPtr>& centrals) = 0;
    // 0 success, 6 request not supported (ATT error codes).
    virtual void respondToRequest(const AttRequest& request, int result) = 0;
};

// ---------------------------------------------------------------------------------------------
// The radio

class Radio
{
  public:
    virtual ~Radio() = default;
    virtual Clock& clock() = 0;
    // The process's global concurrent queue (one per radio).
    virtual std::shared_ptr<DispatchQueue> globalQueue() = 0;
    // A serial queue for a manager's platform callbacks, on this radio's clock. The managers
    // make theirs here, so that a radio may end the queues' threads together with its own.
    virtual std::shared_ptr<DispatchQueue> createSerialQueue(std::string label)
    {
        return makeSerialQueue(std::move(label), clock());
    }
    // Each role's backend, delivering every delegate call on `queue`. The delegate and the
    // queue must outlive the backend.
    virtual std::unique_ptr<CentralBackend> createCentral(CentralDelegate& delegate,
                                                          std::shared_ptr<DispatchQueue> queue) = 0;
    virtual std::unique_ptr<PeripheralBackend> createPeripheral(PeripheralDelegate& delegate,
                                                                std::shared_ptr<DispatchQueue> queue) = 0;
};

// The process's radio: the one set last, else a radio that reports both roles unsupported.
// Set it before the first BLE manager is made (the managers take it once); never cleared.
std::shared_ptr<Radio> radio();
void setRadio(std::shared_ptr<Radio> radio);

} // namespace Ble
