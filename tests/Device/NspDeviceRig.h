// An NspEndDevice on the library's own NSP host over the NSP device simulator (in-process
// loopback, USB framing), with short task time-outs so that faults end quickly.
#pragma once

#include "Device/NspEndDevice.h"
#include "Duraridev/Port/NetworkPort.h"
#include "Duraridev/Port/NetworkPortHost.h"
#include "Duraridev/Protocol/NspHost.h"
#include "Tasks/TaskSettings.h"
#include "tests/sim/NspSimEndpoint.h"

#include "Common/debug.h"

#include <memory>
#include <string>
#include <vector>

namespace DeviceTest
{

// The smallest concrete NSP device.
class TestNspDevice : public NspEndDevice
{
  public:
    using NspEndDevice::NspEndDevice;
    // The family name is fixed. Everything else, including the constructors, comes from
    // NspEndDevice.
    std::string getDeviceFamily() override { return "Test"; }
};

// Milliseconds each task waits for an answer in these tests.
constexpr std::uint32_t kTestTimeout = 150;

struct NspDeviceRig {
    // Members are built in declaration order, so the simulator and its host port exist before the
    // protocol layers are stacked on that port. The host is bound to the port only after that, in
    // the body.
    explicit NspDeviceRig(Sim::NspSimConfig config = {}, std::vector<std::string> framing = {"UsbFrame"})
        : sim(config, framing), nsp(Sim::stackLayers(sim.hostPort(), framing)),
          host(std::make_shared<Duraridev::NspHost>())
    {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        // Any task without a time-out of its own waits 150 ms here. The destructor puts back an
        // empty provider so later tests do not keep this value.
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(kTestTimeout); });
        host->initForPort(sim.hostPort());
    }
    ~NspDeviceRig()
    {
        // The host lets go of the port before the port's protocol layers are deleted.
        host->releasePort();
        sim.hostPort()->deleteProtocols();
        Task::setDefaultTimeoutProvider({});
    }
    NspDeviceRig(const NspDeviceRig&) = delete;
    NspDeviceRig& operator=(const NspDeviceRig&) = delete;

    // A device queried at construction.
    std::unique_ptr<TestNspDevice> device() { return std::make_unique<TestNspDevice>(host, false); }

    Sim::NspSimLoopback sim;
    std::shared_ptr<Duraridev::NspProtocol> nsp;
    std::shared_ptr<Duraridev::NspHost> host;
};

// The same over TCP: the simulator served on 127.0.0.1 and the library's network port.
struct NspTcpRig {
    // Server port 0 lets the system choose a free port. info.port is filled in only after start().
    explicit NspTcpRig(Sim::NspSimConfig config = {}, std::vector<std::string> framing = {"UsbFrame"})
        : device(std::make_shared<Sim::NspSimDevice>(config)),
          server(device, Sim::NspSimTcpServer::Options{0, framing, false}), info(false, "127.0.0.1", 0),
          host(std::make_shared<Duraridev::NspHost>())
    {
        Vermila::setDebugLevel(LOG_LEVEL_ERROR);
        // Four times the loopback time-out, 600 ms, for round trips over the socket.
        Task::setDefaultTimeoutProvider([] { return std::optional<std::uint32_t>(kTestTimeout * 4); });
        server.start();
        info.port = server.port();
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        // Disabling Nagle's algorithm sends each small NSP packet at once instead of holding it
        // back to merge it with later data.
        socket->set_option(boost::asio::ip::tcp::no_delay(true));
        port = std::make_shared<Duraridev::NetworkPort>(&info, socket);
        port->open();
        nsp = Sim::stackLayers(port, framing);
        host->initForPort(port);
    }
    ~NspTcpRig()
    {
        host->releasePort();
        port->deleteProtocols();
        // The port closes its connection before the server is stopped.
        port->close();
        server.stop();
        Task::setDefaultTimeoutProvider({});
    }
    NspTcpRig(const NspTcpRig&) = delete;
    NspTcpRig& operator=(const NspTcpRig&) = delete;

    std::unique_ptr<TestNspDevice> makeDevice() { return std::make_unique<TestNspDevice>(host, false); }

    std::shared_ptr<Sim::NspSimDevice> device;
    Sim::NspSimTcpServer server;
    Duraridev::NetworkPortInfo info;
    // Declared before port, so the io_context is destroyed after the port whose socket uses it.
    boost::asio::io_context io;
    std::shared_ptr<Duraridev::NetworkPort> port;
    std::shared_ptr<Duraridev::NspProtocol> nsp;
    std::shared_ptr<Duraridev::NspHost> host;
};

} // namespace DeviceTest
