// The factory programmer: a bridge device on one of the computer's ports that relays a second
// USB device (the slave) over its FAP link (FapLink.h). The matcher creates it for a mapping
// entry of class "FAP" and accepts it after the query handshake; start() then runs the bridge
// (FAPHost) on a thread of its own and adds the bridge's port host to the port manager, where
// the slave is discovered like a directly attached device.
//
// DummyBridgeDevice ("DummyBridge") is an NSP device that accepts whatever sits behind its
// port without asking it anything.
//
// Threading: construction, the handshake, start and destruction run on the device manager's
// discovery thread; the bridge runs on mBridgeThread.
#pragma once

#include "Device/EndDevice.h"
#include "Device/FactoryProgrammer/FAPHost.h"
#include "Device/NspEndDevice.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

struct DeviceInfoCache;

namespace Duraridev
{
class ProtocolHost;
class NspHost;
} // namespace Duraridev

class FactoryProgrammer : public EndDevice
{
  public:
    // The handshake's pause after the programmer's reset and its wait for each of the two
    // query replies (5000 and 3000 milliseconds, measured on the monotonic clock). Tests
    // shorten them; process-wide, set before a handshake starts.
    struct HandshakeTiming {
        std::chrono::milliseconds resetDelay{5000};
        std::chrono::milliseconds replyWindow{3000};
    };
    static void setHandshakeTiming(const HandshakeTiming& timing);
    static HandshakeTiming handshakeTiming();

    explicit FactoryProgrammer(std::shared_ptr<Duraridev::ProtocolHost> host);
    ~FactoryProgrammer() override;

    static EndDevice* create(void* host, DeviceInfoCache& cache);
    static EndDevice* create(void* host);

    void configure() override {}
    bool queryDevice() override { return true; }
    void start() override;
    bool isAlive() override { return true; }
    bool isRealDevice() override { return false; }
    std::string getName() override { return "FAP"; }
    std::string getSerialNumber() override { return "000000000"; }
    std::string getClassName() override { return "FactoryProgrammer"; }
    std::string getDeviceFamily() override { return "FAP"; }
    bool canMatchDevice() override { return true; }
    // The query handshake: true when the programmer answered one of two queries.
    bool matchDevice() override;
    bool createMatchTree(boost::property_tree::ptree&) override { return false; }
    virtual bool isValid() const { return true; }
    using EndDevice::isValid;

    static void runThreadCB(std::shared_ptr<Duraridev::FAPHost> host);
    std::shared_ptr<Duraridev::FAPHost> getBridgeHost() const { return mpHost; }

  private:
    Duraridev::IPort* mpPort;
    std::thread mBridgeThread;
    std::shared_ptr<Duraridev::FAPHost> mpHost;
};

class DummyBridgeDevice : public NspEndDevice
{
  public:
    explicit DummyBridgeDevice(std::shared_ptr<Duraridev::NspHost> host);

    static EndDevice* create(void* host, DeviceInfoCache& cache);
    static EndDevice* create(void* host);

    bool queryDevice() override { return true; }
    bool isValid() override { return true; }
    std::string getClassName() override { return "DummyBridgeDevice"; }
    std::string getDeviceFamily() override { return "Bridge"; }
    bool canMatchDevice() override { return true; }
    bool matchDevice() override { return true; }
    bool createMatchTree(boost::property_tree::ptree&) override { return false; }
};
