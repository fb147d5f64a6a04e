// The factory programmer bridge's port host and the slave's port.
//
// FAPHost owns the programmer's FAP link once the bridge runs: its runThread (the bridge
// thread) reads the programmer's port, learns when a slave arrives or goes and queues the
// slave's data; the port manager sees it as a PROXY port host that lists the slave as one USB
// port description. FAPPort is that slave's port: writes go out as FAP data packets, reads
// take the queued bytes.
//
// Threading: getAvailablePorts, createPort and deletePort run on the discovery thread;
// runThread and processPacket on the bridge thread; both meet under mSlaveMutex. FAPPort::read
// (the slave's poll thread) and addData (the bridge thread) meet under mRxMutex. Sending is
// serialised by mSendMutex so that the two writes of one packet are never split.
#pragma once

#include "Device/FactoryProgrammer/FapLink.h"
#include "Duraridev/IPort.h"
#include "Duraridev/Port/UsbPortInfo.h"
#include "Duraridev/PortHost.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace Duraridev
{

class FAPHost;

class FAPPort : public PortBase
{
  public:
    FAPPort(const PortInfo* info, FAPHost* host);

    bool configure() override { return true; }
    const char* getName() override { return "FAPPort"; }
    bool isAlive() override { return !mDisconnected; }
    // One outgoing data packet; false when disconnected or for more than kFapMaxSlaveData
    // bytes (nothing is sent then).
    bool write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written) override;
    // Takes up to size queued bytes without waiting; false when disconnected.
    bool read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override;

    void addData(const std::uint8_t* data, std::size_t count);
    void setDisconnected() { mDisconnected = true; }

  private:
    FAPHost* mpBridgeHost;
    std::mutex mRxMutex;
    std::deque<std::uint8_t> mRxQueue;
    std::atomic<bool> mDisconnected{false};
};

class FAPHost : public PortHost
{
  public:
    explicit FAPHost(IPort* port);

    void getAvailablePorts(PortInfoArray& ports) override;
    std::shared_ptr<IPort> createPort(const PortInfo* info) override;
    void deletePort(std::shared_ptr<IPort> port) override;

    // Sends one packet on the programmer's port; false when it could not be written.
    bool addSendPacket(std::uint8_t type, const std::uint8_t* data, std::size_t length);
    // The bridge loop: runs until setRunning(false).
    void runThread();
    void processPacket(const PcPacket& packet);

    void setRunning(bool running) { mRunning = running; }
    bool isRunning() const { return mRunning; }

  private:
    std::atomic<bool> mRunning{false};
    IPort* mpPort;
    FapReceiver mReceiver;
    std::mutex mSendMutex;
    std::mutex mSlaveMutex;
    std::shared_ptr<FAPPort> mSlavePort;
    std::shared_ptr<UsbPortInfo> mpSlaveInfo;
};

bool addSendPacket(FAPHost* host, std::uint8_t type, const std::uint8_t* data, std::size_t length);

} // namespace Duraridev
