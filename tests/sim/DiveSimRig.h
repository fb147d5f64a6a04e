// A ZAR or ACW dive computer simulated on a pseudo-terminal, with the real host side on top: a
// Duraridev::SerialPort opened on the follower, the ZAR or ACW layer, its host and a device of a
// test class derived from ZarEndDevice or AcwEndDevice. Header-only, for the tests of the
// tasks, the devices and the front end (they link Device and Tasks themselves).
//
// The dive-link timings: time-outs stay nominal unless `timeoutPercent` is given (a short
// time-out may only cover the silence a test provokes), the ACW pause after every answer is
// `acwPause` milliseconds (nominal 200).
#pragma once

#include "Device/AcwEndDevice.h"
#include "Device/ZarEndDevice.h"
#include "Duraridev/Port/SerialPort.h"
#include "Duraridev/Port/SerialPortHost.h"
#include "Duraridev/Protocol/AcwHost.h"
#include "Duraridev/Protocol/DiveTiming.h"
#include "Duraridev/Protocol/ZarHost.h"
#include "tests/sim/AcwSimDevice.h"
#include "tests/sim/ZarSimDevice.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Sim
{

// A ZAR device class for tests; its EEPROM size is the simulator's.
class SimZarDevice : public ZarEndDevice
{
  public:
    SimZarDevice(std::shared_ptr<Duraridev::ZarHost> host, bool flag) : ZarEndDevice(std::move(host), flag) {}
    SimZarDevice(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache)
        : ZarEndDevice(std::move(host), cache)
    {
    }
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        return new SimZarDevice(std::shared_ptr<Duraridev::ZarHost>(static_cast<Duraridev::ZarHost*>(host)),
                                cache);
    }
    std::string getClassName() override { return "SimZarDevice"; }
    std::string getDeviceFamily() override { return "DiveSim"; }
    std::uint32_t getEepromSize() override { return s_eepromSize; }
    static inline std::uint32_t s_eepromSize = ZarSimConfig{}.eepromSize;
};

class SimAcwDevice : public AcwEndDevice
{
  public:
    SimAcwDevice(std::shared_ptr<Duraridev::AcwHost> host, bool flag) : AcwEndDevice(std::move(host), flag) {}
    SimAcwDevice(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache)
        : AcwEndDevice(std::move(host), cache)
    {
    }
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        return new SimAcwDevice(std::shared_ptr<Duraridev::AcwHost>(static_cast<Duraridev::AcwHost*>(host)),
                                cache);
    }
    std::string getClassName() override { return "SimAcwDevice"; }
    std::string getDeviceFamily() override { return "DiveSim"; }
    std::uint32_t getEepromSize() override { return AcwSimConfig{}.eepromSize; }
};

// Installs the dive-link timings while it lives. A test that needs answered exchanges first and
// silence later starts with the nominal time-outs and shortens them with use() afterwards: a
// short time-out must cover only the silence it tests.
struct DiveTimingScope {
    explicit DiveTimingScope(std::optional<std::uint32_t> timeoutPercent = std::nullopt,
                             std::optional<std::uint32_t> acwPause = 0)
        : mAcwPause(acwPause)
    {
        use(timeoutPercent);
    }
    ~DiveTimingScope() { Duraridev::setDiveTimingProvider(nullptr); }
    DiveTimingScope(const DiveTimingScope&) = delete;
    DiveTimingScope& operator=(const DiveTimingScope&) = delete;

    // Scales the time-outs of the tasks started from now on (nullopt: nominal).
    void use(std::optional<std::uint32_t> timeoutPercent)
    {
        Duraridev::setDiveTimingProvider(
            [timeoutPercent, acwPause = mAcwPause](const std::string& key) -> std::optional<std::uint32_t> {
                if (key == Duraridev::kDiveTimeoutPercentKey)
                    return timeoutPercent;
                if (key == Duraridev::kAcwPacketPauseKey)
                    return acwPause;
                return std::nullopt;
            });
    }

  private:
    std::optional<std::uint32_t> mAcwPause;
};

// Opens and configures a serial port on `path` (115200 baud, 8N1, no flow control).
inline std::shared_ptr<Duraridev::SerialPort> openSerial(const std::string& path)
{
    const Duraridev::SerialPortInfo info(path, Duraridev::SerialPortHost::kDescription);
    auto port = std::make_shared<Duraridev::SerialPort>(&info);
    boost::property_tree::ptree options;
    options.put("baudrate", "115200");
    port->setOptions(options);
    if (!port->open() || !port->configure())
        throw std::runtime_error("cannot open " + path);
    return port;
}

template <class SimDevice, class SimConfig, class Layer, class Host, class Device> struct DiveRig {
    DiveTimingScope timing;
    SimDevice sim;
    DiveSimPty pty;
    std::shared_ptr<Duraridev::SerialPort> port;
    std::shared_ptr<Layer> layer = std::make_shared<Layer>();
    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::unique_ptr<Device> device;

    explicit DiveRig(SimConfig config = {}, std::optional<std::uint32_t> timeoutPercent = std::nullopt,
                     std::optional<std::uint32_t> acwPause = 0)
        : timing(timeoutPercent, acwPause), sim(config), pty(sim), port(openSerial(pty.path()))
    {
        Duraridev::linkLayers(port, layer);
        host->initForPort(port);
        device = std::make_unique<Device>(host, false);
    }
    ~DiveRig()
    {
        device.reset();
        host->releasePort();
        port->close();
        port->deleteProtocols();
    }
};

using ZarRig = DiveRig<ZarSimDevice, ZarSimConfig, Duraridev::ZarProtocol, Duraridev::ZarHost, SimZarDevice>;
using AcwRig = DiveRig<AcwSimDevice, AcwSimConfig, Duraridev::AcwProtocol, Duraridev::AcwHost, SimAcwDevice>;

} // namespace Sim
