// Test doubles for the discovery code: port descriptions with a chosen match tree, ports and a
// port host the test lists and unlists at will, a device class whose identity the test sets,
// and a capture of the debug log.
#pragma once

#include "Common/debug.h"
#include "Device/DeviceInfoCache.h"
#include "Device/EndDevice.h"
#include "Duraridev/IPort.h"
#include "Duraridev/PortHost.h"
#include "Duraridev/PortInfo.h"
#include "Duraridev/ProtocolHost.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace DiscoveryTest
{

namespace pt = boost::property_tree;

// ---- debug log capture ----
inline void startLogCapture(int level = LOG_LEVEL_TRACE)
{
    // Sets the debug level and routes every log line into CapturedLog, which logged and
    // loggedCount search.
    Vermila::setDebugLevel(level);
    Vermila::setDebugLogCallback(&TestSupport::CapturedLog::captureLine);
}
inline bool logged(const std::string& needle)
{
    return TestSupport::CapturedLog::contains(needle);
}
inline int loggedCount(const std::string& needle)
{
    // The count is narrowed to int so tests can compare it with plain int literals.
    return static_cast<int>(TestSupport::CapturedLog::count(needle));
}

// ---- ports ----
inline pt::ptree tree(std::initializer_list<std::pair<std::string, std::string>> items)
{
    // Uses add rather than put, so a repeated key gives two children instead of overwriting the
    // first.
    pt::ptree t;
    for (const auto& [k, v] : items)
        t.add(k, v);
    return t;
}

// A port description with a chosen id and match tree. Two descriptions compare equal only when the
// other is also a FakePortInfo, the base comparison agrees, and the ids match; the match trees
// play no part.
class FakePortInfo : public Duraridev::PortInfo
{
  public:
    FakePortInfo(Duraridev::PortType type, std::string id, pt::ptree match)
        : PortInfo(type), id(std::move(id)), match(std::move(match))
    {
    }
    bool compare(const PortInfo* other) const override
    {
        auto* o = dynamic_cast<const FakePortInfo*>(other);
        return o && PortInfo::compare(other) && o->id == id;
    }
    void createMatchTree(pt::ptree& t) const override
    {
        // Setting throwOnMatch makes building the match tree throw, so a caller's handling of that
        // failure can be exercised.
        if (throwOnMatch)
            throw std::runtime_error("match tree failed");
        for (const auto& child : match)
            t.add_child(child.first, child.second);
    }
    std::string id;
    pt::ptree match;
    bool throwOnMatch = false;
};

// A port whose open and configure results are chosen by the test. write always reports every byte
// written and read always reports zero bytes, both succeeding. The counters and flags are atomics
// because the manager's worker thread touches them while the test reads them.
class FakePort : public Duraridev::PortBase
{
  public:
    explicit FakePort(const Duraridev::PortInfo* info) : PortBase(info) {}
    bool configure() override
    {
        ++configured;
        return configureResult;
    }
    bool open() override { return openResult; }
    void close() override { closed = true; }
    bool write(const std::uint8_t*, std::uint32_t length, std::uint32_t* written) override
    {
        if (written)
            *written = length;
        return true;
    }
    bool read(std::uint8_t*, std::uint32_t, std::uint32_t* got) override
    {
        if (got)
            *got = 0;
        return true;
    }
    const char* getName() override { return "FAKE"; }
    bool isAlive() override { return alive; }

    std::atomic<int> configured{0};
    bool configureResult = true;
    bool openResult = true;
    std::atomic<bool> closed{false};
    std::atomic<bool> alive{true};
};

class FakePortHost : public Duraridev::PortHost
{
  public:
    explicit FakePortHost(Duraridev::PortType type) : PortHost(type) {}
    bool isEventingSupported() override { return eventing; }
    void getAvailablePorts(Duraridev::PortInfoArray& ports) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The throw happens once, and the flag clears before it. Such a pass does not increase
        // passes and lists nothing.
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("enumeration failed");
        }
        for (const auto& info : listed) {
            // A fresh description each pass, as real hosts make.
            auto copy = std::make_shared<FakePortInfo>(info->getPortType(), info->id, info->match);
            ports.push_back(copy);
        }
        ++passes;
    }
    std::shared_ptr<Duraridev::IPort> createPort(const Duraridev::PortInfo* info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto port = std::make_shared<FakePort>(info);
        // The port copies the host's openResult at creation time, so changing the host later
        // affects only ports created afterwards.
        port->openResult = openResult;
        created.push_back(port);
        return port;
    }
    void deletePort(std::shared_ptr<Duraridev::IPort> port) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Every deletion is counted and closes the port, which is how tests see that a port was
        // let go.
        ++deleted;
        port->close();
    }
    void list(Duraridev::PortType type, const std::string& id, pt::ptree match)
    {
        std::lock_guard<std::mutex> lock(mutex);
        listed.push_back(std::make_shared<FakePortInfo>(type, id, std::move(match)));
    }
    // The ports made so far; the manager's worker adds to them under `mutex`.
    std::shared_ptr<FakePort> createdPort(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // at() throws if fewer than i+1 ports have been created.
        return created.at(i);
    }
    void unlistAll()
    {
        std::lock_guard<std::mutex> lock(mutex);
        listed.clear();
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<FakePortInfo>> listed;
    std::vector<std::shared_ptr<FakePort>> created;
    std::atomic<int> deleted{0};
    std::atomic<int> passes{0};
    bool openResult = true;
    bool throwNext = false;
    bool eventing = false;
};

// ---- devices ----
// Identity the next FakeDevice objects report, and how often one asked its device.
struct FakeIdentity {
    std::string name = "Watch";
    std::string swVersion = "2.0.0";
    bool real = true;
    bool throwOnConfigure = false;
    std::atomic<bool> timeouted{false};
    std::atomic<bool> alive{true};
    int queries = 0;

    // The name changes while a worker may be creating a device: guarded.
    void setName(const std::string& n)
    {
        std::lock_guard<std::mutex> lock(nameMutex);
        name = n;
    }
    std::string getName()
    {
        std::lock_guard<std::mutex> lock(nameMutex);
        return name;
    }
    std::mutex nameMutex;

    FakeIdentity() = default;
    FakeIdentity& operator=(const FakeIdentity&)
    {
        setName("Watch");
        swVersion = "2.0.0";
        real = true;
        throwOnConfigure = false;
        timeouted = false;
        alive = true;
        queries = 0;
        return *this;
    }
};
inline FakeIdentity& identity()
{
    static FakeIdentity id;
    return id;
}

// A device whose name, software version and realness are read from identity() when the object is
// built. Later changes to identity() affect only devices built afterwards; the lifetime flags
// (timeouted, alive, throwOnConfigure) are read live.
class FakeDevice : public EndDevice
{
  public:
    FakeDevice(std::shared_ptr<Duraridev::ProtocolHost> host, DeviceInfoCache& cache)
        : EndDevice(std::move(host))
    {
        // The first object of a lookup asks the device; the later ones use the cache.
        if (!cache.valid) {
            ++identity().queries;
            cache.valid = true;
        }
    }
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        // The raw host pointer is wrapped in a shared_ptr, so the new device takes ownership of
        // the host.
        return new FakeDevice(
            std::shared_ptr<Duraridev::ProtocolHost>(static_cast<Duraridev::ProtocolHost*>(host)), cache);
    }
    void configure() override
    {
        if (identity().throwOnConfigure)
            throw std::runtime_error("configure failed");
    }
    bool queryDevice() override { return true; }
    bool isTimeouted() override { return identity().timeouted; }
    bool isAlive() override { return identity().alive; }
    void start() override { ++started; }
    std::atomic<int> started{0};
    bool isRealDevice() override { return mReal; }
    std::string getName() override { return mName; }
    std::string getSerialNumber() override { return "SN1"; }
    std::string getClassName() override { return "FakeDevice"; }
    std::string getDeviceFamily() override { return "Fake"; }
    bool createMatchTree(pt::ptree& t) override
    {
        // These keys are what the mapping's host match compares. With the test mapping, a device
        // named anything other than "Watch" fails to match.
        t.put("device", mName);
        t.put("swVersion", mSw);
        return true;
    }

  private:
    std::string mName = identity().getName();
    std::string mSw = identity().swVersion;
    bool mReal = identity().real;
};

} // namespace DiscoveryTest
