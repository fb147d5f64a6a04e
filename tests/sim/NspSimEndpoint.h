// Serving an NspSimDevice over a port: the device's side of the protocol stack, its loop, and
// the two ways to reach it (an in-process loopback pair and a TCP server on 127.0.0.1).
//
// Typical in-process use (the host side is the real library):
//   Sim::NspSimLoopback sim(Sim::NspSimConfig{}, {"UsbFrame"});
//   auto nsp = Sim::stackLayers(sim.hostPort(), {"UsbFrame"});   // or the matcher's stacking
//   host->initForPort(sim.hostPort());                            // an NspHost
//   ... run tasks; compare sim.device().image(Sim::SimArea::Eeprom) with what was read
//
// Framings are named as in the device mapping, bottom first: "UsbFrame", "SerialFrame",
// "FixedFrame", "BleFrame", "CRC32Protocol". The NSP layer always sits on top.
#pragma once

#include "Duraridev/Protocol/NspProtocol.h"
#include "tests/sim/NspSimDevice.h"
#include "tests/sim/SimPort.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Sim
{

// "UsbFrame,SerialFrame" -> {"UsbFrame", "SerialFrame"}; "" and "none" -> {}. Throws
// std::invalid_argument for an unknown layer name.
std::vector<std::string> parseFraming(std::string_view text);

// Links the named framings (bottom first) and an NSP layer on `port` and returns the NSP
// layer. `defaultFlags` is NSP_FLAG_PC for a host, NSP_FLAG_DEVICE for a device. The layers
// hold each other; cut them with port->deleteProtocols() when done.
std::shared_ptr<Duraridev::NspProtocol> stackLayers(const std::shared_ptr<Duraridev::IPort>& port,
                                                    const std::vector<std::string>& framing,
                                                    std::uint8_t defaultFlags = NSP_FLAG_PC);

// The device's end of one connection: the device stack on `port` and the loop that answers
// requests. run() returns when `stop` is set or the port is lost (by the host, by a
// portloss fault or by losePort()).
class NspSimEndpoint
{
  public:
    NspSimEndpoint(std::shared_ptr<NspSimDevice> device, std::shared_ptr<SimPort> port,
                   const std::vector<std::string>& framing);
    ~NspSimEndpoint();
    NspSimEndpoint(const NspSimEndpoint&) = delete;
    NspSimEndpoint& operator=(const NspSimEndpoint&) = delete;

    void run(const std::atomic<bool>& stop);
    SimPort& port() { return *mPort; }

  private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> wire;
    };

    void send(const std::vector<std::uint8_t>& wire);

    std::shared_ptr<NspSimDevice> mDevice;
    std::shared_ptr<SimPort> mPort;
    std::shared_ptr<Duraridev::NspProtocol> mNsp;
    std::vector<Pending> mPending;
};

// A device served in-process through a loopback port pair, on a thread of its own.
class NspSimLoopback
{
  public:
    explicit NspSimLoopback(NspSimConfig config = {}, const std::vector<std::string>& framing = {});
    // Serves an existing device (for instance one that outlives several loopback pairs).
    static std::unique_ptr<NspSimLoopback> forDevice(std::shared_ptr<NspSimDevice> device,
                                                     const std::vector<std::string>& framing);
    ~NspSimLoopback();
    NspSimLoopback(const NspSimLoopback&) = delete;
    NspSimLoopback& operator=(const NspSimLoopback&) = delete;

    // The port to stack the host side on.
    std::shared_ptr<LoopbackPort> hostPort() const { return mHostPort; }
    NspSimDevice& device() { return *mDevice; }
    std::shared_ptr<NspSimDevice> sharedDevice() const { return mDevice; }
    // Unplugs the device now: both ends fail from here on.
    void losePort() { mHostPort->lose(); }

  private:
    struct DeviceTag {
    };
    NspSimLoopback(DeviceTag, std::shared_ptr<NspSimDevice> device, const std::vector<std::string>& framing);
    void start(const std::vector<std::string>& framing);

    std::shared_ptr<NspSimDevice> mDevice;
    std::shared_ptr<LoopbackPort> mHostPort;
    std::shared_ptr<LoopbackPort> mDevicePort;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A device served over TCP on 127.0.0.1, one connection at a time; the device (its images,
// clock and session) outlives the connections. A fresh device stack serves each connection.
class NspSimTcpServer
{
  public:
    struct Options {
        std::uint16_t port = 0; // 0: the system picks a free port, see port()
        std::vector<std::string> framing;
        bool once = false; // stop listening after the first connection ends
    };

    // Binds and listens at once; throws std::runtime_error when that fails.
    NspSimTcpServer(std::shared_ptr<NspSimDevice> device, Options options);
    ~NspSimTcpServer();
    NspSimTcpServer(const NspSimTcpServer&) = delete;
    NspSimTcpServer& operator=(const NspSimTcpServer&) = delete;

    std::uint16_t port() const { return mPort; }
    NspSimDevice& device() { return *mDevice; }
    // Starts the serving thread.
    void start();
    // Stops serving and joins the thread (also done by the destructor).
    void stop();
    // True once a server with `once` has finished its connection, or after stop().
    bool finished() const { return mFinished; }
    // Drops the current connection, if any.
    void losePort();
    // Connections accepted so far.
    unsigned connections() const { return mConnections; }

  private:
    void serve();

    std::shared_ptr<NspSimDevice> mDevice;
    Options mOptions;
    int mListenFd = -1;
    std::uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFinished{false};
    std::atomic<unsigned> mConnections{0};
    std::mutex mCurrentMutex;
    std::shared_ptr<SocketPort> mCurrent;
    std::thread mThread;
};

} // namespace Sim
